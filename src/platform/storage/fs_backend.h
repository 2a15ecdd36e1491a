// The local filesystem backend. Every path is confined to the root directory: a ".." segment is
// refused outright, and symbolic links are followed only while they stay beneath the root.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/buffer.h"
#include "lib/file.h"
#include "platform/storage/backend.h"

namespace quenrith::storage {

class FsBackend final : public Backend {
 public:
  // How a path is resolved under the root. Beneath lets the kernel enforce the confinement
  // (openat2 with RESOLVE_BENEATH, which also refuses absolute links) and falls back to Realpath,
  // for the backend's life, where openat2 is missing (ENOSYS) or a sandbox refuses it (EPERM for
  // the root itself too); Realpath resolves with realpath() and checks the prefix, which a
  // concurrent rename can race.
  enum class Resolution { Beneath, Realpath };

  // `root` must be an existing directory in canonical absolute form (FsConfig::build makes it so).
  static StorageResult<std::unique_ptr<FsBackend>> open(
      std::string root, Resolution resolution = Resolution::Beneath);

  std::string_view service() const override { return "fs"; }
  // The file's own size is only a hint: it is read to its end in steps, so that a file claiming
  // more than it holds (sparse), one that reports 0 (as /proc files do) and one that grows while
  // read never make the read hold more than it got plus one step; a file whose size says it is
  // too large is refused before anything is read. The interrupt check is asked before each step.
  // A file that changed while it was read fails the read, so `version` is the one whose bytes
  // were returned.
  StorageResult<Buffer> read(const std::string& path, std::uint64_t max_size = kNoSizeLimit,
                             ObjectVersion* version = nullptr) override;
  StorageResult<void> remove(const std::string& path) override;
  // Claims the file first: renames it to a name of its own in the same directory (atomic, so of
  // two claimants only one gets it), then compares the claimed file with `version` and unlinks it,
  // or puts it back under its name, never over a file that took that name meanwhile.
  StorageResult<Removal> remove_version(const std::string& path,
                                        const ObjectVersion& version) override;
  // pread straight into the sink's space, at most 4 MiB at a time, asking the interrupt check
  // before each; the version is device, inode, size and mtime. The sink is told the size the file
  // had when opened and gets exactly that many bytes; a file that changed while it was read (its
  // size or modification time) fails the read.
  ReadOutcome read_into(const std::string& path, ObjectSink& sink) override;
  // A stat of the file the path leads to now, links followed as a read follows them.
  StorageResult<ObjectVersion> current_version(const std::string& path) override;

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
