// The blob container: every field located and bounded, nothing decrypted.
#include "binformats/blob.h"

#include "bodies/fuzz_bodies.h"
#include "fuzz_support.h"

int quenrith::fuzz::fuzz_blob(const std::uint8_t* data, std::size_t size) {
  (void)quenrith::binformats::EncryptedBlob::parse(quenrith::fuzz::as_bytes(data, size));
  return 0;
}
