// The Arrow C data interface structures, laid out as the interface's ABI defines them. A producer
// fills them and sets `release`; the consumer calls `release` once when done (or moves the struct
// and marks the source released by setting `release` to null).
#pragma once

#include <cstdint>

namespace quenrith::arrow {

inline constexpr std::int64_t kFlagDictionaryOrdered = 1;
inline constexpr std::int64_t kFlagNullable = 2;
inline constexpr std::int64_t kFlagMapKeysSorted = 4;

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  std::int64_t flags;
  std::int64_t n_children;
  ArrowSchema** children;
  ArrowSchema* dictionary;
  void (*release)(ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  std::int64_t length;
  std::int64_t null_count;
  std::int64_t offset;
  std::int64_t n_buffers;
  std::int64_t n_children;
  const void** buffers;
  ArrowArray** children;
  ArrowArray* dictionary;
  void (*release)(ArrowArray*);
  void* private_data;
};

// Owns one exported structure until it is handed over: releases it on destruction unless the
// consumer has taken it (release set to null).
template <class T>
class ExportedStruct {
 public:
  ExportedStruct() : value_{} {}
  ExportedStruct(const ExportedStruct&) = delete;
  ExportedStruct& operator=(const ExportedStruct&) = delete;
  ~ExportedStruct() {
    if (value_.release != nullptr) value_.release(&value_);
  }
  T* get() { return &value_; }
  bool released() const { return value_.release == nullptr; }

 private:
  T value_;
};

}  // namespace quenrith::arrow
