#include "backends/mr64.h"

#include <cmath>
#include <cstring>

#include "backends/columns.h"
#include "backends/xor_matrix.h"

namespace quenrith::backends {

void words_to_doubles(std::span<std::uint64_t> words, std::int32_t plsb, std::uint32_t eta) {
  // The exponent is evaluated in signed 32-bit arithmetic, wrapping like the writers do.
  const auto exponent = static_cast<std::int32_t>(static_cast<std::uint32_t>(plsb) + eta - 64u);
  std::uint64_t* data = words.data();
  const std::size_t n = words.size();
  if (exponent >= -1022 && exponent <= 1023) {
    // A normal power of two: multiplying by it is exact, and the loop vectorises.
    const double scale = std::ldexp(1.0, exponent);
    for (std::size_t i = 0; i < n; ++i) {
      const double value = static_cast<double>(static_cast<std::int64_t>(data[i])) * scale;
      std::memcpy(&data[i], &value, sizeof value);
    }
    return;
  }
  // Subnormal or overflowing scales: let ldexp round each result once.
  for (std::size_t i = 0; i < n; ++i) {
    const double value = std::ldexp(static_cast<double>(static_cast<std::int64_t>(data[i])), exponent);
    std::memcpy(&data[i], &value, sizeof value);
  }
}

Result<arrow::RecordBatch> Mr64Matrix::to_plaintext(Mr64Matrix matrix,
                                                    std::span<const std::string> headers,
                                                    WorkerPool* workers) {
  // A piece of 1 MiB converts in about 0.1 ms, well above what handing it over costs.
  constexpr std::size_t kPieceWords = std::size_t{1} << 17;
  const std::span<std::uint64_t> words = matrix.words();
  run_in_pieces(workers, words.size(), kPieceWords, [&](std::size_t begin, std::size_t end) {
    words_to_doubles(words.subspan(begin, end - begin), matrix.plsb, matrix.eta);
  });
  return sliced_columns(std::move(matrix.data), matrix.nrows, matrix.ncols,
                        matrix.nrows * sizeof(double), "g", headers);
}

}  // namespace quenrith::backends
