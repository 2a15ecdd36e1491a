/*
 * Decides and carries out the retries of HTTP exchanges. worth_retrying judges one result,
 * backoff_delay sizes the wait, and Retrier::after combines both with the attempt count into a
 * verdict. The generic send_with_retry loops over send_once, asks a Retrier after each attempt,
 * reports each retry to on_retry and then sleeps. The Client overload adds waits the client can
 * interrupt, numbers each attempt's copy of the request and logs each retry through note_retry.
 */
#include "platform/http/retry.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace quenrith::http {

bool is_retryable_status(long status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

bool worth_retrying(const std::expected<Response, TransportError>& result,
                    const ResponsePredicate& retry_response) {
  if (!result) return result.error().retryable();
  return is_retryable_status(result->status) || (retry_response && retry_response(*result));
}

std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, int next_attempt,
                                        double random_unit) {
  // Doubling stops at the cap, so large attempt numbers cannot overflow the shift.
  std::chrono::milliseconds ceiling = policy.base_delay;
  // With base 100 ms and cap 2000 ms: attempt 2 leaves the ceiling at 100, attempt 4 doubles it
  // twice to 400, and attempt 7 stops doubling at 3200, which the next line cuts to 2000.
  for (int i = 2; i < next_attempt && ceiling < policy.max_delay; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, policy.max_delay);
  // The wait is ceiling/2 plus up to another ceiling/2; for attempt 4 that gives 200 to 400 ms.
  const auto half = ceiling / 2;
  // Clamping keeps an injected source that strays outside [0, 1] from going under half or over the
  // ceiling.
  const double unit = std::clamp(random_unit, 0.0, 1.0);
  const auto jitter = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      static_cast<double>((ceiling - half).count()) * unit));
  return half + jitter;
}

std::string attempts_note(int attempts) {
  if (attempts <= 1) return {};
  return " after " + std::to_string(attempts) + " attempts";
}

Retrier::Retrier(RetryPolicy policy) : policy_(std::move(policy)) {
  if (!policy_.random_unit) generator_.seed(std::random_device{}());
}

RetryVerdict Retrier::after(const std::expected<Response, TransportError>& result, int attempts,
                            const ResponsePredicate& retry_response) {
  // The max with 1 makes a max_attempts of zero or less mean a single attempt with no retry; with
  // the default 3, only attempts 1 and 2 can be followed by another.
  if (attempts < std::max(policy_.max_attempts, 1) && worth_retrying(result, retry_response)) {
    // A jitter value is drawn only when a retry is granted, so a final result consumes none.
    const double unit = policy_.random_unit ? policy_.random_unit() : unit_(generator_);
    return RetryVerdict{.retry_after = backoff_delay(policy_, attempts + 1, unit)};
  }
  return RetryVerdict{.note = attempts_note(attempts)};
}

Attempted send_with_retry(const RetryPolicy& policy,
                          const std::function<std::expected<Response, TransportError>()>& send_once,
                          const ResponsePredicate& retry_response, const RetryListener& on_retry) {
  Retrier retrier(policy);
  // The loop assigns result before anything reads it, and attempts counts up from 0.
  Attempted outcome{std::unexpected(TransportError{}), 0};
  for (;;) {
    outcome.result = send_once();
    ++outcome.attempts;
    RetryVerdict verdict = retrier.after(outcome.result, outcome.attempts, retry_response);
    if (!verdict.retry()) {
      // Only a transport error gets the note; a final retryable status comes back as the response
      // it is.
      if (!outcome.result) outcome.result.error().message += verdict.note;
      return outcome;
    }
    // The listener hears the number of the attempt about to be made, before the back-off starts.
    if (on_retry) on_retry(outcome.attempts + 1, *verdict.retry_after, outcome.result);
    if (policy.sleep) {
      policy.sleep(*verdict.retry_after);
    } else {
      std::this_thread::sleep_for(*verdict.retry_after);
    }
  }
}

void note_retry(PullLog* log, std::string_view method, const std::function<std::string()>& url,
                int next_attempt, std::chrono::milliseconds backoff,
                const std::expected<Response, TransportError>& result) {
  if (log == nullptr) return;
  // The retry is counted even when the log does not want HTTP records.
  ++log->figures().retries;
  if (!log->wants(LogChannel::Http)) return;
  // url() is called only past the channel check, so an unwanted record builds no URL.
  const std::string path(loggable_path(url()));
  const std::string reason =
      result ? "status " + std::to_string(result->status) : result.error().message;
  log->debug(LogChannel::Http,
             "retrying " + std::string(method) + " " + path + " in " +
                 std::to_string(backoff.count()) + " ms (attempt " + std::to_string(next_attempt) +
                 "): " + reason,
             {{"method", std::string(method)},
              {"path", path},
              {"attempt", static_cast<std::int64_t>(next_attempt)},
              {"backoff_ms", static_cast<std::int64_t>(backoff.count())},
              {"reason", reason}});
}

RetryPolicy interruptible(const RetryPolicy& policy, Client& client) {
  RetryPolicy waiting = policy;
  // The next send() sees the interrupt and sends nothing.
  if (!waiting.sleep) waiting.sleep = [&client](std::chrono::milliseconds d) { client.wait(d); };
  return waiting;
}

Attempted send_with_retry(Client& client, const Request& request, const RetryPolicy& policy,
                          const ResponsePredicate& retry_response) {
  // Shared by every call of the lambda below, so successive copies of the request carry 1, 2, 3.
  int attempt = 0;
  return send_with_retry(
      interruptible(policy, client),
      [&] {
        Request numbered = request;
        numbered.attempt = ++attempt;
        return client.send(numbered);
      },
      retry_response,
      [&](int next_attempt, std::chrono::milliseconds backoff,
          const std::expected<Response, TransportError>& result) {
        note_retry(
            client.log(), request.method, [&] { return request.url; }, next_attempt, backoff,
            result);
      });
}

}  // namespace quenrith::http
