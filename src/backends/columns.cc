#include "backends/columns.h"

#include <memory>
#include <vector>

#include "backends/messages.h"

namespace quenrith::backends {

std::string column_name(std::span<const std::string> headers, std::uint64_t column) {
  if (column < headers.size()) return headers[column];
  return "col" + std::to_string(column);
}

Result<arrow::RecordBatch> sliced_columns(Buffer data, std::uint64_t nrows, std::uint64_t ncols,
                                          std::uint64_t stride, std::string_view format,
                                          std::span<const std::string> headers) {
  auto owner = arrow::share(std::move(data));
  const std::byte* base = static_cast<const Buffer*>(owner.get())->data();

  // Names reach pyarrow as NUL-terminated strings: a NUL byte would make the name another one.
  for (std::size_t c = 0; c < headers.size() && c < ncols; ++c) {
    if (const auto nul = headers[c].find('\0'); nul != std::string::npos) {
      return fail(std::string(kRecordBatchFailure) + "the name of column " + std::to_string(c) +
                  " holds a NUL byte (at offset " + std::to_string(nul) + ")");
    }
  }

  arrow::Schema schema;
  schema.fields.reserve(ncols);
  std::vector<std::shared_ptr<arrow::ArrayData>> columns;
  columns.reserve(ncols);
  for (std::uint64_t c = 0; c < ncols; ++c) {
    schema.fields.push_back(arrow::Field{.name = column_name(headers, c),
                                         .format = std::string(format), .nullable = false});
    const std::byte* values = base == nullptr || stride == 0 ? nullptr : base + c * stride;
    columns.push_back(arrow::primitive_array(static_cast<std::int64_t>(nrows), values, owner));
  }
  auto batch = arrow::RecordBatch::make(std::move(schema), std::move(columns));
  if (!batch) return fail_with(kRecordBatchFailure, batch.error());
  return batch;
}

}  // namespace quenrith::backends
