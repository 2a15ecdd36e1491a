#include "lib/file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quenrith {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::string, FileReadError> read_small_file(const std::string& path,
                                                          std::size_t max_bytes) {
  using Kind = FileReadError::Kind;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(FileReadError{Kind::Open, errno});
  std::string text;
  // Reserving the size the file has now keeps the text in one allocation, so no copy of it is left
  // behind unwiped by a reallocation; the loop below still bounds what it reads.
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    text.reserve(std::min(static_cast<std::size_t>(st.st_size), max_bytes) + 1);
  }
  char chunk[8192];
  const auto failed = [&](Kind kind, int os_error) {
    ::explicit_bzero(chunk, sizeof chunk);
    ::explicit_bzero(text.data(), text.size());
    return std::unexpected(FileReadError{kind, os_error});
  };
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failed(Kind::Read, errno);
    }
    if (got == 0) break;
    if (static_cast<std::size_t>(got) > max_bytes - text.size()) return failed(Kind::TooLarge, 0);
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::explicit_bzero(chunk, sizeof chunk);
  return text;
}

}  // namespace quenrith
