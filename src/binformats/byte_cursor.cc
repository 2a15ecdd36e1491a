/*
 * Turns a cursor failure into the message text callers report, with the caller's field name
 * spliced in as `what`.
 */
#include "binformats/byte_cursor.h"

namespace quenrith::binformats {

std::string describe(const CursorError& error, std::string_view what) {
  std::string text;
  switch (error.kind) {
    case CursorErrorKind::Truncated:
      text.append("more input needed for ").append(what).append(": ");
      // Only Truncated carries counts, e.g. wanted 4 and left 2 read "4 bytes wanted, 2 left";
      // exactly 1 takes the singular "byte".
      text.append(std::to_string(error.wanted)).append(error.wanted == 1 ? " byte" : " bytes");
      text.append(" wanted, ").append(std::to_string(error.left)).append(" left");
      break;
    case CursorErrorKind::VarintTruncated:
      text.append("more input needed for ")
          .append(what)
          .append(": the data ends inside its varint");
      break;
    case CursorErrorKind::VarintOverlong:
      text.append("malformed varint for ")
          .append(what)
          .append(": its tenth byte has the continuation bit set");
      break;
  }
  return text;
}

}  // namespace quenrith::binformats
