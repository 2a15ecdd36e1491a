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

// Asks the kernel to back the whole 2 MiB pages inside [data, data + size) with huge pages. Only a
// hint: where unsupported or refused, nothing changes.
void advise_huge_pages(void* data, std::size_t size);

class Buffer {
 public:
  static constexpr std::size_t kAlignment = 64;
  // Large buffers are filled right after they are allocated, so much of their cost is first-touch
  // page faults, which huge pages cut 512-fold. Only up to a bound: past it the kernel runs out of
  // free huge pages and compacts memory inside the faults to make more, which cost more than they
  // save (measured: a 1 GB result faulted in 3.5 s with huge pages asked for, 1.7 s without, while
  // a 64 MB one gained 20%).
  static constexpr std::size_t kHugePageMin = std::size_t{4} << 20;
  static constexpr std::size_t kHugePageMax = std::size_t{256} << 20;

  Buffer() = default;
  // Allocates `size` uninitialised bytes. Throws std::bad_alloc when memory is exhausted; callers
  // bound `size` by their input before asking.
  explicit Buffer(std::size_t size)
      : data_(size == 0 ? nullptr
                        : static_cast<std::byte*>(::operator new(size, std::align_val_t{kAlignment}))),
        size_(size) {
    if (size >= kHugePageMin && size <= kHugePageMax) advise_huge_pages(data_, size);
  }
  // `size` bytes that read as zero. Large ones are fresh pages of the kernel's, zero already: no
  // pass over them here, each page comes in when first touched. Throws std::bad_alloc.
  static Buffer zeroed(std::size_t size);

  Buffer(Buffer&& other) noexcept
      : data_(other.data_), size_(other.size_), mapped_(other.mapped_) {
    other.data_ = nullptr;
    other.size_ = 0;
    other.mapped_ = 0;
  }
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = other.data_;
      size_ = other.size_;
      mapped_ = other.mapped_;
      other.data_ = nullptr;
      other.size_ = 0;
      other.mapped_ = 0;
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
    if (mapped_ != 0) {
      unmap(data_, mapped_);
    } else if (data_ != nullptr) {
      ::operator delete(data_, std::align_val_t{kAlignment});
    }
  }
  static void unmap(std::byte* data, std::size_t size);

  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // bytes mapped for zeroed(); 0 when data_ came from operator new
};

}  // namespace quenrith
