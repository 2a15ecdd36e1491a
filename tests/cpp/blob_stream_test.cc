#include "binformats/blob_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "blob_writer.h"
#include "rsa_keys_fixture.h"

namespace quenrith::binformats {
namespace {

using test_support::ByteVec;

// Records what a stream hands over: chunk 1 read whole into its own buffer, the others in pieces.
struct Recorder : ChunkConsumer {
  void on_header(const DataType& t, Metadata m, std::uint64_t count) override {
    type = t;
    dtype = m.info.dtype;
    chunk_count = count;
  }
  bool ready(std::uint64_t index) override {
    if (index == 0 && hold_first && !ready_now) {
      ++pauses;
      return false;
    }
    return true;
  }
  ChunkPlan begin_chunk(std::uint64_t index, std::uint64_t size) override {
    begun.push_back(index);
    if (index == 1) {
      whole = ByteVec(size);
      return {ChunkPlan::Mode::Whole, whole};
    }
    pieces[index];
    return {.mode = ChunkPlan::Mode::Pieces, .align = align};
  }
  void on_bytes(std::uint64_t index, std::uint64_t offset, std::span<const std::byte> bytes) override {
    ByteVec& got = pieces[index];
    EXPECT_EQ(offset, got.size()) << "chunk " << index;
    got.insert(got.end(), bytes.begin(), bytes.end());
  }
  // With an alignment: pieces in any order, on any thread; put together by assemble().
  void on_piece(std::uint64_t index, std::uint64_t offset,
                std::span<const std::byte> bytes) override {
    const std::lock_guard lock(parts_mutex);
    EXPECT_TRUE(offset % align == 0 || bytes.size() < 16) << "piece at " << offset;
    EXPECT_TRUE(parts[index].emplace(offset, ByteVec(bytes.begin(), bytes.end())).second)
        << "two pieces at " << offset;
  }
  void assemble() {
    for (const auto& [index, by_offset] : parts) {
      ByteVec& got = pieces[index];
      for (const auto& [offset, bytes] : by_offset) {
        EXPECT_EQ(offset, got.size()) << "chunk " << index << ": a gap or an overlap";
        got.insert(got.end(), bytes.begin(), bytes.end());
      }
    }
  }
  void end_chunk(std::uint64_t index) override { ended.insert(index); }
  void on_failure() override { ++failures; }

  std::optional<DataType> type;
  std::string dtype;
  std::uint64_t chunk_count = 0;
  std::vector<std::uint64_t> begun;
  std::map<std::uint64_t, ByteVec> pieces;
  ByteVec whole;
  std::set<std::uint64_t> ended;
  int failures = 0;
  bool hold_first = false;
  bool ready_now = false;
  int pauses = 0;
  std::size_t align = 0;
  std::mutex parts_mutex;
  std::map<std::uint64_t, std::map<std::uint64_t, ByteVec>> parts;
};

class BlobStreamTest : public test_support::RsaKeysTest {
 protected:
  static ByteVec blob(const std::vector<ByteVec>& chunks, EVP_PKEY* recipient = nullptr) {
    const ByteVec metadata = test_support::from_text(
        R"({"info": {"nrows": 3, "ncols": 2, "dtype": "x", "headers": ["a", "b"]}})");
    return test_support::encode(test_support::seal_blob(
        test_support::pattern_bytes(32, 77), {recipient ? recipient : key_}, metadata, chunks));
  }

  // Feeds `data` in pieces of at most `piece` bytes; a pause makes the recorder ready.
  static Status stream(const ByteVec& data, std::size_t piece, std::size_t window, Recorder& r,
                       PieceWorkers workers = {}) {
    const Status status = stream_through(data, piece, window, r, workers);
    r.assemble();
    return status;
  }
  static Status stream_through(const ByteVec& data, std::size_t piece, std::size_t window,
                               Recorder& r, PieceWorkers workers) {
    BlobStream s(*recipient_, 0, r, window, workers);
    if (!s.on_size(data.size())) return s.result();
    std::size_t at = 0;
    while (at < data.size()) {
      const std::span<std::byte> space = s.space();
      if (space.empty()) {
        EXPECT_TRUE(r.hold_first && !r.ready_now) << "paused without a reason at " << at;
        r.ready_now = true;
        continue;
      }
      const std::size_t n = std::min({piece, space.size(), data.size() - at});
      std::memcpy(space.data(), data.data() + at, n);
      at += n;
      if (!s.commit(n)) break;
    }
    r.ready_now = true;  // whatever waited for it is done by now
    s.finish();
    return s.result();
  }

