#include "platform/storage/cloud_reader.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

#include "platform/storage/range_answer.h"
#include "platform/storage/range_parts.h"
#include "platform/storage/range_scheduler.h"

namespace quenrith::storage {
namespace {

using Take = http::TransferReceiver::Take;

constexpr std::string_view kObjectChanged = "object changed while it was read: ";

// `error`, as the failure of a read whose object was replaced under it.
StorageError object_changed(StorageError error) {
  error.kind = ErrorKind::Unexpected;
  error.message.insert(0, kObjectChanged);
  return error;
}

}  // namespace

class RangeReader {
 public:
  RangeReader(CloudBackend& backend, std::span<const ReadJob> jobs)
      : backend_(backend), retrier_(backend.retry_policy()) {
    const ReadTuning& tuning = backend.tuning();
    part_size_ = std::max<std::uint64_t>(tuning.part_size, 1);
    max_connections_ = std::max<std::size_t>(tuning.max_connections, 1);
    max_held_ = held_bound(0);
    jobs_.resize(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      RangeJob& job = jobs_[i];
      job.path = jobs[i].path;
      job.sink = jobs[i].sink;
      RangePart& part = job.parts.emplace_back();
      part.reader = this;
      part.job = &job;
      part.first = true;
    }
  }

  std::vector<ReadOutcome> run(const InterruptCheck& interrupted) {
    for (RangeJob& job : jobs_) {
      if (auto refused = backend_.refuse("GET", job.path)) fail(job, std::move(*refused));
    }
    int quiet_rounds = 0;
    while (!all_finished()) {
      if (interrupted && interrupted()) {
        for (RangeJob& job : jobs_) fail(job, StorageError(ErrorKind::Unexpected, "interrupted"));
        break;
      }
      start_transfers();
      const std::uint64_t before = progress_;
      if (client().in_flight() != 0) {
        client().poll(wait_time());
      } else if (backing_off()) {
        client().clock().sleep(wait_time());
      }
      sweep();
      for (RangeJob& job : jobs_) pump(job);
      resume_paused();
      if (progress_ != before || anything_may_move(jobs_, schedule_state())) {
        quiet_rounds = 0;
      } else if (++quiet_rounds >= 2) {
        // Every transfer waits for a sink and no sink moved: nothing can unblock them.
        for (RangeJob& job : jobs_) fail(job, StorageError(ErrorKind::Unexpected, kSinkStalled));
      }
    }
    sweep();
    std::vector<ReadOutcome> outcomes;
    outcomes.reserve(jobs_.size());
    for (RangeJob& job : jobs_) outcomes.push_back(std::move(job.outcome));
    return outcomes;
  }

  // --- the transfers' callbacks ---

