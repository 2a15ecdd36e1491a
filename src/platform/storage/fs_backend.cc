#include "platform/storage/fs_backend.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quenrith::storage {
namespace {

// Most bytes one pread hands a sink that offers more (a whole chunk's buffer): the sink works
// through each piece before the next is read, and the interrupt check is asked between pieces.
constexpr std::size_t kMaxReadPiece = std::size_t{4} << 20;

// RESOLVE_BENEATH reports EAGAIN when a concurrent rename may have raced a lookup; the kernel asks
// the caller to retry, and a few attempts settle any honest race.
constexpr int kOpenat2Attempts = 8;

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

StorageError os_error(int err, std::string_view what) {
  ErrorKind kind = ErrorKind::Unexpected;
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      kind = ErrorKind::NotFound;
      break;
    case EACCES:
    case EPERM:
      kind = ErrorKind::PermissionDenied;
      break;
    case EISDIR:
      kind = ErrorKind::IsADirectory;
      break;
    default:
      break;
  }
  return StorageError(kind, std::string(what)).with_source(os_error_text(err));
}

StorageError escapes_root() {
  return StorageError(ErrorKind::PermissionDenied, "path escapes the vault root");
}

bool has_parent_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

// The backend's paths are relative to the root; "/" names the root itself.
std::string_view relative_of(const std::string& path) {
  return path == "/" ? std::string_view() : std::string_view(path);
}

}  // namespace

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

StorageResult<std::unique_ptr<FsBackend>> FsBackend::open(std::string root, Resolution resolution) {
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(
        os_error(err, "failed to open root directory").with_context("root", root));
  }
  return std::unique_ptr<FsBackend>(new FsBackend(std::move(root), UniqueFd(fd), resolution));
}

StorageResult<UniqueFd> FsBackend::open_beneath(const std::string& relative, int flags) {
  if (resolution_ == Resolution::Beneath) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const char* name = relative.empty() ? "." : relative.c_str();
    for (int attempt = 0; attempt < kOpenat2Attempts; ++attempt) {
      const long fd = ::syscall(SYS_openat2, root_fd_.get(), name, &how, sizeof how);
      if (fd >= 0) return UniqueFd(static_cast<int>(fd));
      const int err = errno;
      if (err == EAGAIN || err == EINTR) continue;
      if (err == ENOSYS) {
        // A kernel (or a sandbox) without openat2: resolve in user space from now on.
        resolution_ = Resolution::Realpath;
        return open_by_realpath(relative, flags);
      }
      if (err == EXDEV) return std::unexpected(escapes_root());
      return std::unexpected(os_error(err, "failed to open"));
    }
    return std::unexpected(os_error(EAGAIN, "failed to open"));
  }
  return open_by_realpath(relative, flags);
}

StorageResult<UniqueFd> FsBackend::open_by_realpath(const std::string& relative, int flags) {
  const std::string full = relative.empty() ? root_ : root_ + "/" + relative;
  char resolved[PATH_MAX];
  if (::realpath(full.c_str(), resolved) == nullptr) {
    const int err = errno;
    return std::unexpected(os_error(err, "failed to resolve path"));
  }
  const std::string_view target(resolved);
  const bool inside =
      target == root_ || root_ == "/" ||
      (target.size() > root_.size() && target.starts_with(root_) && target[root_.size()] == '/');
  if (!inside) return std::unexpected(escapes_root());
  const int fd = ::open(resolved, flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // The last component became a link after realpath looked at it.
    if (err == ELOOP) return std::unexpected(escapes_root());
    return std::unexpected(os_error(err, "failed to open"));
  }
  return UniqueFd(fd);
}

StorageResult<FsBackend::OpenFile> FsBackend::open_regular(const std::string& path) {
  if (has_parent_segment(path)) return std::unexpected(escapes_root());
  // O_NONBLOCK so that a FIFO planted in the vault cannot block the open.
  auto fd = open_beneath(std::string(relative_of(path)), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(std::move(fd.error()));

  struct stat st;
  if (::fstat(fd->get(), &st) != 0) {
    const int err = errno;
    return std::unexpected(os_error(err, "failed to stat"));
  }
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(StorageError(ErrorKind::IsADirectory, "path is a directory"));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(StorageError(ErrorKind::Unexpected, "path is not a regular file"));
  }
  ObjectVersion version;
  version.token = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                  std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                  std::to_string(st.st_mtim.tv_nsec);
  return OpenFile{std::move(*fd), static_cast<std::uint64_t>(st.st_size), std::move(version)};
}

namespace {

StorageError short_read(std::uint64_t filled, std::uint64_t length, int err) {
  std::string cause = err == 0 ? "file ended after " + std::to_string(filled) + " of " +
                                     std::to_string(length) + " bytes"
                               : os_error_text(err);
  return StorageError(ErrorKind::Unexpected, "read from storage")
      .with_context("range", "bytes=0-" + std::to_string(length - 1))
      .with_source(std::move(cause));
}

}  // namespace

ReadOutcome FsBackend::read_into(const std::string& path, ObjectSink& sink) {
  auto file = open_regular(path);
  if (!file) return {std::unexpected(std::move(file.error())), false};
  const int fd = file->fd.get();
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (!sink.on_size(file->size)) return {std::move(file->version), true};
  std::uint64_t offset = 0;
  while (offset < file->size) {
    if (interrupted()) return {storage_fail(ErrorKind::Unexpected, "interrupted"), false};
    const std::span<std::byte> space = sink.space();
    if (space.empty()) {
      return {storage_fail(ErrorKind::Unexpected, kSinkStalled), false};
    }
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>({space.size(), kMaxReadPiece, file->size - offset}));
    const ssize_t n = ::pread(fd, space.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {std::unexpected(short_read(offset, file->size, n == 0 ? 0 : errno)), false};
    offset += static_cast<std::uint64_t>(n);
    if (!sink.commit(static_cast<std::size_t>(n))) return {std::move(file->version), true};
  }
  return {std::move(file->version), false};
}

StorageResult<Buffer> FsBackend::read(const std::string& path) {
  auto file = open_regular(path);
  if (!file) return std::unexpected(std::move(file.error()));
  const auto length = static_cast<std::size_t>(file->size);
  Buffer buffer(length);
  std::size_t filled = 0;
  while (filled < length) {
    const ssize_t n = ::read(file->fd.get(), buffer.data() + filled, length - filled);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return std::unexpected(short_read(filled, length, n == 0 ? 0 : errno));
  }
  return buffer;
}

StorageResult<void> FsBackend::remove(const std::string& path) {
  if (has_parent_segment(path)) return std::unexpected(escapes_root());
  if (path.back() == '/') {
    return std::unexpected(StorageError(ErrorKind::IsADirectory, "delete path is a directory"));
  }
  const std::size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);

  // Only the parent is resolved: unlinkat removes a link itself, never what it points to.
  auto dir = open_beneath(parent, O_PATH | O_DIRECTORY);
  if (!dir) {
    // Like object stores, deleting what is not there succeeds.
    if (dir.error().kind == ErrorKind::NotFound) return {};
    return std::unexpected(std::move(dir.error()));
  }
  if (::unlinkat(dir->get(), leaf.c_str(), 0) != 0) {
    const int err = errno;
    if (err == ENOENT) return {};
    return std::unexpected(os_error(err, "failed to delete"));
  }
  return {};
}

}  // namespace quenrith::storage
