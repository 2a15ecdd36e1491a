/*
 * Parses the decrypted metadata JSON into a Metadata value with a pull reader. parse reads a
 * record whose only field is "info", and read_info reads a four-field record into MetadataInfo.
 * json::read_record calls back with the field's index in kFields order, and read_info_field fills
 * the matching member in place. The reader echoes only value kinds in its messages, and it must
 * reach the end of input after the record.
 */
#include "binformats/metadata.h"

#include <array>
#include <string_view>

#include "lib/result.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"

namespace quenrith::binformats {
namespace {

using json::Field;
using json::Reader;
using json::ValueKind;

// Absent (left untouched by the caller) and null both mean no headers; [] is an empty list.
Status read_headers(Reader& reader, std::optional<std::vector<std::string>>& headers) {
  // Peeking without consuming lets a null and an array take different paths. Any other kind is a
  // type error.
  QUENRITH_TRY(kind, reader.peek());
  if (*kind == ValueKind::Null) {
    headers.reset();
    return reader.read_null();
  }
  if (*kind != ValueKind::Array) return reader.invalid_type("a sequence");
  QUENRITH_TRY_VOID(reader.begin_array());
  // The list is created before the first element, so "[]" gives an empty vector while null gives
  // nullopt.
  std::vector<std::string>& names = headers.emplace();
  while (true) {
    QUENRITH_TRY(more, reader.next_element());
    // next_element reports false at the closing bracket. That ends the list with every name read
    // so far.
    if (!*more) return {};
    QUENRITH_TRY(name, reader.read_string());
    names.push_back(std::move(*name));
  }
}

Status read_u64(Reader& reader, std::uint64_t& value) {
  QUENRITH_TRY(number, reader.read_u64());
  value = *number;
  return {};
}

// The index follows kFields in read_info: 0 nrows, 1 ncols, 2 dtype, and 3, headers, reaches the
// default branch.
Status read_info_field(Reader& reader, MetadataInfo& info, std::size_t field) {
  switch (field) {
    case 0:
      return read_u64(reader, info.nrows);
    case 1:
      return read_u64(reader, info.ncols);
    case 2: {
      QUENRITH_TRY(dtype, reader.read_string());
      info.dtype = std::move(*dtype);
      return {};
    }
    default:
      return read_headers(reader, info.headers);
  }
}

Status read_info(Reader& reader, MetadataInfo& info) {
  static constexpr std::array<Field, 4> kFields{
      {{"nrows", true}, {"ncols", true}, {"dtype", true}, {"headers", false}}};
  return json::read_record(reader, "struct MetadataInfo", kFields,
                           [&](std::size_t field) { return read_info_field(reader, info, field); });
}

}  // namespace

Result<Metadata> Metadata::parse(std::span<const std::byte> json) {
  // The single field is info, so the index passed to the callback below is ignored.
  static constexpr std::array<Field, 1> kFields{{{"info", true}}};
  // The document is decrypted blob content: messages name kinds, never values from it.
  Reader reader(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()),
                json::Echo::KindsOnly);
  Metadata metadata;
  QUENRITH_TRY_VOID(json::read_record(reader, "struct Metadata", kFields, [&](std::size_t) {
    return read_info(reader, metadata.info);
  }));
  // Content after the record is an error rather than being ignored.
  QUENRITH_TRY_VOID(reader.expect_end());
  return metadata;
}

}  // namespace quenrith::binformats
