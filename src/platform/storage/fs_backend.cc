#include "platform/storage/fs_backend.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "lib/result.h"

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

// openat2(dir, name) confined beneath `dir`; the descriptor, or minus the errno.
int openat2_beneath(int dir, const char* name, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0; attempt < kOpenat2Attempts; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EAGAIN && errno != EINTR) return -errno;
  }
  return -EAGAIN;
}

// Whether an EPERM from openat2 comes from a sandbox refusing the system call (older seccomp
// profiles and systemd's SystemCallErrorNumber= answer every call they do not know so) rather
// than from the file (an LSM, a fanotify listener). The root opened O_PATH passes no open-time
// permission hook, so only a filter refuses it; and a filter cannot tell that call from the
// first, as it sees the same descriptor and size, and pointers for the rest.
bool openat2_refused(int root) {
  const int fd = openat2_beneath(root, ".", O_PATH | O_DIRECTORY);
  if (fd >= 0) ::close(fd);
  return fd == -EPERM;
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

// What identifies one version of a file: a file replaced by another (a new inode), rewritten in
// place (size or modification time) or moved elsewhere (device) compares unequal.
ObjectVersion version_of(const struct stat& st) {
  return {std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
          std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
          std::to_string(st.st_mtim.tv_nsec)};
}

// What fstat says of an open file.
StorageResult<struct stat> stat_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    return std::unexpected(os_error(err, "failed to stat"));
  }
  return st;
}

// The backend's paths are relative to the root; "/" names the root itself.
std::string_view relative_of(const std::string& path) {
  return path == "/" ? std::string_view() : std::string_view(path);
}

}  // namespace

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
    const char* name = relative.empty() ? "." : relative.c_str();
    const int fd = openat2_beneath(root_fd_.get(), name, flags);
    if (fd >= 0) return UniqueFd(fd);
    const int err = -fd;
    if (err == ENOSYS || (err == EPERM && openat2_refused(root_fd_.get()))) {
      // A kernel without openat2, or a sandbox that refuses it: resolve in user space from now on.
      resolution_ = Resolution::Realpath;
      return open_by_realpath(relative, flags);
    }
    if (err == EXDEV) return std::unexpected(escapes_root());
    return std::unexpected(os_error(err, "failed to open"));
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
  QUENRITH_TRY(fd, open_beneath(std::string(relative_of(path)), O_RDONLY | O_NONBLOCK | O_NOCTTY));

  QUENRITH_TRY(stats, stat_of(fd->get()));
  const struct stat& st = *stats;
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(StorageError(ErrorKind::IsADirectory, "path is a directory"));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(StorageError(ErrorKind::Unexpected, "path is not a regular file"));
  }
  return OpenFile{std::move(*fd), static_cast<std::uint64_t>(st.st_size), version_of(st)};
}

StorageResult<ObjectVersion> FsBackend::current_version(const std::string& path) {
  if (has_parent_segment(path)) return std::unexpected(escapes_root());
  // O_PATH: nothing is opened for reading, so a FIFO or device that took the name cannot block.
  QUENRITH_TRY(fd, open_beneath(std::string(relative_of(path)), O_PATH));
  QUENRITH_TRY(st, stat_of(fd->get()));
  return version_of(*st);
}

namespace {

// Whole-file reads (read) hold at most this much room beyond the bytes that arrived: a file is
// read in pieces of up to this size and joined at the end, so a file that claims more than it
// holds costs no more than it gives.
constexpr std::size_t kWholeReadStep = std::size_t{1} << 20;
// The least room asked for once the file has gone past its announced size (a file that reports
// 0, or grows).
constexpr std::size_t kWholeReadMinStep = std::size_t{64} << 10;

StorageError read_failure(std::string range, std::string cause) {
  return StorageError(ErrorKind::Unexpected, "read from storage")
      .with_context("range", std::move(range))
      .with_source(std::move(cause));
}

StorageError short_read(std::uint64_t filled, std::uint64_t length, int err) {
  std::string cause = err == 0 ? "file ended after " + std::to_string(filled) + " of " +
                                     std::to_string(length) + " bytes"
                               : os_error_text(err);
  return read_failure("bytes=0-" + std::to_string(length - 1), std::move(cause));
}

// Whether the open file still is the version that was read; an error saying how it changed if
// not. Writes move the modification time, so a file rewritten in place at the same size counts
// as changed too.
std::optional<StorageError> changed_while_read(int fd, const ObjectVersion& opened,
                                               std::uint64_t opened_size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return read_failure("bytes=0-", os_error_text(errno));
  if (version_of(st).token == opened.token) return std::nullopt;
  const auto now = static_cast<std::uint64_t>(st.st_size);
  return read_failure("bytes=0-", now == opened_size
                                      ? "file was modified while it was read"
                                      : "file changed size while it was read, from " +
                                            std::to_string(opened_size) + " to " +
                                            std::to_string(now) + " bytes");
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
    count_fetched(static_cast<std::uint64_t>(n));
    if (!sink.commit(static_cast<std::size_t>(n))) return {std::move(file->version), true};
  }
  // The sink got exactly the size it was told; bytes written meanwhile, past it or within it,
  // would make what it got a mix of two versions.
  if (auto changed = changed_while_read(fd, file->version, file->size)) {
    return {std::unexpected(std::move(*changed)), false};
  }
  return {std::move(file->version), false};
}

