// A small in-memory model of Arrow columnar data, shaped like the C data interface so that export is
// a direct walk: a Field tree describes types (by their C data interface format strings), an ArrayData
// tree holds lengths and buffer addresses. Buffers are borrowed addresses kept alive by shared owners,
// so columns can be slices of one allocation or views into a decrypted chunk without copies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/buffer.h"
#include "lib/result.h"

namespace quenrith::arrow {

using KeyValueMetadata = std::vector<std::pair<std::string, std::string>>;

struct Field {
  std::string name;
  std::string format;  // C data interface format string: "g" Float64, "b" Boolean, "+s" struct, ...
  bool nullable = true;
  bool dictionary_ordered = false;
  bool map_keys_sorted = false;
  KeyValueMetadata metadata;
  std::vector<Field> children;
  // For a dictionary-encoded field: `format` is the index type and this is the value type.
  std::shared_ptr<Field> dictionary;
};

// One buffer of an array: an address, and whatever keeps the memory behind it alive (null for an
// absent buffer, such as a validity bitmap of an array without nulls).
struct BufferRef {
  const void* data = nullptr;
  std::shared_ptr<const void> owner;
};

struct ArrayData {
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  std::int64_t offset = 0;
  std::vector<BufferRef> buffers;
  std::vector<std::shared_ptr<ArrayData>> children;
  std::shared_ptr<ArrayData> dictionary;
};

struct Schema {
  std::vector<Field> fields;
  KeyValueMetadata metadata;
};

class RecordBatch {
 public:
  // Validates the batch: one column per field, every column `num_rows` long. Without columns a row
  // count must be given explicitly.
  static Result<RecordBatch> make(Schema schema, std::vector<std::shared_ptr<ArrayData>> columns,
                                  std::optional<std::int64_t> num_rows = std::nullopt);

  const Schema& schema() const { return schema_; }
  const std::vector<std::shared_ptr<ArrayData>>& columns() const { return columns_; }
  std::int64_t num_rows() const { return num_rows_; }

 private:
  RecordBatch(Schema schema, std::vector<std::shared_ptr<ArrayData>> columns, std::int64_t rows)
      : schema_(std::move(schema)), columns_(std::move(columns)), num_rows_(rows) {}

  Schema schema_;
  std::vector<std::shared_ptr<ArrayData>> columns_;
  std::int64_t num_rows_ = 0;
};

// Shares ownership of a Buffer so that several arrays may point into it.
inline std::shared_ptr<const void> share(Buffer buffer) {
  return std::make_shared<const Buffer>(std::move(buffer));
}

// A Float64 (or Boolean, bit-packed) array without nulls over `length` values at `values`, which
// `owner` keeps alive.
std::shared_ptr<ArrayData> primitive_array(std::int64_t length, const void* values,
                                           std::shared_ptr<const void> owner);

}  // namespace quenrith::arrow
