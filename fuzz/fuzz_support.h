// Helpers shared by the fuzz targets: reading the shape prefix some targets take from their input,
// and consuming a record batch the way the binding would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "binformats/byte_cursor.h"
#include "platform/arrow/array_data.h"
#include "platform/arrow/c_data_interface.h"
#include "platform/arrow/export.h"

namespace quenrith::fuzz {

inline std::span<const std::byte> as_bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const std::byte*>(data), size};
}

// A LEB128 number taken from the front of the input (0 once the input is used up), so that small
// shapes cost the fuzzer one byte and any 64-bit shape stays reachable.
inline std::uint64_t take_varint(binformats::ByteCursor& cursor) {
  auto value = cursor.read_varint();
  if (value) return *value;
  (void)cursor.take(cursor.remaining());
  return 0;
}

// Exports the batch through the C data interface and releases it.
inline void export_and_release(const arrow::RecordBatch& batch) {
  arrow::ExportedStruct<arrow::ArrowSchema> schema;
  arrow::export_schema(batch.schema(), schema.get());
  for (const auto& column : batch.columns()) {
    arrow::ExportedStruct<arrow::ArrowArray> array;
    arrow::export_array(column, array.get());
  }
}

// Reads every byte a Float64 or Boolean column claims, so that ASan sees any column that points
// past its memory, then exports and releases the batch.
inline void consume(const arrow::RecordBatch& batch) {
  std::uint8_t sink = 0;
  for (std::size_t i = 0; i < batch.columns().size(); ++i) {
    const arrow::ArrayData& column = *batch.columns()[i];
    const auto& format = batch.schema().fields.at(i).format;
    const std::int64_t end = column.offset + column.length;
    std::int64_t bytes = 0;
    if (format == "g") bytes = end * 8;
    if (format == "b") bytes = (end + 7) / 8;
    if (bytes > 0 && column.buffers.size() >= 2 && column.buffers[1].data != nullptr) {
      const auto* values = static_cast<const std::uint8_t*>(column.buffers[1].data);
      for (std::int64_t b = 0; b < bytes; ++b) sink ^= values[b];
    }
  }
  // Keeps the reads from being optimised away.
  asm volatile("" : : "r"(sink));
  export_and_release(batch);
}

}  // namespace quenrith::fuzz
