#include "backends/xor_matrix.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "backends/mr64.h"

namespace quenrith::backends {
namespace {

using binformats::Blob;

Buffer bytes_of(const std::vector<std::uint8_t>& bytes) {
  Buffer buffer(bytes.size());
  if (!bytes.empty()) std::memcpy(buffer.data(), bytes.data(), bytes.size());
  return buffer;
}

Buffer words_of(const std::vector<std::uint64_t>& words) {
  Buffer buffer(words.size() * 8);
  if (!words.empty()) std::memcpy(buffer.data(), words.data(), words.size() * 8);
  return buffer;
}

Blob blob_of(binformats::DataType type, std::vector<Buffer> chunks) {
  Blob blob;
  blob.data_type = type;
  blob.chunks = std::move(chunks);
  return blob;
}

std::vector<Buffer> one_chunk(Buffer chunk) {
  std::vector<Buffer> chunks;
  chunks.push_back(std::move(chunk));
  return chunks;
}

TEST(ToXorBackendTest, RefusesWhatIsNoShareMatrix) {
  struct Case {
    binformats::DataType type;
    std::string message;
  };
  const std::vector<Case> cases = {
      {binformats::ByteBuffer{}, "cannot convert ByteBuffer to XOR backend"},
      {binformats::DoublePlaintext{}, "unsupported data type: DoublePlaintext"},
      {binformats::Modpow2{}, "unsupported data type: Modpow2"},
  };
  for (const auto& c : cases) {
    auto result = to_xor_backend(blob_of(c.type, one_chunk(bytes_of({1, 2}))));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
  }
  auto no_chunk = to_xor_backend(blob_of(binformats::Boolean{0, 1}, {}));
  ASSERT_FALSE(no_chunk);
  EXPECT_EQ(no_chunk.error(), "the blob holds no data chunk");
}

TEST(ToXorBackendTest, BooleanChunkLength) {
  auto too_short = to_xor_backend(blob_of(binformats::Boolean{3, 2}, one_chunk(bytes_of({0}))));
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error(), "data length 1 is too short for a BMatrix of 3 rows and 2 columns");

  auto fits = to_xor_backend(blob_of(binformats::Boolean{3, 2}, one_chunk(bytes_of({1, 2}))));
  ASSERT_TRUE(fits);
  EXPECT_EQ(std::get<BMatrix>(*fits).col_bytes, 1u);

  // 17 rows take 3 bytes a column; a trailing byte is carried along.
  auto carried = to_xor_backend(
      blob_of(binformats::Boolean{17, 2}, one_chunk(bytes_of({1, 2, 3, 4, 5, 6, 7}))));
  ASSERT_TRUE(carried);
  EXPECT_EQ(std::get<BMatrix>(*carried).col_bytes, 3u);
  EXPECT_EQ(std::get<BMatrix>(*carried).data.size(), 7u);

  EXPECT_TRUE(to_xor_backend(blob_of(binformats::Boolean{0, 5}, one_chunk(Buffer()))));
  // A product that would overflow 64 bits is still just "too short".
  auto huge = to_xor_backend(
      blob_of(binformats::Boolean{std::uint64_t{1} << 62, 1 << 20}, one_chunk(bytes_of({0}))));
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().starts_with("data length 1 is too short")) << huge.error();
}

TEST(ToXorBackendTest, ModrealDecodesTheFirstChunkOnly) {
  std::vector<Buffer> chunks = one_chunk(words_of({5, 6, 7, 8}));
  chunks.push_back(bytes_of({9}));
  auto result = to_xor_backend(blob_of(binformats::Modreal{2, 2, -3, 64}, std::move(chunks)));
  ASSERT_TRUE(result);
  const auto& m = std::get<Mr64Matrix>(*result);
  EXPECT_EQ(std::vector<std::uint64_t>(m.words().begin(), m.words().end()),
            (std::vector<std::uint64_t>{5, 6, 7, 8}));
  EXPECT_EQ(m.plsb, -3);

  auto short_chunk =
      to_xor_backend(blob_of(binformats::Modreal{5, 1, 0, 64}, one_chunk(words_of({1, 2, 3, 4}))));
  ASSERT_FALSE(short_chunk);
  EXPECT_TRUE(short_chunk.error().starts_with(
      "failed to decompress mr64: failed to parse compressed mr64 matrix: "))
      << short_chunk.error();
}

TEST(ToXorBackendTest, ColumnsBeyondTheFreeOnesNeedData) {
  // Zero rows carry no bytes: a few thousand columns are free, more must be paid for.
  EXPECT_TRUE(to_xor_backend(blob_of(binformats::Boolean{0, 4096}, one_chunk(Buffer()))));
  auto boolean = to_xor_backend(blob_of(binformats::Boolean{0, 4097}, one_chunk(Buffer())));
  ASSERT_FALSE(boolean);
  EXPECT_EQ(boolean.error(),
            "a matrix of 4097 columns over 0 bytes of data has more columns than its data can hold");
  EXPECT_TRUE(to_xor_backend(blob_of(binformats::Boolean{0, 4097}, one_chunk(bytes_of({0})))));
  auto words = to_xor_backend(blob_of(binformats::Modreal{0, 100000, 0, 64}, one_chunk(Buffer())));
  ASSERT_FALSE(words);
  EXPECT_NE(words.error().find("more columns than its data can hold"), std::string::npos);
}

XorMatrix mr64(std::vector<std::uint64_t> words, std::uint64_t nrows, std::uint64_t ncols,
               std::int32_t plsb = 0, std::uint32_t eta = 64) {
  return XorMatrix{Mr64Matrix{words_of(words), nrows, ncols, plsb, eta}, {}};
}

