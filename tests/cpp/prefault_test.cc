#include "lib/prefault.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "lib/buffer.h"

namespace quenrith {
namespace {

// The thread makes pages present while the caller writes the same buffer from the front: every
// byte the caller wrote must still be there, whoever touched its page first.
TEST(BackgroundPrefault, NeverDisturbsWhatTheCallerWrites) {
  constexpr std::size_t kSize = BackgroundPrefault::kMinSize + (std::size_t{24} << 20) + 123;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  Buffer buffer(kSize);
  {
    BackgroundPrefault prefault(buffer.data(), buffer.size());
    for (std::size_t at = 0; at < kSize; at += kPiece) {
      const std::size_t n = std::min(kPiece, kSize - at);
      for (std::size_t i = 0; i < n; ++i) {
        buffer.data()[at + i] = static_cast<std::byte>((at + i) * 131 % 251);
      }
      prefault.front_reached(at + n);
    }
  }
  for (std::size_t i = 0; i < kSize; ++i) {
    ASSERT_EQ(buffer.data()[i], static_cast<std::byte>(i * 131 % 251)) << i;
  }
}

// Destroyed before the caller wrote anything: the thread stops and is joined.
TEST(BackgroundPrefault, StopsWhenDestroyedEarly) {
  Buffer buffer(BackgroundPrefault::kMinSize);
  { BackgroundPrefault prefault(buffer.data(), buffer.size()); }
  std::memset(buffer.data(), 7, buffer.size());
  EXPECT_EQ(buffer.data()[buffer.size() - 1], std::byte{7});
}

}  // namespace
}  // namespace quenrith
