// Standard base64 (alphabet "A-Za-z0-9+/") with "=" padding.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quenrith {

std::string encode_base64(std::span<const std::byte> bytes);

// The 6-bit value of an alphabet character, or -1 (also for "=").
int base64_value(char c);

// Room enough for what decode_base64 writes from `text`.
constexpr std::size_t base64_decoded_capacity(std::string_view text) { return text.size() / 4 * 3; }

// Decodes canonical padded base64 into `out`, which holds at least base64_decoded_capacity(text)
// bytes, and returns the number of bytes written. Anything else (white space, "=" other than as
// the last one or two characters, bits set beyond the last byte) gives nullopt; `out` may then
// hold part of the output, which the caller wipes if it is secret.
std::optional<std::size_t> decode_base64(std::string_view text, std::span<std::byte> out);

// Whether `text` has base64's shape: not empty, a multiple of four long, alphabet characters
// followed by at most two "=". Looser than decode_base64: the bits beyond the last byte are not
// checked.
bool has_base64_shape(std::string_view text);

}  // namespace quenrith
