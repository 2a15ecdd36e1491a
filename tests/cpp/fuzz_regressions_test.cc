// Every input of the fuzz corpora (fuzz/corpus/<target>/: seeds and inputs that once failed) run
// through its fuzz target's body (fuzz/bodies/) in the ordinary build, so that the corpora are
// replayed wherever the unit tests run (the sanitizer build, under emulation on Arm) and not only
// in a clang fuzz build. The bodies' own checks trap on a violated property; fuzz_blob_decode runs
// here with the real AEAD, so its pass-through seeds stop at the tags. Inputs that once failed also
// get a test of what the library must make of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "arrow_consumer.h"
#include "bodies/fuzz_bodies.h"
#include "platform/arrow/ipc_reader.h"

namespace {

namespace fs = std::filesystem;

using Target = int (*)(const std::uint8_t*, std::size_t);

const fs::path kCorpora = fs::path(__FILE__).parent_path() / ".." / ".." / "fuzz" / "corpus";

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The reader over an IPC regression input, which it borrows: keep the bytes alive with it.
quenrith::Result<quenrith::arrow::IpcStreamReader> open_stream(
    const std::vector<std::uint8_t>& bytes) {
  return quenrith::arrow::IpcStreamReader::open(
      {reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()}, {});
}

std::vector<fs::path> corpus_of(const std::string& target) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(kCorpora / target)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

struct Corpus {
  const char* target;
  Target run;
};

class CorpusReplay : public testing::TestWithParam<Corpus> {};

TEST_P(CorpusReplay, EveryInputRuns) {
  const auto files = corpus_of(GetParam().target);
  ASSERT_FALSE(files.empty()) << "no corpus for " << GetParam().target;
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    const auto bytes = read_file(file);
    EXPECT_EQ(GetParam().run(bytes.data(), bytes.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fuzz, CorpusReplay,
    testing::Values(Corpus{"transfer_desc_fuzz", quenrith::fuzz::fuzz_transfer_desc},
                    Corpus{"metadata_fuzz", quenrith::fuzz::fuzz_metadata},
                    Corpus{"blob_fuzz", quenrith::fuzz::fuzz_blob},
                    Corpus{"masterkey_fuzz", quenrith::fuzz::fuzz_masterkey},
                    Corpus{"private_key_fuzz", quenrith::fuzz::fuzz_private_key},
                    Corpus{"mr64_fuzz", quenrith::fuzz::fuzz_mr64},
                    Corpus{"bmatrix_fuzz", quenrith::fuzz::fuzz_bmatrix},
                    Corpus{"url_fuzz", quenrith::fuzz::fuzz_url},
                    Corpus{"normalize_path_fuzz", quenrith::fuzz::fuzz_normalize_path},
                    Corpus{"blob_decode_fuzz", quenrith::fuzz::fuzz_blob_decode},
                    Corpus{"ipc_reader_fuzz", quenrith::fuzz::fuzz_ipc_reader},
                    Corpus{"ocb_pieces_fuzz", quenrith::fuzz::fuzz_ocb_pieces}),
    [](const auto& info) {
      std::string name = info.param.target;
      name.erase(name.size() - 5);  // "_fuzz"
      std::erase(name, '_');
      return name;
    });

// Found by the IPC target: a fixed-size binary column of width 0 ("w:0") is a valid type whose
// rows take no bytes; the reader must hand it out like any other column.
TEST(FuzzRegressions, FixedSizeBinaryOfWidthZero) {
  const auto bytes =
      read_file(kCorpora / "ipc_reader_fuzz" / "regression-fixed-size-binary-width-0");
  auto reader = open_stream(bytes);
  ASSERT_TRUE(reader) << reader.error();
  const auto& fields = reader->schema().fields;
  const auto w = std::find_if(fields.begin(), fields.end(),
                              [](const auto& field) { return field.format == "w:0"; });
  ASSERT_NE(w, fields.end());
  auto batch = reader->next();
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_TRUE(*batch);
  EXPECT_EQ((*batch)->num_rows(), 3);
  EXPECT_EQ((*batch)->columns()[static_cast<std::size_t>(w - fields.begin())]->length, 3);
  quenrith::fuzz::ArrowConsumer().consume(**batch);
}

// Found by the IPC target under UBSan: a string dictionary whose values are all empty has no data
// bytes, and a delta appended to it made the concatenation copy zero bytes from a null address.
// The batch before the stream's truncated end still reads, with its three empty strings.
TEST(FuzzRegressions, DeltaOfEmptyStringsConcatenates) {
  const auto bytes =
      read_file(kCorpora / "ipc_reader_fuzz" / "regression-empty-delta-binary-dictionary");
  auto reader = open_stream(bytes);
  ASSERT_TRUE(reader) << reader.error();
  auto batch = reader->next();
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_TRUE(*batch);
  ASSERT_EQ((*batch)->num_rows(), 2);
  const auto& dictionary = (*batch)->columns()[0]->dictionary;
  ASSERT_NE(dictionary, nullptr);
  EXPECT_EQ(dictionary->length, 3);
  const auto* offsets = static_cast<const std::int32_t*>(dictionary->buffers[1].data);
  EXPECT_EQ(offsets[0], 0);
  EXPECT_EQ(offsets[3], 0);
  quenrith::fuzz::ArrowConsumer().consume(**batch);
  auto rest = reader->next();
  EXPECT_FALSE(rest);  // the last message's body is cut off
}

}  // namespace
