// An encrypted blob read as its bytes arrive: the fields before the chunks are gathered and
// parsed, the master key unwrapped and the metadata verified; then each chunk's ciphertext is
// decrypted in place, piece by piece, in a small reused window and handed to a ChunkConsumer, and
// its tag checked at its end.
//
// Given worker threads, a chunk large enough is decrypted in pieces on them instead (OCB lets any
// block-aligned piece be decrypted on its own), its tag checked once every piece is back; the
// calling thread reads on meanwhile.
//
// Failures come out as a parse of the whole blob followed by its decryption reports them: a parse
// failure anywhere in the blob wins over a decryption failure before it, so after a decryption
// failure the rest of the blob is still read (and only parsed). The consumer never sees a chunk's
// bytes as final before end_chunk; what it did with them must be thrown away unless every chunk
// verified.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binformats/blob.h"
#include "lib/buffer.h"
#include "lib/result.h"
#include "lib/worker_pool.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/ocb_pieces.h"
#include "platform/storage/object_sink.h"

namespace quenrith::binformats {

// How a consumer takes one chunk's plaintext.
struct ChunkPlan {
  enum class Mode {
    Skip,    // authenticate only
    Pieces,  // on_bytes as the plaintext comes, from the window
    Whole,   // read and decrypted straight into `whole`
  };
  Mode mode = Mode::Skip;
  std::span<std::byte> whole;  // Whole: exactly the chunk's plaintext size, owned by the consumer
  // Pieces: 0 for on_bytes, in order, on the calling thread. Otherwise the bytes come through
  // on_piece instead, each piece starting at a multiple of `align` (a multiple of 16), in any
  // order, on any thread, several at once: the consumer's on_piece must allow that.
  std::size_t align = 0;
};

class ChunkConsumer {
 public:
  virtual ~ChunkConsumer() = default;

  // The master key is unwrapped and the metadata verified.
  virtual void on_header(const DataType& type, Metadata metadata, std::uint64_t chunk_count) = 0;

  // Whether chunk `index` can be planned now; false pauses the read until the sink is asked again.
  virtual bool ready(std::uint64_t /*index*/) { return true; }

  virtual ChunkPlan begin_chunk(std::uint64_t index, std::uint64_t plaintext_size) = 0;

  // Pieces: decrypted, not yet verified bytes of chunk `index`, starting at `offset` in it.
  virtual void on_bytes(std::uint64_t index, std::uint64_t offset,
                        std::span<const std::byte> bytes) = 0;

  // Pieces with an `align`: decrypted, not yet verified bytes of chunk `index` from `offset` on.
  // Every piece starts at a multiple of `align`, but for the chunk's bytes after its last whole
  // block (fewer than 16), which may come as a piece of their own.
  virtual void on_piece(std::uint64_t /*index*/, std::uint64_t /*offset*/,
                        std::span<const std::byte> /*bytes*/) {}

  // Chunk `index` verified.
  virtual void end_chunk(std::uint64_t /*index*/) {}

  // The blob failed (its message is the stream's); nothing more comes.
  virtual void on_failure() {}

  // True when reading on is pointless (another blob already failed the result).
  virtual bool abandoned() const { return false; }
};

// Reads the recipient's private key once, before any blob is fetched. The error is the text a blob
// fails with when its master key cannot be unwrapped for that reason: "failed to decrypt blob: fail
// to decrypt the master key: failed to parse private key as ...".
Result<crypto::RsaPrivateKey> read_recipient_key(std::string_view private_key_pem);

// Worker threads that streams may hand pieces of chunks to, and from which chunk size on.
struct PieceWorkers {
  // Below this, pieces on a second processor cost more than they save: measured on two, 3-player
  // Modreal pulls of 10,000 to 100,000 x 8 (0.5 to 4.8 MB a share) broke even at about 2 MB.
  static constexpr std::uint64_t kDefaultMinChunk = std::uint64_t{2} << 20;

  // A Boolean sum of shares is a bit an element, its decoding one XOR: sums of up to 8 MB
  // (1,000,000 x 64) measured no faster in pieces on two processors than on one.
  static constexpr std::uint64_t kDefaultMinBooleanSum = std::uint64_t{32} << 20;

  WorkerPool* pool = nullptr;  // borrowed; none or no threads: everything on the calling thread
  std::uint64_t min_chunk = kDefaultMinChunk;
  std::uint64_t min_boolean_sum = kDefaultMinBooleanSum;  // for sums of Boolean shares

  bool split(std::uint64_t chunk_size) const {
    return pool != nullptr && pool->threads() > 0 && chunk_size >= min_chunk;
  }
};

class BlobStream final : public storage::ObjectSink {
 public:
  // Window for pieces of ciphertext: large enough to keep system calls and cipher calls rare,
  // small enough to stay in the second-level cache while it is decrypted and decoded. With
  // workers, also the size of the pieces they get.
  static constexpr std::size_t kDefaultWindow = std::size_t{256} << 10;

  // `private_key`, `consumer` and the workers' pool are borrowed for the stream's life.
  // `position` selects the master key record.
  BlobStream(const crypto::RsaPrivateKey& private_key, std::size_t position, ChunkConsumer& consumer,
             std::size_t window = kDefaultWindow, PieceWorkers workers = {});
  // Waits for the pieces still on the workers.
  ~BlobStream() override;

