// The result record batch of a share matrix: one column per matrix column, each a slice of the
// matrix's one buffer, named from the metadata's headers and then "col{index}".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/buffer.h"
#include "lib/result.h"
#include "platform/arrow/array_data.h"

namespace quenrith::backends {

std::string column_name(std::span<const std::string> headers, std::uint64_t column);

// Column c starts `stride` * c bytes into `data`, which the batch then owns; `format` is the
// columns' C data interface type. Fails with "failed to create arrow record batch: ...".
Result<arrow::RecordBatch> sliced_columns(Buffer data, std::uint64_t nrows, std::uint64_t ncols,
                                          std::uint64_t stride, std::string_view format,
                                          std::span<const std::string> headers);

}  // namespace quenrith::backends
