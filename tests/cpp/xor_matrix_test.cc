/*
 * Tests how decrypted share chunks become XorMatrix backends, how several shares sum into one
 * matrix, how mr64 fixed-point words become doubles, and how a matrix becomes an Arrow record
 * batch. Helpers build shares from byte or word vectors and pass them to sum_of, which delivers
 * chunks in small pieces through sum_alone_and_on_workers. One test drives ShareSum's per-share
 * readers directly to deliver three shares interleaved. Word matrices add with wraparound, bit
 * matrices combine by XOR, and the first share fixes the result's type and shape.
 */
#include "backends/xor_matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "backends/mr64.h"
#include "backends/share_sum.h"
#include "share_sum_both_ways.h"

namespace quenrith::backends {
namespace {

Buffer bytes_of(const std::vector<std::uint8_t>& bytes) {
  Buffer buffer(bytes.size());
  // The copy is skipped for an empty vector, whose data() may be null.
  if (!bytes.empty()) std::memcpy(buffer.data(), bytes.data(), bytes.size());
  return buffer;
}

Buffer words_of(const std::vector<std::uint64_t>& words) {
  Buffer buffer(words.size() * 8);
  // Words are copied in host byte order, eight bytes each.
  if (!words.empty()) std::memcpy(buffer.data(), words.data(), words.size() * 8);
  return buffer;
}

using Chunk = std::vector<std::byte>;
using Share = std::pair<binformats::DataType, std::vector<Chunk>>;

Chunk chunk_of(const Buffer& buffer) { return Chunk(buffer.data(), buffer.data() + buffer.size()); }
std::vector<Chunk> one_chunk(const Buffer& chunk) { return {chunk_of(chunk)}; }

// The sum of shares given as decrypted chunks, handed over in pieces of `piece` bytes.
Result<XorMatrix> sum_of(const std::vector<Share>& shares, std::size_t piece = 3) {
  // Chunks are copied in order into one DecryptedShare per share.
  std::vector<ShareSum::DecryptedShare> decrypted;
  for (const auto& [type, chunks] : shares) {
    ShareSum::DecryptedShare share{type, {}};
    for (const Chunk& chunk : chunks) share.chunks.emplace_back(chunk);
    decrypted.push_back(std::move(share));
  }
  // The default piece of 3 bytes splits 8-byte words across deliveries.
  return sum_alone_and_on_workers(decrypted, piece);
}

Result<XorMatrix> decode(binformats::DataType type, std::vector<Chunk> chunks) {
  return sum_of({Share{type, std::move(chunks)}});
}

const std::string kConvert = "failed to convert blob to matrix: ";

TEST(ShareDecodingTest, RefusesWhatIsNoShareMatrix) {
  struct Case {
    binformats::DataType type;
    std::string message;
  };
  // Only Boolean and Modreal shares decode; each refused type has its own message.
  const std::vector<Case> cases = {
      {binformats::ByteBuffer{}, "cannot convert ByteBuffer to XOR backend"},
      {binformats::DoublePlaintext{}, "unsupported data type: DoublePlaintext"},
      {binformats::Modpow2{}, "unsupported data type: Modpow2"},
  };
  for (const auto& c : cases) {
    auto result = decode(c.type, one_chunk(bytes_of({1, 2})));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kConvert + c.message);
  }
  // A blob with no chunk at all is refused, even for a valid Boolean shape.
  auto no_chunk = decode(binformats::Boolean{0, 1}, {});
  ASSERT_FALSE(no_chunk);
  EXPECT_EQ(no_chunk.error(), kConvert + "the blob holds no data chunk");
}

TEST(ShareDecodingTest, BooleanChunkLength) {
  // 3 rows take one byte per column, so 2 columns need 2 bytes and 1 byte is too short.
  auto too_short = decode(binformats::Boolean{3, 2}, one_chunk(bytes_of({0})));
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error(),
            kConvert + "data length 1 is too short for a BMatrix of 3 rows and 2 columns");

  auto fits = decode(binformats::Boolean{3, 2}, one_chunk(bytes_of({1, 2})));
  ASSERT_TRUE(fits);
  EXPECT_EQ(std::get<BMatrix>(fits->backend).col_bytes, 1u);

