// Decoder of the compressed mr64 encoding: the top `eta` bits of every 64-bit share word, packed
// without gaps into four interleaved lanes of little-endian 64-bit words (32-byte blocks).
//
// Element k (column-major) is value g = k / 4 of lane k % 4; value g occupies bits
// [g * eta, g * eta + eta) of its lane's bit stream. Decoded, element k is the word
// value_k << (64 - eta). The elements are taken four at a time, so a matrix of N elements needs
// W = ceil(ceil(N / 4) * eta / 64) blocks; bytes after them are ignored.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <span>

#include "lib/buffer.h"
#include "lib/result.h"

namespace quenrith::backends {

// Checks, before anything is allocated, that a chunk of `chunk_size` bytes holds an `nrows` x
// `ncols` matrix of width `eta`, and returns its element count. The refusals are those of
// decompress_mr64 below.
Result<std::uint64_t> check_mr64_chunk(std::uint64_t chunk_size, std::uint64_t nrows,
                                       std::uint64_t ncols, std::uint32_t eta);

// Decodes the first `count` elements of an mr64 chunk whose bytes arrive in pieces of any size.
// Whole periods of the lanes decode straight from each piece; only a piece's last partial period
// (at most 2 KiB) is carried over to the next.
//
// Output goes to out[k] for element k, times `multiplier` mod 2^64 (a share listed that many
// times). Elements below `frontier` are added into out mod 2^64, the others stored, and
// `frontier` moves past every element written: several decoders that share one `out` and one
// frontier may run interleaved, and each element is stored by whichever decoder reaches it first
// and added by the rest.
class Mr64Decoder {
 public:
  // `eta` must already be checked (1 to 64) and the chunk must hold `count` elements.
  Mr64Decoder(std::uint64_t count, std::uint32_t eta, std::uint64_t multiplier = 1);

  // The next bytes of the chunk. `out` must hold `count` words; both spans are borrowed for the
  // call only. Bytes after the last needed one are ignored.
  void feed(std::span<const std::byte> bytes, std::span<std::uint64_t> out,
            std::uint64_t& frontier);

  bool done() const { return produced_ == count_; }

  // Bytes a piece for decode_piece must start at a multiple of: one period of the lanes (a
  // multiple of 32).
  std::size_t period_bytes() const { return period_bytes_; }

  // Where the decoded elements of decode_piece go: n elements from element `first` on, already
  // scaled. Called with at most one period's worth or 512 elements at a time.
  class TileSink {
   public:
    virtual void add(const std::uint64_t* tile, std::uint64_t first, std::size_t n) = 0;

   protected:
    ~TileSink() = default;
  };

  // The other way in, for pieces decoded in any order and on several threads at once: the chunk's
  // bytes [offset, offset + bytes.size()), where `offset` is a multiple of period_bytes() or lies
  // past the bytes the elements need (then nothing is done). Decodes the whole periods inside the
  // piece, and the elements after the last whole period when the piece holds all their bytes;
  // pieces cut at multiples of period_bytes() that cover the chunk yield every element exactly
  // once. Touches no state of the decoder.
  void decode_piece(std::uint64_t offset, std::span<const std::byte> bytes, TileSink& sink) const;

 private:
  static constexpr std::size_t kMaxPeriodBytes = 64 * 32;

  // Moves bytes from the front of `bytes` into the carry until it holds `until`; true once it does.
  bool carry(std::span<const std::byte>& bytes, std::size_t until);
  void decode_periods(const std::byte* in, std::uint64_t periods, std::span<std::uint64_t> out,
                      std::uint64_t& frontier);

  // tile[0, n) times the multiplier, mod 2^64.
  void scale(std::uint64_t* tile, std::uint64_t n) const;
  // Scales the n decoded elements of `tile` and writes them to out[produced_, produced_ + n).
  void emit(std::uint64_t* tile, std::uint64_t n, std::span<std::uint64_t> out,
            std::uint64_t& frontier);

  std::uint64_t count_;
  std::uint64_t multiplier_;
  std::uint64_t produced_ = 0;
  unsigned eta_;
  std::size_t period_bytes_;   // bytes of one period of the lanes
  std::size_t period_words_;   // elements one period yields
  std::uint64_t full_periods_;  // periods that lie wholly inside `count_` elements
  std::uint64_t periods_done_ = 0;
  std::size_t tail_bytes_;  // bytes the elements after the full periods need
  std::size_t carry_len_ = 0;
  alignas(64) std::array<std::byte, kMaxPeriodBytes> carry_;
};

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
