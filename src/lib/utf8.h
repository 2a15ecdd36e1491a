// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF): validation and encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenrith {

struct Utf8Error {
  std::size_t valid_up_to;  // byte index of the first invalid sequence
  std::size_t length;       // bytes of that sequence, 0 when the input ends inside it
};

std::optional<Utf8Error> find_invalid_utf8(std::string_view text);

// Bytes of the well-formed sequence starting at text[i] (i < text.size()), or 0 when none starts
// there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// Appends the UTF-8 encoding of the scalar value `cp` (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace quenrith
