// Known AES-OCB fields (12-byte nonce, 16-byte tag, no associated data) shared by the tests of
// both OCB decryptions.
#pragma once

#include <cstddef>

#include "blob_writer.h"

namespace quenrith::test_support {

struct OcbVector {
  const char* nonce;
  std::size_t plaintext_size;
  const char* sealed;  // ciphertext, then the tag
};

// RFC 7253 appendix A, AEAD_AES_128_OCB_TAGLEN128, the samples without associated data:
// key 000102..0F, plaintext the first |P| bytes of 00 01 02 ...
constexpr OcbVector kRfc7253[] = {
    {"BBAA99887766554433221100", 0, "785407BFFFC8AD9EDCC5520AC9111EE6"},
    {"BBAA99887766554433221103", 8, "45DD69F8F5AAE72414054CD1F35D82760B2CD00D2F99BFA9"},
    {"BBAA99887766554433221106", 16,
     "5CE88EC2E0692706A915C00AEB8B2396F40E1C743F52436BDF06D8FA1ECA343D"},
    {"BBAA99887766554433221109", 24,
     "221BD0DE7FA6FE993ECCD769460A0AF2D6CDED0C395B1C3CE725F32494B9F914D85C0B1EB38357FF"},
    {"BBAA9988776655443322110C", 32,
     "2942BFC773BDA23CABC6ACFD9BFD5835BD300F0973792EF46040C53F1432BCDF "
     "B5E1DDE3BC18A5F840B52E653444D5DF"},
    {"BBAA9988776655443322110F", 40,
     "4412923493C57D5DE0D700F753CCE0D1D2D95060122E9F15A5DDBFC5787E50B5 "
     "CC55EE507BCB084E479AD363AC366B95A98CA5F3000B1479"},
};

inline ByteVec rfc7253_key() { return from_hex("000102030405060708090A0B0C0D0E0F"); }

inline ByteVec counting_bytes(std::size_t n) {
  ByteVec out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>(i);
  return out;
}

// AEAD_AES_256_OCB_TAGLEN128 outputs of an independent implementation (Python `cryptography`
// AESOCB3), key 00 01 .. 1F, plaintext byte i = (7 i + 3) mod 256.
constexpr OcbVector kAes256Ocb[] = {
    {"BBAA99887766554433221100", 0, "3c712059003bb307145ccce801b8e0c4"},
    {"BBAA99887766554433221101", 16,
     "14a861f7fe1e980b9f71677f1ff2522713ff54d4ff9f530ccc48bc6b2bba7c8b"},
    {"BBAA99887766554433221102", 57,
     "90f42d1fc99534dea26b78701c48cb45cbab833c80d88f8c573e5476b71c4832c55c8ff7dbb29d3b13588be333617"
     " 2 793605cbcbf50ff22fd9cfecf865159f99e823e9a65a01bde07e"},
};

inline ByteVec aes256_key() {
  ByteVec key(32);
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::byte>(i);
  return key;
}

inline ByteVec stepped_bytes(std::size_t n) {
  ByteVec out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>((7 * i + 3) % 256);
  return out;
}

}  // namespace quenrith::test_support