  static ByteVec blob_with_metadata(const ByteVec& metadata, const std::vector<ByteVec>& chunks) {
    return test_support::encode(
        test_support::seal_blob(test_support::pattern_bytes(32, 77), {key_}, metadata, chunks));
  }

  // What reading the blob whole gives: the parse, then the decryption, with the pull's prefixes.
  static std::string whole_message(const ByteVec& data) {
    auto parsed = EncryptedBlob::parse(data);
    if (!parsed) return "failed to parse encrypted blob: " + parsed.error();
    auto decrypted = parsed->decrypt(*recipient_, 0);
    return decrypted ? std::string("<ok>") : "failed to decrypt blob: " + decrypted.error();
  }
};

TEST_F(BlobStreamTest, SameBytesWhateverThePiecesAndTheWindow) {
  // Chunk sizes around the 16-byte block, and one long enough to cross many windows.
  const std::vector<ByteVec> chunks = {test_support::pattern_bytes(1000, 1),
                                       test_support::pattern_bytes(33, 2),
                                       ByteVec{},
                                       test_support::pattern_bytes(15, 3),
                                       test_support::pattern_bytes(16, 4),
                                       test_support::pattern_bytes(17, 5),
                                       test_support::pattern_bytes(5000, 6)};
  ByteVec data = blob(chunks);
  test_support::append(data, test_support::pattern_bytes(9, 7));  // trailing bytes are ignored
  for (std::size_t window : {32, 48, 100, 4096, 1 << 18}) {
    for (std::size_t piece : {1, 7, 16, 17, 64, 1000, 1 << 20}) {
      Recorder r;
      ASSERT_TRUE(stream(data, piece, window, r)) << "window " << window << " piece " << piece;
      EXPECT_EQ(r.chunk_count, chunks.size());
      EXPECT_EQ(r.dtype, "x");
      EXPECT_EQ(r.whole, chunks[1]);
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (i != 1) {
          EXPECT_EQ(r.pieces[i], chunks[i]) << "chunk " << i << " window " << window;
        }
        EXPECT_TRUE(r.ended.contains(i)) << i;
      }
      EXPECT_EQ(r.failures, 0);
    }
  }
}

// Chunks decrypted in pieces on worker threads (every chunk, however small, here), with pieces
// for the consumer cut at its alignment: the same bytes as on the calling thread.
TEST_F(BlobStreamTest, PiecesOnWorkersGiveTheSameBytes) {
  const std::vector<ByteVec> chunks = {test_support::pattern_bytes(1000, 1),
                                       test_support::pattern_bytes(70001, 2),
                                       ByteVec{},
                                       test_support::pattern_bytes(15, 3),
                                       test_support::pattern_bytes(16, 4),
                                       test_support::pattern_bytes(2017, 5),
                                       test_support::pattern_bytes(300000, 6)};
  const ByteVec data = blob(chunks);
  for (std::size_t threads : {0, 1, 3}) {
    WorkerPool pool(threads);
    for (std::size_t align : {16, 96, 2016}) {
      for (std::size_t window : {32, 4096, 1 << 18}) {
        for (std::size_t piece : {7, 1000, 1 << 20}) {
          Recorder r;
          r.align = align;
          ASSERT_TRUE(stream(data, piece, window, r, {.pool = &pool, .min_chunk = 0}))
              << "threads " << threads << " align " << align << " window " << window;
          EXPECT_EQ(r.whole, chunks[1]);
          for (std::size_t i = 0; i < chunks.size(); ++i) {
            if (i != 1) {
              EXPECT_EQ(r.pieces[i], chunks[i]) << "chunk " << i << " threads " << threads
                                                << " align " << align << " window " << window;
            }
            EXPECT_TRUE(r.ended.contains(i)) << i;
          }
          EXPECT_EQ(r.failures, 0);
        }
      }
    }
  }
}

TEST_F(BlobStreamTest, WaitsUntilTheConsumerIsReady) {
  const std::vector<ByteVec> chunks = {test_support::pattern_bytes(300, 1),
                                       test_support::pattern_bytes(40, 2)};
  const ByteVec data = blob(chunks);
  for (std::size_t piece : {1, 50, 1 << 20}) {
    Recorder r;
    r.hold_first = true;
    ASSERT_TRUE(stream(data, piece, 64, r));
    EXPECT_GE(r.pauses, 1);
    EXPECT_EQ(r.pieces[0], chunks[0]);
    EXPECT_EQ(r.whole, chunks[1]);
  }
  // All bytes may be in before the consumer gets ready: finish() works through them.
  Recorder r;
  r.hold_first = true;
  BlobStream s(*recipient_, 0, r, 1 << 16);
  ASSERT_TRUE(s.on_size(data.size()));
  auto space = s.space();
  ASSERT_GE(space.size(), data.size());
  std::memcpy(space.data(), data.data(), data.size());
  ASSERT_TRUE(s.commit(data.size()));
  EXPECT_FALSE(r.ended.contains(0));
  r.ready_now = true;
  s.finish();
  ASSERT_TRUE(s.result());
  EXPECT_EQ(r.pieces[0], chunks[0]);
  EXPECT_EQ(r.whole, chunks[1]);
}

// Bytes of a chunk read Whole may land in its buffer out of order (a reader fetching ranges side
// by side) and are decrypted and authenticated once the bytes before them are in.
TEST_F(BlobStreamTest, RoomAheadTakesBytesOutOfOrder) {
  const std::vector<ByteVec> chunks = {test_support::pattern_bytes(100, 1),
                                       test_support::pattern_bytes(5003, 2),
                                       test_support::pattern_bytes(40, 3)};
  const ByteVec good = blob(chunks);
  ByteVec tampered = good;
  for (const bool tamper : {false, true}) {
    const ByteVec& data = tamper ? tampered : good;
    Recorder r;
    BlobStream s(*recipient_, 0, r, 64);
    ASSERT_TRUE(s.on_size(data.size()));
    // In order, until the stream keeps room ahead: the second chunk's ciphertext.
    std::size_t at = 0;
    std::span<std::byte> room;
    while ((room = s.room_at(at)).empty()) {
      const std::span<std::byte> space = s.space();
      ASSERT_FALSE(space.empty()) << at;
      const std::size_t n = std::min<std::size_t>(space.size(), 10);
      std::memcpy(space.data(), data.data() + at, n);
      at += n;
      ASSERT_TRUE(s.commit(n));
    }
    const std::size_t room_end = at + room.size();
    EXPECT_LE(room_end - chunks[1].size(), at) << "room is only the chunk's ciphertext";
    EXPECT_TRUE(s.room_at(room_end).empty()) << "the tag is never room";
    if (at > 0) {
      EXPECT_TRUE(s.room_at(at - 1).empty()) << "bytes committed are never room";
    }
    if (!tamper) tampered[room_end - 1] ^= std::byte{1};
    // The room's bytes, written last piece first, each where room_at(offset) says.
    for (std::size_t end = room_end; end > at;) {
      const std::size_t from = end - std::min<std::size_t>(end - at, 700);
      const std::span<std::byte> place = s.room_at(from);
      ASSERT_EQ(place.size(), room_end - from);
      std::memcpy(place.data(), data.data() + from, end - from);
      end = from;
    }
    // Announced in three steps, then the rest in order.
    ASSERT_TRUE(s.commit_placed(1000));
    ASSERT_TRUE(s.commit_placed(17));
    ASSERT_TRUE(s.commit_placed(room_end - at - 1017));
    at = room_end;
    while (at < data.size()) {
      const std::span<std::byte> space = s.space();
      const std::size_t n = std::min(space.size(), data.size() - at);
      std::memcpy(space.data(), data.data() + at, n);
      at += n;
      ASSERT_TRUE(s.commit(n));
    }
    s.finish();
    if (tamper) {
      EXPECT_FALSE(s.result());
      EXPECT_FALSE(r.ended.contains(1));
      continue;
    }
    ASSERT_TRUE(s.result()) << s.result().error();
    EXPECT_EQ(r.pieces[0], chunks[0]);
    EXPECT_EQ(r.whole, chunks[1]);
    EXPECT_EQ(r.pieces[2], chunks[2]);
  }
}

// Every truncation and every flipped byte of a small blob fails exactly as reading it whole does:
// a parse failure anywhere wins over a decryption failure before it.
TEST_F(BlobStreamTest, FailuresMatchTheWholeBlobRead) {
  const ByteVec good = blob({test_support::pattern_bytes(40, 1), test_support::pattern_bytes(20, 2),
                             test_support::pattern_bytes(3, 3)});
  std::vector<ByteVec> cases;
  for (std::size_t n = 0; n < good.size(); ++n) cases.emplace_back(good.begin(), good.begin() + n);
  for (std::size_t i = 0; i < good.size(); ++i) {
    ByteVec flipped = good;
    flipped[i] ^= std::byte{0x41};
    cases.push_back(flipped);
    flipped.pop_back();  // and cut short, so a late parse failure follows an early one
    cases.push_back(flipped);
  }
  cases.push_back(blob({test_support::pattern_bytes(40, 1)}, other_));
  WorkerPool pool(2);
  for (const ByteVec& data : cases) {
    const std::string expected = whole_message(data);
    for (std::size_t piece : {1, 13, 1 << 20}) {
      for (const bool on_workers : {false, true}) {
        Recorder r;
        r.align = on_workers ? 16 : 0;
        auto status = on_workers ? stream(data, piece, 32, r, {.pool = &pool, .min_chunk = 0})
                                 : stream(data, piece, 32, r);
        EXPECT_EQ(status ? std::string("<ok>") : status.error(), expected)
            << "size " << data.size() << " piece " << piece << " workers " << on_workers;
        if (!status) {
          EXPECT_GE(r.failures, 1);
        }
      }
    }
  }
}

TEST_F(BlobStreamTest, NothingAfterAFailedChunkReachesTheConsumer) {
  ByteVec data = blob({test_support::pattern_bytes(64, 1), test_support::pattern_bytes(64, 2),
                       test_support::pattern_bytes(64, 3)});
  // The second chunk's tag is 16 bytes before the third chunk's length and 64 + 16 bytes.
  data[data.size() - (80 + 1) - 1] ^= std::byte{1};
  Recorder r;
  auto status = stream(data, 16, 32, r);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(),
            "failed to decrypt blob: Failed to decrypt chunk: authenticated decryption failed");
  EXPECT_TRUE(r.ended.contains(0));
  EXPECT_FALSE(r.ended.contains(1));
  EXPECT_EQ(r.begun, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_FALSE(r.pieces.contains(2));
}

// A blob announcing more metadata than the limit fails when the length is read: its bytes are
// never gathered, let alone decrypted, however large the blob says it is.
TEST_F(BlobStreamTest, MetadataOverTheLimitIsRefusedWhenItsLengthIsRead) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (const std::uint64_t length : {kMaxMetadataSize + 1, std::uint64_t{512} << 20, max - 100}) {
    SCOPED_TRACE(length);
    ByteVec prefix = test_support::from_text("VAULT_MAGIC");
    prefix.resize(prefix.size() + 9);
    test_support::put_varint(prefix, length);
    const std::uint64_t total = length > max / 2 ? max : prefix.size() + length + 16 + 28;
    Recorder r;
    BlobStream s(*recipient_, 0, r);
    ASSERT_TRUE(s.on_size(total));
    const std::span<std::byte> space = s.space();
    ASSERT_GE(space.size(), prefix.size());
    EXPECT_LE(space.size(), std::size_t{64} << 10) << "the fields are gathered a step at a time";
    std::memcpy(space.data(), prefix.data(), prefix.size());
    EXPECT_FALSE(s.commit(prefix.size())) << "the read stops here";
    EXPECT_TRUE(s.space().empty());
    s.finish();
    auto status = s.result();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "failed to parse encrypted blob: failed to parse data: encrypted "
                              "metadata too long: " + std::to_string(length) +
                                  " bytes claimed, at most 67108864 allowed");
    EXPECT_FALSE(r.type.has_value());
    EXPECT_EQ(r.failures, 1);
  }
}

