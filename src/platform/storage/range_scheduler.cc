/*
 * Picks which waiting range runs next and which paused transfer yields its connection, reading the
 * RangeJob and RangePart state the reader keeps. next_candidate takes, per unfinished job, the
 * first part that may start, or makes the next part once the object's size is known. It then keeps
 * the candidate with the strongest need and, on a tie, the smallest distance. anything_may_move
 * combines both functions to tell whether progress is still possible without a sink taking bytes.
 */
#include "platform/storage/range_scheduler.h"

#include <tuple>

namespace quenrith::storage {
namespace {

using Need = Candidate::Need;

// The need of waiting part `part` of `job`, or nullopt when it may not start now.
std::optional<Need> need_of(const RangeJob& job, const RangePart& part,
                            const ScheduleState& state) {
  // Running and done parts, and parts still in back-off, are never candidates.
  if (part.state != RangePart::State::Waiting || part.not_before > state.now) return std::nullopt;
  if (&part == &job.parts.front()) {
    if (!job.refused_at) return Need::Urgent;
    // A refusing sink's front part stays out until the reader's sink step count differs from the
    // one recorded at the refusal.
    if (*job.refused_at == state.sink_steps) return std::nullopt;
    return Need::Refused;
  }
  const std::uint64_t at = part.next_byte();
  // Example: delivered 1,000,000 with ahead 4 MiB lets a part start whose next byte is up to
  // 5,194,304; beyond that, only room in the sink admits it.
  if (at <= job.delivered + state.ahead || job.has_room_at(at)) return Need::Ahead;
  return std::nullopt;
}

bool runs_unpaused(const std::deque<RangeJob>& jobs) {
  for (const RangeJob& job : jobs) {
    if (job.finished) continue;
    for (const RangePart& part : job.parts) {
      if (part.state == RangePart::State::Running && part.paused == RangePart::Pause::None) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

std::optional<Candidate> next_candidate(std::deque<RangeJob>& jobs, const ScheduleState& state) {
  std::optional<Candidate> best;
  const auto better = [&](const Candidate& c) {
    // std::tie compares need first (Urgent before Refused before Ahead), then distance; the strict
    // less keeps the earlier job on a full tie.
    return !best || std::tie(c.need, c.distance) < std::tie(best->need, best->distance);
  };
  for (RangeJob& job : jobs) {
    if (job.finished) continue;
    std::optional<Candidate> mine;
    // Until its first answer an object has one part, the request that learns its length.
    for (RangePart& part : job.parts) {
      if (auto need = need_of(job, part, state)) {
        mine = Candidate{&job, &part, *need, part.next_byte() - job.delivered};
        // Only each job's first startable part competes, the nearest to its delivery since parts
        // lie in order.
        break;
      }
    }
    if (!mine && job.size) {
      // The object's next range, made only if it could start.
      const RangePart& last = job.parts.back();
      const bool more = last.end && *last.end < *job.size;
      // extend is tried last, so a part is appended only when the same bound need_of uses would
      // let it start at once.
      if (more && (*last.end <= job.delivered + state.ahead || job.has_room_at(*last.end)) &&
          job.extend(state.part_size)) {
        mine = Candidate{&job, &job.parts.back(), Need::Ahead, *last.end - job.delivered};
      }
    }
    if (mine && better(*mine)) best = mine;
  }
  return best;
}

RangePart* transfer_to_give_up(std::deque<RangeJob>& jobs, const Candidate& candidate) {
  // Ranges ahead never take a connection; they wait for a free one.
  if (candidate.need == Need::Ahead) return nullptr;
  if (candidate.need == Need::Refused && runs_unpaused(jobs)) return nullptr;
  RangePart* victim = nullptr;
  auto rank = std::make_tuple(false, std::uint64_t{0});  // (refused by its sink, distance)
  for (RangeJob& job : jobs) {
    if (job.finished) continue;
    for (RangePart& part : job.parts) {
      if (part.state != RangePart::State::Running || part.paused == RangePart::Pause::None) {
        continue;
      }
      const auto mine =
          std::make_tuple(part.paused == RangePart::Pause::Sink, part.next_byte() - job.delivered);
      // The tuple prefers a part paused by its sink over one paused for room, then the one
      // farthest from its delivery; on ties the first found stays.
      if (victim == nullptr || mine > rank) {
        victim = &part;
        rank = mine;
      }
    }
  }
  return victim;
}

bool anything_may_move(std::deque<RangeJob>& jobs, const ScheduleState& state) {
  if (runs_unpaused(jobs)) return true;
  for (const RangeJob& job : jobs) {
    if (job.finished) continue;
    for (const RangePart& part : job.parts) {
      // A back-off still running counts as possible movement, since that part becomes a candidate
      // once it ends.
      if (part.state == RangePart::State::Waiting && part.not_before > state.now) return true;
    }
  }
  const auto candidate = next_candidate(jobs, state);
  // A candidate can move only with a free slot under allowed, or with a paused transfer it may
  // displace.
  return candidate &&
         (state.in_flight < state.allowed || transfer_to_give_up(jobs, *candidate) != nullptr);
}

}  // namespace quenrith::storage
