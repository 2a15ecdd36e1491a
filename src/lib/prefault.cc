#include "lib/prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <system_error>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace quenrith {
namespace {

// Pages made present per request: small enough that the thread notices the front soon.
constexpr std::size_t kStep = std::size_t{4} << 20;
static_assert(BackgroundPrefault::kAhead >= kStep);

constexpr std::size_t kNotWaiting = std::numeric_limits<std::size_t>::max();

}  // namespace

void populate_for_writing(std::byte* data, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto from = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}

BackgroundPrefault::BackgroundPrefault(std::byte* data, std::size_t size) {
  if (data == nullptr || size < kMinSize) return;
  try {
    thread_ = std::thread(&BackgroundPrefault::run, this, data, size);
  } catch (const std::system_error&) {
    // No thread to be had: the caller faults every page in itself, as it would anyway.
  }
}

BackgroundPrefault::~BackgroundPrefault() {
  stop_.store(true);
  front_.store(kNotWaiting);  // wakes a waiting thread, which then sees stop_
  front_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void BackgroundPrefault::run(std::byte* data, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(data);
  std::size_t done = 0;  // pages below it are present, or the caller's to fault in
  while (!stop_.load()) {
    std::size_t front = std::min(front_.load(), size);
    // Where the caller is now it faults pages in itself; racing it for them gains nothing.
    done = std::max(done, std::min(size, front + kStep));
    if (done >= size) break;
    const std::size_t limit = std::min(size, front + kAhead);
    if (done >= limit) {
      // As far ahead as allowed: sleep until a whole step (or the rest) is allowed again. The
      // order here (wake_at_ stored, then front_ read) pairs with front_reached's (front_ stored,
      // then wake_at_ read), so at least one of the two sees the other's store.
      const std::size_t wake_at = std::min(size, done + kStep) - kAhead;
      wake_at_.store(wake_at);
      front = front_.load();
      if (front < wake_at) front_.wait(front);
      wake_at_.store(kNotWaiting);
      continue;
    }
    const std::size_t end = std::min(limit, done + kStep);
    const std::uintptr_t from = (base + done) & ~(page - 1);
    const std::uintptr_t to = (base + end) & ~(page - 1);
    if (to > from &&
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0) {
      break;  // unsupported, or memory is short: the caller's own faults will say so
    }
    done = end;
    reached_.store(done, std::memory_order_relaxed);
  }
}

}  // namespace quenrith
