// Plaintext datasets: a blob whose second chunk holds an Arrow IPC stream.
#pragma once

#include <span>
#include <string_view>

#include "lib/result.h"
#include "platform/arrow/array_data.h"

namespace quenrith::backends {

struct PlaintextMatrix {
  arrow::RecordBatch batch;

  // Decrypts the blob with master key 0 and reads the first record batch of the stream.
  static Result<PlaintextMatrix> from_blob(std::span<const std::byte> blob,
                                           std::string_view private_key_pem);
};

}  // namespace quenrith::backends
