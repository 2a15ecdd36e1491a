/*
 * Sums the players' shares straight into one buffer as each blob's first chunk is decrypted. A
 * BlobStream drives each ShareReader: on_header checks the type, begin_chunk allocates the sum
 * (first reader) or checks against it (later ones), then bytes arrive either in order through
 * on_bytes and the shared frontier, or as aligned pieces through on_piece into add_words and
 * xor_bytes under striped locks. Failures recorded in failed_ let later readers stop early, and
 * take() turns the buffer into an Mr64Matrix or BMatrix.
 */
#include "backends/share_sum.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "backends/messages.h"
#include "backends/shape.h"
#include "lib/result.h"
#include "platform/storage/backend.h"

namespace quenrith::backends {
namespace {

// Only the message string is kept by callers, via .error(), when they store it in error_.
std::unexpected<std::string> conversion_failure(std::string_view message) {
  return fail_with(kConvertFailure, message);
}

std::uint64_t column_bytes(std::uint64_t nrows) { return nrows / 8 + (nrows % 8 != 0 ? 1 : 0); }

// dst[first, first + n) receives src[0, n): combined by `op` below the frontier, copied from it
// on; the frontier moves past what was written.
template <class Op>
void apply_bytes(std::byte* dst, const std::byte* src, std::uint64_t first, std::uint64_t n,
                 std::uint64_t& frontier, Op op) {
  // Example: first = 10, n = 6, frontier = 13 combines bytes 10..12, copies 13..15 and moves the
  // frontier to 16; a frontier at or below first copies everything, one at or past end combines
  // everything.
  const std::uint64_t end = first + n;
  const std::uint64_t combine_end = std::min(end, std::max(first, frontier));
  for (std::uint64_t k = first; k < combine_end; ++k) dst[k] = op(dst[k], src[k - first]);
  if (combine_end < end) {
    std::memcpy(dst + combine_end, src + (combine_end - first), end - combine_end);
  }
  frontier = std::max(frontier, end);
}

}  // namespace

void ShareReader::on_header(const binformats::DataType& type, binformats::Metadata metadata,
                            std::uint64_t chunk_count) {
  type_ = type;
  // Only the first share's metadata is kept; take() returns it with the sum.
  if (index_ == 0) sum_.metadata_ = std::move(metadata);
  // What can be told before any chunk: lets the other blobs stop early.
  if (auto kind = check_share_kind(type); !kind) {
    error_ = conversion_failure(kind.error()).error();
  } else if (chunk_count == 0) {
    error_ = conversion_failure("the blob holds no data chunk").error();
  }
  // Recording the failure before any chunk lets later readers' ready() and abandoned() see it at
  // once.
  if (error_) sum_.failed_[index_] = true;
}

// A later reader's first chunk is held back until reader 0 fixes the shape, or until some earlier
// share failed, in which case plan_first_chunk reports the failure instead of waiting.
bool ShareReader::ready(std::uint64_t index) {
  // Only the first chunk of a later share needs the sum's shape.
  return index != 0 || index_ == 0 || sum_.shape_.has_value() || sum_.failed_before(index_);
}

binformats::ChunkPlan ShareReader::begin_chunk(std::uint64_t index, std::uint64_t plaintext_size) {
  // Only chunk 0 carries the share; other chunks, and readers already failed, get a default plan.
  if (index != 0 || error_) return {};
  if (auto planned = plan_first_chunk(plaintext_size); !planned) {
    error_ = std::move(planned.error());
    sum_.failed_[index_] = true;
    return {};
  }
  std::size_t align = 0;
  // Split sums are cut at mr64 decoder periods, so each piece decodes alone, or at OCB blocks for
  // Boolean shares; align 0 keeps in-order delivery through on_bytes.
  if (sum_.in_pieces_) align = decoder_ ? decoder_->period_bytes() : crypto::kOcbBlockSize;
  return {.mode = binformats::ChunkPlan::Mode::Pieces, .align = align};
}

Status ShareReader::plan_first_chunk(std::uint64_t plaintext_size) {
  // Set by on_header, which always runs before any chunk begins.
  const binformats::DataType& type = *type_;
  ShareSum::Kind kind;
  std::uint64_t entries;
  if (const auto* modreal = std::get_if<binformats::Modreal>(&type)) {
    if (auto shape = check_shape(modreal->nrows, modreal->ncols); !shape) {
      return conversion_failure(shape.error());
    }
    // On success this is the element count the chunk encodes, which becomes entries.
    auto elements =
        check_mr64_chunk(plaintext_size, modreal->nrows, modreal->ncols, modreal->eta);
    if (!elements) return conversion_failure(prefixed(kDecompressMr64Failure, elements.error()));
    if (auto budget = check_column_budget(modreal->ncols, plaintext_size); !budget) {
      return conversion_failure(budget.error());
    }
    kind = ShareSum::Kind::Words;
    entries = *elements;
  } else {
    const auto& boolean = std::get<binformats::Boolean>(type);
    if (auto fits = check_boolean_chunk(boolean, plaintext_size); !fits) {
      return conversion_failure(fits.error());
    }
    kind = ShareSum::Kind::Bytes;
    entries = plaintext_size;
  }

  if (index_ == 0) {
    // Words take 8 bytes each: 1000 elements give an 8000-byte sum.
    const std::uint64_t bytes = kind == ShareSum::Kind::Words ? entries * 8 : entries;
    // A split sum is zeroed because pieces land in any order; an unsplit one is left unfilled
    // because the frontier decides between storing and combining.
    sum_.in_pieces_ = sum_.workers_.split(bytes) &&
                      (kind == ShareSum::Kind::Words || bytes >= sum_.workers_.min_boolean_sum);
    try {
      sum_.data_ = sum_.in_pieces_ ? Buffer::zeroed(static_cast<std::size_t>(bytes))
                                   : Buffer(static_cast<std::size_t>(bytes));
    } catch (const std::bad_alloc&) {
      const std::string what = "cannot allocate " + std::to_string(bytes) + " bytes for a matrix of " +
                               std::to_string(entries) + " elements";
      return conversion_failure(
          kind == ShareSum::Kind::Words ? prefixed(kDecompressMr64Failure, what) : what);
    }
    if (sum_.in_pieces_) {
      // One flag per kPopulateBlock bytes; the + 1 covers a partial last block.
      sum_.populated_ = std::make_unique<std::atomic<bool>[]>(
          sum_.data_.size() / ShareSum::kPopulateBlock + 1);
    }
    sum_.shape_ = ShareSum::Shape{kind, static_cast<std::size_t>(entries), type};
    sum_.prefault_ = std::make_unique<BackgroundPrefault>(sum_.data_.data(), sum_.data_.size());
  } else {
    // Reached when ready() let this reader through after an earlier failure.
    if (!sum_.shape_) return fail("the first share failed");
    if (kind != sum_.shape_->kind) return fail("cannot add matrices of different types");
    // A longer share is accepted; on_bytes and on_piece clamp it to the sum's entries.
    if (entries < sum_.shape_->entries) {
      const char* unit = kind == ShareSum::Kind::Words ? " words" : " bytes";
      return fail("cannot add a share of " + std::to_string(entries) + unit + " into a matrix of " +
                  std::to_string(sum_.shape_->entries) + unit);
    }
  }
  if (kind == ShareSum::Kind::Words) {
    // Built for every Words share, the first included; its presence routes on_bytes and on_piece
    // to mr64 decoding.
    decoder_.emplace(sum_.shape_->entries, std::get<binformats::Modreal>(type).eta, count_);
  }
  return {};
}

void ShareReader::on_bytes(std::uint64_t index, std::uint64_t offset,
                           std::span<const std::byte> bytes) {
  if (index != 0 || error_ || !sum_.shape_) return;
  const std::size_t entries = sum_.shape_->entries;
  if (decoder_) {
    decoder_->feed(bytes, {reinterpret_cast<std::uint64_t*>(sum_.data_.data()), entries},
                   sum_.frontier_);
    // The frontier counts words, so the prefault is told its position in bytes.
    sum_.prefault_->front_reached(static_cast<std::size_t>(sum_.frontier_) * 8);
    return;
  }
  // An even number of XORs of one share cancels: it leaves the sum (and the frontier) alone.
  if (offset >= entries || count_ % 2 == 0) return;
  // Bytes past the sum are dropped: offset 90, 20 bytes and 100 entries give n = 10.
  const std::uint64_t n = std::min<std::uint64_t>(bytes.size(), entries - offset);
  apply_bytes(sum_.data_.data(), bytes.data(), offset, n, sum_.frontier_,
              [](std::byte a, std::byte b) { return a ^ b; });
  sum_.prefault_->front_reached(static_cast<std::size_t>(sum_.frontier_));
}

void ShareReader::on_piece(std::uint64_t index, std::uint64_t offset,
                           std::span<const std::byte> bytes) {
  // error_ and the shape were settled when the chunk began, before any piece.
  if (index != 0 || error_ || !sum_.shape_) return;
  if (decoder_) {
    // The decoder hands finished words back through add().
    decoder_->decode_piece(offset, bytes, *this);
    return;
  }
  const std::size_t entries = sum_.shape_->entries;
  if (offset >= entries || count_ % 2 == 0) return;
  sum_.xor_bytes(bytes.data(), offset,
                 static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), entries - offset)));
}

