#include "backends/mr64.h"

#include <cmath>
#include <cstring>
#include <memory>

#include "backends/column_names.h"

namespace quenrith::backends {

void words_to_doubles(std::span<std::uint64_t> words, std::int32_t plsb, std::uint32_t eta) {
  // The exponent is evaluated in signed 32-bit arithmetic, wrapping like the writers do.
  const auto exponent = static_cast<std::int32_t>(static_cast<std::uint32_t>(plsb) + eta - 64u);
  std::uint64_t* data = words.data();
  const std::size_t n = words.size();
  if (exponent >= -1022 && exponent <= 1023) {
    // A normal power of two: multiplying by it is exact, and the loop vectorises.
    const double scale = std::ldexp(1.0, exponent);
    for (std::size_t i = 0; i < n; ++i) {
      const double value = static_cast<double>(static_cast<std::int64_t>(data[i])) * scale;
      std::memcpy(&data[i], &value, sizeof value);
    }
    return;
  }
  // Subnormal or overflowing scales: let ldexp round each result once.
  for (std::size_t i = 0; i < n; ++i) {
    const double value = std::ldexp(static_cast<double>(static_cast<std::int64_t>(data[i])), exponent);
    std::memcpy(&data[i], &value, sizeof value);
  }
}

Result<arrow::RecordBatch> mr64_to_plaintext(Mr64Matrix matrix,
                                             std::span<const std::string> headers) {
  words_to_doubles(matrix.words(), matrix.plsb, matrix.eta);
  const std::uint64_t nrows = matrix.nrows;
  const std::uint64_t ncols = matrix.ncols;
  auto owner = arrow::share(std::move(matrix.data));
  const auto* base = static_cast<const std::byte*>(static_cast<const Buffer*>(owner.get())->data());

  arrow::Schema schema;
  schema.fields.reserve(ncols);
  std::vector<std::shared_ptr<arrow::ArrayData>> columns;
  columns.reserve(ncols);
  for (std::uint64_t c = 0; c < ncols; ++c) {
    schema.fields.push_back(arrow::Field{.name = column_name(headers, c), .format = "g",
                                         .nullable = false});
    const std::byte* values = base == nullptr ? nullptr : base + c * nrows * sizeof(double);
    columns.push_back(arrow::primitive_array(static_cast<std::int64_t>(nrows), values, owner));
  }
  auto batch = arrow::RecordBatch::make(std::move(schema), std::move(columns));
  if (!batch) return fail_with("failed to create arrow record batch: ", batch.error());
  return batch;
}

}  // namespace quenrith::backends
