#include "backends/columns.h"
#include "backends/xor_matrix.h"

namespace quenrith::backends {

// The chunk already has Arrow's bit layout (bit r % 8 of byte r / 8, least significant first), and
// every column starts on a byte boundary: each column is a slice of the matrix's buffer.
Result<arrow::RecordBatch> BMatrix::to_plaintext(BMatrix matrix,
                                                 std::span<const std::string> headers) {
  return sliced_columns(std::move(matrix.data), matrix.nrows, matrix.ncols, matrix.col_bytes, "b",
                        headers);
}

}  // namespace quenrith::backends
