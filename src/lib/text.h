// Byte-level text helpers shared by the URL, JSON, HTTP and storage layers. ASCII only: no locale
// is consulted and bytes above 0x7F pass through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace quenrith {

// The value of a hexadecimal digit (either case), or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// `s` with ASCII letters in lower case.
std::string ascii_lower(std::string_view s);

// Equal but for the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

// `s` without ASCII spaces, tabs, carriage returns and line feeds at either end; borrows from `s`.
std::string_view trim_ascii_space(std::string_view s);

// Percent-decoding byte by byte: "%" and two hex digits become that byte (whatever it is, NUL and
// "/" included); any other "%" stays as it is, and so does "+". The result is bytes, not checked
// UTF-8.
std::string percent_decode(std::string_view in);

}  // namespace quenrith
