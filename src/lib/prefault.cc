#include "lib/prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace quenrith {
namespace {

// Pages made present per request: small enough that the thread notices the front soon.
constexpr std::size_t kStep = std::size_t{4} << 20;

}  // namespace

BackgroundPrefault::BackgroundPrefault(std::byte* data, std::size_t size) {
  if (data == nullptr || size < kMinSize) return;
  try {
    thread_ = std::thread(&BackgroundPrefault::run, this, data, size);
  } catch (const std::system_error&) {
    // No thread to be had: the caller faults every page in itself, as it would anyway.
  }
}

BackgroundPrefault::~BackgroundPrefault() {
  stop_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

void BackgroundPrefault::run(std::byte* data, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(data);
  std::size_t end = size;
  while (!stop_.load(std::memory_order_relaxed)) {
    const std::size_t begin = end > kStep ? end - kStep : 0;
    // Leave a step's margin before the front, which the caller is about to fault in itself.
    if (begin <= front_.load(std::memory_order_relaxed) + kStep) return;
    const std::uintptr_t from = (base + begin) & ~(page - 1);
    const std::uintptr_t to = (base + end) & ~(page - 1);
    if (to > from &&
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0) {
      return;  // unsupported, or memory is short: the caller's own faults will say so
    }
    end = begin;
  }
}

}  // namespace quenrith
