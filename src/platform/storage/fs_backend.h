// The local filesystem backend. Every path is confined to the root directory: a ".." segment is
// refused outright, and symbolic links are followed only while they stay beneath the root.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/buffer.h"
#include "platform/storage/backend.h"

namespace quenrith::storage {

// Owns one file descriptor.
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
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

class FsBackend final : public Backend {
 public:
  // How a path is resolved under the root. Beneath lets the kernel enforce the confinement
  // (openat2 with RESOLVE_BENEATH, which also refuses absolute links) and falls back to Realpath on
  // kernels without it; Realpath resolves with realpath() and checks the prefix, which a
  // concurrent rename can race.
  enum class Resolution { Beneath, Realpath };

  // `root` must be an existing directory in canonical absolute form (FsConfig::build makes it so).
  static StorageResult<std::unique_ptr<FsBackend>> open(
      std::string root, Resolution resolution = Resolution::Beneath);

  std::string_view service() const override { return "fs"; }
  StorageResult<Buffer> read(const std::string& path) override;
  StorageResult<void> remove(const std::string& path) override;
  // pread straight into the sink's space, at most 4 MiB at a time, asking the interrupt check
  // before each; the version is device, inode, size and mtime.
  ReadOutcome read_into(const std::string& path, ObjectSink& sink) override;

  const std::string& root() const { return root_; }

 private:
  struct OpenFile {
    UniqueFd fd;
    std::uint64_t size;
    ObjectVersion version;
  };
  // Opens a regular file under the root; directories and other kinds are refused.
  StorageResult<OpenFile> open_regular(const std::string& path);

  FsBackend(std::string root, UniqueFd root_fd, Resolution resolution)
      : root_(std::move(root)), root_fd_(std::move(root_fd)), resolution_(resolution) {}

  // Opens `relative` (no ".." segment, "" meaning the root) with `flags`, confined to the root.
  StorageResult<UniqueFd> open_beneath(const std::string& relative, int flags);
  StorageResult<UniqueFd> open_by_realpath(const std::string& relative, int flags);

  std::string root_;
  UniqueFd root_fd_;
  Resolution resolution_;
};

}  // namespace quenrith::storage
