// The running sum of the players' shares, fed one blob at a time.
//
// Each blob's chunks are decrypted in place inside the blob's own buffer and its share is decoded
// straight into the sum, so a pull holds at most one blob and the sum at any moment. Results and
// messages are those of XorMatrix::from_blob_data followed by XorMatrix::add.
#pragma once

#include <optional>
#include <string_view>

#include "backends/xor_matrix.h"
#include "lib/buffer.h"
#include "lib/result.h"

namespace quenrith::backends {

class ShareAccumulator {
 public:
  // Decrypts (master key `position`) and adds one player's blob; the buffer is overwritten and
  // released. On failure the sum is unchanged.
  Status add_blob(Buffer blob, std::string_view private_key_pem, std::size_t position);

  bool empty() const { return !sum_.has_value(); }

  // The sum so far; empty() must be false.
  XorMatrix take() && { return std::move(*sum_); }

 private:
  std::optional<XorMatrix> sum_;
};

}  // namespace quenrith::backends
