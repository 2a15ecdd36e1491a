// Faults in the pages of a large fresh buffer on a thread of its own, a little ahead of the caller,
// who fills it from the front. The first touch of fresh memory costs more than anything done with
// the bytes (the kernel zeroes every page); this spreads that cost over a second core. The thread
// stays within kAhead of what the caller has written: the buffer is sized by what its input
// announced, and memory must follow the bytes that actually came, so an announcement that is never
// kept costs kAhead, not the buffer. The thread only asks the kernel to make pages present
// (MADV_POPULATE_WRITE): it never reads or writes the buffer, so it cannot disturb the caller's
// writes. Where the kernel lacks that request, the thread just ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

namespace quenrith {

// Makes the pages of [data, data + size) present for writing, now, on this thread: where a buffer
// is read before it is written (added into), the first touch would otherwise map the shared zero
// page and the first write fault again to replace it. Only a hint: where unsupported, nothing.
void populate_for_writing(std::byte* data, std::size_t size);

class BackgroundPrefault {
 public:
  // Smaller buffers fault in faster than a thread starts.
  static constexpr std::size_t kMinSize = std::size_t{64} << 20;
  // How far past the caller's front pages are made present: a few of the thread's steps, so that
  // a late wake-up does not let the caller catch it. Measured on 16,000,000 x 8 local pulls: as
  // fast as faulting the whole buffer in from its end, and 64 or 128 MiB gain nothing.
  static constexpr std::size_t kAhead = std::size_t{32} << 20;

  // `data` must stay allocated until this object is destroyed. Below kMinSize nothing starts.
  BackgroundPrefault(std::byte* data, std::size_t size);
  BackgroundPrefault(const BackgroundPrefault&) = delete;
  BackgroundPrefault& operator=(const BackgroundPrefault&) = delete;
  // Stops the thread and waits for it.
  ~BackgroundPrefault();

  // The caller has written (and so faulted in) the buffer's first `bytes`; it writes nothing past
  // `bytes` plus one piece of its input until it calls again. Several threads may call: the front
  // only moves forward.
  void front_reached(std::size_t bytes) {
    std::size_t seen = front_.load();
    while (seen < bytes && !front_.compare_exchange_weak(seen, bytes)) {
    }
    if (bytes >= wake_at_.load()) front_.notify_one();
  }

  // For tests: the thread has made the pages below this offset present (except those it left to
  // the caller); it waits once this is min(size, front + kAhead), the front as it last saw it.
  std::size_t reached() const { return reached_.load(std::memory_order_relaxed); }

 private:
  void run(std::byte* data, std::size_t size);

  std::atomic<std::size_t> front_{0};
  // The front from which the waiting thread has work again; SIZE_MAX while it is not waiting.
  std::atomic<std::size_t> wake_at_{static_cast<std::size_t>(-1)};
  std::atomic<std::size_t> reached_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quenrith
