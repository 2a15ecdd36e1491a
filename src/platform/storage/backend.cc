/*
 * Default behaviour of Backend that store-specific backends may replace. Batch operations run
 * their single-object versions one after another. A versioned removal falls back to plain
 * remove(). Streaming reads take the whole object with read() and then hand it to the sink through
 * feed_sink. Interrupt checks combine the backend's own check with one passed per call.
 */
#include "platform/storage/backend.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "lib/result.h"

namespace quenrith::storage {

InterruptCheck Backend::interrupt_check(const InterruptCheck& extra) const {
  if (!extra) return interrupt_check_;
  if (!interrupt_check_) return extra;
  // With both set, either one returning true stops the work. The lambda captures `this`, so it
  // must not be kept past the backend's life.
  return [this, extra] { return interrupt_check_() || extra(); };
}

std::vector<ReadOutcome> Backend::read_many(std::span<const ReadJob> jobs,
                                            const InterruptCheck& extra) {
  const InterruptCheck interrupted = interrupt_check(extra);
  std::vector<ReadOutcome> outcomes;
  outcomes.reserve(jobs.size());
  for (const ReadJob& job : jobs) {
    // The check runs only before each job starts. Once it stops, every remaining job still gets
    // its own "interrupted" outcome, so there is one outcome per job.
    if (interrupted && interrupted()) {
      outcomes.push_back({storage_fail(ErrorKind::Unexpected, "interrupted"), false});
      continue;
    }
    outcomes.push_back(read_into(job.path, *job.sink));
  }
  return outcomes;
}

StorageResult<Removal> Backend::remove_version(const std::string& path, const ObjectVersion&) {
  // An error from remove() is returned unchanged; success is reported as Removed, unconditional
  // and not uncertain.
  QUENRITH_TRY(removed, remove(path));
  return Removal{Removal::Outcome::Removed, true, false};
}

StorageResult<ObjectVersion> Backend::current_version(const std::string&) {
  return ObjectVersion{};
}

std::vector<StorageResult<ObjectVersion>> Backend::current_versions(
    std::span<const std::string> paths) {
  std::vector<StorageResult<ObjectVersion>> versions;
  versions.reserve(paths.size());
  for (const std::string& path : paths) versions.push_back(current_version(path));
  return versions;
}

std::vector<StorageResult<Removal>> Backend::remove_versions(
    std::span<const VersionedObject> objects) {
  std::vector<StorageResult<Removal>> removals;
  removals.reserve(objects.size());
  for (const VersionedObject& object : objects) {
    // A backend whose deletes never wait (a file vault) would otherwise never look.
    if (!removals.empty() && interrupted()) break;
    removals.push_back(remove_version(object.path, object.version));
    // The failed result stays as the last element, so the vector can be shorter than `objects`.
    if (!removals.back()) break;
  }
  return removals;
}

StorageError object_too_large(std::optional<std::uint64_t> size, std::uint64_t max_size) {
  // Size 5000 with limit 4096 gives "object of 5000 bytes exceeds the limit of 4096 bytes".
  std::string cause = size ? "object of " + std::to_string(*size) + " bytes" : "object";
  cause.append(" exceeds the limit of ").append(std::to_string(max_size)).append(" bytes");
  return StorageError(ErrorKind::Unexpected, "read from storage").with_source(std::move(cause));
}

ReadOutcome Backend::read_into(const std::string& path, ObjectSink& sink) {
  auto whole = read(path);
  if (!whole) return {std::unexpected(std::move(whole.error())), false};
  return feed_sink(whole->span(), sink);
}

ReadOutcome feed_sink(std::span<const std::byte> bytes, ObjectSink& sink) {
  // A sink that declines the size, or declines a commit, ends the read with an empty version and
  // the flag set, and no error.
  if (!sink.on_size(bytes.size())) return {ObjectVersion{}, true};
  while (!bytes.empty()) {
    const std::span<std::byte> space = sink.space();
    // Empty space fails the read with kSinkStalled, since nothing else could free room.
    if (space.empty()) {
      return {storage_fail(ErrorKind::Unexpected, kSinkStalled), false};
    }
    // Ten bytes into a sink offering four bytes at a time go in as 4, 4 and 2, with three commits.
    const std::size_t n = std::min(space.size(), bytes.size());
    std::memcpy(space.data(), bytes.data(), n);
    bytes = bytes.subspan(n);
    if (!sink.commit(n)) return {ObjectVersion{}, true};
  }
  return {ObjectVersion{}, false};
}

}  // namespace quenrith::storage
