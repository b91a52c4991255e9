#include "common/clock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace mhaven {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }

  std::chrono::system_clock::time_point WallNow() override {
    return std::chrono::system_clock::now();
  }

  bool WaitUntil(time_point deadline, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    // Nothing ever notifies cv_ except the stop request, so the predicate only reports it.
    cv_.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }

  void Sleep(duration d) override {
    if (d > duration::zero()) {
      std::this_thread::sleep_for(d);
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
};

}  // namespace

Clock& RealClock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace mhaven
