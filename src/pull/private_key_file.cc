#include "pull/private_key_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quenrith::pull {
namespace {

std::string os_error(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string> read_private_key_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail("file name contains a nul byte");
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error(errno));
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (got == 0) break;
    if (text.size() + static_cast<std::size_t>(got) > kMaxPrivateKeyFileSize) {
      return fail("file is larger than " + std::to_string(kMaxPrivateKeyFileSize) +
                  " bytes, which no private key is");
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return text;
}

}  // namespace quenrith::pull
