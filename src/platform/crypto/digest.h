// Message digests through OpenSSL's EVP interface.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "lib/result.h"

namespace quenrith::crypto {

inline constexpr std::size_t kMd5Size = 16;
using Md5Digest = std::array<std::byte, kMd5Size>;

// MD5 of `bytes` (RFC 1321). Only for checking data against a checksum a store computed, never for
// security. Fails when the OpenSSL providers in use offer no MD5 (a FIPS-only configuration).
Result<Md5Digest> md5(std::span<const std::byte> bytes);

}  // namespace quenrith::crypto
