// What each storage backend (local filesystem, S3, Cloud Storage, Azure Blob) implements. Paths
// handed to a backend are already normalised (normalize_path) and relative to its root.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/buffer.h"
#include "platform/storage/object_sink.h"
#include "platform/storage/storage_error.h"

namespace quenrith::storage {

// Setting name -> value, as gathered from the environment.
using Settings = std::map<std::string, std::string>;

class Backend {
 public:
  virtual ~Backend() = default;

  // Short service name used in error context: "fs", "s3", "gcs", "azblob".
  virtual std::string_view service() const = 0;

  // Reads the whole object. The backend learns the length before reading the body and fills one
  // Buffer of exactly that size; a body that ends short or fails is an Unexpected error
  // "read from storage". A missing object is NotFound.
  virtual StorageResult<Buffer> read(const std::string& path) = 0;

  // Deletes one object.
  virtual StorageResult<void> remove(const std::string& path) = 0;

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

 protected:
  // The check set by set_interrupt_check or `extra`, whichever is set (both: either may stop).
  InterruptCheck interrupt_check(const InterruptCheck& extra = {}) const;
  bool interrupted() const { return interrupt_check_ && interrupt_check_(); }

 private:
  InterruptCheck interrupt_check_;
};

// Hands `bytes` to `sink` as one object of that size, in as many pieces as the sink's space asks.
// A sink that pauses here fails the read: nothing else runs that could unblock it.
ReadOutcome feed_sink(std::span<const std::byte> bytes, ObjectSink& sink);

}  // namespace quenrith::storage
