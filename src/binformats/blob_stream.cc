/*
 * Decrypts a blob as its bytes arrive through a push protocol: on_size first, then repeated
 * space/commit (or room_at/commit_placed), then finish, and result for the outcome. Bytes first
 * gather in header_ until parse_blob_prefix reports Done. The metadata is then decrypted where it
 * lies and the consumer gets on_header. Later bytes pass through window_ in a state machine that
 * cycles ChunkLength, ChunkBody, ChunkTag and ends in Trailing. Each chunk follows the consumer's
 * ChunkPlan: its Whole buffer, possibly filled directly, or pieces delivered to the consumer. A
 * large chunk may be split into worker-pool tasks whose results are checked together against the
 * tag. A parse error stops the stream; after a decryption error commit still returns true and
 * parsing goes on.
 */
#include "binformats/blob_stream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "binformats/byte_cursor.h"
#include "binformats/messages.h"
#include "platform/crypto/openssl_handles.h"

namespace quenrith::binformats {
namespace {

// Serves both as the tag size and as the OCB block size of 16 bytes.
constexpr std::size_t kTag = crypto::kAeadTagSize;
// The fields before the chunks are gathered this many bytes at a time.
constexpr std::size_t kHeaderStep = std::size_t{64} << 10;

// Rounds down to a multiple of 16, e.g. 37 to 32.
std::uint64_t whole_blocks(std::uint64_t n) { return n & ~std::uint64_t{kTag - 1}; }

}  // namespace

// Puts both prefixes before the key error, so a bad PEM reads like a failed master key unwrap.
Result<crypto::RsaPrivateKey> read_recipient_key(std::string_view private_key_pem) {
  auto key = crypto::RsaPrivateKey::from_pem(private_key_pem);
  if (!key)
    return fail_with(std::string(kDecryptBlobFailure).append(kMasterKeyFailure), key.error());
  return key;
}

// The window holds at least 32 bytes, two blocks.
BlobStream::BlobStream(const crypto::RsaPrivateKey& private_key, std::size_t position,
                       ChunkConsumer& consumer, std::size_t window, PieceWorkers workers)
    : private_key_(private_key),
      position_(position),
      consumer_(consumer),
      window_size_(std::max<std::size_t>(window, 2 * kTag)),
      workers_(workers) {}

// Pending piece tasks capture `this`, so destruction waits for them.
BlobStream::~BlobStream() {
  if (workers_.pool != nullptr) workers_.pool->wait(pieces_pending_);
}

// An abandoned consumer stops the stream before any parsing.
bool BlobStream::on_size(std::uint64_t size) {
  total_ = size;
  sized_ = true;
  if (consumer_.abandoned()) return false;
  parse_header();  // an empty blob fails here
  return !parse_error_;
}

// Returns where the next bytes go. An empty span means there is no room right now: not sized yet,
// failed, complete, or still paused.
std::span<std::byte> BlobStream::space() {
  if (!sized_ || parse_error_ || received_ >= total_) return {};
  direct_ = false;
  const std::uint64_t left = total_ - received_;
  if (state_ == State::Header) {
    // Asks for at most 64 KiB and never more than the blob has left. Once header_max_ is known, it
    // also never asks past it, so the reservation holds. E.g. header_max_ 1000 with 600 bytes held
    // asks for 400.
    header_asked_ = static_cast<std::size_t>(std::min<std::uint64_t>(kHeaderStep, left));
    const std::size_t have = header_.size();
    if (header_max_ > have) header_asked_ = std::min(header_asked_, header_max_ - have);
    // Grows header_ to include the requested room; commit shrinks it back to what actually
    // arrived.
    header_.resize(have + header_asked_);
    return {header_.data() + have, header_asked_};
  }
  // The consumer may have become ready since the last try, so processing resumes here before any
  // room is offered.
  if (paused_) {
    paused_ = false;
    process();
    if (paused_) return {};
  }
  // Only a partial block (or a paused piece, worked through above) is ever left over.
  if (done_ > 0) {
    std::memmove(window_.data(), window_.data() + done_, filled_ - done_);
    filled_ -= done_;
    done_ = 0;
  }
  // Direct path: with a Whole plan and no window bytes waiting, ciphertext is received straight
  // into the consumer's buffer. `want` stops at the end of the ciphertext, so the tag always
  // arrives through the window. E.g. sealed 116 with 40 received gives at most 60 bytes.
  if (state_ == State::ChunkBody && planned_ && plan_.mode == ChunkPlan::Mode::Whole &&
      filled_ == 0 && body_received_ + kTag < sealed_) {
    direct_ = true;
    const std::uint64_t want = std::min(sealed_ - kTag - body_received_, left);
    return plan_.whole.subspan(static_cast<std::size_t>(body_received_),
                               static_cast<std::size_t>(want));
  }
  const std::size_t free = window_.size() - filled_;
  return window_.span().subspan(filled_, static_cast<std::size_t>(std::min<std::uint64_t>(free, left)));
}

// `n` may be less than the span space() returned. The dispatch follows where that span pointed.
bool BlobStream::commit(std::size_t n) {
  received_ += n;
  if (state_ == State::Header) {
    // Drops the part of the request that was not written.
    header_.resize(header_.size() - header_asked_ + n);
    header_asked_ = 0;
    parse_header();
  } else if (direct_) {
    whole_received(n);
  } else {
    filled_ += n;
    process();
  }
  finish_if_complete();
  return !parse_error_ && !consumer_.abandoned();
}

std::span<std::byte> BlobStream::room_at(std::uint64_t offset) {
  // Only where every byte before the room is in order in the consumer's buffer already (no window
  // bytes wait), so the room is exactly the ciphertext not received yet.
  if (!sized_ || !decrypting() || paused_ || state_ != State::ChunkBody || !planned_ ||
      plan_.mode != ChunkPlan::Mode::Whole || filled_ != done_) {
    return {};
  }
  // `end` is the blob offset just past this chunk's ciphertext. E.g. body_start_ 200 and sealed_
  // 116 give 300, so room_at(250) with 250 received is 50 bytes starting at plan_.whole[50].
  const std::uint64_t end = body_start_ + (sealed_ - kTag);
  if (offset < received_ || offset >= end) return {};
  return plan_.whole.subspan(static_cast<std::size_t>(offset - body_start_),
                             static_cast<std::size_t>(end - offset));
}

// Accepts bytes only at received_ and only up to the room room_at offers there.
bool BlobStream::commit_placed(std::size_t n) {
  if (room_at(received_).size() < n) {
    throw std::logic_error("bytes committed in place where the blob stream kept no room");
  }
  received_ += n;
  whole_received(n);
  finish_if_complete();
  return !parse_error_ && !consumer_.abandoned();
}

// Reparses header_ from the start after each commit, so the fields are decoded from a single
// contiguous copy.
void BlobStream::parse_header() {
  BlobPrefix prefix = parse_blob_prefix(header_, total_);
  if (prefix.status == BlobPrefix::Status::NeedMore) {
    // From here on the fields are gathered in one allocation, however many steps fill it.
    if (prefix.max_length > header_max_) {
      header_max_ = static_cast<std::size_t>(prefix.max_length);
      header_.reserve(header_max_);
    }
    return;
  }
  if (prefix.status == BlobPrefix::Status::Failed) {
    fail_parse(std::move(prefix.error));
    return;
  }
  // Cannot underflow, because parse_blob_prefix rejects chunk_end < chunk_start.
  chunk_count_ = prefix.blob.encrypted_chunks.chunk_end - prefix.blob.encrypted_chunks.chunk_start;
  // The metadata lies in header_, which is the stream's own: it is decrypted where it lies.
  const Bytes sealed = prefix.blob.encrypted_metadata;
  // The prefix's views point into header_, so the metadata's offset is their distance from its
  // start.
  const auto at = static_cast<std::size_t>(sealed.data() - header_.data());
  // The text span starts at the ciphertext's own bytes, which is the in-place form open allows.
  open(prefix.blob, std::span(header_).subspan(at, sealed.size() - crypto::kAeadTagSize));

  // What came after the fields goes to the window; the fields are no longer needed.
  const std::size_t leftover = header_.size() - prefix.length;
  // Big enough for all leftover bytes plus a tag, even when the configured window is smaller.
  window_ = Buffer(std::max(window_size_, leftover + kTag));
  if (leftover > 0) std::memcpy(window_.data(), header_.data() + prefix.length, leftover);
  filled_ = leftover;
  done_ = 0;
  // Swapping with an empty vector releases the capacity; clear would keep it.
  std::vector<std::byte>().swap(header_);
  state_ = chunk_count_ == 0 ? State::Trailing : State::ChunkLength;
  process();
}

void BlobStream::open(const EncryptedBlob& fields, std::span<std::byte> metadata_text) {
  auto opened = fields.open(private_key_, position_, metadata_text);
  if (!opened) {
    fail_decrypt(std::move(opened.error()));
    return;
  }
  // The set keeps its own copy of the PRK, so the local one is wiped at once.
  ciphers_.emplace(opened->prk);
  crypto::wipe(opened->prk);
  consumer_.on_header(fields.data_type, std::move(opened->metadata), chunk_count_);
}

// Stops on a parse error, a pause, or when every window byte is consumed.
void BlobStream::process() {
  while (!parse_error_ && !paused_ && done_ < filled_) {
    switch (state_) {
      case State::Header:
        return;
      case State::ChunkLength:
        process_length();
        break;
      case State::ChunkBody: {
        // Remembers the position and plan state so that a pass that changes nothing ends the loop
        // instead of spinning.
        const std::uint64_t before = position();
        const bool planned = planned_;
        process_body();
        // Too few bytes for a block (or a piece): wait for more.
        if (state_ == State::ChunkBody && !paused_ && position() == before && planned == planned_) {
          return;
        }
        break;
      }
      case State::ChunkTag: {
        // Tag bytes are appended to tail_ after any partial block already stored there, until
        // sealed_left() reaches zero.
        const std::size_t take = static_cast<std::size_t>(
            std::min<std::uint64_t>(filled_ - done_, sealed_left()));
        std::memcpy(tail_.data() + tail_len_, window_.data() + done_, take);
        tail_len_ += take;
        done_ += take;
        body_received_ += take;
        if (sealed_left() == 0) finish_chunk();
        break;
      }
      case State::Trailing:
        done_ = filled_;  // ignored, as a parse of the whole blob ignores them
        break;
    }
  }
}

// Collects varint bytes one at a time into length_bytes_. The bytes persist across calls, so a
// length split between two commits still decodes.
void BlobStream::process_length() {
  while (done_ < filled_) {
    const std::byte b = window_.data()[done_++];
    length_bytes_[length_len_++] = b;
    if ((static_cast<std::uint8_t>(b) & 0x80) == 0 || length_len_ == length_bytes_.size()) break;
  }
  // A full buffer counts as complete, so read_varint reports an overlong varint instead of waiting
  // forever.
  const bool complete = (static_cast<std::uint8_t>(length_bytes_[length_len_ - 1]) & 0x80) == 0 ||
                        length_len_ == length_bytes_.size();
  if (!complete) return;
  ByteCursor cursor(std::span<const std::byte>(length_bytes_.data(), length_len_));
  auto length = cursor.read_varint();
  if (!length) {
    fail_parse(std::string(kParseFailure) +
               describe(length.error(), chunk_entry_name(chunk_, chunk_count_)));
    return;
  }
  // Same check and message as a parse of the whole blob: the length may not exceed the blob's
  // remaining bytes.
  const std::uint64_t left = total_ - position();
  if (*length > left) {
    fail_parse(std::string(kParseFailure) +
               describe(CursorError{CursorErrorKind::Truncated, *length, left},
                        chunk_entry_name(chunk_, chunk_count_)));
    return;
  }
  // Resets all per-chunk state before the body starts.
  length_len_ = 0;
  sealed_ = *length;
  body_start_ = position();
  body_received_ = 0;
  delivered_ = 0;
  tail_len_ = 0;
  rest_len_ = 0;
  planned_ = false;
  cipher_ = nullptr;
  state_ = State::ChunkBody;
  begin_body();
}

// Without decryption the plan is left empty and the body is only skipped. If the consumer is not
// ready for this chunk, the stream pauses, and space() or finish() retries later.
void BlobStream::begin_body() {
  if (!decrypting()) {
    planned_ = true;
    plan_ = {};
    return;
  }
  if (!consumer_.ready(chunk_)) {
    paused_ = true;
    return;
  }
  planned_ = true;
  // A chunk shorter than its tag fails decryption but is still parsed past.
  if (sealed_ < kTag) {
    fail_decrypt(std::string(kChunkFailure) + std::string(crypto::kAeadError));
    plan_ = {};
    return;
  }
  auto cipher = ciphers_->start(chunk_);
  if (!cipher) {
    fail_decrypt(std::move(cipher.error()));
    plan_ = {};
    return;
  }
  cipher_ = *cipher;
  const std::uint64_t text_size = sealed_ - kTag;
  plan_ = consumer_.begin_chunk(chunk_, text_size);
  // No ciphertext at all, so the next bytes are already the tag.
  if (sealed_ == kTag) state_ = State::ChunkTag;
  if (plan_.mode == ChunkPlan::Mode::Pieces && plan_.align != 0) {
    // After a leftover partial unit, always shorter than align, at least one whole unit and a tag
    // still fit.
    ensure_window(2 * plan_.align + kTag);
  }
  // A Pieces plan is split across workers only when it has a nonzero alignment.
  by_pieces_ = workers_.split(text_size) &&
               (plan_.mode != ChunkPlan::Mode::Pieces || plan_.align != 0);
  if (!by_pieces_) return;
  workers_.pool->wait(pieces_pending_);  // the last chunk's pieces still use the decryptor
  auto pieces = ciphers_->pieces(chunk_, text_size);
  if (!pieces) {
    by_pieces_ = false;
    fail_decrypt(std::move(pieces.error()));
    plan_ = {};
    return;
  }
  piece_cipher_.emplace(std::move(*pieces));
  // Workers append to pieces_ under this mutex, so it is reset under it too.
  const std::lock_guard lock(pieces_mutex_);
  pieces_.clear();
  piece_failed_ = false;
}

// Grows the window and moves the bytes not yet consumed to its front.
void BlobStream::ensure_window(std::size_t size) {
  if (window_.size() >= size) return;
  Buffer larger(size);
  std::memcpy(larger.data(), window_.data() + done_, filled_ - done_);
  filled_ -= done_;
  done_ = 0;
  window_ = std::move(larger);
}

// Only Pieces plans receive deliveries. With an alignment they come as on_piece, without one as
// on_bytes.
void BlobStream::deliver(std::uint64_t offset, std::span<const std::byte> bytes) {
  if (plan_.mode != ChunkPlan::Mode::Pieces) return;
  if (plan_.align != 0) {
    consumer_.on_piece(chunk_, offset, bytes);
  } else {
    consumer_.on_bytes(chunk_, offset, bytes);
  }
}

// Waits on the pool first, which bounds how many windows are out at once. It then reuses a window
// a finished task returned if it has the current size; others are dropped.
Buffer BlobStream::spare_window() {
  workers_.pool->wait(pieces_pending_, pieces_in_flight() - 1);
  {
    const std::lock_guard lock(pieces_mutex_);
    while (!spare_windows_.empty()) {
      Buffer window = std::move(spare_windows_.back());
      spare_windows_.pop_back();
      if (window.size() == window_.size()) return window;
    }
  }
  return Buffer(window_.size());
}

// The full window goes to a worker without copying its ciphertext. Only the bytes after the
// handed-over n are copied into a fresh window.
void BlobStream::hand_over_window(std::size_t n) {
  Buffer next = spare_window();
  const std::size_t at = done_;
  const std::size_t rest = filled_ - (at + n);
  std::memcpy(next.data(), window_.data() + at + n, rest);
  Buffer piece = std::exchange(window_, std::move(next));
  filled_ = rest;
  done_ = 0;
  const std::span<std::byte> text = piece.span().subspan(at, n);
  hand_over(text, std::move(piece));
  body_received_ += n;
}

void BlobStream::hand_over(std::span<std::byte> text, Buffer window) {
  // The piece's offset in the chunk's plaintext. Pieces are numbered in arrival order.
  const std::uint64_t offset = delivered_;
  delivered_ += text.size();
  const bool to_consumer = plan_.mode == ChunkPlan::Mode::Pieces;
  // Shared only because a task must be copyable; the window has one owner at a time.
  auto held = std::make_shared<Buffer>(std::move(window));
  // Captures `this`; the destructor and finish_chunk wait on pieces_pending_ before the members go
  // away.
  workers_.pool->submit(pieces_pending_, [this, text, held, offset, chunk = chunk_, to_consumer] {
    decrypt_piece(text, offset, chunk, to_consumer);
    // Pieces cut from a Whole buffer come with an empty window, which is not kept as a spare.
    if (held->empty()) return;
    const std::lock_guard lock(pieces_mutex_);
    spare_windows_.push_back(std::move(*held));
  });
}

// On a worker. The decryptor and the consumer allow pieces on several threads at once.
void BlobStream::decrypt_piece(std::span<std::byte> text, std::uint64_t offset,
                               std::uint64_t chunk, bool to_consumer) {
  try {
    // Offsets are multiples of 16, so offset / 16 is the block number; offset 4096 is block 256.
    const crypto::OcbPiece piece = piece_cipher_->decrypt_piece(offset / kTag, text);
    if (to_consumer) consumer_.on_piece(chunk, offset, text);
    const std::lock_guard lock(pieces_mutex_);
    pieces_.push_back(piece);
  } catch (const std::exception&) {
    // Only a programming error gets here; the chunk then fails as a bad tag would.
    const std::lock_guard lock(pieces_mutex_);
    piece_failed_ = true;
  }
}

// Plans the chunk when needed; a pause during planning leaves the bytes in the window.
void BlobStream::process_body() {
  if (!planned_) {
    begin_body();
    if (paused_) return;
  }
  const std::size_t avail = filled_ - done_;
  if (!decrypting()) {
    // Only parsing from here on: the chunk's bytes are passed over.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(avail, sealed_left()));
    done_ += take;
    body_received_ += take;
    if (sealed_left() == 0) finish_chunk();
    return;
  }
  if (state_ != State::ChunkBody) return;
  const std::uint64_t ciphertext = sealed_ - kTag;
  const std::uint64_t cipher_left = ciphertext - body_received_;
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(avail, cipher_left));
  std::byte* at = window_.data() + done_;
  if (plan_.mode == ChunkPlan::Mode::Whole) {
    // Bytes that came with the length go to the consumer's buffer; the rest is read there.
    std::memcpy(plan_.whole.data() + body_received_, at, take);
    done_ += take;
    whole_received(take);
    return;
  }
  // True when the window holds the rest of the ciphertext.
  const bool last = take == cipher_left;
  // The consumer's pieces start at multiples of its alignment, blocks at multiples of 16.
  const std::size_t unit = plan_.align != 0 ? plan_.align : kTag;
  if (by_pieces_) {
    // A full window (or the chunk's end) goes to a worker, the last partial block with it.
    const std::size_t cut = last ? take : take - take % unit;
    if (cut == 0 || (!last && filled_ < window_.size())) return;
    hand_over_window(cut);
    if (last) {
      rest_len_ = 0;
      tail_len_ = 0;
      state_ = State::ChunkTag;
    }
    return;
  }
  // Before the end, cuts whole units. At the end, cuts whole blocks, and the partial block goes to
  // tail_: a final take of 37 updates 32 bytes and stores 5.
  const std::size_t blocks = last ? static_cast<std::size_t>(whole_blocks(take)) : take - take % unit;
  if (blocks > 0) {
    cipher_->update({at, blocks});
    deliver(delivered_, {at, blocks});
    delivered_ += blocks;
    body_received_ += blocks;
    done_ += blocks;
  }
  if (last) {
    rest_len_ = take - blocks;
    // tail_ holds the partial block first; ChunkTag appends the tag after it, which is where
    // finish_chunk looks for the tag.
    std::memcpy(tail_.data(), window_.data() + done_, rest_len_);
    tail_len_ = rest_len_;
    done_ += rest_len_;
    body_received_ += rest_len_;
    state_ = State::ChunkTag;
  }
}

