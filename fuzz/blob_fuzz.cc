// The blob container: every field located and bounded, nothing decrypted.
#include "binformats/blob.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quenrith::binformats::EncryptedBlob::parse(quenrith::fuzz::as_bytes(data, size));
  return 0;
}
