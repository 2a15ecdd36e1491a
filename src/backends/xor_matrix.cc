/*
 * Turns one player's share matrix into an Arrow record batch by dispatching on the backend
 * variant: Mr64Matrix conversion may use the worker pool, BMatrix conversion never does.
 */
#include "backends/xor_matrix.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace quenrith::backends {

Result<arrow::RecordBatch> XorMatrix::to_plaintext(XorMatrix matrix, WorkerPool* workers) {
  // A function-local static, so the reference below stays valid when the metadata carries no
  // header list.
  static const std::vector<std::string> no_headers;
  const std::vector<std::string>& headers =
      matrix.metadata.info.headers ? *matrix.metadata.info.headers : no_headers;
  if (auto* words = std::get_if<Mr64Matrix>(&matrix.backend)) {
    return Mr64Matrix::to_plaintext(std::move(*words), headers, workers);
  }
  return BMatrix::to_plaintext(std::move(std::get<BMatrix>(matrix.backend)), headers);
}

}  // namespace quenrith::backends
