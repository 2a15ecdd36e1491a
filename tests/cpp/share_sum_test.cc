// Shares listed several times: each is decoded once and counts as often as it is listed. The sum
// must equal that of the list with every share repeated (how a plan listing one owner k times was
// read before), and the plain arithmetic of it: words times k mod 2^64, bytes XORed in when k is
// odd.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "backends/mr64_codec.h"
#include "backends/share_sum.h"
#include "share_sum_both_ways.h"

namespace quenrith::backends {
namespace {

using Bytes = std::vector<std::byte>;
using Words = std::vector<std::uint64_t>;

// One entry of a share list: the matrix type it is declared as, its raw chunk, and how many times
// it counts in the sum. The count defaults to 1, which is a share listed once.
struct Share {
  binformats::DataType type;
  Bytes chunk;
  std::uint64_t count = 1;
};

// Each byte keeps the low 8 bits of one 64-bit draw. With the fixed seeds the tests use, every run
// makes the same chunks.
Bytes random_bytes(std::mt19937_64& rng, std::size_t size) {
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::byte>(rng());
  return out;
}

// The shares with their counts, or (`repeat`) each share listed count times, one listing each.
Result<XorMatrix> sum_of(const std::vector<Share>& shares, std::size_t piece, bool repeat) {
  // Without `repeat`, one entry is made per share and carries its count. With `repeat`, a share of
  // count 3 becomes three entries of count 1. Both forms must give the same sum. The spans point
  // into the chunks of `shares`; nothing is copied here.
  std::vector<ShareSum::DecryptedShare> decrypted;
  for (const Share& share : shares) {
    if (!repeat) {
      decrypted.push_back({share.type, {std::span<const std::byte>(share.chunk)}, share.count});
      continue;
    }
    for (std::uint64_t i = 0; i < share.count; ++i) {
      decrypted.push_back({share.type, {std::span<const std::byte>(share.chunk)}, 1});
    }
  }
  // The result is checked to be the same whether summed on this thread or on workers, and only the
  // calling-thread result comes back.
  return sum_alone_and_on_workers(decrypted, piece);
}

// std::get throws std::bad_variant_access if the sum did not come out as an Mr64Matrix. That
// exception fails the test rather than comparing the wrong kind of matrix.
Words words_of(const XorMatrix& matrix) {
  const auto words = std::get<Mr64Matrix>(matrix.backend).words();
  return Words(words.begin(), words.end());
}

// This is the byte counterpart of words_of: it copies out the whole buffer of a BMatrix sum,
// padding bytes included.
Bytes bytes_of(const XorMatrix& matrix) {
  const Buffer& data = std::get<BMatrix>(matrix.backend).data;
  return Bytes(data.data(), data.data() + data.size());
}

// Entries are taken in groups of four, each group costing eta bits. The total is rounded up to
// whole 64-bit units, and each unit is 32 bytes. Example: n 7, eta 13 gives 2 groups, 26 bits, 1
// unit, 32 bytes; n 300, eta 64 gives 75 groups, 4800 bits, 75 units, 2400 bytes.
std::uint64_t mr64_bytes(std::uint64_t n, unsigned eta) {
  return 32 * ((((n + 3) / 4) * eta + 63) / 64);
}

TEST(ShareSumCounts, WordsCountAsOftenAsListed) {
  std::mt19937_64 rng(7);
  // The large counts test wrap-around. A word w counted 2^63+1 times adds w + 2^63·w, which mod
  // 2^64 is w, plus 2^63 when w is odd.
  const std::vector<std::vector<std::uint64_t>> count_lists = {
      {1}, {3}, {2, 1}, {1, 4, 2}, {5, 1, 1, 3}, {4000, 1}, {(1ull << 63) + 1, 3}};
  for (unsigned eta : {64u, 13u, 1u, 33u}) {
    for (std::uint64_t n : {1ull, 7ull, 300ull}) {
      // Every share in one list gets this same type, because shares of different types are refused
      // (see ASharePairedAwayMustStillAgree).
      const binformats::Modreal type{n, 1, -8, eta};
      for (const auto& counts : count_lists) {
        std::vector<Share> shares;
        Words expected(n, 0);
        for (std::uint64_t count : counts) {
          Share share{type, random_bytes(rng, mr64_bytes(n, eta)), count};
          // The expected words come from decoding the same chunk, so this test checks the counting
          // and adding, not the decoder. Each decoded word is 8 bytes, read with memcpy so
          // alignment does not matter.
          auto decoded = decompress_mr64(share.chunk, n, 1, eta);
          ASSERT_TRUE(decoded);
          for (std::uint64_t k = 0; k < n; ++k) {
            std::uint64_t word;
            std::memcpy(&word, decoded->data() + 8 * k, 8);
            // Unsigned multiplication and addition wrap, which gives exactly the mod 2^64
            // arithmetic the sum must match.
            expected[k] += count * word;  // mod 2^64
          }
          shares.push_back(std::move(share));
        }
        // Each sum is made with piece sizes from 1 upward, so the split into pieces changes while
        // the result must not.
        for (std::size_t piece : {std::size_t{1}, std::size_t{40}, std::size_t{1} << 20}) {
          const std::string what = "eta " + std::to_string(eta) + " n " + std::to_string(n) +
                                   " first count " + std::to_string(counts[0]) + " piece " +
                                   std::to_string(piece);
          auto sum = sum_of(shares, piece, false);
          ASSERT_TRUE(sum) << what << ": " << sum.error();
          EXPECT_EQ(words_of(*sum), expected) << what;
          // The repeated listing is skipped when the first two counts together exceed 100. For
          // {4000, 1} and {2^63+1, 3} it would mean thousands of entries, or about 2^63. Example:
          // {5, 1, 1, 3} gives 5+1 = 6, so it runs.
          if (counts[0] + (counts.size() > 1 ? counts[1] : 0) > 100) continue;
          auto repeated = sum_of(shares, piece, true);
          ASSERT_TRUE(repeated) << what;
          EXPECT_EQ(words_of(*repeated), expected) << what;
        }
      }
    }
  }
}

// Boolean shares are XORed, so a share listed an even number of times cancels itself out.
TEST(ShareSumCounts, BytesCancelInPairs) {
  std::mt19937_64 rng(11);
  const std::vector<std::vector<std::uint64_t>> count_lists = {
      {1}, {2}, {3}, {2, 1}, {1, 2}, {2, 2}, {2, 4, 6}, {3, 2, 5}, {4, 1, 2, 1}};
  // 17 rows: three bytes a column, the last one partly padding.
  for (std::uint64_t nrows : {8ull, 17ull}) {
    const std::uint64_t ncols = 5;
    // One byte holds eight rows of a column: 8 rows give 5 × 1 = 5 bytes, and 17 rows give 5 × 3 =
    // 15 bytes.
    const std::size_t size = static_cast<std::size_t>(ncols * ((nrows + 7) / 8));
    for (const auto& counts : count_lists) {
      std::vector<Share> shares;
      Bytes expected(size, std::byte{0});
      for (std::uint64_t count : counts) {
        Share share{binformats::Boolean{nrows, ncols}, random_bytes(rng, size), count};
        // Only odd counts leave their chunk in the sum, so {2, 2} expects all zero bytes and {3,
        // 2, 5} expects the first and third chunks XORed.
        if (count % 2 == 1) {
          for (std::size_t i = 0; i < size; ++i) expected[i] ^= share.chunk[i];
        }
        shares.push_back(std::move(share));
      }
      for (std::size_t piece : {std::size_t{1}, std::size_t{4}, std::size_t{1} << 20}) {
        const std::string what = "rows " + std::to_string(nrows) + " counts from " +
                                 std::to_string(counts[0]) + " piece " + std::to_string(piece);
        auto sum = sum_of(shares, piece, false);
        ASSERT_TRUE(sum) << what << ": " << sum.error();
        EXPECT_EQ(bytes_of(*sum), expected) << what;
        // All these counts are small, so the repeated listing is always checked here.
        auto repeated = sum_of(shares, piece, true);
        ASSERT_TRUE(repeated) << what;
        EXPECT_EQ(bytes_of(*repeated), expected) << what;
      }
    }
  }
}

// A share that cancels out is still checked against the others, whether it comes first or later.
TEST(ShareSumCounts, ASharePairedAwayMustStillAgree) {
  const Bytes two(2, std::byte{0xAB});
  const Bytes one(1, std::byte{0x01});
  const Bytes words(32, std::byte{0x02});
  const binformats::Boolean b16{16, 1};
  const binformats::Boolean b8{8, 1};
  const binformats::Modreal m2{2, 1, 0, 64};

  // The 1-byte share has count 2 and so adds nothing, yet its size is still compared with the
  // 2-byte matrix and refused.
  auto shorter = sum_of({{b16, two, 1}, {b8, one, 2}}, 3, false);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error(), "cannot add a share of 1 bytes into a matrix of 2 bytes");
  // The cancelled share comes first and still sets the matrix size. The later 1-byte share is then
  // refused against it.
  auto first_longer = sum_of({{b16, two, 2}, {b8, one, 1}}, 3, false);
  ASSERT_FALSE(first_longer);
  EXPECT_EQ(first_longer.error(), "cannot add a share of 1 bytes into a matrix of 2 bytes");
  // A Boolean share that cancels out is still refused against a Modreal matrix.
  auto other_type = sum_of({{m2, words, 1}, {b16, two, 4}}, 3, false);
  ASSERT_FALSE(other_type);
  EXPECT_EQ(other_type.error(), "cannot add matrices of different types");
  // A 24-row, 1-column share needs 3 bytes, and only 2 are given. The chunk fails to convert even
  // though its count of 2 would cancel it.
  auto short_chunk = sum_of({{b16, two, 1}, {binformats::Boolean{24, 1}, two, 2}}, 3, false);
  ASSERT_FALSE(short_chunk);
  EXPECT_EQ(short_chunk.error(),
            "failed to convert blob to matrix: data length 2 is too short for a BMatrix of 24 rows "
            "and 1 columns");
}

// Shares delivered interleaved, a cancelled one running ahead of the others: it writes nothing
// and moves no frontier, so the first share that counts stores what it reaches.
TEST(ShareSumCounts, InterleavedWithACancelledShareAhead) {
  constexpr std::size_t kBytes = 600;
  std::mt19937_64 rng(5);
  const std::vector<std::uint64_t> counts = {2, 3, 4};
  std::vector<Bytes> chunks;
  for (std::size_t p = 0; p < 3; ++p) chunks.push_back(random_bytes(rng, kBytes));
  // Reader p counts counts[p] times: readers 0 and 2 (counts 2 and 4) cancel, and only reader 1
  // (count 3) stays. That is why the result must equal chunks[1].
  ShareSum sum(counts);
  for (std::size_t p = 0; p < 3; ++p) {
    // 8 rows fill one byte per column, so each share is exactly kBytes bytes.
    sum.reader(p).on_header(binformats::Boolean{8, kBytes}, {}, 1);
  }
  for (std::size_t p = 0; p < 3; ++p) {
    // The test only means something if every reader gets its chunk in pieces through on_bytes.
    ASSERT_EQ(sum.reader(p).begin_chunk(0, kBytes).mode, binformats::ChunkPlan::Mode::Pieces);
  }
  // Reader 0 runs 200 bytes a round and finishes after 3 rounds. Reader 2 runs 70 a round and
  // finishes after 9. Reader 1, the only one that counts, runs 30 a round and takes 20 rounds. The
  // cancelled readers are therefore far ahead of it throughout.
  const std::size_t steps[3] = {200, 30, 70};
  std::size_t at[3] = {0, 0, 0};
  for (bool more = true; more;) {
    more = false;
    // In each round the cancelled readers deliver before the one that counts.
    for (std::size_t p : {0u, 2u, 1u}) {
      const std::size_t n = std::min(steps[p], kBytes - at[p]);
      // A finished reader is skipped. The loop ends once a whole round has delivered nothing.
      if (n == 0) continue;
      sum.reader(p).on_bytes(0, at[p], std::span<const std::byte>(chunks[p]).subspan(at[p], n));
      at[p] += n;
      more = true;
    }
  }
  // Each reader must report success before the sum is taken.
  for (std::size_t p = 0; p < 3; ++p) ASSERT_TRUE(sum.reader(p).result());
  auto matrix = sum.take();
  ASSERT_TRUE(matrix);
  EXPECT_EQ(bytes_of(*matrix), chunks[1]);
}

}  // namespace
}  // namespace quenrith::backends
