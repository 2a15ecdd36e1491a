// The sum of the players' shares, decoded straight from their blobs as the bytes arrive.
//
// Each player's blob feeds its own ShareReader (a ChunkConsumer for a BlobStream). The first blob,
// in plan order, fixes the kind and size of the sum, which is allocated once at its final size
// when that blob's first chunk begins; every other blob waits for that moment, then adds its share
// into the sum as its chunk is decrypted. The blobs may arrive interleaved: each element is stored
// by whichever share reaches it first and added by the others (a shared frontier), so no zero-fill
// is needed. A failed tag fails the pull, and the sum is thrown away with it.
//
// Given workers and a sum large enough to split, the sum starts as zeros instead and every share is
// added into it, in pieces decoded on any thread in any order (each piece of the mr64 encoding
// starts at a period of its lanes, so it decodes on its own); a lock per region of the sum keeps
// two pieces from adding into the same elements at once.
//
// A share listed k times in the plan is read once and counts k times: its words are multiplied by
// k mod 2^64, and its bytes are XORed in once when k is odd and not at all when k is even (the
// share is still decrypted and checked against the others). Elements that no share wrote, which
// only happens when every Boolean share is listed an even number of times, are zero.
//
// Checks and messages are those of reading each blob whole, converting its first chunk to a share
// matrix and adding it into the first: "failed to convert blob to matrix: ...", "cannot add
// matrices of different types", "cannot add a share of ...".
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backends/mr64_codec.h"
#include "backends/xor_matrix.h"
#include "binformats/blob_stream.h"
#include "lib/buffer.h"
#include "lib/prefault.h"
#include "lib/result.h"

namespace quenrith::backends {

class ShareSum;

class ShareReader final : public binformats::ChunkConsumer, private Mr64Decoder::TileSink {
 public:
  // `count`: how many times the share is listed (at least 1).
  ShareReader(ShareSum& sum, std::size_t index, std::uint64_t count)
      : sum_(sum), index_(index), count_(count) {}

  void on_header(const binformats::DataType& type, binformats::Metadata metadata,
                 std::uint64_t chunk_count) override;
  bool ready(std::uint64_t index) override;
  binformats::ChunkPlan begin_chunk(std::uint64_t index, std::uint64_t plaintext_size) override;
  void on_bytes(std::uint64_t index, std::uint64_t offset,
                std::span<const std::byte> bytes) override;
  void on_piece(std::uint64_t index, std::uint64_t offset,
                std::span<const std::byte> bytes) override;
  void on_failure() override;
  bool abandoned() const override;

  // After its blob verified: this share's conversion failure, if any.
  Status result() const;

 private:
  Status plan_first_chunk(std::uint64_t plaintext_size);
  void add(const std::uint64_t* tile, std::uint64_t first, std::size_t n) override;

  ShareSum& sum_;
  std::size_t index_;  // place among the plan's distinct blobs
  std::uint64_t count_;
  std::optional<binformats::DataType> type_;
  std::optional<std::string> error_;
  std::optional<Mr64Decoder> decoder_;
};

class ShareSum {
 public:
  // `players` shares, each listed once.
  explicit ShareSum(std::size_t players, binformats::PieceWorkers workers = {});
  // One share per entry of `counts`, in plan order, listed that many times each (at least 1).
  explicit ShareSum(std::span<const std::uint64_t> counts, binformats::PieceWorkers workers = {});
  ShareSum(const ShareSum&) = delete;
  ShareSum& operator=(const ShareSum&) = delete;

  // The reader of the share at `index` in plan order; it lives as long as the sum.
  ShareReader& reader(std::size_t index) { return *readers_[index]; }

  // After every blob verified and every reader succeeded: the sum with the first blob's metadata.
  // Consumes the sum.
  Result<XorMatrix> take();

  // One player's blob, already decrypted: its data type, its chunks' plaintexts and how many
  // times it is listed.
  struct DecryptedShare {
    binformats::DataType type;
    std::vector<std::span<const std::byte>> chunks;  // borrowed for the call
    std::uint64_t count = 1;
  };
  // The sum of shares already decrypted, each chunk handed over in pieces of `piece` bytes: the
  // checks, messages and decoding of a pull after decryption. For tests and fuzzing.
  // With `workers`, the pieces (cut at the sum's alignment) go to them, as in a pull.
  static Result<XorMatrix> from_decrypted(std::span<const DecryptedShare> shares,
                                          std::size_t piece = std::size_t{1} << 20,
                                          WorkerPool* workers = nullptr);

  // The pull's decoding of whole blobs held in memory, each handed over in pieces of `window`
  // bytes: the first failure in order, else the sum. For tests, fuzzing and benchmarks.
  // With `workers`, pieces are decoded on them, as in a pull.
  static Result<XorMatrix> from_blobs(std::span<const std::span<const std::byte>> blobs,
                                      const crypto::RsaPrivateKey& private_key,
                                      std::size_t window = binformats::BlobStream::kDefaultWindow,
                                      binformats::PieceWorkers workers = {});

 private:
  friend class ShareReader;

  enum class Kind { Words, Bytes };
  // Fixed by the first blob's first chunk.
  struct Shape {
    Kind kind;
    std::size_t entries;  // words or bytes of the sum
    binformats::DataType type;
  };

  bool failed_before(std::size_t index) const;

  // Pieces: elements [first, first + n) of the sum combined with `from`, region by region, each
  // under its lock. Any thread.
  void add_words(const std::uint64_t* from, std::uint64_t first, std::size_t n);
  void xor_bytes(const std::byte* from, std::uint64_t first, std::size_t n);
  template <class Combine>
  void in_regions(std::uint64_t first, std::uint64_t n, Combine combine);

  // Elements per region, and locks: regions share a lock when they are kStripes apart, far enough
  // that pieces decoded side by side seldom meet.
  static constexpr std::uint64_t kRegion = 4096;
  static constexpr std::size_t kStripes = 64;
  std::vector<std::unique_ptr<ShareReader>> readers_;
  std::vector<bool> failed_;
  std::optional<Shape> shape_;
  std::optional<binformats::Metadata> metadata_;
  Buffer data_;
  std::uint64_t frontier_ = 0;  // entries below it have been written by some share
  binformats::PieceWorkers workers_;
  bool in_pieces_ = false;  // the sum started as zeros and takes pieces on any thread
  std::array<std::mutex, kStripes> stripes_;
  // Pieces: which blocks of kPopulateBlock bytes of the sum some piece has made present.
  static constexpr std::size_t kPopulateBlock = std::size_t{2} << 20;
  std::unique_ptr<std::atomic<bool>[]> populated_;
  // Pieces: makes the sum's bytes [begin, end) present for writing where no piece did yet.
  void populate(std::size_t begin, std::size_t end);
  // Declared after data_, so it stops before data_ goes.
  std::unique_ptr<BackgroundPrefault> prefault_;
};

}  // namespace quenrith::backends
