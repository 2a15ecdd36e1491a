// The sum of decrypted shares computed twice, on the calling thread and with its pieces added on
// worker threads in any order: both must agree bit for bit (or fail alike). Returns the first.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <variant>

#include "backends/share_sum.h"
#include "lib/worker_pool.h"

namespace quenrith::backends {

inline Result<XorMatrix> sum_alone_and_on_workers(
    std::span<const ShareSum::DecryptedShare> decrypted, std::size_t piece) {
  auto alone = ShareSum::from_decrypted(decrypted, piece);
  WorkerPool pool(3);
  auto on_workers = ShareSum::from_decrypted(decrypted, piece, &pool);
  EXPECT_EQ(alone.has_value(), on_workers.has_value());
  if (alone && on_workers) {
    EXPECT_EQ(alone->backend.index(), on_workers->backend.index());
    const auto entries = [](const XorMatrix& m) {
      return std::visit([](const auto& b) { return std::span<const std::byte>(b.data.span()); },
                        m.backend);
    };
    const auto a = entries(*alone), b = entries(*on_workers);
    EXPECT_TRUE(a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()))
        << "the pieces added on workers make another sum";
  } else if (!alone && !on_workers) {
    EXPECT_EQ(alone.error(), on_workers.error());
  }
  return alone;
}

}  // namespace quenrith::backends
