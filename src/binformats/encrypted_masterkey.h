// The encrypted master key record ("EVPK"): the blob's master secret under AES-128-GCM, with the
// GCM key wrapped for each recipient under RSA (PKCS #1 v1.5).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "binformats/blob.h"
#include "binformats/byte_cursor.h"
#include "lib/result.h"
#include "platform/crypto/rsa.h"

namespace quenrith::binformats {

struct EncryptedMasterkey {
  // All views point into the record passed to parse (itself inside the blob buffer), which the
  // caller keeps alive while this value is used.
  Bytes nonce;                        // 12 bytes
  Bytes ciphertext;                   // the master secret's length
  Bytes tag;                          // 16 bytes
  std::vector<Bytes> recipient_keys;  // RSA ciphertexts, without their 16-bit length prefixes
  std::uint64_t recipient_count = 0;  // as read

  // Locates the fields of one record; trailing bytes are ignored. The error is the parser's
  // description alone (no prefix).
  static Result<EncryptedMasterkey> parse(Bytes record);

  // Unwraps recipient `recipient_id`'s key with the private key, opens the master secret and
  // returns its HKDF-SHA-256 pseudorandom key. No key material outlives the call except the
  // returned value.
  Result<PseudorandomKey> decrypt(std::uint64_t recipient_id,
                                  const crypto::RsaPrivateKey& private_key) const;
};

}  // namespace quenrith::binformats