// With a Whole plan the partial block stays at the end of plan_.whole and tail_ holds only the
// tag.
void BlobStream::whole_received(std::uint64_t n) {
  // The whole blocks now complete are decrypted where they lie; a last partial block waits for
  // the tag.
  body_received_ += n;
  const std::uint64_t ciphertext = sealed_ - kTag;
  if (by_pieces_) {
    // Pieces of a window's size go to the workers as they come in, the last with the partial
    // block.
    const bool all = body_received_ == ciphertext;
    const std::uint64_t ready = all ? ciphertext : whole_blocks(body_received_);
    // Hands out window-sized pieces rounded down to 16 bytes, e.g. 992 for a 1000-byte window, and
    // at the end also the remainder with the partial block.
    while (ready - delivered_ >= window_size_ || (all && ready > delivered_)) {
      const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(window_size_ & ~(kTag - 1),
                                                                         ready - delivered_));
      hand_over(plan_.whole.subspan(static_cast<std::size_t>(delivered_), size), Buffer());
    }
    if (all) {
      rest_len_ = 0;
      state_ = State::ChunkTag;
    }
    return;
  }
  // Only whole blocks are decrypted before the end; the last partial block waits for finish
  // together with the tag.
  const std::uint64_t ready =
      body_received_ < ciphertext ? whole_blocks(body_received_) : whole_blocks(ciphertext);
  if (ready > delivered_) {
    cipher_->update(plan_.whole.subspan(static_cast<std::size_t>(delivered_),
                                        static_cast<std::size_t>(ready - delivered_)));
    delivered_ = ready;
  }
  if (body_received_ == ciphertext) {
    rest_len_ = static_cast<std::size_t>(ciphertext - ready);
    state_ = State::ChunkTag;
  }
}

