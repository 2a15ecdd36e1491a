// Owned byte storage allocated once at its final size, without zero-filling, 64-byte aligned so that
// Arrow consumers may use it directly. The logical size may shrink (e.g. a decrypted chunk drops its
// tag) but never grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>

namespace quenrith {

class Buffer {
 public:
  static constexpr std::size_t kAlignment = 64;
  // No huge pages are asked for: large buffers follow the system's transparent-huge-page
  // policy. On virtual machines whose host backs memory lazily, madvise(MADV_HUGEPAGE) made
  // fresh buffers slower to fault in (a 16e6 x 8 pull took 3.5 s with it, 2.1 to 3.0 s without).

  Buffer() = default;
  // Allocates `size` uninitialised bytes. Throws std::bad_alloc when memory is exhausted; callers
  // bound `size` by their input before asking.
  explicit Buffer(std::size_t size)
      : data_(size == 0 ? nullptr
                        : static_cast<std::byte*>(::operator new(size, std::align_val_t{kAlignment}))),
        size_(size) {}
  Buffer(Buffer&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = other.data_;
      size_ = other.size_;
      other.data_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { release(); }

  std::byte* data() { return data_; }
  const std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::byte> span() { return {data_, size_}; }
  std::span<const std::byte> span() const { return {data_, size_}; }
  operator std::span<const std::byte>() const { return span(); }

  // Shortens the logical size; the allocation stays as it is.
  void shrink_to(std::size_t size) {
    if (size < size_) size_ = size;
  }

 private:
  void release() {
    if (data_ != nullptr) ::operator delete(data_, std::align_val_t{kAlignment});
  }
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace quenrith
