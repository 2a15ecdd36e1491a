// Share matrices: one player's share of a secret-shared matrix, and their combination.
//
// An Mr64Matrix holds fixed-point shares as 64-bit words (column-major, element in the top `eta`
// bits) that add up mod 2^64; a BMatrix holds Boolean shares, one bit per element, packed by column,
// that combine by exclusive or.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "binformats/blob.h"
#include "binformats/metadata.h"
#include "lib/buffer.h"
#include "lib/worker_pool.h"
#include "lib/result.h"
#include "platform/arrow/array_data.h"

namespace quenrith::backends {

struct Mr64Matrix {
  Buffer data;  // nrows * ncols native 64-bit words
  std::uint64_t nrows = 0;
  std::uint64_t ncols = 0;
  std::int32_t plsb = 0;
  std::uint32_t eta = 0;

  std::span<std::uint64_t> words() {
    return {reinterpret_cast<std::uint64_t*>(data.data()), data.size() / sizeof(std::uint64_t)};
  }
  std::span<const std::uint64_t> words() const {
    return {reinterpret_cast<const std::uint64_t*>(data.data()),
            data.size() / sizeof(std::uint64_t)};
  }

  // Float64 columns named from `headers` (then "col{c}"): each word, read as a signed 64-bit
  // integer, times 2^(plsb + eta - 64), nearest double. Consumes the matrix: converted in place,
  // the columns are slices of its buffer.
  // With `workers`, a large matrix is converted in pieces on them.
  static Result<arrow::RecordBatch> to_plaintext(Mr64Matrix matrix,
                                                 std::span<const std::string> headers,
                                                 WorkerPool* workers = nullptr);
};

struct BMatrix {
  Buffer data;  // the chunk's bytes, whole
  std::uint64_t nrows = 0;
  std::uint64_t ncols = 0;
  std::uint64_t col_bytes = 0;  // ceil(nrows / 8)

  // Boolean columns named from `headers` (then "col{c}"). Consumes the matrix: the columns are
  // slices of its buffer.
  static Result<arrow::RecordBatch> to_plaintext(BMatrix matrix,
                                                 std::span<const std::string> headers);
};

using XorBackend = std::variant<Mr64Matrix, BMatrix>;

struct XorMatrix {
  XorBackend backend;
  binformats::Metadata metadata;

  // Float64 or Boolean columns, one per matrix column. Consumes the matrix.
  static Result<arrow::RecordBatch> to_plaintext(XorMatrix matrix, WorkerPool* workers = nullptr);
};

}  // namespace quenrith::backends
