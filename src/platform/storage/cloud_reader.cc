#include "platform/storage/cloud_reader.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/storage/cloud_common.h"

namespace quenrith::storage {
namespace {

using Clock = http::Clock;

// Bytes of ranges that arrived early are kept in blocks of this size, reused from a free list, so
// that what is held costs what it holds (no growth by doubling, no heap left fragmented).
constexpr std::size_t kHeldBlockBytes = 64 * 1024;

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
};

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "bytes first-last/total" with first <= last < total.
std::optional<ContentRange> parse_content_range(std::string_view text) {
  text = trim_ascii_space(text);
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  const std::size_t dash = text.find('-');
  const std::size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  const auto first = parse_u64(text.substr(0, dash));
  const auto last = parse_u64(text.substr(dash + 1, slash - dash - 1));
  const auto total = parse_u64(text.substr(slash + 1));
  if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

std::optional<std::string_view> header_of(const std::vector<http::Header>& headers,
                                          std::string_view name) {
  for (const http::Header& header : headers) {
    if (ascii_iequals(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

std::string range_text(std::uint64_t begin, std::optional<std::uint64_t> end) {
  std::string out = std::to_string(begin) + "-";
  if (end && *end > begin) out += std::to_string(*end - 1);
  return out;
}

class Reader;
struct Job;

// One byte range of an object and the transfer that fetches it.
struct Part final : http::TransferReceiver {
  Reader* reader = nullptr;
  Job* job = nullptr;
  std::uint64_t begin = 0;
  std::optional<std::uint64_t> end;  // unknown for an object's first request until answered
  bool first = false;                // learns the object's length and version

  std::uint64_t received = 0;  // bytes of the range taken (delivered or held), over all attempts
  std::deque<std::unique_ptr<std::byte[]>> held;  // blocks of kHeldBlockBytes, in order
  std::size_t held_from = 0;   // offset of the first byte not yet delivered in held.front()
  std::size_t held_bytes = 0;  // held and not yet delivered

  enum class State { Waiting, Running, Done } state = State::Waiting;
  int attempts = 0;            // of this range's request
  bool retry_pending = false;  // waiting for its back-off to pass
  Clock::time_point not_before{};
  http::Client::TransferId transfer = 0;
  bool head_checked = false;  // for the running attempt
  std::uint64_t skip = 0;     // bytes at the start of this attempt's body taken before
  std::uint64_t attempt_bytes = 0;
  std::uint64_t attempt_expected = 0;
  bool paused = false;
  bool waits_for_room = false;  // paused by the bound on held bytes, not by the sink
  std::uint64_t paused_at = 0;  // the reader's progress count when it paused

  std::size_t held_size() const { return held_bytes; }
  std::uint64_t length() const { return *end - begin; }

  Take on_body(long status, const std::vector<http::Header>& headers,
               std::span<const std::byte> bytes) override;
  void on_done(std::expected<http::Response, http::TransportError> result) override;
};

struct Job {
  std::string path;
  ObjectSink* sink = nullptr;
  std::optional<std::uint64_t> size;
  ObjectVersion version;
  std::uint64_t delivered = 0;
  // From the part holding byte `delivered` on; made as they are started and dropped once
  // delivered, so their number follows what is in flight, never the size the store announced. A
  // deque: transfers point at their part.
  std::deque<Part> parts;
  std::size_t next_start = 0;  // index of the first part never started
  bool finished = false;
  ReadOutcome outcome{ObjectVersion{}, false};
};

class Reader {
 public:
  Reader(CloudBackend& backend, std::span<const ReadJob> jobs)
      : backend_(backend), retrier_(backend.retry_policy()) {
    const ReadTuning& tuning = backend.tuning();
    part_size_ = std::max<std::uint64_t>(tuning.part_size, 1);
    max_connections_ = std::max<std::size_t>(tuning.max_connections, 1);
    max_held_ = tuning.max_held_bytes != 0 ? tuning.max_held_bytes
                                           : std::max(kDefaultMaxHeldBytes, 2 * part_size_);
    jobs_.resize(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      Job& job = jobs_[i];
      job.path = jobs[i].path;
      job.sink = jobs[i].sink;
      Part& part = job.parts.emplace_back();
      part.reader = this;
      part.job = &job;
      part.first = true;
      part.end = part_size_;
    }
  }

  std::vector<ReadOutcome> run(const InterruptCheck& interrupted) {
    for (Job& job : jobs_) {
      if (auto refused = backend_.refuse("GET", job.path)) fail(job, std::move(*refused));
    }
    std::uint64_t quiet_rounds = 0;
    while (!all_finished()) {
      if (interrupted && interrupted()) {
        for (Job& job : jobs_) {
          if (!job.finished) fail(job, StorageError(ErrorKind::Unexpected, "interrupted"));
        }
        break;
      }
      start_transfers();
      const std::uint64_t before = progress_;
      if (client().in_flight() != 0) {
        client().poll(wait_time());
      } else if (!stalled_by_sinks()) {
        client().clock().sleep(wait_time());  // a retry's back-off
      }
      sweep();
      for (Job& job : jobs_) pump(job);
      resume_paused();
      if (progress_ != before) {
        quiet_rounds = 0;
      } else if (stalled_by_sinks() && ++quiet_rounds >= 2) {
        // Every transfer waits for a sink and no sink moved: nothing can unblock them.
        for (Job& job : jobs_) {
          if (!job.finished) {
            fail(job, StorageError(ErrorKind::Unexpected, kSinkStalled));
          }
        }
      }
    }
    sweep();
    std::vector<ReadOutcome> outcomes;
    outcomes.reserve(jobs_.size());
    for (Job& job : jobs_) outcomes.push_back(std::move(job.outcome));
    return outcomes;
  }

  // --- used by Part ---

  http::TransferReceiver::Take take(Part& part, long status,
                                    const std::vector<http::Header>& headers,
                                    std::span<const std::byte> bytes) {
    Job& job = *part.job;
    if (job.finished) return http::TransferReceiver::Take::Abort;
    if (!part.head_checked) {
      if (!check_head(part, status, headers)) return http::TransferReceiver::Take::Abort;
      part.head_checked = true;
    }
    if (bytes.size() > part.attempt_expected - part.attempt_bytes) {
      fail(job, stream_error(part, "the body is longer than its range"));
      return http::TransferReceiver::Take::Abort;
    }
    // A repeated request brings again what earlier attempts already took: dropped here, so
    // nothing reaches the sink twice.
    const std::size_t seen = part.attempt_bytes < part.skip
                                 ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                       part.skip - part.attempt_bytes, bytes.size()))
                                 : 0;
    const std::span<const std::byte> fresh = bytes.subspan(seen);
    const bool current = &job.parts.front() == &part;
    if (fresh.empty()) {
      // Nothing new.
    } else if (current) {
      flush_held(job, part);
      if (job.finished) return http::TransferReceiver::Take::Abort;
      if (part.held_size() != 0) return pause(part);
      std::size_t taken = deliver(job, fresh);
      if (job.finished) return http::TransferReceiver::Take::Abort;
      if (taken == 0) return pause(part);
      if (taken < fresh.size()) {
        // The sink filled up mid-chunk: the rest waits here, in at most one receive buffer.
        hold(part, fresh.subspan(taken));
      }
    } else {
      if (held_total_ + fresh.size() > max_held_ && held_total_ != 0) {
        part.waits_for_room = true;
        return pause(part);
      }
      hold(part, fresh);
    }
    part.received += fresh.size();
    part.attempt_bytes += bytes.size();
    ++progress_;
    return http::TransferReceiver::Take::Consumed;
  }

  void done(Part& part, std::expected<http::Response, http::TransportError> result) {
    part.transfer = 0;
    part.paused = false;
    Job& job = *part.job;
    if (job.finished) {
      part.state = Part::State::Done;
      return;
    }
    ++progress_;
    const bool nothing_to_read =
        part.first && part.received == 0 && result && result->status == 416;
    if (!result || (!result->success() && !nothing_to_read)) {
      // (Transfers this reader aborted belong to finished jobs, handled above.)
      http::RetryVerdict verdict = retrier_.after(
          result, part.attempts,
          [this](const http::Response& response) { return backend_.retry_response(response); });
      if (verdict.retry()) {
        retry_later(part, *verdict.retry_after);
        return;
      }
      if (!result) {
        http::TransportError noted = result.error();
        noted.message += verdict.note;
        fail(job, backend_.transport_failure(noted, "GET", range_text(part.begin, part.end)));
        return;
      }
    }
    const http::Response& response = *result;
    if (nothing_to_read) {
      // Nothing to read: only an empty object refuses a range starting at 0.
      if (!start_object(job, part, 0, response.headers)) return;
      part.end = 0;
      part.state = Part::State::Done;
      pump(job);
      return;
    }
    if (!response.success()) {
      StorageError error =
          backend_.refusal(response, "GET", part.attempts, range_text(part.begin, part.end));
      if (response.status == 412) {
        error.kind = ErrorKind::Unexpected;
        error.message = "object changed while it was read: " + error.message;
      }
      fail(job, std::move(error));
      return;
    }
    if (!part.head_checked) {
      // An empty body: no byte came through take().
      if (!check_head(part, response.status, response.headers)) return;
      part.head_checked = true;
    }
    if (part.attempt_bytes != part.attempt_expected) {
      fail(job, stream_error(part, "received " + std::to_string(part.attempt_bytes) + " of " +
                                       std::to_string(part.attempt_expected) + " bytes"));
      return;
    }
    part.state = Part::State::Done;
    pump(job);
  }

 private:
  http::Client& client() { return backend_.client(); }

  bool all_finished() const {
    return std::all_of(jobs_.begin(), jobs_.end(), [](const Job& job) { return job.finished; });
  }

  StorageError stream_error(const Part& part, std::string cause) const {
    http::TransportError failure{.kind = http::TransportError::Kind::BodyLength,
                                 .message = std::move(cause),
                                 .in_body = true};
    return backend_.transport_failure(failure, "GET", range_text(part.begin, part.end));
  }

  void fail(Job& job, StorageError error) {
    if (job.finished) return;
    job.finished = true;
    job.outcome = ReadOutcome{std::unexpected(std::move(error)), false};
    release(job);
  }

  void stop_by_sink(Job& job) {
    if (job.finished) return;
    job.finished = true;
    job.outcome = ReadOutcome{ObjectVersion{}, true};
    release(job);
  }

  void release(Job& job) {
    for (Part& part : job.parts) {
      held_total_ -= part.held_size();
      for (auto& block : part.held) spare_blocks_.push_back(std::move(block));
      part.held.clear();
      part.held_from = 0;
      part.held_bytes = 0;
    }
    ++progress_;
  }

  // Checks the status and headers of an attempt's answer before its first byte.
  bool check_head(Part& part, long status, const std::vector<http::Header>& headers) {
    Job& job = *part.job;
    if (status == 200) {
      // The store ignored the range: only acceptable as the whole object, from its start, and
      // only if no earlier answer split the object into ranges.
      if (!part.first || (job.size && part.end != job.size)) {
        fail(job, stream_error(part, "the store answered a range request with the whole object"));
        return false;
      }
      const auto length = header_of(headers, "Content-Length");
      const auto size = length ? parse_u64(trim_ascii_space(*length)) : std::nullopt;
      if (!size || (job.size && *size != *job.size)) {
        fail(job, stream_error(part, job.size ? "the object's length changed between attempts"
                                              : "the answer does not say the object's length"));
        return false;
      }
      if (!job.size && !start_object(job, part, *size, headers)) return false;
      part.end = *size;
      part.attempt_expected = *size;
      part.attempt_bytes = 0;
      return true;
    }
    if (status != 206) {
      fail(job, stream_error(part, "unexpected status " + std::to_string(status)));
      return false;
    }
    const auto header = header_of(headers, "Content-Range");
    const auto range = header ? parse_content_range(*header) : std::nullopt;
    if (!range || range->first != part.begin || (job.size && range->total != *job.size) ||
        (part.end && job.size && range->last + 1 != *part.end)) {
      fail(job, stream_error(part, "the answer's Content-Range does not match the request"));
      return false;
    }
    if (!job.size) {
      if (!start_object(job, part, range->total, headers)) return false;
      part.end = range->last + 1;
    }
    part.attempt_expected = *part.end - part.begin;
    part.attempt_bytes = 0;
    return true;
  }

  // The first answer of an object: its size to the sink, its version kept.
  bool start_object(Job& job, Part&, std::uint64_t size, const std::vector<http::Header>& headers) {
    job.size = size;
    job.version = backend_.version_of(headers);
    if (!job.sink->on_size(size)) {
      stop_by_sink(job);
      return false;
    }
    return true;
  }

  // Adds the part after the last one, if the object goes on; false at its end.
  bool extend(Job& job) {
    const Part& last = job.parts.back();
    if (!job.size || !last.end || *last.end >= *job.size) return false;
    const std::uint64_t begin = *last.end;
    Part& part = job.parts.emplace_back();
    part.reader = this;
    part.job = &job;
    part.begin = begin;
    part.end = std::min<std::uint64_t>(*job.size, begin + part_size_);
    return true;
  }

  http::TransferReceiver::Take pause(Part& part) {
    part.paused = true;
    part.paused_at = progress_;
    return http::TransferReceiver::Take::Pause;
  }

  void hold(Part& part, std::span<const std::byte> bytes) {
    held_total_ += bytes.size();
    while (!bytes.empty()) {
      // Where the next byte goes, counted from the start of the first block.
      const std::size_t end = part.held_from + part.held_bytes;
      if (end == part.held.size() * kHeldBlockBytes) {
        if (spare_blocks_.empty()) {
          part.held.push_back(std::make_unique_for_overwrite<std::byte[]>(kHeldBlockBytes));
        } else {
          part.held.push_back(std::move(spare_blocks_.back()));
          spare_blocks_.pop_back();
        }
      }
      const std::size_t at = end - (part.held.size() - 1) * kHeldBlockBytes;
      const std::size_t n = std::min(kHeldBlockBytes - at, bytes.size());
      std::memcpy(part.held.back().get() + at, bytes.data(), n);
      part.held_bytes += n;
      bytes = bytes.subspan(n);
    }
  }

  // Copies `bytes` into the sink as far as it takes them; returns how many it took.
  std::size_t deliver(Job& job, std::span<const std::byte> bytes) {
    std::size_t taken = 0;
    while (taken < bytes.size()) {
      const std::span<std::byte> space = job.sink->space();
      if (space.empty()) break;
      const std::size_t n = std::min(space.size(), bytes.size() - taken);
      std::memcpy(space.data(), bytes.data() + taken, n);
      taken += n;
      job.delivered += n;
      ++progress_;
      if (!job.sink->commit(n)) {
        stop_by_sink(job);
        break;
      }
    }
    return taken;
  }

  void flush_held(Job& job, Part& part) {
    while (part.held_bytes != 0) {
      const std::size_t in_block = std::min(kHeldBlockBytes - part.held_from, part.held_bytes);
      const std::span<const std::byte> bytes(part.held.front().get() + part.held_from, in_block);
      const std::size_t taken = deliver(job, bytes);
      if (job.finished) return;
      part.held_from += taken;
      part.held_bytes -= taken;
      held_total_ -= taken;
      if (part.held_from == kHeldBlockBytes || part.held_bytes == 0) {
        spare_blocks_.push_back(std::move(part.held.front()));
        part.held.pop_front();
        part.held_from = 0;
      }
      if (taken < in_block) return;
    }
  }

  // Hands over what is in order and moves to the next part; finishes the job at its end.
  void pump(Job& job) {
    while (!job.finished && job.size) {
      Part& part = job.parts.front();
      flush_held(job, part);
      if (job.finished || part.held_size() != 0) return;
      if (part.state != Part::State::Done || !part.end || job.delivered < *part.end) return;
      if (job.parts.size() > 1 || extend(job)) {
        job.parts.pop_front();
        --job.next_start;
        continue;
      }
      if (job.delivered != *job.size) {
        fail(job, stream_error(part, "the ranges ended at " + std::to_string(job.delivered) +
                                         " of " + std::to_string(*job.size) + " bytes"));
        return;
      }
      job.finished = true;
      job.outcome = ReadOutcome{job.version, false};
      release(job);
      return;
    }
  }

  void retry_later(Part& part, std::chrono::milliseconds delay) {
    const auto& policy = backend_.retry_policy();
    part.state = Part::State::Waiting;
    part.retry_pending = true;
    part.head_checked = false;
    if (policy.sleep) {
      policy.sleep(delay);
      part.not_before = client().clock().now();
    } else {
      part.not_before = client().clock().now() + delay;
    }
  }

  bool startable(const Job& job, const Part& part, Clock::time_point now) const {
    if (part.state != Part::State::Waiting || part.not_before > now) return false;
    // Parts far ahead of delivery would only be held.
    return part.begin <= job.delivered + max_held_ + part_size_;
  }

  void start(Job& job, Part& part) {
    http::Request request = backend_.object_request("GET", job.path);
    std::string range = "bytes=" + std::to_string(part.begin) + "-";
    // A first request keeps asking for the part it first asked for, so that a retry repeats the
    // very same request (the answer's Content-Range says where the object ends anyway).
    const std::uint64_t asked = (part.first ? part_size_ : *part.end) - part.begin;
    range += std::to_string(part.begin + asked - 1);
    request.headers.push_back({"Range", std::move(range)});
    // The deadline counts the range, whatever length the answer announces.
    request.expected_length = asked;
    if (job.size && !job.version.token.empty()) backend_.pin(request, job.version);
    if (auto signed_ok = backend_.sign(request); !signed_ok) {
      fail(job, backend_.located(std::move(signed_ok.error())));
      return;
    }
    ++part.attempts;
    part.skip = part.received;
    part.retry_pending = false;
    part.head_checked = false;
    part.attempt_bytes = 0;
    part.attempt_expected = part.end ? *part.end - part.begin : 0;
    auto id = client().start(request, part);
    if (!id) {
      fail(job,
           backend_.located(
               StorageError(ErrorKind::Unexpected, "start GET request").with_source(id.error())));
      return;
    }
    part.transfer = *id;
    part.state = Part::State::Running;
  }

  // Starts waiting parts while connections are free, always the one nearest to delivery in its
  // object (every object's first request comes first, retries before new parts): bytes needed
  // soonest get connections before bytes that would only be held.
  void start_transfers() {
    const auto now = client().clock().now();
    make_room_for_front_parts(now);
    while (client().in_flight() < max_connections_) {
      Job* best_job = nullptr;
      Part* best = nullptr;
      std::uint64_t best_distance = 0;
      for (Job& job : jobs_) {
        if (job.finished) continue;
        Part* candidate = nullptr;
        for (std::size_t i = 0; i < job.next_start && i < job.parts.size(); ++i) {
          if (startable(job, job.parts[i], now)) {
            candidate = &job.parts[i];
            break;
          }
        }
        if (candidate == nullptr && job.next_start == job.parts.size()) extend(job);
        if (candidate == nullptr && job.next_start < job.parts.size() &&
            (job.size || job.next_start == 0) && startable(job, job.parts[job.next_start], now)) {
          candidate = &job.parts[job.next_start];
        }
        if (candidate == nullptr) continue;
        const std::uint64_t distance =
            candidate->begin > job.delivered ? candidate->begin - job.delivered : 0;
        if (best == nullptr || distance < best_distance) {
          best_job = &job;
          best = candidate;
          best_distance = distance;
        }
      }
      if (best == nullptr) return;
      if (best_job->next_start < best_job->parts.size() &&
          best == &best_job->parts[best_job->next_start]) {
        ++best_job->next_start;
      }
      start(*best_job, *best);
    }
  }

  // An object whose next bytes have no transfer while every connection carries a range paused
  // for room (bytes that would only be held) takes the connection of the range farthest ahead:
  // otherwise objects that wait for each other could wait forever. The range is asked for again
  // later; what it brought stays held and is not handed over twice.
  void make_room_for_front_parts(Clock::time_point now) {
    if (client().in_flight() < max_connections_) return;
    std::size_t starved = 0;
    for (Job& job : jobs_) {
      if (!job.finished && startable(job, job.parts.front(), now)) ++starved;
    }
    while (starved > 0) {
      Part* victim = nullptr;
      std::uint64_t farthest = 0;
      for (Job& job : jobs_) {
        if (job.finished) continue;
        for (std::size_t i = 1; i < job.parts.size(); ++i) {
          Part& part = job.parts[i];
          if (part.state != Part::State::Running || !part.paused || !part.waits_for_room) continue;
          const std::uint64_t distance = part.begin - job.delivered;
          if (victim == nullptr || distance > farthest) {
            victim = &part;
            farthest = distance;
          }
        }
      }
      if (victim == nullptr) return;
      client().cancel(victim->transfer);
      victim->transfer = 0;
      victim->paused = false;
      victim->waits_for_room = false;
      victim->state = Part::State::Waiting;
      victim->head_checked = false;
      --victim->attempts;  // not a failed attempt
      --starved;
    }
  }

  std::chrono::milliseconds wait_time() {
    auto wait = kInterruptPollInterval;
    const auto now = client().clock().now();
    for (const Job& job : jobs_) {
      if (job.finished) continue;
      for (const Part& part : job.parts) {
        // A back-off still running; one that has run out waits for a connection instead.
        if (part.state == Part::State::Waiting && part.retry_pending && part.not_before > now) {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(part.not_before - now);
          wait = std::clamp(left, std::chrono::milliseconds(0), wait);
        }
      }
    }
    return wait;
  }

  // Cancels transfers of finished jobs (never from inside a callback).
  void sweep() {
    for (Job& job : jobs_) {
      if (!job.finished) continue;
      for (Part& part : job.parts) {
        if (part.state == Part::State::Running && part.transfer != 0) {
          client().cancel(part.transfer);
          part.transfer = 0;
        }
        part.state = Part::State::Done;
      }
    }
  }

  void resume_paused() {
    for (Job& job : jobs_) {
      for (Part& part : job.parts) {
        if (job.finished || !part.paused || part.paused_at == progress_) continue;
        // Paused for room: worth asking again only once a receive buffer's worth is free, or
        // when it is the part being delivered.
        if (part.waits_for_room && &job.parts.front() != &part &&
            held_total_ + http::kTransferReceiveBufferBytes > max_held_) {
          continue;
        }
        part.paused = false;
        part.waits_for_room = false;
        client().resume(part.transfer);
      }
    }
  }

  // Nothing can move without a sink taking bytes: every running transfer is paused on its sink,
  // and no part waits for a retry or for a free connection.
  bool stalled_by_sinks() {
    const bool room = client().in_flight() < max_connections_;
    const auto never = Clock::time_point::max();
    for (Job& job : jobs_) {
      if (job.finished) continue;
      if (job.next_start == job.parts.size()) extend(job);
      for (std::size_t i = 0; i < job.parts.size(); ++i) {
        const Part& part = job.parts[i];
        if (part.state == Part::State::Running && !part.paused) return false;
        if (part.state != Part::State::Waiting) continue;
        if (part.retry_pending && (room || part.not_before > client().clock().now())) return false;
        if (room && (job.size || i == 0) && startable(job, part, never)) return false;
      }
    }
    return true;
  }

  CloudBackend& backend_;
  std::deque<Job> jobs_;
  std::uint64_t part_size_ = kDefaultPartSize;
  std::size_t max_connections_ = kDefaultMaxConnections;
  std::uint64_t max_held_ = kDefaultMaxHeldBytes;
  std::uint64_t held_total_ = 0;
  std::vector<std::unique_ptr<std::byte[]>> spare_blocks_;
  std::uint64_t progress_ = 0;  // counts every step forward: bytes taken, answers, failures
  http::Retrier retrier_;
};

http::TransferReceiver::Take Part::on_body(long status, const std::vector<http::Header>& headers,
                                           std::span<const std::byte> bytes) {
  return reader->take(*this, status, headers, bytes);
}

void Part::on_done(std::expected<http::Response, http::TransportError> result) {
  reader->done(*this, std::move(result));
}

}  // namespace

std::vector<ReadOutcome> read_objects(CloudBackend& backend, std::span<const ReadJob> jobs,
                                      const InterruptCheck& interrupted) {
  Reader reader(backend, jobs);
  return reader.run(interrupted);
}

}  // namespace quenrith::storage
