#include "lib/prefault.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "lib/buffer.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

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

// Fresh anonymous memory of its own, so that no page is resident before the test touches it.
class Mapping {
 public:
  explicit Mapping(std::size_t size)
      : size_(size),
        data_(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~Mapping() {
    if (data_ != MAP_FAILED) ::munmap(data_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  bool ok() const { return data_ != MAP_FAILED; }
  std::byte* data() const { return static_cast<std::byte*>(data_); }

  // Resident bytes of the pages that [begin, end) touches.
  std::size_t resident(std::size_t begin, std::size_t end) const {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    begin = begin / page * page;
    std::vector<unsigned char> present((end - begin + page - 1) / page);
    if (::mincore(data() + begin, end - begin, present.data()) != 0) return SIZE_MAX;
    std::size_t n = 0;
    for (unsigned char p : present) n += (p & 1) * page;
    return n;
  }

 private:
  std::size_t size_;
  void* data_;
};

bool wait_for_reached(const BackgroundPrefault& prefault, std::size_t offset) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (prefault.reached() < offset) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The buffer is sized by what the input announced; only the bytes that came may make memory
// resident. The thread runs kAhead past the caller's front (so the caller rarely faults), and no
// further, however long it waits: an announcement never kept costs kAhead, not the buffer.
TEST(BackgroundPrefault, StaysWithinItsDistanceAheadOfTheFront) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr std::size_t kSize = 256 * kMiB;
  constexpr std::size_t kAhead = BackgroundPrefault::kAhead;
  Mapping buffer(kSize);
  ASSERT_TRUE(buffer.ok());
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // An emulator may take the advice and do nothing (qemu's user mode), or report no page
  // resident: then there is nothing to see here.
  if (::madvise(buffer.data() + kSize - page, page, MADV_POPULATE_WRITE) != 0 ||
      buffer.resident(kSize - page, kSize) != page) {
    GTEST_SKIP() << "the kernel cannot make pages present on request, or not show them";
  }
  {
    BackgroundPrefault prefault(buffer.data(), kSize);
    // Nothing written yet.
    ASSERT_TRUE(wait_for_reached(prefault, kAhead));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a thread that ran on shows
    EXPECT_EQ(prefault.reached(), kAhead);
    EXPECT_EQ(buffer.resident(kAhead, kSize - page), 0u);
    EXPECT_GE(buffer.resident(kAhead / 2, kAhead), kAhead / 2);

    // The caller moved on (its own pages are its business): the thread follows.
    const std::size_t front = 100 * kMiB + 12345;
    prefault.front_reached(front);
    ASSERT_TRUE(wait_for_reached(prefault, front + kAhead));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(prefault.reached(), front + kAhead);
    EXPECT_EQ(buffer.resident(kAhead, front), 0u);
    EXPECT_GE(buffer.resident(front + kAhead / 2, front + kAhead), kAhead / 2 - page);
    EXPECT_EQ(buffer.resident((front + kAhead + page - 1) / page * page, kSize - page), 0u);
    // Destroyed while it waits for the front: it stops.
  }
}

}  // namespace
}  // namespace quenrith
