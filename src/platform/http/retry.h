// The retry rule of every cloud backend: at most kMaxAttempts attempts in all, exponential backoff
// with jitter between them, and only failures that a later attempt may cure are retried: transport
// errors that are retryable() and the statuses 429, 500, 502, 503 and 504 (plus whatever the
// service's own predicate adds, e.g. S3's SlowDown). Nothing else is tried twice. The rule is
// Retrier::after, which only decides: send_with_retry waits and tries again itself, a reader with
// many transfers in flight schedules the next attempt in its own loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "platform/http/http_client.h"

namespace quenrith::http {

inline constexpr int kMaxAttempts = 3;
inline constexpr std::chrono::milliseconds kRetryBaseDelay{100};
inline constexpr std::chrono::milliseconds kRetryMaxDelay{2'000};

struct RetryPolicy {
  int max_attempts = kMaxAttempts;
  std::chrono::milliseconds base_delay = kRetryBaseDelay;
  std::chrono::milliseconds max_delay = kRetryMaxDelay;
  // Waits between attempts; empty means std::this_thread::sleep_for. Tests inject a recorder.
  std::function<void(std::chrono::milliseconds)> sleep;
  // A uniform value in [0, 1) for the jitter; empty means a generator seeded per call.
  std::function<double()> random_unit;
};

// 429, 500, 502, 503, 504.
bool is_retryable_status(long status);

// Answers a service retries beyond the shared statuses (S3's SlowDown under 400). Empty: none.
using ResponsePredicate = std::function<bool(const Response&)>;

// Whether a later attempt may cure `result`: a retryable() transport error, a retryable status,
// or an answer `retry_response` names.
bool worth_retrying(const std::expected<Response, TransportError>& result,
                    const ResponsePredicate& retry_response = {});

// The wait before attempt `next_attempt` (2 or later): half of min(max_delay,
// base_delay * 2^(next_attempt - 2)) plus a jittered part of up to the other half.
std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, int next_attempt,
                                        double random_unit);

// Result of a retried exchange: the last response or transport error, and the attempts made.
struct Attempted {
  std::expected<Response, TransportError> result;
  int attempts = 0;
};

// " after N attempts" when more than one attempt was made, else "". For messages of final errors.
std::string attempts_note(int attempts);

// What the rule says once an attempt has ended.
struct RetryVerdict {
  // Set: try again once this back-off has passed. Unset: the attempt's result is final.
  std::optional<std::chrono::milliseconds> retry_after;
  // Of a final result: attempts_note(attempts), for the end of its message.
  std::string note;
  bool retry() const { return retry_after.has_value(); }
};

// The rule, with its own source of jitter: decides, never waits.
class Retrier {
 public:
  // The jitter comes from policy.random_unit, else from a generator seeded here.
  explicit Retrier(RetryPolicy policy);

  // After attempt number `attempts` (1 for the first) ended with `result`: another attempt after
  // a back-off while worth_retrying() and fewer than policy.max_attempts were made, else final.
  RetryVerdict after(const std::expected<Response, TransportError>& result, int attempts,
                     const ResponsePredicate& retry_response = {});

  const RetryPolicy& policy() const { return policy_; }

 private:
  RetryPolicy policy_;
  std::minstd_rand generator_;
  std::uniform_real_distribution<double> unit_{0.0, 1.0};
};

// Calls `send_once` until it yields a response that is neither retryable by status nor by
// `retry_response`, a non-retryable transport error, or policy.max_attempts attempts were made.
// A final transport error has attempts_note() appended to its message.
// `on_retry`, when given, hears of each retry before its back-off: the attempt it will be, the
// back-off, and the result that made it.
using RetryListener = std::function<void(int next_attempt, std::chrono::milliseconds backoff,
                                         const std::expected<Response, TransportError>& result)>;
Attempted send_with_retry(const RetryPolicy& policy,
                          const std::function<std::expected<Response, TransportError>()>& send_once,
                          const ResponsePredicate& retry_response = {},
                          const RetryListener& on_retry = {});

// Counts a retry in `log`'s figures (null: none) and, where it wants HTTP records, leaves one:
// which request goes again, after what back-off, and why (the status, or the error without an
// answer).
// `url` is only read when the record is built.
void note_retry(PullLog* log, std::string_view method, const std::function<std::string()>& url,
                int next_attempt, std::chrono::milliseconds backoff,
                const std::expected<Response, TransportError>& result);

// `policy` whose back-offs, when it has no sleep of its own, wait through `client` (Client::wait),
// so that its interrupt check ends them; `client` must outlive the result.
RetryPolicy interruptible(const RetryPolicy& policy, Client& client);

// The common case: the same request through one client (back-offs as interruptible() makes them),
// each attempt numbered and each retry noted in the client's log (note_retry).
Attempted send_with_retry(Client& client, const Request& request, const RetryPolicy& policy = {},
                          const ResponsePredicate& retry_response = {});

}  // namespace quenrith::http
