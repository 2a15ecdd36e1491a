// Decoder of the compressed mr64 encoding: the top `eta` bits of every 64-bit share word, packed
// without gaps into four interleaved lanes of little-endian 64-bit words (32-byte blocks).
//
// Element k (column-major) is value g = k / 4 of lane k % 4; value g occupies bits
// [g * eta, g * eta + eta) of its lane's bit stream. Decoded, element k is the word
// value_k << (64 - eta). The elements are taken four at a time, so a matrix of N elements needs
// W = ceil(ceil(N / 4) * eta / 64) blocks; bytes after them are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/buffer.h"
#include "lib/result.h"

namespace quenrith::backends {

// Decodes the `nrows` x `ncols` matrix held in `chunk` (borrowed for the call only). Returns a
// Buffer the caller owns, holding exactly nrows * ncols native-endian uint64 words in element
// order (size() == 8 * N, 64-byte aligned). Refuses, before allocating anything: an element
// count that overflows 64 bits, `eta` outside 1..64, and a chunk shorter than the 32 * W bytes
// the shape needs ("failed to parse compressed mr64 matrix: ...").
Result<Buffer> decompress_mr64(std::span<const std::byte> chunk, std::uint64_t nrows,
                               std::uint64_t ncols, std::uint32_t eta);

// The same decoding fused with addition mod 2^64: accumulator[k] += element k for every
// k < accumulator.size(). The chunk is checked for the whole nrows x ncols matrix, which must hold
// at least accumulator.size() elements. Allocates nothing; on failure the accumulator is
// untouched. `accumulator` is borrowed for the call only.
Status decompress_mr64_add(std::span<const std::byte> chunk, std::uint64_t nrows,
                           std::uint64_t ncols, std::uint32_t eta,
                           std::span<std::uint64_t> accumulator);

}  // namespace quenrith::backends
