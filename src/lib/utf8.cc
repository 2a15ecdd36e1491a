#include "lib/utf8.h"

#include <cstring>

namespace quenrith {
namespace {

// String columns are mostly ASCII: eight such bytes are checked with one load and one mask.
bool ascii_word(const std::uint8_t* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return (word & 0x8080808080808080u) == 0;
}

// The sequence at bytes[i]: its length when well formed; otherwise what Utf8Error::length reports.
struct Sequence {
  std::size_t length = 0;  // 0 when not well formed
  std::size_t bad_at = 0;  // 1 for a bad lead byte, k for a bad k-th following byte, 0 if cut off
};

Sequence check_sequence(const std::uint8_t* bytes, std::size_t size, std::size_t i) {
  const std::uint8_t lead = bytes[i];
  if (lead < 0x80) return {1, 0};
  std::size_t need;
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {0, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= size) return {0, 0};
    const std::uint8_t b = bytes[i + k];
    const bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return {0, k};
  }
  return {need + 1, 0};
}

}  // namespace

std::optional<Utf8Error> find_invalid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    while (text.size() - i >= 8 && ascii_word(bytes + i)) i += 8;
    if (i == text.size()) break;
    const Sequence s = check_sequence(bytes, text.size(), i);
    if (s.length == 0) return Utf8Error{i, s.bad_at};
    i += s.length;
  }
  return std::nullopt;
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  return check_sequence(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), i).length;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace quenrith
