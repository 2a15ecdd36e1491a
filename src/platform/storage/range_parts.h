// What the ranged reader knows of each object it reads (a RangeJob) and of each byte range of it
// (a RangePart): shared by the reader, which moves bytes, and the scheduler, which decides which
// range gets a connection.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "platform/http/http_client.h"
#include "platform/storage/held_bytes.h"
#include "platform/storage/object_sink.h"

namespace quenrith::storage {

class RangeReader;
struct RangeJob;

using ReadClock = http::Clock;

// One byte range of an object and the transfer that fetches it. The transfer's callbacks go to
// the reader.
struct RangePart final : http::TransferReceiver {
  RangeReader* reader = nullptr;
  RangeJob* job = nullptr;
  std::uint64_t begin = 0;
  std::optional<std::uint64_t> end;  // unknown for an object's first request until answered
  bool first = false;                // learns the object's length and version

  // Bytes of the range taken (handed over, placed or held), over all attempts: a new attempt
  // asks from here (pinned) or skips this many.
  std::uint64_t received = 0;
  RangeArrivals arrivals;  // taken, not yet handed over in order

  enum class State { Waiting, Running, Done } state = State::Waiting;
  // Why a running transfer is paused: its sink takes no bytes now, or what it would bring
  // beyond the sink's room would exceed the bound on held bytes.
  enum class Pause { None, Sink, Room } paused = Pause::None;
  int attempts = 0;                    // of this range's requests, each a full attempt
  ReadClock::time_point not_before{};  // a retry's back-off
  http::Client::TransferId transfer = 0;

  // The running attempt.
  std::uint64_t asked_from = 0;  // the byte range it asked for
  std::uint64_t asked_end = 0;
  bool pinned = false;              // to RangeJob::version
  bool opening = false;             // it may be opening a new connection, not answered yet
  bool answered = false;            // its status and headers were judged
  std::uint64_t skip = 0;           // bytes at the start of its body taken before
  std::uint64_t attempt_bytes = 0;  // body bytes it brought
  std::uint64_t attempt_expected = 0;

  std::uint64_t next_byte() const { return begin + received; }

  Take on_body(long status, const std::vector<http::Header>& headers,
               std::span<const std::byte> bytes) override;
  void on_done(std::expected<http::Response, http::TransportError> result) override;
};

struct RangeJob {
  std::string path;
  ObjectSink* sink = nullptr;
  std::optional<std::uint64_t> size;
  ObjectVersion version;
  bool whole = false;           // the store ignored Range: one transfer brings everything
  std::uint64_t delivered = 0;  // bytes handed over in order
  // From the part holding byte `delivered` on; made as they are needed and dropped once
  // delivered, so their number follows what is in flight, never the size the store announced. A
  // deque: transfers point at their part.
  std::deque<RangePart> parts;
  // The reader's count of sink steps when this sink last took no bytes; reset once it takes
  // some. A sink that refused can only become ready through another sink's step.
  std::optional<std::uint64_t> refused_at;
  bool finished = false;
  ReadOutcome outcome{.result = ObjectVersion{}};

  // Whether byte `offset` (not yet handed over) has a place in the sink already.
  bool has_room_at(std::uint64_t offset) const { return !sink->room_at(offset).empty(); }

  // Adds the part after the last one, if the object goes on; false at its end.
  bool extend(std::uint64_t part_size) {
    const RangePart& last = parts.back();
    if (!size || !last.end || *last.end >= *size) return false;
    const std::uint64_t begin = *last.end;
    RangePart& part = parts.emplace_back();
    part.reader = last.reader;
    part.job = this;
    part.begin = begin;
    part.end = std::min<std::uint64_t>(*size, begin + part_size);
    return true;
  }
};

}  // namespace quenrith::storage
