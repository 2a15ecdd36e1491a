/*
 * Implements the pull reader. A single cursor, pos_, walks the borrowed text, while depth_ and
 * frames_ record the open containers with one byte per level. peek classifies the next value
 * without consuming it. The scanners check strings, numbers and literals, move the cursor past
 * them and return views into the text. The read_ methods and skip_value combine peek with a
 * scanner and decode escapes only when a token has them. Every failure goes through error_at,
 * which turns a byte offset into a line and column only when an error is built.
 */
#include "platform/json/reader.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <string>
#include <system_error>

#include "lib/result.h"
#include "lib/text.h"
#include "lib/utf8.h"
#include "platform/json/messages.h"

namespace quenrith::json {
namespace {
// These are the bits of a frames_ entry. When kArrayFrame is clear, the container is an object.
// kHasMembers is set once the first member is read, so that every later member must start with a
// comma.
constexpr std::uint8_t kArrayFrame = 1;
constexpr std::uint8_t kHasMembers = 2;

// Bytes that stand for themselves inside a string: printable ASCII but the quote and backslash.
constexpr auto kPlainStringByte = [] {
  std::array<bool, 256> plain{};
  // Control bytes and bytes from 0x80 up stay false, so scan_string's fast loop stops on them to
  // reject them or check their UTF-8 sequence.
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

constexpr bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::uint32_t hex4(std::string_view s) {
  std::uint32_t v = 0;
  // Nothing is checked here, because this is only called on escapes that scan_string already
  // accepted, so the first four bytes are hex digits.
  for (char c : s.substr(0, 4)) v = (v << 4) | static_cast<std::uint32_t>(hex_digit_value(c));
  return v;
}

// Decodes a string body already checked by scan_string. Decoding only shrinks the text, so one
// reservation of the raw size suffices.
void decode_escaped(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    // When no backslash remains, find returns npos; min clamps it to the end so that the rest is
    // copied in one append.
    const std::size_t slash = std::min(raw.find('\\', i), raw.size());
    out.append(raw.substr(i, slash - i));
    if (slash == raw.size()) break;
    // scan_string accepted this body, so a backslash is always followed by its escape letter
    // inside raw.
    const char e = raw[slash + 1];
    i = slash + 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        std::uint32_t cp = hex4(raw.substr(i));
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const std::uint32_t low = hex4(raw.substr(i + 2));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        append_utf8(out, cp);
        break;
      }
      default:  // '"', '\\', '/' stand for themselves
        out.push_back(e);
        break;
    }
  }
}

