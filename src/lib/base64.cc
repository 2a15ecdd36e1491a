/*
 * Encodes and decodes base64 with the standard alphabet and "=" padding. Encoding emits four
 * symbols for every three bytes and pads the last group. Decoding passes over the text twice:
 * first to reject foreign characters and count symbols, skipping whitespace only when asked, then
 * to pack 24-bit groups and write their bytes. The caller sizes the output with
 * base64_decoded_capacity. has_base64_shape checks form alone, without whitespace, and decodes
 * nothing.
 */
#include "lib/base64.h"

#include <array>
#include <cstdint>
#include <stdexcept>

namespace quenrith {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool is_base64_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// Returns the 6-bit value of an alphabet character, or -1 for anything else, "=" included.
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
  // Four symbols for each started group of three bytes, for example 4 bytes give (6/3)*4 = 8.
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
  // One leftover byte gives two symbols and "==", two give three symbols and "=". For example, the
  // single byte 0x4D yields v = 0x4D0000, the values 19 and 16, and so "TQ==".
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

std::expected<std::size_t, Base64Error> decode_base64(std::string_view text,
                                                      std::span<std::byte> out,
                                                      Base64Options options) {
  const auto skipped = [&](char c) { return options.skip_whitespace && is_base64_space(c); };
  std::size_t symbols = 0;
  for (const char c : text) {
    if (skipped(c)) continue;
    // "=" counts as a symbol, so padded input still has to come to a multiple of four.
    if (c != '=' && base64_value(c) < 0) return std::unexpected(Base64Error::Character);
    ++symbols;
  }
  // The length is checked before the capacity, so malformed input returns an error rather than
  // throwing.
  if (symbols % 4 != 0) return std::unexpected(Base64Error::Length);
  if (out.size() < base64_decoded_capacity(text)) {
    throw std::invalid_argument("decode_base64: output smaller than base64_decoded_capacity");
  }
  std::uint32_t group = 0;
  std::size_t in_group = 0;
  std::size_t padding = 0;
  std::size_t seen = 0;
  std::size_t written = 0;
  for (const char c : text) {
    if (skipped(c)) continue;
    ++seen;
    std::uint32_t value = 0;
    if (c == '=') {
      // "=" only among the last two symbols, and nothing but "=" after it.
      if (symbols - seen >= 2) return std::unexpected(Base64Error::Padding);
      ++padding;
    } else {
      // A data symbol after any "=" is a padding error.
      if (padding != 0) return std::unexpected(Base64Error::Padding);
      value = static_cast<std::uint32_t>(base64_value(c));
    }
    group = (group << 6) | value;
    if (++in_group < 4) continue;
    // Padding can only stand in the last group, so `padding` is zero before it.
    const std::uint32_t unused_bits = padding == 0 ? 0 : padding == 1 ? 0xFF : 0xFFFF;
    if (!options.allow_trailing_bits && (group & unused_bits) != 0) {
      return std::unexpected(Base64Error::TrailingBits);
    }
    const std::array<std::byte, 3> bytes{std::byte((group >> 16) & 0xFF),
                                         std::byte((group >> 8) & 0xFF), std::byte(group & 0xFF)};
    // A padded final group writes only 3 - padding bytes, so written can fall short of the
    // capacity.
    for (std::size_t j = 0; j < 3 - padding; ++j) out[written++] = bytes[j];
    group = 0;
    in_group = 0;
  }
  return written;
}

// Needs a nonzero multiple of four with at most two "=", all of them at the end. Trailing bits are
// not checked, so a true result does not promise that decode_base64 with default options succeeds.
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
