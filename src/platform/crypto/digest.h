// Message digests through OpenSSL's EVP interface.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "lib/result.h"

namespace quenrith::crypto {

inline constexpr std::size_t kMd5Size = 16;
using Md5Digest = std::array<std::byte, kMd5Size>;

// MD5 of `bytes` (RFC 1321). Only for checking data against a checksum a store computed, never for
// security. Fails when the OpenSSL providers in use offer no MD5 (a FIPS-only configuration).
Result<Md5Digest> md5(std::span<const std::byte> bytes);

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::byte, kSha256Size>;

// SHA-256 of `bytes` (FIPS 180-4) and HMAC-SHA256 (RFC 2104) of `message` under `key`, for request
// signing. The default provider always offers them, so they fail only when OpenSSL cannot allocate:
// that throws std::bad_alloc.
Sha256Digest sha256(std::span<const std::byte> bytes);
Sha256Digest hmac_sha256(std::span<const std::byte> key, std::span<const std::byte> message);

// The bytes of `text`, borrowed from it.
inline std::span<const std::byte> text_bytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

}  // namespace quenrith::crypto