// Metadata of exactly the limit is read and decrypted (in the stream's own buffer): a document
// padded to the limit opens, zeros of that length fail at their tag.
TEST_F(BlobStreamTest, MetadataAtTheLimitIsDecrypted) {
  ByteVec document =
      test_support::from_text(R"({"info": {"nrows": 1, "ncols": 1, "dtype": "big"}})");
  document.resize(kMaxMetadataSize, std::byte{' '});
  const ByteVec chunk = test_support::pattern_bytes(40, 1);
  const ByteVec good = blob_with_metadata(document, {chunk});
  test_support::BlobLayout zeros = test_support::seal_blob(test_support::pattern_bytes(32, 77),
                                                           {key_}, {}, {chunk});
  zeros.sealed_metadata = ByteVec(kMaxMetadataSize + 16);
  const struct {
    ByteVec data;
    std::string expected;
  } cases[] = {
      {good, "<ok>"},
      {test_support::encode(zeros),
       "failed to decrypt blob: failed to decrypt metadata: authenticated decryption failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whole_message(c.data), c.expected);
    Recorder r;
    auto status = stream(c.data, 1 << 20, 4096, r);
    EXPECT_EQ(status ? std::string("<ok>") : status.error(), c.expected);
    if (status) {
      EXPECT_EQ(r.dtype, "big");
      EXPECT_EQ(r.pieces[0], chunk);
    }
  }
}

// Chunks i and i + 256 share a key and a nonce, which are derived once per blob and kept: over
// many chunks, of every size around the block and in both consumer modes, the bytes come out as
// a fresh derivation per chunk (the writer's) makes them, in the stream and in the whole read.
TEST_F(BlobStreamTest, ManyChunksReuseTheirKeys) {
  std::vector<ByteVec> chunks;
  constexpr std::size_t kSizes[] = {0, 1, 15, 16, 17, 33, 100};
  for (unsigned i = 0; i < 600; ++i) {
    chunks.push_back(test_support::pattern_bytes(kSizes[i % std::size(kSizes)], i));
  }
  const ByteVec data = blob(chunks);
  for (std::size_t window : {32, 100, 4096, 1 << 18}) {
    for (std::size_t piece : {1, 45, 1 << 20}) {
      Recorder r;
      ASSERT_TRUE(stream(data, piece, window, r)) << "window " << window << " piece " << piece;
      EXPECT_EQ(r.whole, chunks[1]);
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (i != 1) {
          ASSERT_EQ(r.pieces[i], chunks[i]) << "chunk " << i << " window " << window;
        }
      }
      EXPECT_EQ(r.ended.size(), chunks.size());
    }
  }
  auto parsed = EncryptedBlob::parse(data);
  ASSERT_TRUE(parsed.has_value());
  auto whole = parsed->decrypt(*recipient_, 0);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  ASSERT_EQ(whole->chunks.size(), chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto got = whole->chunks[i].span();
    ASSERT_EQ(ByteVec(got.begin(), got.end()), chunks[i]) << "chunk " << i;
  }
}