  // 17 rows take 3 bytes a column; a trailing byte is carried along.
  auto carried = decode(binformats::Boolean{17, 2}, one_chunk(bytes_of({1, 2, 3, 4, 5, 6, 7})));
  ASSERT_TRUE(carried);
  const auto& m = std::get<BMatrix>(carried->backend);
  EXPECT_EQ(m.col_bytes, 3u);
  ASSERT_EQ(m.data.size(), 7u);
  EXPECT_EQ(m.data.data()[6], std::byte{7});

  // Zero rows take zero bytes per column, so an empty chunk fits a few columns.
  EXPECT_TRUE(decode(binformats::Boolean{0, 5}, one_chunk(Buffer())));
  // A product that would overflow 64 bits is still just "too short".
  auto huge =
      decode(binformats::Boolean{std::uint64_t{1} << 62, 1 << 20}, one_chunk(bytes_of({0})));
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().starts_with(kConvert + "data length 1 is too short")) << huge.error();
}

TEST(ShareDecodingTest, ModrealDecodesTheFirstChunkOnly) {
  std::vector<Chunk> chunks = one_chunk(words_of({5, 6, 7, 8}));
  chunks.push_back(chunk_of(bytes_of({9})));
  // The first chunk's four words fill the 2 by 2 matrix; the extra one-byte chunk is ignored, and
  // plsb -3 is kept.
  auto result = decode(binformats::Modreal{2, 2, -3, 64}, std::move(chunks));
  ASSERT_TRUE(result);
  const auto& m = std::get<Mr64Matrix>(result->backend);
  EXPECT_EQ(std::vector<std::uint64_t>(m.words().begin(), m.words().end()),
            (std::vector<std::uint64_t>{5, 6, 7, 8}));
  EXPECT_EQ(m.plsb, -3);

  // A 5 by 1 matrix needs five words but the chunk holds four; the failure comes from mr64
  // decompression.
  auto short_chunk = decode(binformats::Modreal{5, 1, 0, 64}, one_chunk(words_of({1, 2, 3, 4})));
  ASSERT_FALSE(short_chunk);
  EXPECT_TRUE(short_chunk.error().starts_with(
      kConvert + "failed to decompress mr64: failed to parse compressed mr64 matrix: "))
      << short_chunk.error();
}

TEST(ShareDecodingTest, ColumnsBeyondTheFreeOnesNeedData) {
  // Zero rows carry no bytes: a few thousand columns are free, more must be paid for.
  EXPECT_TRUE(decode(binformats::Boolean{0, 4096}, one_chunk(Buffer())));
  auto boolean = decode(binformats::Boolean{0, 4097}, one_chunk(Buffer()));
  ASSERT_FALSE(boolean);
  EXPECT_EQ(boolean.error(),
            kConvert +
                "a matrix of 4097 columns over 0 bytes of data has more columns than its data can hold");
  // One byte of data is enough to admit the 4097th column.
  EXPECT_TRUE(decode(binformats::Boolean{0, 4097}, one_chunk(bytes_of({0}))));
  // Word matrices follow the same rule: 100000 columns over no data are refused.
  auto words = decode(binformats::Modreal{0, 100000, 0, 64}, one_chunk(Buffer()));
  ASSERT_FALSE(words);
  EXPECT_NE(words.error().find("more columns than its data can hold"), std::string::npos);
}

// Width-64 shares are their words, in blocks of four.
Share words_share(std::vector<std::uint64_t> words, std::uint64_t nrows, std::uint64_t ncols) {
  while (words.size() % 4 != 0) words.push_back(0);
  // Padding to a multiple of four words has already happened, so the chunk may hold trailing zero
  // words beyond nrows times ncols.
  return {binformats::Modreal{nrows, ncols, 0, 64}, one_chunk(words_of(words))};
}

Share bits_share(std::vector<std::uint8_t> bytes, std::uint64_t nrows, std::uint64_t ncols) {
  return {binformats::Boolean{nrows, ncols}, one_chunk(bytes_of(bytes))};
}

