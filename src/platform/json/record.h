// Reading a fixed record (a struct of named fields) in either of its two JSON shapes:
//   - an object: keys matched exactly after decoding, unknown keys skipped with their values, a
//     known key twice refused ("duplicate field `k`"), and after "}" the required keys checked in
//     declaration order ("missing field `k`");
//   - an array of the field values in declaration order: fewer fail with
//     "invalid length N, expected {record} with M elements", more with "trailing characters".
// Any other value fails with "invalid type: {found}, expected {record}".
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "platform/json/messages.h"
#include "platform/json/reader.h"

namespace quenrith::json {

struct Field {
  std::string_view key;
  bool required = true;
};

// `record` names the record in messages, e.g. "struct Origin". `read_field(i)` reads the value of
// field i from the reader; it is called at most once per field. A field absent from the object form
// is left to the caller's default.
template <std::size_t N, class ReadField>
Status read_record(Reader& reader, std::string_view record, const std::array<Field, N>& fields,
                   ReadField&& read_field) {
  QUENRITH_TRY(kind, reader.peek());

  if (*kind == ValueKind::Object) {
    QUENRITH_TRY_VOID(reader.begin_object());
    std::array<bool, N> seen{};
    while (true) {
      QUENRITH_TRY(key, reader.next_key());
      if (!key->has_value()) break;
      std::size_t i = 0;
      while (i < N && fields[i].key != **key) ++i;
      if (i == N) {
        QUENRITH_TRY_VOID(reader.skip_value());
        continue;
      }
      if (seen[i]) return reader.error("duplicate field `" + std::string(fields[i].key) + "`");
      seen[i] = true;
      QUENRITH_TRY_VOID(read_field(i));
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].required && !seen[i]) {
        return reader.error("missing field `" + std::string(fields[i].key) + "`");
      }
    }
    return {};
  }

  if (*kind == ValueKind::Array) {
    QUENRITH_TRY_VOID(reader.begin_array());
    for (std::size_t i = 0; i < N; ++i) {
      QUENRITH_TRY(more, reader.next_element());
      if (!*more) {
        return reader.error("invalid length " + std::to_string(i) + ", expected " +
                            std::string(record) + " with " + std::to_string(N) +
                            (N == 1 ? " element" : " elements"));
      }
      QUENRITH_TRY_VOID(read_field(i));
    }
    QUENRITH_TRY(more, reader.next_element());
    if (*more) return reader.error(kTrailingCharacters);
    return {};
  }

  return reader.invalid_type(record);
}

}  // namespace quenrith::json