XorMatrix bits(std::vector<std::uint8_t> bytes, std::uint64_t nrows, std::uint64_t ncols) {
  return XorMatrix{BMatrix{bytes_of(bytes), nrows, ncols, (nrows + 7) / 8}, {}};
}

TEST(XorMatrixAddTest, WordsWrapAndBitsXor) {
  auto acc = mr64({~std::uint64_t{0}, std::uint64_t{1} << 63, 7}, 3, 1);
  ASSERT_TRUE(acc.add(mr64({1, std::uint64_t{1} << 63, 3}, 3, 1)));
  auto words = std::get<Mr64Matrix>(acc.backend).words();
  EXPECT_EQ(std::vector<std::uint64_t>(words.begin(), words.end()),
            (std::vector<std::uint64_t>{0, 0, 10}));

  auto b = bits({0b1010'1100}, 8, 1);
  ASSERT_TRUE(b.add(bits({0b0110'0101}, 8, 1)));
  EXPECT_EQ(std::get<BMatrix>(b.backend).data.data()[0], std::byte{0b1100'1001});
}

TEST(XorMatrixAddTest, RefusalsLeaveTheAccumulatorUnchanged) {
  auto acc = mr64({1, 2}, 2, 1);
  auto different = acc.add(bits({0xff, 0xff}, 16, 1));
  ASSERT_FALSE(different);
  EXPECT_EQ(different.error(), "cannot add matrices of different types");
  auto reverse = bits({1}, 8, 1);
  EXPECT_EQ(reverse.add(acc).error(), "cannot add matrices of different types");

  auto shorter = acc.add(mr64({5}, 1, 1));
  ASSERT_FALSE(shorter);
  EXPECT_EQ(std::get<Mr64Matrix>(acc.backend).words()[0], 1u);
  EXPECT_EQ(std::get<Mr64Matrix>(acc.backend).words()[1], 2u);

  // A longer share is fine: the accumulator keeps its shape.
  ASSERT_TRUE(acc.add(mr64({1, 1, 1, 1}, 2, 2)));
  EXPECT_EQ(std::get<Mr64Matrix>(acc.backend).words()[1], 3u);
  EXPECT_EQ(std::get<Mr64Matrix>(acc.backend).ncols, 1u);
}

std::vector<double> doubles_of(std::vector<std::uint64_t> words, std::int32_t plsb,
                               std::uint32_t eta) {
  words_to_doubles(words, plsb, eta);
  std::vector<double> out;
  for (auto w : words) out.push_back(std::bit_cast<double>(w));
  return out;
}

TEST(Mr64ConversionTest, SignedFixedPointToNearestDouble) {
  EXPECT_EQ(doubles_of({0x0180ull << 48, 0xFF80ull << 48}, -8, 16),
            (std::vector<double>{1.5, -0.5}));
  const std::uint64_t two53 = std::uint64_t{1} << 53;
  EXPECT_EQ(doubles_of({std::uint64_t{1} << 63, two53 + 1, two53 + 3}, 0, 64),
            (std::vector<double>{-0x1p63, 0x1p53, 0x1p53 + 4}));
  // Scales outside the normal range round once.
  EXPECT_EQ(doubles_of({3}, -1100, 64), (std::vector<double>{std::ldexp(3.0, -1100)}));
  EXPECT_EQ(doubles_of({1}, 1100, 64),
            (std::vector<double>{std::numeric_limits<double>::infinity()}));
}

TEST(XorMatrixToPlaintextTest, ColumnsAreNamedAndSliced) {
  XorMatrix m = mr64({1, 2, 3, 4, 5, 6}, 2, 3);
  m.metadata.info.headers = std::vector<std::string>{"a"};
  auto batch = XorMatrix::to_plaintext(std::move(m));
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->num_rows(), 2);
  const auto& fields = batch->schema().fields;
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].name, "a");
  EXPECT_EQ(fields[1].name, "col1");
  EXPECT_EQ(fields[2].name, "col2");
  EXPECT_EQ(fields[2].format, "g");
  EXPECT_FALSE(fields[2].nullable);
  const auto* third = static_cast<const double*>(batch->columns()[2]->buffers[1].data);
  EXPECT_EQ(third[0], 5.0);
  EXPECT_EQ(third[1], 6.0);
  // All columns share the one allocation.
  EXPECT_EQ(static_cast<const double*>(batch->columns()[0]->buffers[1].data) + 4, third);
}

TEST(XorMatrixToPlaintextTest, BooleanColumnsPointIntoTheShareBytes) {
  auto batch = XorMatrix::to_plaintext(bits({0b0000'0101, 0b0000'0010, 0xff, 0x01}, 10, 2));
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->schema().fields[1].format, "b");
  const auto* second = static_cast<const std::uint8_t*>(batch->columns()[1]->buffers[1].data);
  EXPECT_EQ(second[0], 0xff);
  EXPECT_EQ(batch->num_rows(), 10);
}

TEST(XorMatrixToPlaintextTest, ShapesAtTheEdges) {
  auto no_rows = XorMatrix::to_plaintext(mr64({}, 0, 2));
  ASSERT_TRUE(no_rows);
  EXPECT_EQ(no_rows->num_rows(), 0);
  EXPECT_EQ(no_rows->columns().size(), 2u);
  EXPECT_NE(no_rows->columns()[0]->buffers[1].data, nullptr);

  auto no_columns = XorMatrix::to_plaintext(mr64({}, 3, 0));
  ASSERT_FALSE(no_columns);
  EXPECT_TRUE(no_columns.error().starts_with("failed to create arrow record batch: "));
}

}  // namespace
}  // namespace quenrith::backends
