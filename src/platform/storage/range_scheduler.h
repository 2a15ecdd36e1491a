// Which range of which object gets a connection next, and which paused transfer gives its
// connection up when none is free. The rules, in order:
//
// - The part a pull waits on comes first: the front range of an object (the one holding its next
//   byte in order) whose sink takes bytes, or has not been asked yet (every object's first
//   request). It always gets a connection: when none is free it takes one from a paused transfer,
//   a range whose sink refused bytes before one paused only for room, the farthest ahead first.
// - The front range of an object whose sink refused bytes waits until another sink has taken
//   some (nothing else can make it ready); then it comes next, but takes a connection from a
//   paused transfer only when no transfer moves at all.
// - Ranges ahead of the front follow, nearest to their object's delivery first, and only as far
//   ahead as the bound on held bytes lets them run, unless the sink has room for them in place.
// - A range in its retry back-off waits for it.
//
// A paused transfer keeps its connection until someone needs it: asked again, it costs nothing,
// while a range that gives its connection up is asked for again from the byte it reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "platform/storage/range_parts.h"

namespace quenrith::storage {

struct ScheduleState {
  ReadClock::time_point now;
  std::size_t in_flight = 0;
  std::size_t max_connections = 1;
  std::size_t allowed = 1;  // transfers the reader lets run now (<= max_connections)
  std::uint64_t part_size = 1;
  std::uint64_t ahead = 0;       // how far past delivery a held range may begin
  std::uint64_t sink_steps = 0;  // the reader's count of sink steps (RangeJob::refused_at)
};

struct Candidate {
  enum class Need { Urgent, Refused, Ahead };  // in that order of precedence
  RangeJob* job = nullptr;
  RangePart* part = nullptr;
  Need need = Need::Ahead;
  std::uint64_t distance = 0;  // from the object's delivery to the range's next byte
};

// The waiting range that should run next, if any; it may be the next range of an object, made
// for the purpose.
std::optional<Candidate> next_candidate(std::deque<RangeJob>& jobs, const ScheduleState& state);

// The transfer that gives its connection up for `candidate`, when the candidate's need allows
// taking one: null when none may.
RangePart* transfer_to_give_up(std::deque<RangeJob>& jobs, const Candidate& candidate);

// Whether anything may still move without a sink taking bytes first: a transfer that runs, a
// back-off that runs out, or a range that the rules above would start.
bool anything_may_move(std::deque<RangeJob>& jobs, const ScheduleState& state);

}  // namespace quenrith::storage
