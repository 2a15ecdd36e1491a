// Fixed-point share words to Float64 columns.
#pragma once

#include <span>
#include <string>

#include "backends/xor_matrix.h"

namespace quenrith::backends {

// Each word, read as a signed 64-bit integer, times 2^(plsb + eta - 64), nearest double. Converts
// in place: the columns are slices of the matrix's one buffer, which the batch then owns.
Result<arrow::RecordBatch> mr64_to_plaintext(Mr64Matrix matrix, std::span<const std::string> headers);

// The conversion of one buffer of words into doubles, in place.
void words_to_doubles(std::span<std::uint64_t> words, std::int32_t plsb, std::uint32_t eta);

}  // namespace quenrith::backends
