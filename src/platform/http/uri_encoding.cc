/*
 * Percent-encodes text one byte at a time into a caller's string: is_unreserved picks the bytes
 * kept as they are, append_percent_encoded does the work, and the two wrappers differ only in
 * whether "/" is kept.
 */
#include "platform/http/uri_encoding.h"

#include <string>
#include <string_view>

namespace quenrith::http {

bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void append_percent_encoded(std::string& out, std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.reserve(out.size() + text.size());
  for (const char c : text) {
    if (is_unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(c);
      continue;
    }
    // The cast makes bytes above 0x7F index kHex by their 0-255 value even where char is signed;
    // for example, byte 0xC3 gives the digits C and 3, so it becomes "%C3".
    const auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
}

std::string percent_encode(std::string_view text) {
  std::string out;
  append_percent_encoded(out, text, false);
  return out;
}

std::string percent_encode_path(std::string_view text) {
  std::string out;
  append_percent_encoded(out, text, true);
  return out;
}

}  // namespace quenrith::http
