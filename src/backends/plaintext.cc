#include "backends/plaintext.h"

#include <utility>

#include "backends/messages.h"
#include "lib/result.h"
#include "platform/arrow/ipc_reader.h"
#include "platform/storage/backend.h"

namespace quenrith::backends {
namespace {

constexpr std::string_view kArrowDataset = "arrowdataset";

}  // namespace

void PlaintextReader::on_header(const binformats::DataType&, binformats::Metadata metadata,
                                std::uint64_t chunk_count) {
  dtype_ = std::move(metadata.info.dtype);
  chunk_count_ = chunk_count;
}

binformats::ChunkPlan PlaintextReader::begin_chunk(std::uint64_t index,
                                                   std::uint64_t plaintext_size) {
  // A blob of another data type fails whatever its chunks hold: they are only authenticated.
  if (index != 1 || dtype_ != kArrowDataset) return {};
  stream_ = std::make_shared<Buffer>(static_cast<std::size_t>(plaintext_size));
  return {binformats::ChunkPlan::Mode::Whole, stream_->span()};
}

Result<PlaintextMatrix> PlaintextReader::result() {
  if (!dtype_) return fail("the blob was not read");
  if (*dtype_ != kArrowDataset) {
    return fail("data type is '" + *dtype_ + "', expected 'arrowdataset'");
  }
  if (chunk_count_ < 2 || !stream_) return fail("missing data chunk");

  // The batch's buffers point into the decrypted chunk, which the shared owner keeps alive for as
  // long as any of them is in use.
  std::shared_ptr<const Buffer> chunk = std::move(stream_);
  const std::span<const std::byte> stream = chunk->span();
  auto reader = arrow::IpcStreamReader::open(stream, chunk);
  if (!reader) return fail_with(kOpenStreamFailure, reader.error());
  auto batch = reader->read_all();
  if (!batch) return fail_with(kReadBatchFailure, batch.error());
  if (!*batch) return fail(std::string(kNoRecordBatch));
  return PlaintextMatrix{std::move(**batch)};
}

Result<PlaintextMatrix> PlaintextMatrix::from_blob(std::span<const std::byte> blob,
                                                   const crypto::RsaPrivateKey& private_key) {
  PlaintextReader reader;
  binformats::BlobStream stream(private_key, 0, reader);
  auto read = storage::feed_sink(blob, stream);
  if (!read.result) return fail(read.result.error().to_string());
  stream.finish();
  QUENRITH_TRY_VOID(stream.result());
  return reader.result();
}

}  // namespace quenrith::backends
