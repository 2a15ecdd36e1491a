// HKDF with SHA-256 (RFC 5869), its two halves used separately.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "lib/result.h"

namespace quenrith::crypto {

inline constexpr std::size_t kSha256Size = 32;
// RFC 5869: at most 255 blocks of output.
inline constexpr std::size_t kMaxHkdfSha256Output = 255 * kSha256Size;

// HKDF-Extract without salt (the same as 32 zero bytes of salt). `ikm` may be empty.
std::array<std::byte, kSha256Size> hkdf_sha256_extract(std::span<const std::byte> ikm);

// HKDF-Expand of `prk` with `info` filling all of `okm`. Fails when more than
// kMaxHkdfSha256Output bytes are requested.
Status hkdf_sha256_expand(std::span<const std::byte> prk, std::span<const std::byte> info,
                          std::span<std::byte> okm);

}  // namespace quenrith::crypto
