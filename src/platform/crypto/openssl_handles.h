// Owning handles for the OpenSSL objects the crypto layer uses, and a byte buffer for key material
// that is wiped when it is released.
//
// The crypto layer wraps OpenSSL rather than replacing it: ours are only the key limits checked in
// their fixed order, the fixed error texts, and the wiping of key material.
#pragma once

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenrith::crypto {

namespace detail {
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
}  // namespace detail

using CipherCtxPtr =
    std::unique_ptr<EVP_CIPHER_CTX, detail::Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, detail::Deleter<EVP_CIPHER, EVP_CIPHER_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, detail::Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, detail::Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, detail::Deleter<EVP_KDF, EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, detail::Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, detail::Deleter<BIGNUM, BN_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, detail::Deleter<BN_CTX, BN_CTX_free>>;

// OpenSSL failed where valid arguments cannot make it fail (allocation, a missing algorithm): a
// broken invariant, not a verdict on the input. The error queue is cleared for the next caller.
[[noreturn]] inline void openssl_fault(const char* what) {
  ERR_clear_error();
  throw std::runtime_error(std::string("OpenSSL failure: ") + what);
}

// Overwrites the elements of `secret` (an array, a vector, a string) with zeros in a way the
// compiler cannot drop as a dead store.
template <class Contiguous>
void wipe(Contiguous& secret) {
  if (secret.size() != 0) OPENSSL_cleanse(secret.data(), secret.size() * sizeof(*secret.data()));
}

// Owned bytes holding key material: wiped before the memory goes back to the allocator.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  std::byte* data() { return bytes_.data(); }
  const std::byte* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  std::span<std::byte> span() { return bytes_; }
  std::span<const std::byte> span() const { return bytes_; }
  // Drops the bytes past `size`, wiping them first.
  void shrink_to(std::size_t size) {
    if (size >= bytes_.size()) return;
    OPENSSL_cleanse(bytes_.data() + size, bytes_.size() - size);
    bytes_.resize(size);
  }

 private:
  void wipe() { crypto::wipe(bytes_); }
  std::vector<std::byte> bytes_;
};

// Wipes a secret held in a container (a derived key, a pseudorandom key, secret text) when the
// scope ends, whatever size it has then.
template <class Array>
class WipeOnExit {
 public:
  explicit WipeOnExit(Array& a) : a_(a) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { crypto::wipe(a_); }

 private:
  Array& a_;
};

}  // namespace quenrith::crypto
