#include "platform/json/reader.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <string>
#include <system_error>

#include "lib/text.h"
#include "lib/utf8.h"

namespace quenrith::json {
namespace {

constexpr std::uint8_t kArrayFrame = 1;
constexpr std::uint8_t kHasMembers = 2;

// Bytes that stand for themselves inside a string: printable ASCII but the quote and backslash.
constexpr auto kPlainStringByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

constexpr bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::uint32_t hex4(std::string_view s) {
  std::uint32_t v = 0;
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
    const std::size_t slash = std::min(raw.find('\\', i), raw.size());
    out.append(raw.substr(i, slash - i));
    if (slash == raw.size()) break;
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

std::unexpected<std::string> Reader::eof_error(std::string_view what) const {
  return error_at(text_.size(), what);
}

void Reader::skip_whitespace() {
  while (pos_ < text_.size() && is_whitespace(text_[pos_])) ++pos_;
}

Result<ValueKind> Reader::peek() {
  skip_whitespace();
  if (pos_ >= text_.size()) return eof_error("EOF while parsing a value");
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
      return error("expected value");
  }
}

Status Reader::open(char bracket, bool is_array) {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (text_[pos_] != bracket) return invalid_type(is_array ? "a sequence" : "a map");
  if (depth_ == kMaxDepth) return error("recursion limit exceeded");
  frames_[depth_++] = is_array ? kArrayFrame : 0;
  ++pos_;
  return {};
}

Status Reader::begin_object() { return open('{', false); }
Status Reader::begin_array() { return open('[', true); }

Result<std::optional<std::string_view>> Reader::next_key() {
  if (depth_ == 0 || (frames_[depth_ - 1] & kArrayFrame) != 0) {
    return error("reader misuse: next_key outside an object");
  }
  std::uint8_t& frame = frames_[depth_ - 1];
  skip_whitespace();
  if (pos_ >= text_.size()) return eof_error("EOF while parsing an object");
  if (text_[pos_] == '}') {
    ++pos_;
    --depth_;
    return std::nullopt;
  }
  if ((frame & kHasMembers) != 0) {
    if (text_[pos_] != ',') return error("expected `,` or `}`");
    ++pos_;
    skip_whitespace();
    if (pos_ >= text_.size()) return eof_error("EOF while parsing a value");
    if (text_[pos_] == '}') return error("trailing comma");
  }
  if (text_[pos_] != '"') return error("key must be a string");
  frame |= kHasMembers;
  auto token = scan_string();
  if (!token) return std::unexpected(std::move(token.error()));
  std::string_view key = token->raw;
  if (token->escaped) {
    decode_escaped(token->raw, scratch_);
    key = scratch_;
  }
  skip_whitespace();
  if (pos_ >= text_.size()) return eof_error("EOF while parsing an object");
  if (text_[pos_] != ':') return error("expected `:`");
  ++pos_;
  return key;
}

Result<bool> Reader::next_element() {
  if (depth_ == 0 || (frames_[depth_ - 1] & kArrayFrame) == 0) {
    return error("reader misuse: next_element outside an array");
  }
  std::uint8_t& frame = frames_[depth_ - 1];
  skip_whitespace();
  if (pos_ >= text_.size()) return eof_error("EOF while parsing a list");
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if ((frame & kHasMembers) != 0) {
    if (text_[pos_] != ',') return error("expected `,` or `]`");
    ++pos_;
    skip_whitespace();
    if (pos_ >= text_.size()) return eof_error("EOF while parsing a value");
    if (text_[pos_] == ']') return error("trailing comma");
  }
  frame |= kHasMembers;
  return true;
}

Result<std::uint32_t> Reader::scan_hex4(std::size_t offset) const {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    if (offset + k >= text_.size()) return eof_error("EOF while parsing a string");
    const int h = hex_digit_value(text_[offset + k]);
    if (h < 0) return error_at(offset + k, "invalid hex escape");
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  return v;
}

Result<Reader::StringToken> Reader::scan_string() {
  const std::size_t start = ++pos_;  // past the opening quote
  bool escaped = false;
  while (true) {
    while (pos_ < text_.size() && kPlainStringByte[static_cast<unsigned char>(text_[pos_])]) ++pos_;
    if (pos_ >= text_.size()) return eof_error("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      StringToken token{text_.substr(start, pos_ - start), escaped};
      ++pos_;
      return token;
    }
    if (c == '\\') {
      escaped = true;
      if (pos_ + 1 >= text_.size()) return eof_error("EOF while parsing a string");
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
          return error_at(pos_ + 1, "invalid escape");
      }
      const std::size_t escape_start = pos_;
      auto cp = scan_hex4(pos_ + 2);
      if (!cp) return std::unexpected(std::move(cp.error()));
      pos_ += 6;
      if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
        return error_at(escape_start, "lone trailing surrogate in hex escape");
      }
      if (*cp >= 0xD800 && *cp <= 0xDBFF) {
        if (text_.substr(pos_, 2) != "\\u") {
          return error_at(escape_start, "lone leading surrogate in hex escape");
        }
        auto low = scan_hex4(pos_ + 2);
        if (!low) return std::unexpected(std::move(low.error()));
        if (*low < 0xDC00 || *low > 0xDFFF) {
          return error_at(escape_start, "lone leading surrogate in hex escape");
        }
        pos_ += 6;
      }
      continue;
    }
    if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    const std::size_t length = utf8_sequence_length(text_, pos_);
    if (length == 0) return error("invalid UTF-8 in string");
    pos_ += length;
  }
}