// Sums the sizes first so that the result is built with a single allocation.
std::string join(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (auto p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (auto p : parts) out.append(p);
  return out;
}

}  // namespace

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (u < 0x20 || u == 0x7F) {
      out.append("\\u00");
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

Position Reader::position_at(std::size_t offset) const {
  const std::string_view before = text_.substr(0, std::min(offset, text_.size()));
  Position p;
  p.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  p.column = before.size() - line_start + 1;
  return p;
}

Position Reader::position() const { return position_at(pos_); }

std::unexpected<std::string> Reader::error(std::string_view message) const {
  return error_at(pos_, message);
}

std::unexpected<std::string> Reader::error_at(std::size_t offset, std::string_view message) const {
  const Position p = position_at(offset);
  return std::unexpected<std::string>(
      join({message, " at line ", std::to_string(p.line), " column ", std::to_string(p.column)}));
}

// End-of-input errors point at the end of the text, not at the start of the unfinished value.
std::unexpected<std::string> Reader::eof_error(std::string_view what) const {
  return error_at(text_.size(), what);
}

void Reader::skip_whitespace() {
  while (pos_ < text_.size() && is_whitespace(text_[pos_])) ++pos_;
}

// Only the first byte is looked at. A 't' is reported as Boolean even when "true" does not follow;
// scan_literal catches that later.
Result<ValueKind> Reader::peek() {
  skip_whitespace();
  if (pos_ >= text_.size()) return eof_error(kEofInValue);
  switch (text_[pos_]) {
    case '{':
      return ValueKind::Object;
    case '[':
      return ValueKind::Array;
    case '"':
      return ValueKind::String;
    case 't':
    case 'f':
      return ValueKind::Boolean;
    case 'n':
      return ValueKind::Null;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return ValueKind::Number;
    default:
      return error(kExpectedValue);
  }
}

Status Reader::open(char bracket, bool is_array) {
  QUENRITH_TRY(kind, peek());
  // peek succeeded, so pos_ is inside the text. A value of another kind is consumed by
  // invalid_type so that the message can describe it.
  if (text_[pos_] != bracket) return invalid_type(is_array ? "a sequence" : "a map");
  // The check comes before the push because frames_ has exactly kMaxDepth slots: once 128
  // containers are open, the next bracket is refused.
  if (depth_ == kMaxDepth) return error(kRecursionLimit);
  frames_[depth_++] = is_array ? kArrayFrame : 0;
  ++pos_;
  return {};
}

Status Reader::begin_object() { return open('{', false); }
Status Reader::begin_array() { return open('[', true); }

Result<std::optional<std::string_view>> Reader::next_key() {
  // Calling this while the innermost open container is an array, or when none is open, is a caller
  // error, not a document error.
  if (depth_ == 0 || (frames_[depth_ - 1] & kArrayFrame) != 0) {
    return error("reader misuse: next_key outside an object");
  }
  std::uint8_t& frame = frames_[depth_ - 1];
  skip_whitespace();
  if (pos_ >= text_.size()) return eof_error(kEofInObject);
  // A "}" ends the object whether or not members were read, so "{}" yields nullopt at once.
  // Decrementing depth_ pops the frame.
  if (text_[pos_] == '}') {
    ++pos_;
    --depth_;
    return std::nullopt;
  }
  if ((frame & kHasMembers) != 0) {
    if (text_[pos_] != ',') return error(kExpectedCommaOrBrace);
    ++pos_;
    skip_whitespace();
    if (pos_ >= text_.size()) return eof_error(kEofInValue);
    // A "}" right after a comma is reported as a trailing comma, at the brace.
    if (text_[pos_] == '}') return error(kTrailingComma);
  }
  if (text_[pos_] != '"') return error(kKeyNotString);
  frame |= kHasMembers;
  QUENRITH_TRY(token, scan_string());
  std::string_view key = token->raw;
  // A key without escapes is a view into the text. An escaped key is decoded into scratch_, which
  // the next decode overwrites.
  if (token->escaped) {
    decode_escaped(token->raw, scratch_);
    key = scratch_;
  }
  skip_whitespace();
  if (pos_ >= text_.size()) return eof_error(kEofInObject);
  if (text_[pos_] != ':') return error(kExpectedColon);
  ++pos_;
  return key;
}

// Mirrors next_key for arrays but consumes only the separator or the "]". The element itself is
// left to the caller.
Result<bool> Reader::next_element() {
  if (depth_ == 0 || (frames_[depth_ - 1] & kArrayFrame) == 0) {
    return error("reader misuse: next_element outside an array");
  }
  std::uint8_t& frame = frames_[depth_ - 1];
  skip_whitespace();
  if (pos_ >= text_.size()) return eof_error(kEofInList);
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if ((frame & kHasMembers) != 0) {
    if (text_[pos_] != ',') return error(kExpectedCommaOrBracket);
    ++pos_;
    skip_whitespace();
    if (pos_ >= text_.size()) return eof_error(kEofInValue);
    if (text_[pos_] == ']') return error(kTrailingComma);
  }
  frame |= kHasMembers;
  return true;
}

// Unlike hex4, this checks each digit and reports the offset of the first bad one. Running out of
// text counts as an unfinished string.
Result<std::uint32_t> Reader::scan_hex4(std::size_t offset) const {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    if (offset + k >= text_.size()) return eof_error(kEofInString);
    const int h = hex_digit_value(text_[offset + k]);
    if (h < 0) return error_at(offset + k, kInvalidHexEscape);
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  return v;
}

Result<Reader::StringToken> Reader::scan_string() {
  // The caller has already seen the opening quote; start is the first byte of the body.
  const std::size_t start = ++pos_;  // past the opening quote
  bool escaped = false;
  while (true) {
    while (pos_ < text_.size() && kPlainStringByte[static_cast<unsigned char>(text_[pos_])]) ++pos_;
    if (pos_ >= text_.size()) return eof_error(kEofInString);
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      StringToken token{text_.substr(start, pos_ - start), escaped};
      ++pos_;
      return token;
    }
    if (c == '\\') {
      // Any escape, including \/, marks the token, because raw then differs from the decoded
      // value.
      escaped = true;
      if (pos_ + 1 >= text_.size()) return eof_error(kEofInString);
      switch (text_[pos_ + 1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          pos_ += 2;
          continue;
        case 'u':
          break;
        default:
          return error_at(pos_ + 1, kInvalidEscape);
      }
      const std::size_t escape_start = pos_;
      QUENRITH_TRY(cp, scan_hex4(pos_ + 2));
      pos_ += 6;
      // A trailing surrogate with no leading one before it is refused. The error points at the
      // backslash of its escape.
      if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
        return error_at(escape_start, kLoneTrailingSurrogate);
      }
      if (*cp >= 0xD800 && *cp <= 0xDBFF) {
        if (text_.substr(pos_, 2) != "\\u") {
          return error_at(escape_start, kLoneLeadingSurrogate);
        }
        QUENRITH_TRY(low, scan_hex4(pos_ + 2));
        if (*low < 0xDC00 || *low > 0xDFFF) {
          return error_at(escape_start, kLoneLeadingSurrogate);
        }
        pos_ += 6;
      }
      continue;
    }
    // Raw bytes below 0x20 must be written as escapes; the error points at the byte itself.
    if (c < 0x20) return error(kControlCharacter);
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    // This is a non-ASCII lead byte; a length of 0 is treated as invalid UTF-8.
    const std::size_t length = utf8_sequence_length(text_, pos_);
    if (length == 0) return error(kInvalidUtf8);
    pos_ += length;
  }
}

