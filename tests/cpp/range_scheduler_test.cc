// Which range runs next and which paused transfer gives its connection up, on hand-made states.
#include "platform/storage/range_scheduler.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace quenrith::storage {
namespace {

using Need = Candidate::Need;
using State = RangePart::State;
using Pause = RangePart::Pause;

// A sink that keeps room ahead from `room_from` on, or none.
struct Sink : ObjectSink {
  std::uint64_t room_from = UINT64_MAX;
  std::byte byte{};
  bool on_size(std::uint64_t) override { return true; }
  std::span<std::byte> space() override { return {}; }
  bool commit(std::size_t) override { return true; }
  std::span<std::byte> room_at(std::uint64_t offset) override {
    return offset >= room_from ? std::span<std::byte>(&byte, 1) : std::span<std::byte>();
  }
};

constexpr std::uint64_t kPart = 1000;

// An object of `size` bytes with `delivered` handed over, and parts from the one holding that
// byte on, each in `states` ("W" waiting, "R" running, "S" paused by its sink, "H" paused for
// room, "D" done).
RangeJob& add_job(std::deque<RangeJob>& jobs, Sink& sink, std::uint64_t size,
                  std::uint64_t delivered, const std::string& states) {
  RangeJob& job = jobs.emplace_back();
  job.sink = &sink;
  job.size = size;
  job.delivered = delivered;
  std::uint64_t begin = delivered / kPart * kPart;
  for (const char s : states) {
    RangePart& part = job.parts.emplace_back();
    part.job = &job;
    part.begin = begin;
    part.end = std::min(size, begin + kPart);
    part.first = begin == 0;
    part.state = s == 'W' ? State::Waiting : s == 'D' ? State::Done : State::Running;
    part.paused = s == 'S' ? Pause::Sink : s == 'H' ? Pause::Room : Pause::None;
    begin += kPart;
  }
  if (delivered > job.parts.front().begin) job.parts.front().received = delivered % kPart;
  return job;
}

ScheduleState state(std::size_t in_flight, std::size_t connections) {
  return {.now = std::chrono::steady_clock::now(),
          .in_flight = in_flight,
          .max_connections = connections,
          .allowed = connections,
          .part_size = kPart,
          .ahead = 2 * kPart,
          .sink_steps = 7};
}

TEST(RangeScheduler, ThePartAPullWaitsOnTakesAPausedConnection) {
  std::deque<RangeJob> jobs;
  Sink sinks[3];
  RangeJob& first = add_job(jobs, sinks[0], 10'000, 0, "W");
  add_job(jobs, sinks[1], 10'000, 0, "RHH");  // ahead ranges paused for room, 1000 and 2000 on
  RangeJob& waiting = add_job(jobs, sinks[2], 10'000, 500, "S");
  waiting.refused_at = 7;
  const auto candidate = next_candidate(jobs, state(4, 4));
  ASSERT_TRUE(candidate.has_value());
  EXPECT_EQ(candidate->job, &first);
  EXPECT_EQ(candidate->need, Need::Urgent);
  // A transfer paused by its sink first (its object waits anyway), then the farthest ahead.
  RangePart* victim = transfer_to_give_up(jobs, *candidate);
  EXPECT_EQ(victim, &waiting.parts.front());
  victim->state = State::Waiting;
  victim->paused = Pause::None;
  EXPECT_EQ(transfer_to_give_up(jobs, *candidate), &jobs[1].parts[2]);
}

TEST(RangeScheduler, ARefusedSinkWaitsForAnotherSinksStep) {
  std::deque<RangeJob> jobs;
  Sink sinks[2];
  RangeJob& refused = add_job(jobs, sinks[0], 10'000, 1000, "W");
  refused.refused_at = 7;
  add_job(jobs, sinks[1], 10'000, 0, "S");
  jobs[1].refused_at = 7;
  // No sink took bytes since it refused: its front range may not start, only the next one.
  auto candidate = next_candidate(jobs, state(1, 2));
  ASSERT_TRUE(candidate.has_value());
  EXPECT_EQ(candidate->need, Need::Ahead);
  EXPECT_EQ(candidate->part->begin, 2000u);
  EXPECT_EQ(refused.parts.size(), 2u) << "made for the purpose";
  // Once another sink stepped, its front range comes first, and takes a paused transfer's
  // connection only while nothing else moves.
  ScheduleState later = state(2, 2);
  later.sink_steps = 8;
  candidate = next_candidate(jobs, later);
  ASSERT_TRUE(candidate.has_value());
  EXPECT_EQ(candidate->part, &refused.parts.front());
  EXPECT_EQ(candidate->need, Need::Refused);
  EXPECT_EQ(transfer_to_give_up(jobs, *candidate), &jobs[1].parts.front());
  refused.parts[1].state = State::Running;
  EXPECT_EQ(transfer_to_give_up(jobs, *candidate), nullptr);
}

TEST(RangeScheduler, RangesAheadRunOnlyAsFarAsTheBoundOrTheSinksRoom) {
  std::deque<RangeJob> jobs;
  Sink sink;
  RangeJob& job = add_job(jobs, sink, 10'000, 0, "RRR");  // ranges up to 2000 ahead run
  EXPECT_FALSE(next_candidate(jobs, state(3, 8)).has_value());
  sink.room_from = 3000;
  const auto candidate = next_candidate(jobs, state(3, 8));
  ASSERT_TRUE(candidate.has_value());
  EXPECT_EQ(candidate->part->begin, 3000u);
  EXPECT_EQ(candidate->need, Need::Ahead);
  // A range ahead never takes a connection from anyone.
  job.parts[1].paused = Pause::Room;
  EXPECT_EQ(transfer_to_give_up(jobs, *candidate), nullptr);
}

TEST(RangeScheduler, ABackOffWaitsAndCountsAsMovement) {
  std::deque<RangeJob> jobs;
  Sink sink;
  RangeJob& job = add_job(jobs, sink, 10'000, 0, "W");
  job.refused_at = 7;
  job.parts.front().not_before = std::chrono::steady_clock::now() + std::chrono::hours(1);
  ScheduleState s = state(0, 2);
  s.ahead = 0;
  EXPECT_FALSE(next_candidate(jobs, s).has_value());
  EXPECT_TRUE(anything_may_move(jobs, s));
  job.parts.front().not_before = {};
  EXPECT_FALSE(anything_may_move(jobs, s)) << "a refused sink and nothing else: stalled";
}

}  // namespace
}  // namespace quenrith::storage