TEST(ShareSumTest, WordsWrapAndBitsXor) {
  // Pieces of 1 byte, 8 bytes and more than any chunk cover a split word, whole words and one
  // single delivery.
  for (std::size_t piece : {1, 8, 1 << 20}) {
    // Per element, mod 2^64: (2^64-1)+1+5 = 5, 2^63+2^63+0 = 0, 7+3+1 = 11.
    auto sum = sum_of({words_share({~std::uint64_t{0}, std::uint64_t{1} << 63, 7}, 3, 1),
                       words_share({1, std::uint64_t{1} << 63, 3}, 3, 1),
                       words_share({5, 0, 1}, 3, 1)},
                      piece);
    ASSERT_TRUE(sum) << sum.error();
    auto words = std::get<Mr64Matrix>(sum->backend).words();
    EXPECT_EQ(std::vector<std::uint64_t>(words.begin(), words.end()),
              (std::vector<std::uint64_t>{5, 0, 11}));

    // 1010'1100 XOR 0110'0101 = 1100'1001.
    auto b = sum_of({bits_share({0b1010'1100}, 8, 1), bits_share({0b0110'0101}, 8, 1)}, piece);
    ASSERT_TRUE(b);
    EXPECT_EQ(std::get<BMatrix>(b->backend).data.data()[0], std::byte{0b1100'1001});
  }
}

TEST(ShareSumTest, LaterSharesMustMatchTheFirst) {
  // Mixing Modreal and Boolean fails in either order.
  auto different = sum_of({words_share({1, 2}, 2, 1), bits_share({0xff, 0xff}, 16, 1)});
  ASSERT_FALSE(different);
  EXPECT_EQ(different.error(), "cannot add matrices of different types");
  auto reverse = sum_of({bits_share({1}, 8, 1), words_share({1, 2}, 2, 1)});
  ASSERT_FALSE(reverse);
  EXPECT_EQ(reverse.error(), "cannot add matrices of different types");

  // A share with fewer words or bytes than the first cannot cover every element.
  auto shorter = sum_of({words_share({1, 2}, 2, 1), words_share({5}, 1, 1)});
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error(), "cannot add a share of 1 words into a matrix of 2 words");
  auto fewer_bytes = sum_of({bits_share({1, 2}, 16, 1), bits_share({5}, 8, 1)});
  ASSERT_FALSE(fewer_bytes);
  EXPECT_EQ(fewer_bytes.error(), "cannot add a share of 1 bytes into a matrix of 2 bytes");

  // A longer share is fine: the sum keeps the first share's shape.
  auto longer = sum_of({words_share({1, 2}, 2, 1), words_share({1, 1, 1, 1}, 2, 2)});
  ASSERT_TRUE(longer);
  const auto& m = std::get<Mr64Matrix>(longer->backend);
  EXPECT_EQ(m.words()[1], 3u);
  EXPECT_EQ(m.ncols, 1u);
  EXPECT_EQ(m.words().size(), 2u);
}

// Shares arriving interleaved (as concurrent transfers deliver them) give the same sum as shares
// arriving one after another: whichever reaches an element first stores it, the others add.
TEST(ShareSumTest, InterleavedSharesGiveTheSameSum) {
  constexpr std::size_t kWords = 1000;
  std::vector<std::vector<std::uint64_t>> shares(3, std::vector<std::uint64_t>(kWords));
  std::vector<std::uint64_t> expected(kWords, 0);
  for (std::size_t p = 0; p < 3; ++p) {
    for (std::size_t i = 0; i < kWords; ++i) {
      // Each element differs by index and share, and expected accumulates them with the same
      // wrapping addition the sum uses.
      shares[p][i] = (i + 1) * 0x9E3779B97F4A7C15ull * (p + 3);
      expected[i] += shares[p][i];
    }
  }
  ShareSum sum(3);
  std::vector<Buffer> chunks;
  for (std::size_t p = 0; p < 3; ++p) {
    chunks.push_back(words_of(shares[p]));
    // Every reader gets the same header, a kWords by 1 Modreal of width 64.
    sum.reader(p).on_header(binformats::Modreal{kWords, 1, 0, 64}, {}, 1);
  }
  // The second share waits for the first one's shape, then all three advance in turns of
  // different sizes, the third one ahead of the others.
  EXPECT_FALSE(sum.reader(1).ready(0));
  ASSERT_EQ(sum.reader(0).begin_chunk(0, kWords * 8).mode, binformats::ChunkPlan::Mode::Pieces);
  ASSERT_TRUE(sum.reader(1).ready(0));
  ASSERT_EQ(sum.reader(1).begin_chunk(0, kWords * 8).mode, binformats::ChunkPlan::Mode::Pieces);
  ASSERT_EQ(sum.reader(2).begin_chunk(0, kWords * 8).mode, binformats::ChunkPlan::Mode::Pieces);
  // 40, 72 and 200 are multiples of 8, and share 2 takes its turn first each round, so it runs
  // ahead.
  const std::size_t steps[3] = {40, 72, 200};
  std::size_t at[3] = {0, 0, 0};
  for (bool more = true; more;) {
    more = false;
    for (std::size_t p : {2u, 0u, 1u}) {
      // n is clipped to what remains of the 8000-byte chunk; a finished share skips its turn, and
      // the loop ends once every share is finished.
      const std::size_t n = std::min(steps[p], kWords * 8 - at[p]);
      if (n == 0) continue;
      sum.reader(p).on_bytes(0, at[p], chunks[p].span().subspan(at[p], n));
      at[p] += n;
      more = true;
    }
  }
  // Every reader must finish without error before take hands over the combined matrix.
  for (std::size_t p = 0; p < 3; ++p) ASSERT_TRUE(sum.reader(p).result());
  auto matrix = sum.take();
  ASSERT_TRUE(matrix);
  auto words = std::get<Mr64Matrix>(matrix->backend).words();
  EXPECT_EQ(std::vector<std::uint64_t>(words.begin(), words.end()), expected);
}

XorMatrix mr64(std::vector<std::uint64_t> words, std::uint64_t nrows, std::uint64_t ncols,
               std::int32_t plsb = 0, std::uint32_t eta = 64) {
  return XorMatrix{Mr64Matrix{words_of(words), nrows, ncols, plsb, eta}, {}};
}

XorMatrix bits(std::vector<std::uint8_t> bytes, std::uint64_t nrows, std::uint64_t ncols) {
  // col_bytes is nrows rounded up to whole bytes: 10 rows give 2.
  return XorMatrix{BMatrix{bytes_of(bytes), nrows, ncols, (nrows + 7) / 8}, {}};
}

std::vector<double> doubles_of(std::vector<std::uint64_t> words, std::int32_t plsb,
                               std::uint32_t eta) {
  // The words are rewritten in place as double bit patterns, which bit_cast then reads back.
  words_to_doubles(words, plsb, eta);
  std::vector<double> out;
  for (auto w : words) out.push_back(std::bit_cast<double>(w));
  return out;
}

TEST(Mr64ConversionTest, SignedFixedPointToNearestDouble) {
  // With eta 16 the top 16 bits hold the value: 0x0180 is 384, times 2^-8 is 1.5; 0xFF80 as signed
  // 16 bits is -128, giving -0.5.
  EXPECT_EQ(doubles_of({0x0180ull << 48, 0xFF80ull << 48}, -8, 16),
            (std::vector<double>{1.5, -0.5}));
  const std::uint64_t two53 = std::uint64_t{1} << 53;
  // Width 64 is signed, so 2^63 reads as -2^63; 2^53+1 and 2^53+3 have no exact double and round
  // to the even neighbours 2^53 and 2^53+4.
  EXPECT_EQ(doubles_of({std::uint64_t{1} << 63, two53 + 1, two53 + 3}, 0, 64),
            (std::vector<double>{-0x1p63, 0x1p53, 0x1p53 + 4}));
  // Scales outside the normal range round once.
  EXPECT_EQ(doubles_of({3}, -1100, 64), (std::vector<double>{std::ldexp(3.0, -1100)}));
  EXPECT_EQ(doubles_of({1}, 1100, 64),
            (std::vector<double>{std::numeric_limits<double>::infinity()}));
}

TEST(XorMatrixToPlaintextTest, ColumnsAreNamedAndSliced) {
  // The data is column-major, two rows per column: the columns hold {1,2}, {3,4} and {5,6}.
  XorMatrix m = mr64({1, 2, 3, 4, 5, 6}, 2, 3);
  // Only the first column gets a header; the others are named "col" plus their index.
  m.metadata.info.headers = std::vector<std::string>{"a"};
  auto batch = XorMatrix::to_plaintext(std::move(m));
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->num_rows(), 2);
  const auto& fields = batch->schema().fields;
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].name, "a");
  EXPECT_EQ(fields[1].name, "col1");
  EXPECT_EQ(fields[2].name, "col2");
  // Format "g" is Arrow's float64.
  EXPECT_EQ(fields[2].format, "g");
  EXPECT_FALSE(fields[2].nullable);
  const auto* third = static_cast<const double*>(batch->columns()[2]->buffers[1].data);
  EXPECT_EQ(third[0], 5.0);
  EXPECT_EQ(third[1], 6.0);
  // All columns share the one allocation.
  EXPECT_EQ(static_cast<const double*>(batch->columns()[0]->buffers[1].data) + 4, third);
}