// Checks the JSON number grammar without converting: an optional "-", then "0" or digits that do
// not start with 0, an optional fraction and an optional exponent. The caller has peeked a "-" or
// a digit. For "-0.5e+3", negative is set, integer is cleared at the ".", and text covers all 7
// bytes.
Result<Reader::NumberToken> Reader::scan_number() {
  const std::size_t start = pos_;
  NumberToken number;
  // A digit is required here: end of text is an unfinished value, any other byte a bad number.
  auto need_digit = [this]() -> Status {
    if (pos_ >= text_.size()) return eof_error(kEofInValue);
    if (!is_digit(text_[pos_])) return error(kInvalidNumber);
    return {};
  };
  auto skip_digits = [this] {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  };
  if (text_[pos_] == '-') {
    number.negative = true;
    ++pos_;
  }
  QUENRITH_TRY_VOID(need_digit());
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero cannot be followed by more digits: "01" is an invalid number, reported at the
    // "1".
    if (pos_ < text_.size() && is_digit(text_[pos_])) return error(kInvalidNumber);
  } else {
    skip_digits();
  }
  number.integer = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    number.integer = false;
    ++pos_;
    QUENRITH_TRY_VOID(need_digit());
    skip_digits();
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    number.integer = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    QUENRITH_TRY_VOID(need_digit());
    skip_digits();
  }
  number.text = text_.substr(start, pos_ - start);
  return number;
}

// Compares byte by byte and stops at the first mismatch. What follows the word is not checked, so
// "nullx" leaves "x" for the caller, where expect_end would report trailing characters.
Status Reader::scan_literal(std::string_view word) {
  for (std::size_t k = 0; k < word.size(); ++k, ++pos_) {
    if (pos_ >= text_.size()) return eof_error(kEofInValue);
    if (text_[pos_] != word[k]) return error(kInvalidLiteral);
  }
  return {};
}

// An escaped string is refused, because a view of the raw text would not equal its value. The
// message shows the decoded string or only its kind, depending on echo_, and the error position is
// after the string.
Result<std::string_view> Reader::read_borrowed_string(std::string_view expected) {
  QUENRITH_TRY(kind, peek());
  if (*kind != ValueKind::String) return invalid_type(expected);
  QUENRITH_TRY(token, scan_string());
  if (token->escaped) {
    if (echo_ == Echo::KindsOnly) return error(join({"invalid type: string, expected ", expected}));
    decode_escaped(token->raw, scratch_);
    return error(join({"invalid type: string ", quote(scratch_), ", expected ", expected}));
  }
  return token->raw;
}

Result<std::string> Reader::read_string(std::string_view expected) {
  QUENRITH_TRY(kind, peek());
  if (*kind != ValueKind::String) return invalid_type(expected);
  QUENRITH_TRY(token, scan_string());
  // A string without escapes is copied straight from the text, with no decoding pass.
  if (!token->escaped) return std::string(token->raw);
  std::string decoded;
  decode_escaped(token->raw, decoded);
  return decoded;
}