Result<Reader::NumberToken> Reader::scan_number() {
  const std::size_t start = pos_;
  NumberToken number;
  // A digit is required here: end of text is an unfinished value, any other byte a bad number.
  auto need_digit = [this]() -> Status {
    if (pos_ >= text_.size()) return eof_error("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return error("invalid number");
    return {};
  };
  auto skip_digits = [this] {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  };
  if (text_[pos_] == '-') {
    number.negative = true;
    ++pos_;
  }
  if (auto s = need_digit(); !s) return std::unexpected(std::move(s.error()));
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) return error("invalid number");
  } else {
    skip_digits();
  }
  number.integer = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    number.integer = false;
    ++pos_;
    if (auto s = need_digit(); !s) return std::unexpected(std::move(s.error()));
    skip_digits();
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    number.integer = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (auto s = need_digit(); !s) return std::unexpected(std::move(s.error()));
    skip_digits();
  }
  number.text = text_.substr(start, pos_ - start);
  return number;
}

Status Reader::scan_literal(std::string_view word) {
  for (std::size_t k = 0; k < word.size(); ++k, ++pos_) {
    if (pos_ >= text_.size()) return eof_error("EOF while parsing a value");
    if (text_[pos_] != word[k]) return error("invalid literal");
  }
  return {};
}

Result<std::string_view> Reader::read_borrowed_string(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != ValueKind::String) return invalid_type(expected);
  auto token = scan_string();
  if (!token) return std::unexpected(std::move(token.error()));
  if (token->escaped) {
    if (echo_ == Echo::KindsOnly) return error(join({"invalid type: string, expected ", expected}));
    decode_escaped(token->raw, scratch_);
    return error(join({"invalid type: string ", quote(scratch_), ", expected ", expected}));
  }
  return token->raw;
}

Result<std::string> Reader::read_string(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != ValueKind::String) return invalid_type(expected);
  auto token = scan_string();
  if (!token) return std::unexpected(std::move(token.error()));
  if (!token->escaped) return std::string(token->raw);
  std::string decoded;
  decode_escaped(token->raw, decoded);
  return decoded;
}

Result<std::uint64_t> Reader::read_u64(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != ValueKind::Number) return invalid_type(expected);
  auto number = scan_number();
  if (!number) return std::unexpected(std::move(number.error()));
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
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != ValueKind::Null) return invalid_type(expected);
  return scan_literal("null");
}

Status Reader::step_into_value() {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    case ValueKind::Object:
      return open('{', false);
    case ValueKind::Array:
      return open('[', true);
    case ValueKind::String: {
      auto token = scan_string();
      if (!token) return std::unexpected(std::move(token.error()));
      return {};
    }
    case ValueKind::Number: {
      auto number = scan_number();
      if (!number) return std::unexpected(std::move(number.error()));
      return {};
    }
    case ValueKind::Boolean:
      return scan_literal(text_[pos_] == 't' ? "true" : "false");
    case ValueKind::Null:
      return scan_literal("null");
  }
  return error("expected value");
}

// Iterative, over the reader's own container stack, so skipping is bounded by kMaxDepth without
// recursion.
Status Reader::skip_value() {
  const std::size_t base = depth_;
  if (auto s = step_into_value(); !s) return s;
  while (depth_ > base) {
    bool more = false;
    if ((frames_[depth_ - 1] & kArrayFrame) != 0) {
      auto element = next_element();
      if (!element) return std::unexpected(std::move(element.error()));
      more = *element;
    } else {
      auto key = next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      more = key->has_value();
    }
    if (more) {
      if (auto s = step_into_value(); !s) return s;
    }
  }
  return {};
}

Status Reader::expect_end() {
  skip_whitespace();
  if (pos_ < text_.size()) return error("trailing characters");
  return {};
}

Result<std::string> Reader::describe_next() {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  const bool echo = echo_ == Echo::Values;
  switch (*kind) {
    case ValueKind::Object:
      return std::string("map");
    case ValueKind::Array:
      return std::string("sequence");
    case ValueKind::Null: {
      if (auto s = scan_literal("null"); !s) return std::unexpected(std::move(s.error()));
      return std::string("null");
    }
    case ValueKind::Boolean: {
      const std::string_view word = text_[pos_] == 't' ? "true" : "false";
      if (auto s = scan_literal(word); !s) return std::unexpected(std::move(s.error()));
      return echo ? join({"boolean `", word, "`"}) : std::string("boolean");
    }
    case ValueKind::Number: {
      auto number = scan_number();
      if (!number) return std::unexpected(std::move(number.error()));
      const std::string_view name = number->integer ? "integer" : "floating point";
      return echo ? join({name, " `", number->text, "`"}) : std::string(name);
    }
    case ValueKind::String: {
      auto token = scan_string();
      if (!token) return std::unexpected(std::move(token.error()));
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

std::unexpected<std::string> Reader::invalid_type(std::string_view expected) {
  auto found = describe_next();
  if (!found) return std::unexpected(std::move(found.error()));
  return error(join({"invalid type: ", *found, ", expected ", expected}));
}

}  // namespace quenrith::json
