// What each storage backend (local filesystem, S3, Cloud Storage, Azure Blob) implements. Paths
// handed to a backend are already normalised (normalize_path) and relative to its root.
//
// Why not a packaged storage library: none covers the three stores in C++ from Debian's archive;
// their SDKs are large, start threads of their own, and give other error kinds and texts.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/buffer.h"
#include "lib/pull_log.h"
#include "platform/storage/object_sink.h"
#include "platform/storage/storage_error.h"

namespace quenrith::storage {

// Setting name -> value, as gathered from the environment.
using Settings = std::map<std::string, std::string>;

// The size limit of a whole-object read that has none.
inline constexpr std::uint64_t kNoSizeLimit = std::numeric_limits<std::uint64_t>::max();

// How a delete made conditional on the version that was read ended (Backend::remove_version).
struct Removal {
  enum class Outcome {
    Removed,  // the object was still that version, and it is gone now
    Changed,  // the object is another version now: it was left as it is (a store that answers a
              // pinned delete of a missing object with 412, as HTTP has it, reports a gone one so)
    Missing,  // there was no object any more
  };
  Outcome outcome = Outcome::Removed;
  // The delete could not be made conditional (the store refused the condition, or the read gave
  // no version): whatever was there was deleted, and Changed is never reported.
  bool unconditional = false;
  // An earlier attempt got no answer, or one that does not say whether it took effect: Changed
  // or Missing may then be what our own delete did.
  bool uncertain = false;
};

// One object at the version a read gave it (Backend::remove_versions).
struct VersionedObject {
  std::string path;
  ObjectVersion version;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Short service name used in error context: "fs", "s3", "gcs", "azblob".
  virtual std::string_view service() const = 0;

  // Reads the whole object, which may hold at most `max_size` bytes. A cloud backend learns the
  // length before reading the body and fills one Buffer of that size; a file is read to its end in
  // steps, its reported size only a hint. A body that ends short or fails is an Unexpected error
  // "read from storage"; so is a larger object, its source giving the limit (object_too_large),
  // found from the announced length before anything is allocated, or else once the bytes read
  // pass the limit. A missing object is NotFound. `version`, when given, receives the version of
  // the object that was read (empty when the store gave none).
  virtual StorageResult<Buffer> read(const std::string& path, std::uint64_t max_size = kNoSizeLimit,
                                     ObjectVersion* version = nullptr) = 0;

  // Deletes one object, whatever its version. Deleting what is not there succeeds.
  virtual StorageResult<void> remove(const std::string& path) = 0;

  // Deletes one object only if it is still `version` (as a read returned it): two readers that
  // both try can never both see Removed, and an object replaced since it was read stays. This
  // default cannot make the delete conditional: it calls remove() and says so (unconditional).
  virtual StorageResult<Removal> remove_version(const std::string& path,
                                                const ObjectVersion& version);

  // The version the object has now, as a read of it would give it (see read): NotFound when there
  // is no object. One look, no bytes of the object. This default cannot tell and gives an empty
  // version, which callers take as unknown.
  virtual StorageResult<ObjectVersion> current_version(const std::string& path);

  // current_version() of each path, side by side where the store allows; results in the order of
  // `paths`. This default looks them up one after another.
  virtual std::vector<StorageResult<ObjectVersion>> current_versions(
      std::span<const std::string> paths);

  // remove_version() of each object, side by side where the store allows; results in the order
  // of `objects`. This default deletes one after another and stops after a failure, or before the
  // next delete when the interrupt check says stop: the results then end there, and what follows
  // was not touched.
  virtual std::vector<StorageResult<Removal>> remove_versions(
      std::span<const VersionedObject> objects);

  // Streams every job's object into its sink and returns the outcomes in job order. One job's
  // failure does not end the others. Cloud backends keep several transfers in flight (every
  // object, and byte ranges of a large one, each range pinned to the version first seen); this
  // default reads the objects one after another with read_into. `interrupted` is asked between
  // waits; when it says so, every unfinished job ends as an Unexpected error "interrupted".
  virtual std::vector<ReadOutcome> read_many(std::span<const ReadJob> jobs,
                                             const InterruptCheck& interrupted);

  // Streams one object into `sink`. A missing object is NotFound; a body that ends short or
  // fails is an Unexpected error "read from storage". This default reads the whole object with
  // read() and then copies it into the sink.
  virtual ReadOutcome read_into(const std::string& path, ObjectSink& sink);

  // From now on every operation asks `check` while it waits (for the network, between windows of
  // a file, between objects), besides any check handed to read_many; when it says stop, the
  // operation ends as an Unexpected error "interrupted". Empty: never interrupted.
  virtual void set_interrupt_check(InterruptCheck check) { interrupt_check_ = std::move(check); }

  // Asks the check set by set_interrupt_check (false without one).
  bool interrupted() const { return interrupt_check_ && interrupt_check_(); }

  // From now on the backend counts what it fetches (and sends) in `log`'s figures and, where the
  // log wants them, leaves records of its requests. Null: none. `log` must outlive the backend's
  // use.
  virtual void set_log(PullLog* log) { log_ = log; }

 protected:
  // The check set by set_interrupt_check or `extra`, whichever is set (both: either may stop).
  InterruptCheck interrupt_check(const InterruptCheck& extra = {}) const;
  // Adds `bytes` to the log's figures, if there is a log.
  void count_fetched(std::uint64_t bytes) {
    if (log_ != nullptr) log_->figures().bytes_fetched += bytes;
  }

 private:
  InterruptCheck interrupt_check_;
  PullLog* log_ = nullptr;
};

// The error of a whole-object read refused by its size limit: "read from storage", source
// "object of {size} bytes exceeds the limit of {max_size} bytes" ("object exceeds ..." when the
// size is not known, only that it passes the limit).
StorageError object_too_large(std::optional<std::uint64_t> size, std::uint64_t max_size);

// Hands `bytes` to `sink` as one object of that size, in as many pieces as the sink's space asks.
// A sink that pauses here fails the read: nothing else runs that could unblock it.
ReadOutcome feed_sink(std::span<const std::byte> bytes, ObjectSink& sink);

}  // namespace quenrith::storage