// Fractions, exponents and any leading "-" (even "-0") are refused before conversion, so
// from_chars only ever sees plain digits. For example, "18446744073709551616" (2^64) makes
// from_chars report out of range. With KindsOnly, the number's text stays out of every message.
Result<std::uint64_t> Reader::read_u64(std::string_view expected) {
  QUENRITH_TRY(kind, peek());
  if (*kind != ValueKind::Number) return invalid_type(expected);
  QUENRITH_TRY(number, scan_number());
  const bool echo = echo_ == Echo::Values;
  if (!number->integer) {
    return error(
        echo ? join({"invalid type: floating point `", number->text, "`, expected ", expected})
             : join({"invalid type: floating point, expected ", expected}));
  }
  if (number->negative) {
    return error(echo ? join({"invalid value: integer `", number->text, "`, expected ", expected})
                      : join({"invalid value: negative integer, expected ", expected}));
  }
  std::uint64_t value = 0;
  const char* first = number->text.data();
  const char* last = first + number->text.size();
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last) {
    return error(echo ? join({"invalid value: integer `", number->text, "`, expected ", expected})
                      : join({"invalid value: integer out of range, expected ", expected}));
  }
  return value;
}

Status Reader::read_null(std::string_view expected) {
  QUENRITH_TRY(kind, peek());
  if (*kind != ValueKind::Null) return invalid_type(expected);
  return scan_literal("null");
}

// A scalar is consumed whole. A container only has its bracket consumed and a frame pushed, which
// leaves its members to the caller or to skip_value.
Status Reader::step_into_value() {
  QUENRITH_TRY(kind, peek());
  switch (*kind) {
    case ValueKind::Object:
      return open('{', false);
    case ValueKind::Array:
      return open('[', true);
    case ValueKind::String: {
      QUENRITH_TRY(token, scan_string());
      return {};
    }
    case ValueKind::Number: {
      QUENRITH_TRY(number, scan_number());
      return {};
    }
    case ValueKind::Boolean:
      return scan_literal(text_[pos_] == 't' ? "true" : "false");
    case ValueKind::Null:
      return scan_literal("null");
  }
  return error(kExpectedValue);
}

// Iterative, over the reader's own container stack, so skipping is bounded by kMaxDepth without
// recursion.
Status Reader::skip_value() {
  // base is the depth on entry, and the loop runs until every container opened since then is
  // closed again. Skipping [1,{}]: the "[" raises the depth to base+1, 1 is scanned, "{" raises it
  // to base+2, next_key pops at "}", and next_element pops back to base at "]".
  const std::size_t base = depth_;
  QUENRITH_TRY_VOID(step_into_value());
  while (depth_ > base) {
    bool more = false;
    if ((frames_[depth_ - 1] & kArrayFrame) != 0) {
      QUENRITH_TRY(element, next_element());
      more = *element;
    } else {
      QUENRITH_TRY(key, next_key());
      more = key->has_value();
    }
    // When a member follows, its value is stepped into. A nested container raises depth_ and is
    // handled by later passes of the loop.
    if (more) {
      QUENRITH_TRY_VOID(step_into_value());
    }
  }
  return {};
}

Status Reader::expect_end() {
  skip_whitespace();
  if (pos_ < text_.size()) return error(kTrailingCharacters);
  return {};
}

// A scalar is consumed so that the error position falls after it. A container is not consumed at
// all and is named only "map" or "sequence".
Result<std::string> Reader::describe_next() {
  QUENRITH_TRY(kind, peek());
  const bool echo = echo_ == Echo::Values;
  switch (*kind) {
    case ValueKind::Object:
      return std::string("map");
    case ValueKind::Array:
      return std::string("sequence");
    case ValueKind::Null: {
      QUENRITH_TRY_VOID(scan_literal("null"));
      return std::string("null");
    }
    case ValueKind::Boolean: {
      const std::string_view word = text_[pos_] == 't' ? "true" : "false";
      QUENRITH_TRY_VOID(scan_literal(word));
      return echo ? join({"boolean `", word, "`"}) : std::string("boolean");
    }
    case ValueKind::Number: {
      QUENRITH_TRY(number, scan_number());
      const std::string_view name = number->integer ? "integer" : "floating point";
      return echo ? join({name, " `", number->text, "`"}) : std::string(name);
    }
    case ValueKind::String: {
      QUENRITH_TRY(token, scan_string());
      if (!echo) return std::string("string");
      std::string_view text = token->raw;
      if (token->escaped) {
        decode_escaped(token->raw, scratch_);
        text = scratch_;
      }
      return join({"string ", quote(text)});
    }
  }
  return std::string("value");
}

// If the value being described is itself malformed, that syntax error is returned instead of the
// type error.
std::unexpected<std::string> Reader::invalid_type(std::string_view expected) {
  QUENRITH_TRY(found, describe_next());
  return error(join({"invalid type: ", *found, ", expected ", expected}));
}

}  // namespace quenrith::json