// A large matrix is converted in pieces on worker threads: the same doubles as on one thread.
TEST(XorMatrixToPlaintextTest, ConvertedOnWorkersAsOnOneThread) {
  // 393221 words give 78644 rows of 5 columns by integer division, leaving one word unused.
  std::vector<std::uint64_t> words(3 * (std::size_t{1} << 17) + 5);
  std::uint64_t x = 88172645463325252ull;
  // A shift-and-xor sequence fills the words with varied bit patterns.
  for (auto& w : words) w = x ^= x << 13, x ^= x >> 7, x ^= x << 17;
  WorkerPool pool(3);
  // The same matrix is converted without a pool and with three threads; columns are compared as
  // raw 64-bit patterns, so the doubles must match bit for bit.
  auto alone = XorMatrix::to_plaintext(mr64(words, words.size() / 5, 5, -30, 61));
  auto on_workers = XorMatrix::to_plaintext(mr64(words, words.size() / 5, 5, -30, 61), &pool);
  ASSERT_TRUE(alone && on_workers);
  for (std::size_t c = 0; c < 5; ++c) {
    const auto* a = static_cast<const std::uint64_t*>(alone->columns()[c]->buffers[1].data);
    const auto* b = static_cast<const std::uint64_t*>(on_workers->columns()[c]->buffers[1].data);
    EXPECT_TRUE(std::equal(a, a + words.size() / 5, b)) << "column " << c;
  }
}