// Decoded words go into the sum under its region locks.
void ShareReader::add(const std::uint64_t* tile, std::uint64_t first, std::size_t n) {
  sum_.add_words(tile, first, n);
}

// Marks this share failed so later readers abandon their blobs.
void ShareReader::on_failure() { sum_.failed_[index_] = true; }

bool ShareReader::abandoned() const { return sum_.failed_before(index_); }

Status ShareReader::result() const {
  if (error_) return fail(*error_);
  return {};
}

ShareSum::ShareSum(std::size_t players, binformats::PieceWorkers workers)
    : failed_(players, false), workers_(workers) {
  // Readers are held by unique_ptr, so references from reader(i) stay valid for the sum's life.
  readers_.reserve(players);
  for (std::size_t i = 0; i < players; ++i) {
    readers_.push_back(std::make_unique<ShareReader>(*this, i, 1));
  }
}

ShareSum::ShareSum(std::span<const std::uint64_t> counts, binformats::PieceWorkers workers)
    : failed_(counts.size(), false), workers_(workers) {
  readers_.reserve(counts.size());
  for (std::size_t i = 0; i < counts.size(); ++i) {
    readers_.push_back(std::make_unique<ShareReader>(*this, i, counts[i]));
  }
}

template <class Combine>
void ShareSum::in_regions(std::uint64_t first, std::uint64_t n, Combine combine) {
  const std::uint64_t end = first + n;
  // With kRegion 4096, first = 4000 and n = 200 combine [4000, 4096) under lock 0 and [4096, 4200)
  // under lock 1; region 64 shares lock 0 with region 0.
  for (std::uint64_t at = first; at < end;) {
    const std::uint64_t region = at / kRegion;
    const std::uint64_t stop = std::min(end, (region + 1) * kRegion);
    {
      const std::lock_guard lock(stripes_[region % kStripes]);
      combine(at, stop);
    }
    at = stop;
  }
}

