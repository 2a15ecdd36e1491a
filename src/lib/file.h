// Owning a file descriptor, and reading a small file (a key, a credentials or a shared config file)
// whole with a bound on its size.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace quenrith {

// Owns one file descriptor and closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the descriptor.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

struct FileReadError {
  enum class Kind { Open, Read, TooLarge };
  Kind kind;
  int os_error = 0;  // errno for Open and Read
};

// The whole content of the file at `path`, if it is at most `max_bytes` long; a longer one is not
// read past the bound. The files this reads may hold secrets: on failure what was read is wiped,
// and on success the caller owns (and wipes, if it must) the text.
std::expected<std::string, FileReadError> read_small_file(const std::string& path,
                                                          std::size_t max_bytes);

}  // namespace quenrith
