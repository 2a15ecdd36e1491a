// A range's early bytes: held ones across blocks and placed ones between them come out in order.
#include "platform/storage/held_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenrith::storage {
namespace {

std::vector<std::byte> bytes_of(std::size_t n, int seed) {
  std::vector<std::byte> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>((i * 31 + seed) & 0xff);
  return out;
}

// Takes the arrivals apart in steps of at most `step` bytes: "P<n>" for placed bytes, the held
// bytes appended to `held`.
std::string drain(RangeArrivals& arrivals, BlockPool& pool, std::size_t step,
                  std::vector<std::byte>& held) {
  std::string placed;
  while (!arrivals.empty()) {
    const auto front = arrivals.front();
    if (front.placed != 0) {
      placed.append("P").append(std::to_string(front.placed)).append(" ");
      arrivals.consume(pool, front.placed);
      continue;
    }
    const std::size_t n = std::min(step, front.bytes.size());
    held.insert(held.end(), front.bytes.begin(), front.bytes.begin() + n);
    arrivals.consume(pool, n);
  }
  return placed;
}

TEST(HeldBytes, HeldAndPlacedBytesComeOutInOrder) {
  for (const std::size_t step : {std::size_t{1000}, kHeldBlockBytes, std::size_t{1} << 30}) {
    BlockPool pool;
    RangeArrivals arrivals;
    const auto a = bytes_of(kHeldBlockBytes + 1000, 1), b = bytes_of(700, 2),
               c = bytes_of(2 * kHeldBlockBytes, 3);
    arrivals.hold(pool, a);
    arrivals.placed(300);
    arrivals.placed(200);
    arrivals.hold(pool, b);
    arrivals.hold(pool, c);
    arrivals.placed(1);
    EXPECT_EQ(pool.held(), a.size() + b.size() + c.size());
    EXPECT_EQ(arrivals.held(), pool.held());

    std::vector<std::byte> held;
    EXPECT_EQ(drain(arrivals, pool, step, held), "P500 P1 ") << step;
    std::vector<std::byte> expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    expected.insert(expected.end(), c.begin(), c.end());
    EXPECT_TRUE(held == expected) << step;
    EXPECT_EQ(pool.held(), 0u);
  }
}

TEST(HeldBytes, ClearGivesEverythingBack) {
  BlockPool pool;
  RangeArrivals first, second;
  first.hold(pool, bytes_of(3 * kHeldBlockBytes, 4));
  second.hold(pool, bytes_of(10, 5));
  first.clear(pool);
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(pool.held(), 10u);
  // What a cleared range held is reused, and what is held afterwards is its own.
  first.hold(pool, bytes_of(20, 6));
  std::vector<std::byte> held;
  drain(first, pool, 7, held);
  EXPECT_TRUE(held == bytes_of(20, 6));
  EXPECT_EQ(pool.held(), 10u);
}

}  // namespace
}  // namespace quenrith::storage
