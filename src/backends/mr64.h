// Fixed-point share words to doubles, the kernel of Mr64Matrix::to_plaintext.
#pragma once

#include <cstdint>
#include <span>

namespace quenrith::backends {

// Each word, read as a signed 64-bit integer, times 2^(plsb + eta - 64), nearest double, in place.
void words_to_doubles(std::span<std::uint64_t> words, std::int32_t plsb, std::uint32_t eta);

}  // namespace quenrith::backends