StorageResult<Buffer> FsBackend::read(const std::string& path, std::uint64_t max_size,
                                      ObjectVersion* version) {
  QUENRITH_TRY(file, open_regular(path));
  if (file->size > max_size) return std::unexpected(object_too_large(file->size, max_size));
  const int fd = file->fd.get();

  // Pieces of at most one step each, filled in turn; the last one may be partly filled. One
  // byte more than the limit is read so that a file passing it is seen to.
  std::vector<Buffer> pieces;
  std::uint64_t total = 0;
  std::size_t in_last = 0;
  const std::uint64_t read_limit = max_size == kNoSizeLimit ? max_size : max_size + 1;
  for (;;) {
    if (pieces.empty() || in_last == pieces.back().size()) {
      if (total >= read_limit) break;
      if (interrupted()) return storage_fail(ErrorKind::Unexpected, "interrupted");
      // What the size says is left and one byte to find the end; past that, as much again as
      // has arrived.
      const std::uint64_t left = file->size >= total
                                     ? file->size - total + 1
                                     : std::max<std::uint64_t>(total, kWholeReadMinStep);
      const std::uint64_t room =
          std::min<std::uint64_t>({left, kWholeReadStep, read_limit - total});
      try {
        pieces.emplace_back(static_cast<std::size_t>(room));
      } catch (const std::bad_alloc&) {
        return std::unexpected(
            read_failure("bytes=0-", "cannot allocate " + std::to_string(room) + " bytes after " +
                                         std::to_string(total) + " bytes of the file"));
      }
      in_last = 0;
    }
    Buffer& piece = pieces.back();
    const ssize_t n = ::read(fd, piece.data() + in_last, piece.size() - in_last);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(read_failure("bytes=0-", os_error_text(errno)));
    if (n == 0) break;
    in_last += static_cast<std::size_t>(n);
    total += static_cast<std::uint64_t>(n);
    count_fetched(static_cast<std::uint64_t>(n));
  }
  if (total > max_size) return std::unexpected(object_too_large(std::nullopt, max_size));
  if (auto changed = changed_while_read(fd, file->version, file->size)) {
    return std::unexpected(std::move(*changed));
  }
  if (version != nullptr) *version = file->version;

  if (pieces.size() == 1) {
    pieces.front().shrink_to(in_last);
    return std::move(pieces.front());
  }
  Buffer whole;
  try {
    whole = Buffer(static_cast<std::size_t>(total));
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        read_failure("bytes=0-", "cannot allocate " + std::to_string(total) + " bytes"));
  }
  std::size_t at = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::size_t n = i + 1 == pieces.size() ? in_last : pieces[i].size();
    if (n != 0) std::memcpy(whole.data() + at, pieces[i].data(), n);
    at += n;
  }
  return whole;
}

namespace {

// The parent directory and the last segment of a backend path that names a file.
struct DeleteTarget {
  std::string parent;
  std::string leaf;
};

StorageResult<DeleteTarget> delete_target(const std::string& path) {
  if (has_parent_segment(path)) return std::unexpected(escapes_root());
  if (path.back() == '/') {
    return std::unexpected(StorageError(ErrorKind::IsADirectory, "delete path is a directory"));
  }
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return DeleteTarget{std::string(), path};
  return DeleteTarget{path.substr(0, slash), path.substr(slash + 1)};
}

// Attempts at a claim name before giving up; a clash needs two equal random 64-bit numbers.
constexpr int kClaimAttempts = 4;

// A name in the claimed file's directory that no other claimant picks: hidden, of a fixed length
// (a long leaf must not make it too long), with the process id and 64 random bits.
std::string claim_name() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    // No entropy yet (early boot): the clock still differs between claimants that race, and
    // RENAME_NOREPLACE turns any clash into another attempt rather than a clobber.
    bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (reinterpret_cast<std::uintptr_t>(&bits) << 16);
  }
  char name[64];
  std::snprintf(name, sizeof name, ".quenrith-claim-%ld-%016llx", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(bits));
  return name;
}

