#include "lib/base64.h"

#include <array>
#include <cstdint>

namespace quenrith {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string encode_base64(std::span<const std::byte> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::to_integer<std::uint32_t>(bytes[i]) << 16) |
                            (std::to_integer<std::uint32_t>(bytes[i + 1]) << 8) |
                            std::to_integer<std::uint32_t>(bytes[i + 2]);
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest != 0) {
    std::uint32_t v = std::to_integer<std::uint32_t>(bytes[i]) << 16;
    if (rest == 2) v |= std::to_integer<std::uint32_t>(bytes[i + 1]) << 8;
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::size_t> decode_base64(std::string_view text, std::span<std::byte> out) {
  if (text.size() % 4 != 0 || out.size() < base64_decoded_capacity(text)) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  std::size_t written = 0;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      int d = base64_value(c);
      if (d < 0) {
        // "=" only as the final one or two characters.
        if (c != '=' || !last || j < 4 - padding) return std::nullopt;
        d = 0;
      }
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    const std::size_t count = last ? 3 - padding : 3;
    // Canonical encoding: the bits beyond the last byte are zero.
    if (last && padding == 1 && (v & 0xFF) != 0) return std::nullopt;
    if (last && padding == 2 && (v & 0xFFFF) != 0) return std::nullopt;
    const std::array<std::byte, 3> group{std::byte((v >> 16) & 0xFF), std::byte((v >> 8) & 0xFF),
                                         std::byte(v & 0xFF)};
    for (std::size_t j = 0; j < count; ++j) out[written++] = group[j];
  }
  return written;
}

bool has_base64_shape(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  for (const char c : text) {
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding != 0 || base64_value(c) < 0) return false;
  }
  return padding <= 2;
}

}  // namespace quenrith
