#include "platform/http/retry.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <utility>

namespace quenrith::http {

bool is_retryable_status(long status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, int next_attempt,
                                        double random_unit) {
  // Doubling stops at the cap, so large attempt numbers cannot overflow the shift.
  std::chrono::milliseconds ceiling = policy.base_delay;
  for (int i = 2; i < next_attempt && ceiling < policy.max_delay; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, policy.max_delay);
  const auto half = ceiling / 2;
  const double unit = std::clamp(random_unit, 0.0, 1.0);
  const auto jitter = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      static_cast<double>((ceiling - half).count()) * unit));
  return half + jitter;
}

std::string attempts_note(int attempts) {
  if (attempts <= 1) return {};
  return " after " + std::to_string(attempts) + " attempts";
}

Attempted send_with_retry(const RetryPolicy& policy,
                          const std::function<std::expected<Response, TransportError>()>& send_once,
                          const std::function<bool(const Response&)>& retry_response) {
  std::minstd_rand generator;
  if (!policy.random_unit) generator.seed(std::random_device{}());
  std::uniform_real_distribution<double> distribution(0.0, 1.0);
  const int max_attempts = std::max(policy.max_attempts, 1);

  Attempted outcome{std::unexpected(TransportError{}), 0};
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) {
      const double unit = policy.random_unit ? policy.random_unit() : distribution(generator);
      const auto delay = backoff_delay(policy, attempt, unit);
      if (policy.sleep) {
        policy.sleep(delay);
      } else {
        std::this_thread::sleep_for(delay);
      }
    }
    outcome.result = send_once();
    outcome.attempts = attempt;
    bool again = false;
    if (outcome.result) {
      again = is_retryable_status(outcome.result->status) ||
              (retry_response && retry_response(*outcome.result));
    } else {
      again = outcome.result.error().retryable();
    }
    if (!again || attempt >= max_attempts) break;
  }
  if (!outcome.result) outcome.result.error().message += attempts_note(outcome.attempts);
  return outcome;
}

RetryPolicy interruptible(const RetryPolicy& policy, Client& client) {
  RetryPolicy waiting = policy;
  // The next send() sees the interrupt and sends nothing.
  if (!waiting.sleep) waiting.sleep = [&client](std::chrono::milliseconds d) { client.wait(d); };
  return waiting;
}

Attempted send_with_retry(Client& client, const Request& request, const RetryPolicy& policy,
                          const std::function<bool(const Response&)>& retry_response) {
  return send_with_retry(
      interruptible(policy, client), [&] { return client.send(request); }, retry_response);
}

}  // namespace quenrith::http