void ShareSum::populate(std::size_t begin, std::size_t end) {
  // Each block touched is populated once: the relaxed load skips finished blocks cheaply and
  // exchange(true) lets just one thread claim a block; the last block is clamped to the buffer's
  // size.
  for (std::size_t block = begin / kPopulateBlock; block * kPopulateBlock < end; ++block) {
    std::atomic<bool>& done = populated_[block];
    if (done.load(std::memory_order_relaxed) || done.exchange(true)) continue;
    const std::size_t at = block * kPopulateBlock;
    populate_for_writing(data_.data() + at, std::min(kPopulateBlock, data_.size() - at));
  }
}

void ShareSum::add_words(const std::uint64_t* from, std::uint64_t first, std::size_t n) {
  // Word indices become byte offsets, eight bytes per word.
  populate(static_cast<std::size_t>(first) * 8, static_cast<std::size_t>(first + n) * 8);
  auto* words = reinterpret_cast<std::uint64_t*>(data_.data());
  in_regions(first, n, [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t k = begin; k < end; ++k) words[k] += from[k - first];  // mod 2^64
  });
  prefault_->front_reached(static_cast<std::size_t>(first + n) * 8);
}

void ShareSum::xor_bytes(const std::byte* from, std::uint64_t first, std::size_t n) {
  populate(static_cast<std::size_t>(first), static_cast<std::size_t>(first + n));
  std::byte* bytes = data_.data();
  in_regions(first, n, [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t k = begin; k < end; ++k) bytes[k] ^= from[k - first];
  });
  prefault_->front_reached(static_cast<std::size_t>(first + n));
}

bool ShareSum::failed_before(std::size_t index) const {
  // Looks only at shares before `index`, so reader 0 never sees a failure here.
  return std::any_of(failed_.begin(), failed_.begin() + static_cast<std::ptrdiff_t>(index),
                     [](bool f) { return f; });
}

