#include "lib/buffer.h"

#include <cstdint>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quenrith {

void advise_huge_pages(void* data, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + size) & ~(kHugePage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

Buffer Buffer::zeroed(std::size_t size) {
#if defined(__linux__)
  // The allocator maps anything this large afresh anyway; below, it hands back memory freed
  // before, whose pages are present already, and zeroing it costs less than faulting in new ones.
  constexpr std::size_t kMapMin = std::size_t{32} << 20;
  if (size >= kMapMin) {
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) throw std::bad_alloc();
    Buffer buffer;
    buffer.data_ = static_cast<std::byte*>(data);
    buffer.size_ = size;
    buffer.mapped_ = size;
    if (size >= kHugePageMin && size <= kHugePageMax) advise_huge_pages(data, size);
    return buffer;
  }
#endif
  Buffer buffer(size);
  if (size != 0) std::memset(buffer.data(), 0, size);
  return buffer;
}

void Buffer::unmap(std::byte* data, std::size_t size) {
#if defined(__linux__)
  (void)::munmap(data, size);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace quenrith
