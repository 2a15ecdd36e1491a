// The "EVPK" master key record, parsed, then unwrapped with the fixed key so that the recipient
// entries' lengths and the RSA and GCM steps see hostile input too.
#include "binformats/encrypted_masterkey.h"
#include "bodies/fuzz_bodies.h"
#include "fuzz_key.h"
#include "fuzz_support.h"

int quenrith::fuzz::fuzz_masterkey(const std::uint8_t* data, std::size_t size) {
  auto record =
      quenrith::binformats::EncryptedMasterkey::parse(quenrith::fuzz::as_bytes(data, size));
  if (record) (void)record->decrypt(0, quenrith::fuzz::fuzz_key());
  return 0;
}
