/*
 * Parses a transfer file into a `TransferDesc` with a pull reader. `parse` reads one top-level
 * record whose field index (0 or 1) picks `read_origin` or `read_dromlet_dest`. Each of those
 * reads its own record with a field table and dispatches on the index into that table. Every name
 * is a borrowed view into the input text, and trailing content after the record is refused.
 */
#include "models/transfer_desc.h"

#include <array>
#include <string>

#include "lib/result.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"

namespace quenrith::models {
namespace {

using json::Field;
using json::Reader;
using json::ValueKind;

// Names are views into the file, so they must be written without escapes.
Status read_names(Reader& reader, std::vector<std::string_view>& names) {
  // The kind is peeked first so that a value which is not an array fails with a type error naming
  // "a sequence".
  QUENRITH_TRY(kind, reader.peek());
  if (*kind != ValueKind::Array) return reader.invalid_type("a sequence");
  QUENRITH_TRY_VOID(reader.begin_array());
  while (true) {
    QUENRITH_TRY(more, reader.next_element());
    // Names are appended to the vector without clearing it, so an empty array leaves it as it was.
    if (!*more) return {};
    QUENRITH_TRY(name, reader.read_borrowed_string());
    names.push_back(*name);
  }
}

Status read_visibility(Reader& reader, Visibility& visibility) {
  QUENRITH_TRY(text, reader.read_borrowed_string());
  // Only the two exact spellings of `json_text` are accepted. Any other text, including another
  // letter case, fails and is quoted in the message.
  if (*text == json_text(Visibility::Plaintext)) {
    visibility = Visibility::Plaintext;
  } else if (*text == json_text(Visibility::SecretShares)) {
    visibility = Visibility::SecretShares;
  } else {
    return reader.error("Invalid visibility: " + std::string(*text));
  }
  return {};
}

Status read_name(Reader& reader, std::string_view& name) {
  QUENRITH_TRY(text, reader.read_borrowed_string());
  name = *text;
  return {};
}

Status read_origin(Reader& reader, Origin& origin) {
  static constexpr std::array<Field, 3> kFields{
      {{"owners", true}, {"visibility", true}, {"sname", false}}};
  return json::read_record(reader, "struct Origin", kFields, [&](std::size_t field) -> Status {
    switch (field) {
      case 0:
        return read_names(reader, origin.owners);
      case 1:
        return read_visibility(reader, origin.visibility);
      default: {
        // Origin's sname may be null, which clears the optional and consumes the null; otherwise
        // it must be a string.
        QUENRITH_TRY(kind, reader.peek());
        if (*kind == ValueKind::Null) {
          origin.sname.reset();
          return reader.read_null();
        }
        std::string_view sname;
        QUENRITH_TRY_VOID(read_name(reader, sname));
        origin.sname = sname;
        return {};
      }
    }
  });
}

Status read_dromlet_dest(Reader& reader, DromletDest& dest) {
  static constexpr std::array<Field, 3> kFields{
      {{"owners", true}, {"sname", true}, {"visibility", true}}};
  return json::read_record(reader, "struct DromletDest", kFields, [&](std::size_t field) -> Status {
    switch (field) {
      case 0:
        return read_names(reader, dest.owners);
      case 1:
        // Unlike Origin's, this sname has no null branch: it must be a string.
        return read_name(reader, dest.sname);
      default:
        return read_visibility(reader, dest.visibility);
    }
  });
}

}  // namespace

Result<TransferDesc> TransferDesc::parse(std::string_view json) {
  static constexpr std::array<Field, 2> kFields{{{"origin", true}, {"dromlet-dest", true}}};
  Reader reader(json);
  TransferDesc desc;
  QUENRITH_TRY_VOID(
      json::read_record(reader, "struct TransferDesc", kFields, [&](std::size_t field) -> Status {
        // Index 0 is "origin"; any other index is "dromlet-dest".
        return field == 0 ? read_origin(reader, desc.origin)
                          : read_dromlet_dest(reader, desc.dromlet_dest);
      }));
  // Refuses anything after the top-level record.
  QUENRITH_TRY_VOID(reader.expect_end());
  return desc;
}

}  // namespace quenrith::models
