/*
 * Computes MD5, SHA-256 and HMAC-SHA256 of byte spans with OpenSSL's one-shot calls. MD5 fetches
 * its algorithm on each call and reports failure as an error result carrying OpenSSL's reason
 * text. SHA-256 and HMAC-SHA256 treat any failure as an allocation failure and throw
 * std::bad_alloc. Each failure path clears the OpenSSL error queue first.
 */
#include "platform/crypto/digest.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <new>
#include <string>

#include "platform/crypto/openssl_handles.h"

namespace quenrith::crypto {
namespace {

using MdPtr = std::unique_ptr<EVP_MD, detail::Deleter<EVP_MD, EVP_MD_free>>;

std::string openssl_reason() {
  // Takes the oldest queued error and then drops the rest; a code of 0 means nothing was queued.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  // The text is cut to fit the 256-byte buffer, terminator included.
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

Result<Md5Digest> md5(std::span<const std::byte> bytes) {
  const MdPtr md(EVP_MD_fetch(nullptr, "MD5", nullptr));
  if (!md) return std::unexpected("MD5 is not available: " + openssl_reason());
  Md5Digest digest{};
  unsigned int length = 0;
  // A written length other than 16 also counts as failure, so the digest is only returned when
  // fully written.
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()),
                 &length, md.get(), nullptr) != 1 ||
      length != kMd5Size) {
    return std::unexpected("compute MD5: " + openssl_reason());
  }
  return digest;
}

Sha256Digest sha256(std::span<const std::byte> bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()),
                 &length, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    throw std::bad_alloc();
  }
  return digest;
}

Sha256Digest hmac_sha256(std::span<const std::byte> key, std::span<const std::byte> message) {
  // A key of zero length still needs a valid pointer.
  static constexpr unsigned char kEmpty = 0;
  const void* key_data = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
  Sha256Digest mac{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(),
           reinterpret_cast<unsigned char*>(mac.data()), &length) == nullptr) {
    ERR_clear_error();
    throw std::bad_alloc();
  }
  return mac;
}

}  // namespace quenrith::crypto
