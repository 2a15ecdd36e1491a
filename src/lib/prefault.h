// Faults in the pages of a large fresh buffer on a thread of its own, from the end backwards, while
// the caller fills it from the front. The first touch of fresh memory costs more than anything done
// with the bytes (the kernel zeroes every page); this spreads that cost over a second core. The
// thread only asks the kernel to make pages present (MADV_POPULATE_WRITE): it never reads or writes
// the buffer, so it cannot disturb the caller's writes. Where the kernel lacks that request, the
// thread just ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

namespace quenrith {

class BackgroundPrefault {
 public:
  // Smaller buffers fault in faster than a thread starts.
  static constexpr std::size_t kMinSize = std::size_t{64} << 20;

  // `data` must stay allocated until this object is destroyed. Below kMinSize nothing starts.
  BackgroundPrefault(std::byte* data, std::size_t size);
  BackgroundPrefault(const BackgroundPrefault&) = delete;
  BackgroundPrefault& operator=(const BackgroundPrefault&) = delete;
  // Stops the thread and waits for it.
  ~BackgroundPrefault();

  // The caller has written (and so faulted in) the buffer's first `bytes`: the thread stops where
  // it would meet them.
  void front_reached(std::size_t bytes) { front_.store(bytes, std::memory_order_relaxed); }

 private:
  void run(std::byte* data, std::size_t size);

  std::atomic<std::size_t> front_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quenrith
