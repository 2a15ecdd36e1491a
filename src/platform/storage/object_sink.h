// Streaming object reads: a backend hands an object's bytes, in order, to an ObjectSink as they
// arrive, and Backend::read_many keeps several such reads in flight at once.
//
// The sink says where the next bytes go (space), so a file read lands straight in the sink's
// memory and an HTTP body is copied once, from the client's buffer into it. A sink that cannot take
// bytes yet (it waits for another object's header) returns an empty span; the read is then paused
// and resumed once some other read has made progress. A sink that has seen enough to fail returns
// false from commit; its read ends there and the sink keeps the reason.
//
// A sink may also keep a place for bytes ahead of those it has in order (room_at): a reader that
// fetches ranges side by side then writes such bytes straight there, holding none of them, and
// tells the sink once their turn comes (commit_placed). Readers that read in order never ask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/storage/storage_error.h"

namespace quenrith::storage {

// What identifies the version of an object that was read: an ETag, a generation, or for a local
// file its device, inode, size and modification time. Reads of several ranges of one object are
// pinned to it; deletions may be made conditional on it.
struct ObjectVersion {
  std::string token;  // opaque to callers; empty when the store gave none
};

class ObjectSink {
 public:
  virtual ~ObjectSink() = default;

  // The object's length, before any byte. Returning false ends the read (the sink keeps why).
  virtual bool on_size(std::uint64_t size) = 0;

  // Writable space for the next bytes, valid until the matching commit. Empty: not now (the
  // read pauses). Never asked for once all `size` bytes have been committed.
  virtual std::span<std::byte> space() = 0;

  // `n` bytes (1 <= n <= space().size()) were written at the start of the last space(). Returning
  // false ends the read (the sink keeps why).
  virtual bool commit(std::size_t n) = 0;

  // Optional. Where the object's bytes from `offset` on (beyond every byte committed so far) may
  // be written ahead of their turn: a span starting at that byte, as long as the sink's place for
  // them goes, or empty when it keeps none there (the default; the reader then holds such bytes
  // and hands them over in order). Asking changes nothing. The span stays valid, and its bytes
  // untouched by the sink, until they are committed through commit_placed.
  virtual std::span<std::byte> room_at(std::uint64_t /*offset*/) { return {}; }

  // The next `n` bytes in order are the ones the reader wrote through room_at: the sink takes
  // them where they lie, as commit would. Returning false ends the read (the sink keeps why).
  // Never called by a reader that got no room.
  virtual bool commit_placed(std::size_t /*n*/) { return false; }
};

// One object to read: its path (as the Backend takes it) and where its bytes go.
struct ReadJob {
  std::string path;
  ObjectSink* sink = nullptr;  // borrowed for the call
};

// The outcome of one ReadJob. `stopped_by_sink` is set when the sink ended the read by returning
// false: the read is then neither an error nor complete, and the sink knows why.
struct ReadOutcome {
  StorageResult<ObjectVersion> result;
  bool stopped_by_sink = false;
};

// How a read ends whose sink took no bytes while nothing else could make it ready.
inline constexpr const char* kSinkStalled = "sink took no bytes while nothing else runs";

// Asked between waits while reads are in flight; returning true abandons every read still running
// (their outcomes are Unexpected errors "interrupted"). Empty: never interrupted.
using InterruptCheck = std::function<bool()>;

}  // namespace quenrith::storage
