#include "backends/mr64_codec.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quenrith::backends {
namespace {

using Words = std::vector<std::uint64_t>;
using Bytes = std::vector<std::byte>;

// Little-endian bytes of the given words, four words (lanes 0..3) to a block.
Bytes le_words(std::initializer_list<std::uint64_t> words) {
  Bytes out;
  for (std::uint64_t w : words) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>(w >> (8 * i)));
  }
  return out;
}

Words to_words(const Buffer& buffer) {
  Words out(buffer.size() / 8);
  if (!out.empty()) std::memcpy(out.data(), buffer.data(), buffer.size());
  return out;
}

Words decode(std::span<const std::byte> chunk, std::uint64_t nrows, std::uint64_t ncols,
             std::uint32_t eta) {
  auto result = decompress_mr64(chunk, nrows, ncols, eta);
  EXPECT_TRUE(result.has_value()) << result.error();
  return result ? to_words(*result) : Words{};
}

std::uint64_t blocks_needed(std::uint64_t n, unsigned eta) {
  const std::uint64_t groups = (n + 3) / 4;
  return (groups * eta + 63) / 64;
}

// Straight from the format: value g of lane j is bits [g * eta, g * eta + eta) of the lane's
// stream, and stream bit b is bit b % 64 of the lane's word b / 64, word m of lane j being the
// little-endian 8 bytes at 32 * m + 8 * j.
Words reference_decode(std::span<const std::byte> chunk, std::uint64_t n, unsigned eta) {
  Words out;
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t lane = k % 4;
    const std::uint64_t g = k / 4;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < eta; ++i) {
      const std::uint64_t b = g * eta + i;
      const std::uint64_t byte = 32 * (b / 64) + 8 * lane + (b % 64) / 8;
      const std::uint64_t bit = (std::to_integer<std::uint64_t>(chunk[byte]) >> (b % 8)) & 1;
      value |= bit << i;
    }
    out.push_back(eta == 64 ? value : value << (64 - eta));
  }
  return out;
}

Bytes random_bytes(std::mt19937_64& rng, std::size_t size) {
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::byte>(rng());
  return out;
}