// A chunk whose tag fails ends the blob there, even with its key in use since chunk 44; a chunk
// 256 places away opens under the same key and nonce, as the format implies.
TEST_F(BlobStreamTest, ReusedKeysFailAndSwapAsTheFormatSays) {
  std::vector<ByteVec> chunks;
  for (unsigned i = 0; i < 320; ++i) chunks.push_back(test_support::pattern_bytes(i % 40, i));
  const test_support::BlobLayout layout =
      test_support::seal_blob(test_support::pattern_bytes(32, 77), {key_},
                              test_support::from_text(R"({"info": {"nrows": 3, "ncols": 2, )"
                                                      R"("dtype": "x"}})"),
                              chunks);
  const std::string tag_failure =
      "failed to decrypt blob: Failed to decrypt chunk: authenticated decryption failed";

  test_support::BlobLayout tampered = layout;
  tampered.sealed_chunks[300].back() ^= std::byte{1};
  test_support::BlobLayout swapped = layout;
  std::swap(swapped.sealed_chunks[0], swapped.sealed_chunks[256]);
  test_support::BlobLayout misplaced = layout;
  std::swap(misplaced.sealed_chunks[44], misplaced.sealed_chunks[45]);
  for (std::size_t window : {32, 4096}) {
    Recorder r;
    auto status = stream(test_support::encode(tampered), 64, window, r);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), tag_failure);
    EXPECT_EQ(r.ended.size(), 300u);
    EXPECT_FALSE(r.ended.contains(300));
    EXPECT_EQ(r.begun.back(), 300u);
    EXPECT_FALSE(r.pieces.contains(301));

    Recorder s;
    ASSERT_TRUE(stream(test_support::encode(swapped), 64, window, s));
    EXPECT_EQ(s.pieces[0], chunks[256]);
    EXPECT_EQ(s.pieces[256], chunks[0]);

    Recorder m;
    auto misplaced_status = stream(test_support::encode(misplaced), 64, window, m);
    ASSERT_FALSE(misplaced_status);
    EXPECT_EQ(misplaced_status.error(), tag_failure);
    EXPECT_EQ(m.begun.back(), 44u);
  }
  EXPECT_EQ(whole_message(test_support::encode(tampered)), tag_failure);
  EXPECT_EQ(whole_message(test_support::encode(swapped)), "<ok>");
  EXPECT_EQ(whole_message(test_support::encode(misplaced)), tag_failure);
}

}  // namespace
}  // namespace quenrith::binformats
