// Plaintext datasets: a blob whose second chunk holds an Arrow IPC stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "binformats/blob_stream.h"
#include "lib/buffer.h"
#include "lib/result.h"
#include "platform/arrow/array_data.h"

namespace quenrith::backends {

struct PlaintextMatrix {
  arrow::RecordBatch batch;

  // Decrypts a whole blob held in memory with master key 0 and reads every record batch of the
  // stream as one: what a PlaintextReader does with a blob read from the vault.
  static Result<PlaintextMatrix> from_blob(std::span<const std::byte> blob,
                                           const crypto::RsaPrivateKey& private_key);
};

// Takes a plaintext dataset's blob from a BlobStream: the second chunk, which the record batch will
// point into, is read and decrypted straight into one buffer of its size; the others are only
// authenticated.
class PlaintextReader final : public binformats::ChunkConsumer {
 public:
  void on_header(const binformats::DataType& type, binformats::Metadata metadata,
                 std::uint64_t chunk_count) override;
  binformats::ChunkPlan begin_chunk(std::uint64_t index, std::uint64_t plaintext_size) override;
  void on_bytes(std::uint64_t, std::uint64_t, std::span<const std::byte>) override {}

  // After the stream verified every chunk: every record batch of the Arrow stream, as one (one
  // batch points into the decrypted chunk; several are concatenated). Fails if the stream cannot
  // be read to its end, or holds no record batch.
  Result<PlaintextMatrix> result();

 private:
  std::optional<std::string> dtype_;
  std::uint64_t chunk_count_ = 0;
  std::shared_ptr<Buffer> stream_;
};

}  // namespace quenrith::backends