Result<XorMatrix> ShareSum::take() {
  // The metadata comes only from reader 0's on_header, so both are set once the first share has
  // begun.
  if (!shape_ || !metadata_) return fail("no data has been pulled");
  // Stops the background prefault before the buffer is moved out of data_.
  prefault_.reset();
  // Only Boolean shares all listed an even number of times leave elements unwritten; they sum to
  // zero.
  const std::size_t unit = shape_->kind == Kind::Words ? 8 : 1;
  // Example: 100 Bytes entries with the frontier at 0 clear all 100 bytes; a split sum was zeroed
  // when allocated.
  if (!in_pieces_ && frontier_ < shape_->entries) {
    std::memset(data_.data() + frontier_ * unit, 0, (shape_->entries - frontier_) * unit);
  }
  // The empty BMatrix is only a placeholder until the backend is chosen by the first share's type.
  XorMatrix matrix{BMatrix{}, std::move(*metadata_)};
  if (const auto* modreal = std::get_if<binformats::Modreal>(&shape_->type)) {
    matrix.backend =
        Mr64Matrix{std::move(data_), modreal->nrows, modreal->ncols, modreal->plsb, modreal->eta};
  } else {
    const auto& boolean = std::get<binformats::Boolean>(shape_->type);
    matrix.backend =
        BMatrix{std::move(data_), boolean.nrows, boolean.ncols, column_bytes(boolean.nrows)};
  }
  return matrix;
}

Result<XorMatrix> ShareSum::from_decrypted(std::span<const DecryptedShare> shares,
                                           std::size_t piece, WorkerPool* workers) {
  if (shares.empty()) return fail("no data has been pulled");
  // A piece size of 0 would never advance the loops below.
  piece = std::max<std::size_t>(piece, 1);
  std::vector<std::uint64_t> counts;
  counts.reserve(shares.size());
  for (const DecryptedShare& share : shares) counts.push_back(share.count);
  // With min_boolean_sum 0 the Boolean size threshold never blocks a split.
  ShareSum sum(counts, {.pool = workers, .min_chunk = 0, .min_boolean_sum = 0});
  for (std::size_t i = 0; i < shares.size(); ++i) {
    ShareReader& reader = sum.reader(i);
    // The calls follow the BlobStream's order: header, then begin_chunk, bytes and end_chunk for
    // each chunk.
    reader.on_header(shares[i].type, binformats::Metadata{}, shares[i].chunks.size());
    for (std::size_t c = 0; c < shares[i].chunks.size(); ++c) {
      const std::span<const std::byte> chunk = shares[i].chunks[c];
      const binformats::ChunkPlan plan = reader.begin_chunk(c, chunk.size());
      if (plan.mode != binformats::ChunkPlan::Mode::Pieces) continue;
      if (plan.align != 0) {
        // Rounds piece up to a multiple of align: piece 1000 with align 16 gives a step of 1008.
        const std::size_t step = (piece + plan.align - 1) / plan.align * plan.align;
        TaskGroup pieces;
        for (std::size_t at = 0; at < chunk.size(); at += step) {
          const auto bytes = chunk.subspan(at, std::min(step, chunk.size() - at));
          workers->submit(pieces, [&reader, c, at, bytes] { reader.on_piece(c, at, bytes); });
        }
        // Every piece of this chunk finishes before end_chunk and before the next chunk begins, as
        // the tasks borrow reader and chunk.
        workers->wait(pieces);
      } else {
        for (std::size_t at = 0; at < chunk.size(); at += piece) {
          reader.on_bytes(c, at, chunk.subspan(at, std::min(piece, chunk.size() - at)));
        }
      }
      reader.end_chunk(c);
    }
    // Stops at the first share, in plan order, whose conversion failed.
    QUENRITH_TRY_VOID(reader.result());
  }
  return sum.take();
}

Result<XorMatrix> ShareSum::from_blobs(std::span<const std::span<const std::byte>> blobs,
                                       const crypto::RsaPrivateKey& private_key,
                                       std::size_t window, binformats::PieceWorkers workers) {
  if (blobs.empty()) return fail("no data has been pulled");
  ShareSum sum(blobs.size(), workers);
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    binformats::BlobStream stream(private_key, 0, sum.reader(i), window, workers);
    auto read = storage::feed_sink(blobs[i], stream);
    // A feed stopped by an abandoning reader is not reported here; stream.result() and the
    // reader's result() give the cause.
    if (!read.result && !read.stopped_by_sink) return fail(read.result.error().to_string());
    stream.finish();
    QUENRITH_TRY_VOID(stream.result());
    QUENRITH_TRY_VOID(sum.reader(i).result());
  }
  return sum.take();
}

}  // namespace quenrith::backends
