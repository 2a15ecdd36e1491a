/*
 * Keeps a transfer's running time with its receiver's pauses left out, and judges it against two
 * TransferLimits: a speed floor checked once per window of stall_time, and a deadline that grows
 * with the length. pause() and resume() bracket each pause, and check() gets the current time and
 * the bytes arrived so far, returning the Timeout when a limit is broken.
 */
#include "platform/http/pace.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace quenrith::http::detail {
namespace {

// Caps at the uint64 maximum instead of wrapping, so a huge rate times a long window gives a very
// high floor, not a small one.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

// "30 s", "0.25 s".
std::string seconds_text(std::chrono::milliseconds duration) {
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
  std::string text = std::to_string(ms / 1000);
  if (const std::uint64_t rest = ms % 1000; rest != 0) {
    // Adding 1000 pads the milliseconds to three digits: 5 ms gives "1005", hence "005"; trailing
    // zeros are then dropped, so 250 ms reads "0.25 s".
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text.append(".").append(fraction);
  }
  return text + " s";
}

}  // namespace

void Pace::pause(Clock::time_point now) {
  // A second pause would add the time since the last resume again; the guard counts it once.
  if (paused_) return;
  ran_ += now - since_;
  paused_ = true;
}

void Pace::resume(Clock::time_point now) {
  if (!paused_) return;
  since_ = now;
  paused_ = false;
}

std::optional<TransportError> Pace::check(Clock::time_point now, const TransferLimits& limits,
                                          std::uint64_t arrived, std::uint64_t length) {
  // While paused, ran_ already holds all the running time; otherwise the stretch since the last
  // resume is added.
  const Clock::duration running = paused_ ? ran_ : ran_ + (now - since_);
  if (limits.stall_time.count() > 0 && running - window_start_ >= limits.stall_time) {
    const std::uint64_t floor =
        saturating_product(limits.stall_bytes_per_second,
                           static_cast<std::uint64_t>(limits.stall_time.count())) /
        1000;
    const std::uint64_t got = arrived - window_arrived_;
    if (got < floor) {
      return TransportError{.kind = TransportError::Kind::Timeout,
                            .message = "stalled: " + std::to_string(got) + " bytes arrived in " +
                                       seconds_text(limits.stall_time) + ", below the floor of " +
                                       std::to_string(limits.stall_bytes_per_second) + " bytes/s",
                            .limit = TransportError::Limit::Stall};
    }
    // The next window starts at this check, not where the last one ended, so windows follow the
    // calls.
    window_start_ = running;
    window_arrived_ = arrived;
  }
  const std::chrono::milliseconds allowed = deadline(limits, length);
  if (running > allowed) {
    std::string text = "took longer than its deadline of " + seconds_text(allowed);
    if (length != 0) {
      text += " (" + seconds_text(limits.deadline_base) + " and " + std::to_string(length) +
              " bytes at " + std::to_string(limits.deadline_bytes_per_second) + " bytes/s)";
    }
    return TransportError{.kind = TransportError::Kind::Timeout,
                          .message = std::move(text),
                          .limit = TransportError::Limit::Deadline};
  }
  return std::nullopt;
}

std::chrono::milliseconds Pace::deadline(const TransferLimits& limits, std::uint64_t length) {
  using Rep = std::chrono::milliseconds::rep;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max() / 2);
  // A zero rate counts as 1 byte/s, avoiding a division by zero. Example: 524288 bytes at 16384
  // bytes/s is 32000 ms, plus a 60000 ms base gives 92 s.
  const std::uint64_t rate = std::max<std::uint64_t>(limits.deadline_bytes_per_second, 1);
  const std::uint64_t whole = length / rate;
  // This early return keeps whole * 1000 from overflowing; every result is capped at half the
  // range of milliseconds.
  if (whole > kMax / 1000) return std::chrono::milliseconds(static_cast<Rep>(kMax));
  const std::uint64_t ms =
      whole * 1000 + (length % rate) * 1000 / rate +
      static_cast<std::uint64_t>(std::max<Rep>(limits.deadline_base.count(), 0));
  return std::chrono::milliseconds(static_cast<Rep>(std::min(ms, kMax)));
}

}  // namespace quenrith::http::detail
