// A small pull reader for JSON documents: the caller drives it value by value, so a document reader
// checks its own schema while the text is read once, and strings can be handed out as views into
// the text without copying.
//
// Ownership: the reader borrows `text`; the caller keeps it alive and unchanged while the reader,
// or any view it returned, is in use. A key returned by next_key may instead point into the
// reader's own scratch space (when it had escapes): it is valid only until the next call on the
// reader.
//
// Errors: every failure is rendered "{message} at line {line} column {column}". The position is
// that of the first byte not yet consumed when the reader stopped: the offending byte for malformed
// text, the byte after the value for a value of the wrong type or content, the end of the text at
// end of input. Lines are counted by line feeds; columns count bytes, both from 1.
//
// After any failure the reader's state is unspecified: stop reading.
//
// Why not a packaged reader: simdjson and nlohmann-json report error codes or their own texts
// without "line, column" in this form and the type expected versus found; nlohmann also copies
// every string.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace quenrith::json {

// `s` as a JSON string literal: in double quotes, with quotes, backslashes and control characters
// escaped, so that it also stays on one line in a message.
std::string quote(std::string_view s);

// Deepest nesting of arrays and objects accepted, so that no document can exhaust the stack of a
// recursive document reader.
inline constexpr std::size_t kMaxDepth = 128;

enum class ValueKind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};

// What an "invalid type" or "invalid value" message shows of the value met: its kind and value
// (string "x", integer `3`), or its kind only, for documents whose content must not reach a
// message.
enum class Echo : std::uint8_t { Values, KindsOnly };

class Reader {
 public:
  explicit Reader(std::string_view text, Echo echo = Echo::Values) noexcept
      : text_(text), echo_(echo) {}

  // The kind of the next value, judged from its first byte after whitespace; consumes nothing but
  // the whitespace.
  Result<ValueKind> peek();

  // Objects: begin_object consumes "{"; then next_key yields each key (decoded, with its ":"
  // consumed, the caller then reads or skips the value) and nullopt once "}" has been consumed.
  Status begin_object();
  Result<std::optional<std::string_view>> next_key();

  // Arrays: begin_array consumes "["; then next_element is true when another element follows (the
  // caller reads or skips it) and false once "]" has been consumed.
  Status begin_array();
  Result<bool> next_element();

  // A string taken verbatim from the text. A string holding any escape sequence is refused, as is a
  // value of another type: "invalid type: {found}, expected {expected}".
  Result<std::string_view> read_borrowed_string(std::string_view expected = "a borrowed string");
  // A string with its escapes decoded, owned by the caller.
  Result<std::string> read_string(std::string_view expected = "a string");
  // A non-negative integer below 2^64 written without fraction or exponent.
  Result<std::uint64_t> read_u64(std::string_view expected = "u64");
  Status read_null(std::string_view expected = "null");

  // Consumes the next value whatever it is, still checking that it is well-formed.
  Status skip_value();

  // Succeeds when only whitespace follows; otherwise "trailing characters".
  Status expect_end();

  // "{message} at line L column C" at the current position, for the document readers' own messages.
  std::unexpected<std::string> error(std::string_view message) const;

  // Consumes the next value (a container only up to its opening bracket) and fails with
  // "invalid type: {found}, expected {expected}", found describing that value; or with the syntax
  // error met while reading it.
  std::unexpected<std::string> invalid_type(std::string_view expected);

  Position position() const;
  std::size_t depth() const { return depth_; }

 private:
  struct StringToken {
    std::string_view raw;  // between the quotes, as written
    bool escaped = false;  // raw holds at least one escape sequence
  };
  struct NumberToken {
    std::string_view text;
    bool negative = false;
    bool integer = false;  // no fraction, no exponent
  };

  void skip_whitespace();
  Position position_at(std::size_t offset) const;
  std::unexpected<std::string> error_at(std::size_t offset, std::string_view message) const;
  std::unexpected<std::string> eof_error(std::string_view what) const;
  Status open(char bracket, bool is_array);
  Result<StringToken> scan_string();
  Result<std::uint32_t> scan_hex4(std::size_t offset) const;
  Result<NumberToken> scan_number();
  Status scan_literal(std::string_view word);
  // Reads the next value if it is a scalar, or opens it if it is a container.
  Status step_into_value();
  Result<std::string> describe_next();

  std::string_view text_;
  Echo echo_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  // Per open container: bit 0 array (else object), bit 1 at least one member read.
  std::array<std::uint8_t, kMaxDepth> frames_{};
  std::string scratch_;  // decoded keys
};

}  // namespace quenrith::json
