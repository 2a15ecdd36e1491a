// The time of the HTTP engine. The floor, the deadline and every back-off are measured on a Clock,
// and every wait of the engine goes through one, so that a test can play minutes of a slow store
// in milliseconds with a clock it moves itself.
#pragma once

#include <chrono>
#include <memory>

namespace quenrith::http {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() = 0;
  // Lets `duration` of this clock's time pass when there is nothing to wait for but time (a
  // retry's back-off).
  virtual void sleep(std::chrono::milliseconds duration) = 0;
  // Asked before the engine waits for the network for up to `duration`: how long it may really
  // block before it reads the clock again.
  virtual std::chrono::milliseconds network_wait(std::chrono::milliseconds duration) = 0;
};

// std::chrono::steady_clock, with real waits.
std::shared_ptr<Clock> steady_clock();

}  // namespace quenrith::http