  Take take(RangePart& part, long status, const std::vector<http::Header>& headers,
            std::span<const std::byte> bytes) {
    RangeJob& job = *part.job;
    if (job.finished) return Take::Abort;
    note_connected(part);
    if (!part.answered && !answer(part, status, headers)) return Take::Abort;
    // A repeated request brings again what earlier attempts already took: dropped here, so
    // nothing reaches the sink twice.
    const std::size_t seen = part.attempt_bytes < part.skip
                                 ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                       part.skip - part.attempt_bytes, bytes.size()))
                                 : 0;
    const std::span<const std::byte> fresh = bytes.subspan(seen);
    if (!fresh.empty()) {
      if (&job.parts.front() == &part) {
        if (!flush(job, part))
          return job.finished ? Take::Abort : pause(part, RangePart::Pause::Sink);
        const std::size_t taken = deliver(job, fresh);
        if (job.finished) return Take::Abort;
        if (taken == 0) return pause(part, RangePart::Pause::Sink);
        // The sink filled up mid-chunk: the rest waits here, in at most one receive buffer.
        part.arrivals.hold(pool_, fresh.subspan(taken));
      } else {
        const std::span<std::byte> room = job.sink->room_at(part.next_byte());
        const std::size_t placed = std::min(room.size(), fresh.size());
        const std::size_t rest = fresh.size() - placed;
        if (rest != 0 && pool_.held() != 0 && pool_.held() + rest > max_held_) {
          return pause(part, RangePart::Pause::Room);
        }
        if (placed != 0) std::memcpy(room.data(), fresh.data(), placed);
        part.arrivals.placed(placed);
        part.arrivals.hold(pool_, fresh.subspan(placed));
      }
      part.received += fresh.size();
    }
    part.attempt_bytes += bytes.size();
    ++progress_;
    return Take::Consumed;
  }

  void done(RangePart& part, std::expected<http::Response, http::TransportError> result) {
    if (result) note_connected(part);
    end_attempt(part);
    RangeJob& job = *part.job;
    if (job.finished) {
      part.state = RangePart::State::Done;
      return;
    }
    ++progress_;
    if (result && part.first && !job.size && result->status == 416) {
      // Nothing to read: only an empty object refuses a range starting at 0.
      if (!start_object(job, 0, backend_.version_of(result->headers))) return;
      part.end = 0;
      part.state = RangePart::State::Done;
      pump(job);
      return;
    }
    // An empty body: no byte came through take().
    if (result && result->success() && !part.answered &&
        !answer(part, result->status, result->headers)) {
      return;
    }
    if (result && result->success() && part.attempt_bytes != part.attempt_expected) {
      // The body ended before the bytes its answer announced: the connection broke.
      result = std::unexpected(
          http::TransportError{.kind = http::TransportError::Kind::Receive,
                               .message = "received " + std::to_string(part.attempt_bytes) +
                                          " of " + std::to_string(part.attempt_expected) + " bytes",
                               .in_body = true});
    }
    if (result && result->success()) {
      part.state = RangePart::State::Done;
      pump(job);
      return;
    }
    // (Transfers this reader aborted belong to finished jobs, handled above.)
    const http::RetryVerdict verdict = retrier_.after(
        result, part.attempts,
        [this](const http::Response& response) { return backend_.retry_response(response); });
    if (verdict.retry()) {
      http::note_retry(
          client().log(), "GET", [&] { return backend_.object_request("GET", job.path).url; },
          part.attempts + 1, *verdict.retry_after, result);
      retry_later(part, *verdict.retry_after);
      return;
    }
    if (!result) {
      http::TransportError failure = std::move(result.error());
      failure.message += verdict.note;
      fail(job, backend_.transport_failure(failure, "GET", range_of(part)));
      return;
    }
    StorageError error = backend_.refusal(*result, "GET", part.attempts, range_of(part));
    fail(job, result->status == 412 ? object_changed(std::move(error)) : std::move(error));
  }

 private:
  http::Client& client() const { return backend_.client(); }

  bool all_finished() const {
    return std::all_of(jobs_.begin(), jobs_.end(),
                       [](const RangeJob& job) { return job.finished; });
  }

  // The bound on held bytes once the objects announced `announced` bytes in all.
  std::uint64_t held_bound(std::uint64_t announced) const {
    const std::uint64_t tuned = backend_.tuning().max_held_bytes;
    if (tuned != 0) return tuned;
    const std::uint64_t floor = std::max(kDefaultMaxHeldBytes, 2 * part_size_);
    return std::clamp(announced / kHeldShareDivisor, floor, std::max(floor, kMaxHeldBytesCeiling));
  }

  ScheduleState schedule_state() const {
    return ScheduleState{
        .now = client().clock().now(),
        .in_flight = backend_.client().in_flight(),
        .max_connections = max_connections_,
        .allowed = std::min(max_connections_, known_open_ + kConnectionRamp),
        .part_size = part_size_,
        .ahead = max_held_ + part_size_,
        .sink_steps = sink_steps_,
    };
  }

  // The part's range for messages: until an answer says where the object ends, the range the
  // request asked for.
  static std::string range_of(const RangePart& part) {
    return range_text(part.begin, part.end ? *part.end : part.asked_end);
  }

  StorageError stream_error(const RangePart& part, std::string cause) const {
    const http::TransportError failure{.kind = http::TransportError::Kind::BodyLength,
                                       .message = std::move(cause),
                                       .in_body = true};
    return backend_.transport_failure(failure, "GET", range_of(part));
  }

  void finish(RangeJob& job, ReadOutcome outcome) {
    if (job.finished) return;
    job.finished = true;
    job.outcome = std::move(outcome);
    ++progress_;
    // Another sink may have waited for this one.
    ++sink_steps_;
  }
  void fail(RangeJob& job, StorageError error) {
    finish(job, ReadOutcome{.result = std::unexpected(std::move(error))});
  }
  void stop_by_sink(RangeJob& job) {
    finish(job, ReadOutcome{.result = ObjectVersion{}, .stopped_by_sink = true});
  }

  // Judges the status and headers of an attempt's answer before its first byte.
  bool answer(RangePart& part, long status, const std::vector<http::Header>& headers) {
    RangeJob& job = *part.job;
    const ObjectVersion version = backend_.version_of(headers);
    const RangeAsked asked{
        .from = part.asked_from,
        .end = part.asked_end,
        .size = job.size,
        .pinned = part.pinned ? &job.version : nullptr,
        .whole_allowed = part.first && (!job.size || part.end == job.size),
    };
    auto judged = judge_answer(status, headers, version, asked);
    if (!judged) {
      if (!judged.error().changed) {
        fail(job, stream_error(part, std::move(judged.error().text)));
        return false;
      }
      StorageError error(ErrorKind::Unexpected, std::move(judged.error().text));
      error.context.emplace_back("range", range_of(part));
      fail(job, object_changed(backend_.located(std::move(error))));
      return false;
    }
    if (!job.size && !start_object(job, judged->size, version)) return false;
    if (part.first) job.whole = judged->whole;
    part.end = judged->end;
    part.skip = part.next_byte() - judged->from;
    part.attempt_expected = judged->end - judged->from;
    part.attempt_bytes = 0;
    part.answered = true;
    return true;
  }

  // The first answer of an object: its size to the sink, its version kept.
  bool start_object(RangeJob& job, std::uint64_t size, ObjectVersion version) {
    job.size = size;
    job.version = std::move(version);
    announced_ += size;
    max_held_ = held_bound(announced_);
    if (!job.sink->on_size(size)) {
      stop_by_sink(job);
      return false;
    }
    return true;
  }

  Take pause(RangePart& part, RangePart::Pause why) {
    part.paused = why;
    return Take::Pause;
  }

  // Copies `bytes` into the sink as far as it takes them; returns how many it took.
  std::size_t deliver(RangeJob& job, std::span<const std::byte> bytes) {
    std::size_t taken = 0;
    while (taken < bytes.size()) {
      const std::span<std::byte> space = job.sink->space();
      if (space.empty()) {
        job.refused_at = sink_steps_;
        break;
      }
      const std::size_t n = std::min(space.size(), bytes.size() - taken);
      std::memcpy(space.data(), bytes.data() + taken, n);
      taken += n;
      const bool go_on = job.sink->commit(n);
      stepped(job, n);
      if (!go_on) {
        stop_by_sink(job);
        break;
      }
    }
    return taken;
  }

  // The sink took `n` more bytes in order.
  void stepped(RangeJob& job, std::uint64_t n) {
    job.delivered += n;
    job.refused_at.reset();
    ++sink_steps_;
    ++progress_;
  }

  // Hands over what `part` brought before its turn; true once nothing of it waits.
  bool flush(RangeJob& job, RangePart& part) {
    while (!part.arrivals.empty()) {
      const RangeArrivals::Front front = part.arrivals.front();
      if (front.placed != 0) {
        const bool go_on = job.sink->commit_placed(static_cast<std::size_t>(front.placed));
        stepped(job, front.placed);
        part.arrivals.consume(pool_, front.placed);
        if (!go_on) {
          stop_by_sink(job);
          return false;
        }
        continue;
      }
      const std::size_t taken = deliver(job, front.bytes);
      if (job.finished) return false;
      part.arrivals.consume(pool_, taken);
      if (taken < front.bytes.size()) return false;
    }
    return true;
  }

  // Hands over what is in order and moves to the next part; finishes the job at its end.
  void pump(RangeJob& job) {
    while (!job.finished && job.size) {
      RangePart& part = job.parts.front();
      if (!flush(job, part)) return;
      if (part.state != RangePart::State::Done || !part.end || job.delivered < *part.end) return;
      if (job.parts.size() > 1 || job.extend(part_size_)) {
        job.parts.pop_front();
        continue;
      }
      if (job.delivered != *job.size) {
        fail(job, stream_error(part, "the ranges ended at " + std::to_string(job.delivered) +
                                         " of " + std::to_string(*job.size) + " bytes"));
        return;
      }
      finish(job, ReadOutcome{.result = job.version});
    }
  }

  void retry_later(RangePart& part, std::chrono::milliseconds delay) {
    const auto& policy = backend_.retry_policy();
    part.state = RangePart::State::Waiting;
    if (policy.sleep) {
      policy.sleep(delay);
      part.not_before = client().clock().now();
    } else {
      part.not_before = client().clock().now() + delay;
    }
  }

  void start(RangeJob& job, RangePart& part) {
    // A request after the object's first answer is pinned to the version it named; one that
    // follows a broken attempt then asks only for the rest.
    part.pinned = job.size && !job.version.token.empty();
    part.asked_from = part.pinned && !job.whole ? part.next_byte() : part.begin;
    part.asked_end = part.end ? *part.end : part_size_;
    http::Request request = backend_.object_request("GET", job.path);
    request.headers.push_back({"Range", "bytes=" + range_text(part.asked_from, part.asked_end)});
    // The deadline follows what was asked for, never what the store announces.
    request.expected_length = part.asked_end - part.asked_from;
    request.attempt = part.attempts + 1;
    if (part.pinned) backend_.pin(request, job.version);
    if (auto signed_ok = backend_.sign(request); !signed_ok) {
      fail(job, backend_.located(std::move(signed_ok.error())));
      return;
    }
    ++part.attempts;
    part.answered = false;
    part.skip = 0;
    part.attempt_bytes = 0;
    part.attempt_expected = 0;
    // With every connection known to be open busy, this one may need a new one.
    part.opening = client().in_flight() >= known_open_;
    auto id = client().start(request, part);
    if (!id) {
      fail(job,
           backend_.located(
               StorageError(ErrorKind::Unexpected, "start GET request").with_source(id.error())));
      return;
    }
    part.transfer = *id;
    part.state = RangePart::State::Running;
  }

  // Gives a paused transfer's connection up; the range is asked for again later, from the byte
  // it reached. Not a failed attempt.
  void give_up(RangePart& part) {
    client().cancel(part.transfer);
    end_attempt(part);
    part.transfer = 0;
    part.paused = RangePart::Pause::None;
    part.state = RangePart::State::Waiting;
    --part.attempts;
  }

  // An answer proves the connection it came on open, and the server's accept queue drained of it.
  void note_connected(RangePart& part) {
    if (!part.opening) return;
    part.opening = false;
    ++known_open_;
  }
  void end_attempt(RangePart& part) {
    part.opening = false;
    part.transfer = 0;
    part.paused = RangePart::Pause::None;
  }

  // Starts waiting ranges while connections are free, as the scheduler ranks them; the range a
  // pull waits on takes a connection from a paused transfer when none is.
  void start_transfers() {
    for (;;) {
      const ScheduleState state = schedule_state();
      const auto candidate = next_candidate(jobs_, state);
      if (!candidate) return;
      if (state.in_flight >= state.allowed) {
        if (state.in_flight < state.max_connections) return;  // the ramp holds it back
        RangePart* victim = transfer_to_give_up(jobs_, *candidate);
        if (victim == nullptr) return;
        give_up(*victim);
      }
      start(*candidate->job, *candidate->part);
    }
  }

  bool backing_off() const {
    const auto now = client().clock().now();
    for (const RangeJob& job : jobs_) {
      if (job.finished) continue;
      for (const RangePart& part : job.parts) {
        if (part.state == RangePart::State::Waiting && part.not_before > now) return true;
      }
    }
    return false;
  }

  std::chrono::milliseconds wait_time() const {
    auto wait = kInterruptPollInterval;
    const auto now = client().clock().now();
    for (const RangeJob& job : jobs_) {
      if (job.finished) continue;
      for (const RangePart& part : job.parts) {
        if (part.state == RangePart::State::Waiting && part.not_before > now) {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(part.not_before - now);
          wait = std::min(left, wait);
        }
      }
    }
    return wait;
  }

  // Cancels transfers of finished jobs (never from inside a callback) and drops what they held.
  void sweep() {
    for (RangeJob& job : jobs_) {
      if (!job.finished) continue;
      for (RangePart& part : job.parts) {
        if (part.state == RangePart::State::Running && part.transfer != 0) {
          client().cancel(part.transfer);
          end_attempt(part);
        }
        part.state = RangePart::State::Done;
        part.arrivals.clear(pool_);
      }
    }
  }

  // Asks paused transfers again once what paused them may have changed: another sink took bytes
  // (for one paused by its sink), or held bytes went or room appeared (for one paused for room).
  void resume_paused() {
    for (RangeJob& job : jobs_) {
      for (RangePart& part : job.parts) {
        if (job.finished || part.state != RangePart::State::Running ||
            part.paused == RangePart::Pause::None) {
          continue;
        }
        const bool again =
            part.paused == RangePart::Pause::Sink
                ? job.refused_at != sink_steps_
                : &job.parts.front() == &part ||
                      pool_.held() + http::kTransferReceiveBufferBytes <= max_held_ ||
                      job.has_room_at(part.next_byte());
        if (!again) continue;
        part.paused = RangePart::Pause::None;
        client().resume(part.transfer);
      }
    }
  }

  CloudBackend& backend_;
  std::deque<RangeJob> jobs_;
  std::uint64_t part_size_ = kDefaultPartSize;
  std::size_t max_connections_ = kDefaultMaxConnections;
  std::uint64_t max_held_ = kDefaultMaxHeldBytes;
  std::uint64_t announced_ = 0;  // object sizes learnt so far, in all
  BlockPool pool_;
  std::size_t known_open_ = 0;    // connections an answer proved open
  std::uint64_t progress_ = 0;    // counts every step forward: bytes taken, answers, failures
  std::uint64_t sink_steps_ = 0;  // counts bytes handed to sinks and jobs finished
  http::Retrier retrier_;
};

http::TransferReceiver::Take RangePart::on_body(long status,
                                                const std::vector<http::Header>& headers,
                                                std::span<const std::byte> bytes) {
  return reader->take(*this, status, headers, bytes);
}

void RangePart::on_done(std::expected<http::Response, http::TransportError> result) {
  reader->done(*this, std::move(result));
}

std::vector<ReadOutcome> read_objects(CloudBackend& backend, std::span<const ReadJob> jobs,
                                      const InterruptCheck& interrupted) {
  RangeReader reader(backend, jobs);
  return reader.run(interrupted);
}

}  // namespace quenrith::storage