// In the piece case, every task is awaited and the pieces are verified together against the tag at
// the start of tail_. Otherwise the cipher finishes the partial block with the tag. The consumer's
// end_chunk runs only after verification.
void BlobStream::finish_chunk() {
  if (by_pieces_) {
    workers_.pool->wait(pieces_pending_);
    by_pieces_ = false;
    if (decrypting()) {
      const std::span<const std::byte, kTag> tag(tail_.data(), kTag);
      Status verified;
      {
        const std::lock_guard lock(pieces_mutex_);
        verified = piece_failed_ ? fail(std::string(crypto::kAeadError))
                                 : piece_cipher_->finish(pieces_, tag);
      }
      if (!verified) {
        fail_decrypt(std::string(kChunkFailure) + verified.error());
      } else {
        consumer_.end_chunk(chunk_);
      }
    }
  } else if (decrypting() && cipher_) {
    const bool whole = plan_.mode == ChunkPlan::Mode::Whole;
    std::span<std::byte> rest =
        whole ? plan_.whole.subspan(plan_.whole.size() - rest_len_, rest_len_)
              : std::span<std::byte>(tail_.data(), rest_len_);
    const std::span<const std::byte, kTag> tag(tail_.data() + (whole ? 0 : rest_len_), kTag);
    if (auto verified = cipher_->finish(rest, tag); !verified) {
      fail_decrypt(std::string(kChunkFailure) + verified.error());
    } else {
      // For a non-Whole plan the partial block reaches the consumer only after the tag has
      // verified.
      if (!rest.empty()) deliver(delivered_, rest);
      consumer_.end_chunk(chunk_);
    }
  }
  cipher_ = nullptr;
  planned_ = false;
  ++chunk_;
  state_ = chunk_ == chunk_count_ ? State::Trailing : State::ChunkLength;
}

