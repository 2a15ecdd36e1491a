// Strict UTF-8 validation (no overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quenrith {

struct Utf8Error {
  std::size_t valid_up_to;  // byte index of the first invalid sequence
  std::size_t length;       // bytes of that sequence, 0 when the input ends inside it
};

std::optional<Utf8Error> find_invalid_utf8(std::string_view text);

}  // namespace quenrith
