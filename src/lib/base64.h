// Standard base64 (alphabet "A-Za-z0-9+/") with "=" padding.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quenrith {

std::string encode_base64(std::span<const std::byte> bytes);

// The 6-bit value of an alphabet character, or -1 (also for "=").
int base64_value(char c);

// Room enough for what decode_base64 writes from `text`.
constexpr std::size_t base64_decoded_capacity(std::string_view text) { return text.size() / 4 * 3; }

enum class Base64Error {
  Character,     // a character outside the alphabet, "=" and (when skipped) white space
  Length,        // the number of symbols is not a multiple of four
  Padding,       // "=" other than as the last one or two symbols
  TrailingBits,  // bits set beyond the last byte (a non-canonical encoding)
};

struct Base64Options {
  // Skips ASCII white space (space, \t, \n, \v, \f, \r) anywhere: PEM wraps its lines.
  bool skip_whitespace = false;
  // Takes bits set beyond the last byte as zero, as common decoders do, instead of refusing them.
  bool allow_trailing_bits = false;
};

// Decodes padded base64 into `out`, which holds at least base64_decoded_capacity(text) bytes
// (throws std::invalid_argument otherwise), and returns the number of bytes written. The checks run
// in the order of Base64Error: every character first, then the length, then each group. On an error
// `out` may hold part of the output, which the caller wipes if it is secret.
std::expected<std::size_t, Base64Error> decode_base64(std::string_view text,
                                                      std::span<std::byte> out,
                                                      Base64Options options = {});

// Whether `text` has base64's shape: not empty, a multiple of four long, alphabet characters
// followed by at most two "=". Looser than decode_base64: the bits beyond the last byte are not
// checked.
bool has_base64_shape(std::string_view text);

}  // namespace quenrith
