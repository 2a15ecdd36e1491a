/*
 * Supplies the real Clock: now reads steady_clock, sleep blocks the thread for the whole duration,
 * and network_wait lets the engine block for all of the requested time.
 */
#include "platform/http/clock.h"

#include <thread>

namespace quenrith::http {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
  std::chrono::milliseconds network_wait(std::chrono::milliseconds duration) override {
    return duration;
  }
};

}  // namespace

std::shared_ptr<Clock> steady_clock() { return std::make_shared<SteadyClock>(); }

}  // namespace quenrith::http
