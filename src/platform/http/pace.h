// The two limits every request runs under, measured on its running time (time paused by its
// receiver does not count): the floor, a least number of bytes (headers and body) in each window
// of stall_time, and the deadline, deadline_base plus the request's length at
// deadline_bytes_per_second. Internal to the client.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/http/clock.h"
#include "platform/http/http_client.h"

namespace quenrith::http::detail {

class Pace {
 public:
  explicit Pace(Clock::time_point now) : since_(now) {}

  void pause(Clock::time_point now);
  void resume(Clock::time_point now);

  // The limit broken by `now`, if any. `arrived` counts the answer's bytes so far (headers and
  // body); `length` is the length the deadline counts (Transfer::deadline_length says which).
  std::optional<TransportError> check(Clock::time_point now, const TransferLimits& limits,
                                      std::uint64_t arrived, std::uint64_t length);

  // deadline_base plus `length` at deadline_bytes_per_second, saturating.
  static std::chrono::milliseconds deadline(const TransferLimits& limits, std::uint64_t length);

 private:
  Clock::time_point since_;  // start of the running stretch
  Clock::duration ran_{};    // running time before it
  bool paused_ = false;
  Clock::duration window_start_{};  // running time when the floor's window began
  std::uint64_t window_arrived_ = 0;
};

}  // namespace quenrith::http::detail
