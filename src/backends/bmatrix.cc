#include <memory>

#include "backends/column_names.h"
#include "backends/xor_matrix.h"

namespace quenrith::backends {

// The chunk already has Arrow's bit layout (bit r % 8 of byte r / 8, least significant first), and
// every column starts on a byte boundary: each column is a slice of the matrix's buffer.
Result<arrow::RecordBatch> BMatrix::to_plaintext(BMatrix matrix,
                                                 std::span<const std::string> headers) {
  const std::uint64_t nrows = matrix.nrows;
  const std::uint64_t ncols = matrix.ncols;
  const std::uint64_t col_bytes = matrix.col_bytes;
  auto owner = arrow::share(std::move(matrix.data));
  const auto* base = static_cast<const Buffer*>(owner.get())->data();

  arrow::Schema schema;
  schema.fields.reserve(ncols);
  std::vector<std::shared_ptr<arrow::ArrayData>> columns;
  columns.reserve(ncols);
  for (std::uint64_t c = 0; c < ncols; ++c) {
    schema.fields.push_back(arrow::Field{.name = column_name(headers, c), .format = "b",
                                         .nullable = false});
    const std::byte* bits = base == nullptr || col_bytes == 0 ? nullptr : base + c * col_bytes;
    columns.push_back(arrow::primitive_array(static_cast<std::int64_t>(nrows), bits, owner));
  }
  auto batch = arrow::RecordBatch::make(std::move(schema), std::move(columns));
  if (!batch) return fail_with("failed to create arrow record batch: ", batch.error());
  return batch;
}

}  // namespace quenrith::backends