TEST(XorMatrixToPlaintextTest, BooleanColumnsPointIntoTheShareBytes) {
  // 10 rows take 2 bytes per column, so column 1 starts at byte 2, which is 0xff; format "b" is
  // Arrow's boolean.
  auto batch = XorMatrix::to_plaintext(bits({0b0000'0101, 0b0000'0010, 0xff, 0x01}, 10, 2));
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->schema().fields[1].format, "b");
  const auto* second = static_cast<const std::uint8_t*>(batch->columns()[1]->buffers[1].data);
  EXPECT_EQ(second[0], 0xff);
  EXPECT_EQ(batch->num_rows(), 10);
}

TEST(XorMatrixToPlaintextTest, ShapesAtTheEdges) {
  // Zero rows still give both columns and a non-null data pointer.
  auto no_rows = XorMatrix::to_plaintext(mr64({}, 0, 2));
  ASSERT_TRUE(no_rows);
  EXPECT_EQ(no_rows->num_rows(), 0);
  EXPECT_EQ(no_rows->columns().size(), 2u);
  EXPECT_NE(no_rows->columns()[0]->buffers[1].data, nullptr);

  // Zero columns fail while building the batch.
  auto no_columns = XorMatrix::to_plaintext(mr64({}, 3, 0));
  ASSERT_FALSE(no_columns);
  EXPECT_TRUE(no_columns.error().starts_with("failed to create arrow record batch: "));
}

}  // namespace
}  // namespace quenrith::backends
