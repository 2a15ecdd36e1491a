// An RSA private key read from PEM, and RSAES-PKCS1-v1_5 decryption with our own key limits.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "lib/result.h"
#include "platform/crypto/openssl_handles.h"

namespace quenrith::crypto {

// Largest modulus accepted, in bits.
inline constexpr int kMaxRsaModulusBits = 4096;

class RsaPrivateKey {
 public:
  // Reads a PKCS #8 "PRIVATE KEY" holding an RSA key; only when the PEM label is something else,
  // a PKCS #1 "RSA PRIVATE KEY". Errors are complete messages:
  // "failed to parse private key as pkcs8: ..." or "failed to parse private key as pkcs1: ...".
  static Result<RsaPrivateKey> from_pem(std::string_view pem);

  // The public-part limits, first violation wins: "modulus too large", "public exponent too large"
  // (e >= 2^64), "invalid modulus", "invalid exponent", "public exponent too small",
  // "public exponent too large" (e > 2^33 - 1).
  Status check_limits() const;

  // RSAES-PKCS1-v1_5 decryption (RFC 8017 7.2.2) after check_limits. `ciphertext` is read as a
  // big-endian integer, so an entry whose leading zero bytes were left out decrypts like its
  // full-length form. Errors are check_limits' texts, "decryption error", or "internal error" when
  // the private result does not map back to the ciphertext under the public key. The padding check
  // runs in constant time over the whole encoded block.
  Result<SecretBytes> decrypt_pkcs1v15(std::span<const std::byte> ciphertext) const;

 private:
  explicit RsaPrivateKey(PkeyPtr key) : key_(std::move(key)) {}
  PkeyPtr key_;
};

}  // namespace quenrith::crypto