TEST(Mr64Codec, WorkedExamples) {
  // eta 4: each lane's value is the low 4 bits of its word.
  EXPECT_EQ(decode(le_words({5, 10, 15, 1}), 2, 2, 4),
            (Words{5ull << 60, 10ull << 60, 15ull << 60, 1ull << 60}));

  // eta 32: the low halves of the four words come first, then the high halves.
  const std::uint64_t h = 7ull << 32;
  EXPECT_EQ(decode(le_words({h + 0, h + 1, h + 2, h + 3}), 4, 2, 32),
            (Words{0, 1ull << 32, 2ull << 32, 3ull << 32, h, h, h, h}));

  // eta 48, N 5: element 4 straddles lane 0's first two words (3 in the top 16 bits of the first,
  // 5 in the low 32 bits of the second).
  const std::uint64_t low48 = 0x0000'1234'5678'9abcull;
  const Bytes straddle = le_words({(3ull << 48) | low48, 0xffff'0000'0000'0001ull, 2, 3,  //
                                   5, 0xdead'beef'0000'0000ull, 0, 0});
  EXPECT_EQ(decode(straddle, 5, 1, 48),
            (Words{low48 << 16, 1ull << 16, 2ull << 16, 3ull << 16, (3ull + (5ull << 16)) << 16}));

  // eta 64: the chunk is the elements in order; N 7 reads two blocks and drops the eighth word.
  EXPECT_EQ(decode(le_words({1, 2, 3, ~0ull, 5, 6, 1ull << 63, 8}), 7, 1, 64),
            (Words{1, 2, 3, ~0ull, 5, 6, 1ull << 63}));
}

TEST(Mr64Codec, EmptyMatrixNeedsNoBytes) {
  for (auto [nrows, ncols] : {std::pair<std::uint64_t, std::uint64_t>{0, 5}, {3, 0}, {0, 0},
                              {~0ull, 0}}) {
    auto result = decompress_mr64({}, nrows, ncols, 13);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->size(), 0u);
    EXPECT_TRUE(decompress_mr64_add({}, nrows, ncols, 13, {}).has_value());
  }
}

TEST(Mr64Codec, ChunkLengthForSixteenElementsOfWidth48) {
  std::mt19937_64 rng(48);
  const Bytes bytes = random_bytes(rng, 100);
  const std::span<const std::byte> all(bytes);

  auto short_chunk = decompress_mr64(all.first(95), 16, 1, 48);
  ASSERT_FALSE(short_chunk.has_value());
  EXPECT_EQ(short_chunk.error(),
            "failed to parse compressed mr64 matrix: needed 96 bytes for 3 blocks, input ended "
            "after 95 with 31 bytes left unread where block 2 needs 32");

  const Words exact = decode(all.first(96), 16, 1, 48);
  EXPECT_EQ(exact, reference_decode(all.first(96), 16, 48));
  EXPECT_EQ(decode(all, 4, 4, 48), exact);  // the 4 trailing bytes are ignored
}

TEST(Mr64Codec, FillerBitsAreIgnoredAndNeverWritten) {
  // N 5, eta 16: group 1 holds element 4 in lane 0; lanes 1 to 3 of that group are filler.
  std::mt19937_64 rng(5);
  Bytes a = random_bytes(rng, 32);
  Bytes b = a;
  for (std::size_t lane = 1; lane < 4; ++lane) {
    b[8 * lane + 2] = ~b[8 * lane + 2];  // bits 16..31: value 1 of the lane
    b[8 * lane + 3] = ~b[8 * lane + 3];
  }
  const Words decoded = decode(a, 5, 1, 16);
  EXPECT_EQ(decoded.size(), 5u);
  EXPECT_EQ(decoded, decode(b, 5, 1, 16));
  EXPECT_EQ(decoded, reference_decode(a, 5, 16));

  // The fused add stops at the accumulator's end, leaving the words after it alone.
  const std::uint64_t sentinel = 0x5eed'5eed'5eed'5eedull;
  for (unsigned eta : {16u, 64u}) {
    Words acc(8, sentinel);
    const Bytes chunk = random_bytes(rng, 64);
    ASSERT_TRUE(decompress_mr64_add(chunk, 5, 1, eta, std::span(acc).first(5)).has_value());
    for (std::size_t k = 5; k < 8; ++k) EXPECT_EQ(acc[k], sentinel) << "eta " << eta;
  }
}

// Shapes 0..300 cover a whole unrolled period for every width (64 groups at most) and every
// remainder after it; the larger ones take several periods and, for the fused add, several tiles.
std::vector<std::uint64_t> test_sizes() {
  std::vector<std::uint64_t> sizes;
  for (std::uint64_t n = 0; n <= 300; ++n) sizes.push_back(n);
  for (std::uint64_t n : {512, 515, 1029, 2053}) sizes.push_back(n);
  return sizes;
}

// Every width and many shapes against the bit-by-bit reference, on chunks of exactly the needed
// length (so any read past the end shows under a sanitiser), chunks with spare bytes, and chunks
// starting at an odd address.
TEST(Mr64Codec, MatchesReferenceForEveryWidth) {
  std::mt19937_64 rng(2024);
  for (unsigned eta = 1; eta <= 64; ++eta) {
    for (std::uint64_t n : test_sizes()) {
      const std::size_t needed = 32 * blocks_needed(n, eta);
      const std::size_t spare = (n % 3 == 0) ? 0 : 32 * (n % 5) + n % 7;
      const std::size_t offset = n % 2;
      const Bytes storage = random_bytes(rng, offset + needed + spare);
      const auto chunk = std::span<const std::byte>(storage).subspan(offset);

      const Words expected = reference_decode(chunk, n, eta);
      auto result = decompress_mr64(chunk, n, 1, eta);
      ASSERT_TRUE(result.has_value()) << "eta " << eta << " n " << n << ": " << result.error();
      ASSERT_EQ(to_words(*result), expected) << "eta " << eta << " n " << n;

      if (needed > 0) {
        auto short_result = decompress_mr64(chunk.first(needed - 1), n, 1, eta);
        ASSERT_FALSE(short_result.has_value()) << "eta " << eta << " n " << n;
      }
    }
  }
}

TEST(Mr64Codec, FusedAddMatchesReferenceForEveryWidth) {
  std::mt19937_64 rng(7);
  for (unsigned eta = 1; eta <= 64; ++eta) {
    for (std::uint64_t n : test_sizes()) {
      const std::size_t spare = (n % 2 == 0) ? 0 : 32 * (n % 4) + 3;
      const Bytes chunk = random_bytes(rng, 32 * blocks_needed(n, eta) + spare);
      const Words decoded = reference_decode(chunk, n, eta);

      // The whole matrix, and a prefix as a shorter accumulator.
      for (std::uint64_t len : {n, n / 2}) {
        Words acc(len);
        for (auto& w : acc) w = rng();
        Words expected = acc;
        for (std::size_t k = 0; k < len; ++k) expected[k] += decoded[k];
        auto status = decompress_mr64_add(chunk, n, 1, eta, acc);
        ASSERT_TRUE(status.has_value()) << "eta " << eta << " n " << n << ": " << status.error();
        ASSERT_EQ(acc, expected) << "eta " << eta << " n " << n << " len " << len;
      }
    }
  }
}

// The stream decoder gives the same words whatever pieces the chunk arrives in: pieces shorter
// than a period, straddling periods and the tail, and the whole chunk at once.
TEST(Mr64Codec, StreamDecoderMatchesReferenceInAnyPieces) {
  std::mt19937_64 rng(99);
  for (unsigned eta = 1; eta <= 64; ++eta) {
    for (std::uint64_t n : {0, 1, 5, 63, 64, 257, 1029, 2053}) {
      const Bytes chunk = random_bytes(rng, 32 * blocks_needed(n, eta) + 5);
      const Words expected = reference_decode(chunk, n, eta);
      for (std::size_t piece : {1, 5, 32, 33, 700, 1 << 20}) {
        Words out(n, 0xDEAD);
        std::uint64_t frontier = 0;
        Mr64Decoder decoder(n, eta);
        for (std::size_t at = 0; at < chunk.size(); at += piece) {
          decoder.feed(std::span<const std::byte>(chunk).subspan(at, std::min(piece, chunk.size() - at)),
                       out, frontier);
        }
        ASSERT_TRUE(decoder.done()) << "eta " << eta << " n " << n << " piece " << piece;
        ASSERT_EQ(out, expected) << "eta " << eta << " n " << n << " piece " << piece;
        ASSERT_EQ(frontier, n);
      }
    }
  }
}

TEST(Mr64Codec, AddWrapsModulo2To64) {
  // Shares 2^64 - 1 and 1 sum to 0, as do 2^63 and 2^63.
  Words acc{~0ull, 1ull << 63, 5};
  ASSERT_TRUE(decompress_mr64_add(le_words({1, 1ull << 63, 7, 0}), 3, 1, 64, acc).has_value());
  EXPECT_EQ(acc, (Words{0, 0, 12}));
}

TEST(Mr64Codec, RefusesBadShapesBeforeAllocating) {
  const Bytes small = le_words({1, 2, 3, 4});

  auto overflow = decompress_mr64(small, 1ull << 32, 1ull << 32, 13);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_NE(overflow.error().find("more elements than fit in 64 bits"), std::string::npos)
      << overflow.error();

  for (std::uint32_t eta : {0u, 65u, 1000u}) {
    auto bad = decompress_mr64(small, 1, 4, eta);
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find(std::to_string(eta)), std::string::npos) << bad.error();
  }

  // 2^40 elements claimed over one block: refused from the lengths alone.
  auto huge = decompress_mr64(small, 1ull << 20, 1ull << 20, 13);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(),
            "failed to parse compressed mr64 matrix: needed 1786706395136 bytes for "
            "55834574848 blocks, input ended after 32 with 0 bytes left unread where block 1 "
            "needs 32");

  // So many blocks that their byte count passes 2^64.
  auto vast = decompress_mr64({}, 1ull << 62, 3, 64);
  ASSERT_FALSE(vast.has_value());
  EXPECT_EQ(vast.error().rfind("failed to parse compressed mr64 matrix: needed ", 0), 0u)
      << vast.error();
  EXPECT_NE(vast.error().find("input ended after 0"), std::string::npos) << vast.error();
}

TEST(Mr64Codec, FusedAddRefusalsLeaveAccumulatorUntouched) {
  const Bytes one_block = le_words({1, 2, 3, 4});
  const Words before{10, 20, 30, 40, 50};
  struct Case {
    std::uint64_t nrows;
    std::uint64_t ncols;
    std::uint32_t eta;
    std::size_t accumulator;
    std::string expected_part;
  };
  for (const Case& c : std::initializer_list<Case>{
           {4, 1, 64, 5, "accumulator of 5"},                        // more words than elements
           {5, 1, 64, 5, "needed 64 bytes for 2 blocks"},             // chunk too short
           {1ull << 33, 1ull << 33, 8, 5, "more elements than fit"},  // overflow
           {5, 1, 0, 5, "eta"},
       }) {
    Words acc = before;
    auto status = decompress_mr64_add(one_block, c.nrows, c.ncols, c.eta,
                                      std::span(acc).first(c.accumulator));
    ASSERT_FALSE(status.has_value());
    EXPECT_NE(status.error().find(c.expected_part), std::string::npos) << status.error();
    EXPECT_EQ(acc, before);
  }
}

}  // namespace
}  // namespace quenrith::backends
