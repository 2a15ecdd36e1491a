/*
 * Builds and checks the in-memory Arrow containers. `make` validates a record batch before
 * constructing it, returning an error text for the first mismatch. `primitive_array` wraps a flat
 * value buffer as a column without nulls.
 */
#include "platform/arrow/array_data.h"

#include <string>

namespace quenrith::arrow {

Result<RecordBatch> RecordBatch::make(Schema schema, std::vector<std::shared_ptr<ArrayData>> columns,
                                      std::optional<std::int64_t> num_rows) {
  if (schema.fields.size() != columns.size()) {
    return fail("schema has " + std::to_string(schema.fields.size()) + " fields but " +
                std::to_string(columns.size()) + " columns were given");
  }
  if (columns.empty() && !num_rows) {
    return fail("a record batch needs at least one column or an explicit row count");
  }
  // Example: without `num_rows`, columns of lengths 5, 5 and 4 take 5 rows from the first column,
  // and column 2 then fails with "has 4 rows, expected 5".
  const std::int64_t rows = num_rows ? *num_rows : columns.front()->length;
  if (rows < 0) return fail("row count " + std::to_string(rows) + " is negative");
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == nullptr) return fail("column " + std::to_string(i) + " is missing");
    if (columns[i]->length != rows) {
      return fail("column " + std::to_string(i) + " named '" + schema.fields[i].name + "' has " +
                  std::to_string(columns[i]->length) + " rows, expected " + std::to_string(rows));
    }
  }
  return RecordBatch(std::move(schema), std::move(columns), rows);
}

std::shared_ptr<ArrayData> primitive_array(std::int64_t length, const void* values,
                                           std::shared_ptr<const void> owner) {
  // Consumers may not accept a null data buffer even for an empty array.
  alignas(64) static constexpr std::byte kEmpty[64] = {};
  // Only an empty array gets the static zero buffer, and `owner` is kept as passed.
  if (values == nullptr && length == 0) values = kEmpty;
  auto array = std::make_shared<ArrayData>();
  array->length = length;
  // Slot 0 is the validity bitmap, left absent; `null_count` stays at its default of 0.
  array->buffers.push_back(BufferRef{});  // no validity bitmap: no nulls
  array->buffers.push_back(BufferRef{values, std::move(owner)});
  return array;
}

}  // namespace quenrith::arrow