  bool on_size(std::uint64_t size) override;
  std::span<std::byte> space() override;
  bool commit(std::size_t n) override;
  // Room ahead: the rest of a chunk's ciphertext once the consumer took that chunk Whole (its
  // buffer has the chunk's final size), so ranges of it can land there out of order; they are
  // decrypted in place once commit_placed says the bytes before them are in.
  std::span<std::byte> room_at(std::uint64_t offset) override;
  bool commit_placed(std::size_t n) override;

  // After the read has ended without a storage error: works through what a pause left in the
  // window (its consumer can now go on: the blobs before it are done).
  void finish();

  // After finish(): the blob's own failure ("failed to parse encrypted blob: ..." or
  // "failed to decrypt blob: ..."), or success once every byte was read and every chunk verified.
  Status result() const;

  bool failed() const { return parse_error_ || decrypt_error_; }

 private:
  enum class State { Header, ChunkLength, ChunkBody, ChunkTag, Trailing };

  void parse_header();
  // `metadata_text`: where the metadata is decrypted, its own bytes in header_.
  void open(const EncryptedBlob& fields, std::span<std::byte> metadata_text);
  // Works through window bytes [done_, filled_); stops where it must wait.
  void process();
  void process_length();
  void process_body();
  void begin_body();
  // `n` more ciphertext bytes are in the consumer's Whole buffer.
  void whole_received(std::uint64_t n);
  // Hands the chunk's delivered and decrypted (or not) plaintext to the consumer as it wants it.
  void deliver(std::uint64_t offset, std::span<const std::byte> bytes);
  // Makes the window hold at least `size` bytes, keeping the bytes not worked through.
  void ensure_window(std::size_t size);
  // Pieces on workers: the window's next `n` bytes, with the window itself; the bytes after them
  // move to another window.
  void hand_over_window(std::size_t n);
  Buffer spare_window();
  // Pieces on workers: `text` (at delivered_ in the chunk) decrypted there; `window`, if any,
  // holds it and comes back to the spares.
  void hand_over(std::span<std::byte> text, Buffer window);
  void decrypt_piece(std::span<std::byte> text, std::uint64_t offset, std::uint64_t chunk,
                     bool to_consumer);
  void finish_chunk();
  void fail_parse(std::string message);
  void fail_decrypt(std::string message);
  void finish_if_complete();
  std::uint64_t position() const { return received_ - (filled_ - done_); }
  bool decrypting() const { return !failed() && ciphers_.has_value(); }
  // The pieces in flight per stream: enough to keep every worker busy while the next fills.
  std::size_t pieces_in_flight() const { return workers_.pool->threads() + 2; }
  std::uint64_t sealed_left() const { return sealed_ - body_received_; }

  const crypto::RsaPrivateKey& private_key_;
  std::size_t position_;
  ChunkConsumer& consumer_;
  std::size_t window_size_;
  PieceWorkers workers_;

  std::uint64_t total_ = 0;
  std::uint64_t received_ = 0;  // bytes committed
  bool sized_ = false;
  State state_ = State::Header;

  std::vector<std::byte> header_;  // the fields before the chunks, as they arrive
  std::size_t header_asked_ = 0;   // bytes of header_ handed out by the last space()
  std::size_t header_max_ = 0;     // once known: the most bytes the fields can take
  Buffer window_;
  std::size_t filled_ = 0;  // window bytes received
  std::size_t done_ = 0;    // window bytes worked through

  std::optional<ChunkCiphers> ciphers_;  // once the master key is unwrapped
  std::uint64_t chunk_count_ = 0;
  std::uint64_t chunk_ = 0;  // current chunk index
  std::array<std::byte, 10> length_bytes_{};
  std::size_t length_len_ = 0;

  std::uint64_t sealed_ = 0;         // current chunk: ciphertext plus tag
  std::uint64_t body_start_ = 0;     // current chunk: offset of its first ciphertext byte
  std::uint64_t body_received_ = 0;  // of sealed_
  std::uint64_t delivered_ = 0;      // plaintext bytes decrypted and handed on
  ChunkPlan plan_;
  bool planned_ = false;
  bool paused_ = false;
  bool direct_ = false;  // the last space() was plan_.whole
  crypto::OcbDecryptor* cipher_ = nullptr;  // the current chunk's, one of ciphers_
  std::array<std::byte, 32> tail_{};  // the last partial block, then the tag
  std::size_t tail_len_ = 0;
  std::size_t rest_len_ = 0;  // ciphertext bytes of the last partial block (in tail_ or whole)

  std::optional<std::string> parse_error_;
  std::optional<std::string> decrypt_error_;

  // The current chunk, when it is decrypted in pieces on the workers.
  bool by_pieces_ = false;
  std::optional<crypto::OcbPieceDecryptor> piece_cipher_;  // replaced only with no piece pending
  TaskGroup pieces_pending_;
  std::mutex pieces_mutex_;  // guards the three below, which workers write
  std::vector<crypto::OcbPiece> pieces_;
  bool piece_failed_ = false;
  std::vector<Buffer> spare_windows_;
};

}  // namespace quenrith::binformats
