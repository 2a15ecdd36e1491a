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

std::unexpected<std::string> conversion_failure(std::string_view message) {
  return fail_with(kConvertFailure, message);
}

std::uint64_t column_bytes(std::uint64_t nrows) { return nrows / 8 + (nrows % 8 != 0 ? 1 : 0); }

// dst[first, first + n) receives src[0, n): combined by `op` below the frontier, copied from it
// on; the frontier moves past what was written.
template <class Op>
void apply_bytes(std::byte* dst, const std::byte* src, std::uint64_t first, std::uint64_t n,
                 std::uint64_t& frontier, Op op) {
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
  if (index_ == 0) sum_.metadata_ = std::move(metadata);
  // What can be told before any chunk: lets the other blobs stop early.
  if (auto kind = check_share_kind(type); !kind) {
    error_ = conversion_failure(kind.error()).error();
  } else if (chunk_count == 0) {
    error_ = conversion_failure("the blob holds no data chunk").error();
  }
  if (error_) sum_.failed_[index_] = true;
}

bool ShareReader::ready(std::uint64_t index) {
  // Only the first chunk of a later share needs the sum's shape.
  return index != 0 || index_ == 0 || sum_.shape_.has_value() || sum_.failed_before(index_);
}

binformats::ChunkPlan ShareReader::begin_chunk(std::uint64_t index, std::uint64_t plaintext_size) {
  if (index != 0 || error_) return {};
  if (auto planned = plan_first_chunk(plaintext_size); !planned) {
    error_ = std::move(planned.error());
    sum_.failed_[index_] = true;
    return {};
  }
  return {binformats::ChunkPlan::Mode::Pieces, {}};
}

Status ShareReader::plan_first_chunk(std::uint64_t plaintext_size) {
  const binformats::DataType& type = *type_;
  ShareSum::Kind kind;
  std::uint64_t entries;
  if (const auto* modreal = std::get_if<binformats::Modreal>(&type)) {
    if (auto shape = check_shape(modreal->nrows, modreal->ncols); !shape) {
      return conversion_failure(shape.error());
    }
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
    const std::uint64_t bytes = kind == ShareSum::Kind::Words ? entries * 8 : entries;
    try {
      sum_.data_ = Buffer(static_cast<std::size_t>(bytes));
    } catch (const std::bad_alloc&) {
      const std::string what = "cannot allocate " + std::to_string(bytes) + " bytes for a matrix of " +
                               std::to_string(entries) + " elements";
      return conversion_failure(
          kind == ShareSum::Kind::Words ? prefixed(kDecompressMr64Failure, what) : what);
    }
    sum_.shape_ = ShareSum::Shape{kind, static_cast<std::size_t>(entries), type};
    sum_.prefault_ = std::make_unique<BackgroundPrefault>(sum_.data_.data(), sum_.data_.size());
  } else {
    if (!sum_.shape_) return fail("the first share failed");
    if (kind != sum_.shape_->kind) return fail("cannot add matrices of different types");
    if (entries < sum_.shape_->entries) {
      const char* unit = kind == ShareSum::Kind::Words ? " words" : " bytes";
      return fail("cannot add a share of " + std::to_string(entries) + unit + " into a matrix of " +
                  std::to_string(sum_.shape_->entries) + unit);
    }
  }
  if (kind == ShareSum::Kind::Words) {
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
    sum_.prefault_->front_reached(static_cast<std::size_t>(sum_.frontier_) * 8);
    return;
  }
  // An even number of XORs of one share cancels: it leaves the sum (and the frontier) alone.
  if (offset >= entries || count_ % 2 == 0) return;
  const std::uint64_t n = std::min<std::uint64_t>(bytes.size(), entries - offset);
  apply_bytes(sum_.data_.data(), bytes.data(), offset, n, sum_.frontier_,
              [](std::byte a, std::byte b) { return a ^ b; });
  sum_.prefault_->front_reached(static_cast<std::size_t>(sum_.frontier_));
}

void ShareReader::on_failure() { sum_.failed_[index_] = true; }

bool ShareReader::abandoned() const { return sum_.failed_before(index_); }

Status ShareReader::result() const {
  if (error_) return fail(*error_);
  return {};
}

ShareSum::ShareSum(std::size_t players) : failed_(players, false) {
  readers_.reserve(players);
  for (std::size_t i = 0; i < players; ++i) {
    readers_.push_back(std::make_unique<ShareReader>(*this, i, 1));
  }
}

ShareSum::ShareSum(std::span<const std::uint64_t> counts) : failed_(counts.size(), false) {
  readers_.reserve(counts.size());
  for (std::size_t i = 0; i < counts.size(); ++i) {
    readers_.push_back(std::make_unique<ShareReader>(*this, i, counts[i]));
  }
}

bool ShareSum::failed_before(std::size_t index) const {
  return std::any_of(failed_.begin(), failed_.begin() + static_cast<std::ptrdiff_t>(index),
                     [](bool f) { return f; });
}

Result<XorMatrix> ShareSum::take() {
  if (!shape_ || !metadata_) return fail("no data has been pulled");
  prefault_.reset();
  // Only Boolean shares all listed an even number of times leave elements unwritten; they sum to
  // zero.
  const std::size_t unit = shape_->kind == Kind::Words ? 8 : 1;
  if (frontier_ < shape_->entries) {
    std::memset(data_.data() + frontier_ * unit, 0, (shape_->entries - frontier_) * unit);
  }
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
                                           std::size_t piece) {
  if (shares.empty()) return fail("no data has been pulled");
  piece = std::max<std::size_t>(piece, 1);
  std::vector<std::uint64_t> counts;
  counts.reserve(shares.size());
  for (const DecryptedShare& share : shares) counts.push_back(share.count);
  ShareSum sum(counts);
  for (std::size_t i = 0; i < shares.size(); ++i) {
    ShareReader& reader = sum.reader(i);
    reader.on_header(shares[i].type, binformats::Metadata{}, shares[i].chunks.size());
    for (std::size_t c = 0; c < shares[i].chunks.size(); ++c) {
      const std::span<const std::byte> chunk = shares[i].chunks[c];
      const binformats::ChunkPlan plan = reader.begin_chunk(c, chunk.size());
      if (plan.mode != binformats::ChunkPlan::Mode::Pieces) continue;
      for (std::size_t at = 0; at < chunk.size(); at += piece) {
        reader.on_bytes(c, at, chunk.subspan(at, std::min(piece, chunk.size() - at)));
      }
      reader.end_chunk(c);
    }
    QUENRITH_TRY_VOID(reader.result());
  }
  return sum.take();
}

Result<XorMatrix> ShareSum::from_blobs(std::span<const std::span<const std::byte>> blobs,
                                       const crypto::RsaPrivateKey& private_key,
                                       std::size_t window) {
  if (blobs.empty()) return fail("no data has been pulled");
  ShareSum sum(blobs.size());
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    binformats::BlobStream stream(private_key, 0, sum.reader(i), window);
    auto read = storage::feed_sink(blobs[i], stream);
    if (!read.result && !read.stopped_by_sink) return fail(read.result.error().to_string());
    stream.finish();
    QUENRITH_TRY_VOID(stream.result());
    QUENRITH_TRY_VOID(sum.reader(i).result());
  }
  return sum.take();
}

}  // namespace quenrith::backends
