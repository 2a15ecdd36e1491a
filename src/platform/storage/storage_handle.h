// The storage handle a Vault holds: a built backend behind the standard wrapping, which normalises
// paths, refuses reads of directory paths, and adds the operation, service and path to every error.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/buffer.h"
#include "platform/storage/backend.h"

namespace quenrith::storage {

// Trims Unicode white space at both ends, drops leading "/", collapses empty segments, keeps one
// trailing "/" if the input had one; "" becomes "/". "." and ".." are left alone.
std::string normalize_path(std::string_view path);

class StorageHandle {
 public:
  explicit StorageHandle(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

  // The whole object, which may hold at most `max_size` bytes; `version`, when given, receives the
  // version of the object read (see Backend::read).
  StorageResult<Buffer> read(std::string_view path, std::uint64_t max_size = kNoSizeLimit,
                             ObjectVersion* version = nullptr);
  StorageResult<void> remove(std::string_view path);
  // Deletes `path` only if it is still `version` (see Backend::remove_version).
  StorageResult<Removal> remove_version(std::string_view path, const ObjectVersion& version);

  // The version `path` has now (see Backend::current_version); NotFound when it is gone.
  StorageResult<ObjectVersion> current_version(std::string_view path);
  // Several of each, side by side where the backend can (see Backend::current_versions and
  // remove_versions); paths are normalised here and errors decorated as the single ones' are.
  std::vector<StorageResult<ObjectVersion>> current_versions(std::span<const std::string> paths);
  std::vector<StorageResult<Removal>> remove_versions(std::span<const VersionedObject> objects);

  // Streams each job's object into its sink, several at once where the backend can (see
  // Backend::read_many); paths are normalised here and errors decorated as read()'s are.
  std::vector<ReadOutcome> read_many(std::span<const ReadJob> jobs,
                                     const InterruptCheck& interrupted);

  std::string_view service() const { return backend_->service(); }

  // See Backend::set_interrupt_check.
  void set_interrupt_check(InterruptCheck check) {
    backend_->set_interrupt_check(std::move(check));
  }
  bool interrupted() const { return backend_->interrupted(); }
  // See Backend::set_log.
  void set_log(PullLog* log) { backend_->set_log(log); }

 private:
  std::unique_ptr<Backend> backend_;
};

}  // namespace quenrith::storage