// Moves `leaf` in `dir` to the private name `claimed`; returns 0 or the errno (ENOENT: nothing
// to claim). Without RENAME_NOREPLACE in the filesystem a plain rename does: only another
// claimant's identical random name could be replaced.
int claim(int dir, const char* leaf, const char* claimed) {
  if (::renameat2(dir, leaf, dir, claimed, RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  return ::renameat(dir, leaf, dir, claimed) == 0 ? 0 : errno;
}

// Moves `claimed` in `dir` back to `leaf` unless something took that name (EEXIST); returns 0 or
// the errno. Without RENAME_NOREPLACE a hard link, which never replaces a file either, and then
// the private name goes.
int restore(int dir, const char* claimed, const char* leaf) {
  if (::renameat2(dir, claimed, dir, leaf, RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  if (::linkat(dir, claimed, dir, leaf, 0) != 0) return errno;
  return ::unlinkat(dir, claimed, 0) == 0 ? 0 : errno;
}

}  // namespace

StorageResult<Removal> FsBackend::remove_version(const std::string& path,
                                                 const ObjectVersion& version) {
  if (version.token.empty()) return Backend::remove_version(path, version);
  QUENRITH_TRY(target, delete_target(path));
  const auto missing = Removal{Removal::Outcome::Missing, false, false};
  auto dir = open_beneath(target->parent, O_PATH | O_DIRECTORY);
  if (!dir) {
    if (dir.error().kind == ErrorKind::NotFound) return missing;
    return std::unexpected(std::move(dir.error()));
  }
  const int fd = dir->get();
  const char* leaf = target->leaf.c_str();

  // A directory is refused as unlinkat would refuse it, without moving it.
  struct stat st;
  if (::fstatat(fd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err == ENOENT) return missing;
    return std::unexpected(os_error(err, "failed to delete"));
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR, "failed to delete"));

  // The claim: whoever renames the file away first holds it; the others find nothing there.
  std::string claimed;
  int err = EEXIST;
  for (int attempt = 0; attempt < kClaimAttempts && err == EEXIST; ++attempt) {
    claimed = claim_name();
    err = claim(fd, leaf, claimed.c_str());
  }
  if (err == ENOENT) return missing;
  if (err != 0) return std::unexpected(os_error(err, "failed to delete"));

  // Put back unless a new file took the name meanwhile: that one replaced ours, as it would have
  // without the claim, so ours goes.
  const auto put_back = [&]() -> int {
    const int back = restore(fd, claimed.c_str(), leaf);
    if (back == EEXIST) return ::unlinkat(fd, claimed.c_str(), 0) == 0 ? 0 : errno;
    return back;
  };
  const auto restore_failed = [&](int cause) {
    return StorageError(ErrorKind::Unexpected, "failed to put back a claimed file")
        .with_context("claimed", claimed)
        .with_source(os_error_text(cause));
  };

  // It may have become a directory between the look and the claim.
  if (::fstatat(fd, claimed.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    if (const int back = put_back(); back != 0) return std::unexpected(restore_failed(back));
    return std::unexpected(os_error(EISDIR, "failed to delete"));
  }
  // A link counts as the file it leads to, which is what the read opened; the link itself goes.
  const bool same =
      ::fstatat(fd, claimed.c_str(), &st, 0) == 0 && version_of(st).token == version.token;
  if (!same) {
    if (const int back = put_back(); back != 0) return std::unexpected(restore_failed(back));
    return Removal{Removal::Outcome::Changed, false, false};
  }
  if (::unlinkat(fd, claimed.c_str(), 0) != 0) {
    const int cause = errno;
    if (const int back = put_back(); back != 0) return std::unexpected(restore_failed(back));
    return std::unexpected(os_error(cause, "failed to delete"));
  }
  return Removal{Removal::Outcome::Removed, false, false};
}

StorageResult<void> FsBackend::remove(const std::string& path) {
  QUENRITH_TRY(target, delete_target(path));
  const std::string& parent = target->parent;
  const std::string& leaf = target->leaf;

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