// Keeps the first message only, so each kind of failure calls on_failure at most once.
void BlobStream::fail_parse(std::string message) {
  if (parse_error_) return;
  parse_error_ = std::string(kParseBlobFailure) + message;
  consumer_.on_failure();
}

void BlobStream::fail_decrypt(std::string message) {
  if (decrypt_error_) return;
  decrypt_error_ = std::string(kDecryptBlobFailure) + message;
  consumer_.on_failure();
}

// Runs only when every byte has arrived and been consumed and nothing is paused.
void BlobStream::finish_if_complete() {
  if (parse_error_ || received_ < total_ || paused_ || done_ < filled_) return;
  // Several blobs are read at once: give the window and the keys back as soon as this one is done.
  window_ = Buffer();
  filled_ = done_ = 0;
  cipher_ = nullptr;
  ciphers_.reset();
  // Ending in ChunkLength means an announced chunk never started or its length varint was cut off.
  if (state_ == State::ChunkLength) {
    // The blob ends before (or inside) the length of a chunk it announced.
    fail_parse(std::string(kParseFailure) + describe(CursorError{CursorErrorKind::VarintTruncated},
                                                     chunk_entry_name(chunk_, chunk_count_)));
  }
}

// Gives a paused chunk one last try, for a consumer that became ready after the last bytes
// arrived.
void BlobStream::finish() {
  if (paused_) {
    paused_ = false;
    process();
  }
  finish_if_complete();
}

// A parse error wins over a decryption error. A stream that did not reach Trailing reports how far
// it got, e.g. "the blob's bytes ended after 300 of 500".
Status BlobStream::result() const {
  if (parse_error_) return fail(*parse_error_);
  if (decrypt_error_) return fail(*decrypt_error_);
  if (received_ < total_ || state_ != State::Trailing) {
    return fail(std::string(kParseBlobFailure) + "the blob's bytes ended after " +
                std::to_string(received_) + " of " + std::to_string(total_));
  }
  return {};
}

}  // namespace quenrith::binformats
