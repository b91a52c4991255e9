#pragma once

#include <chrono>
#include <stop_token>
#include <vector>

#include "common/clock.h"

namespace mhaven::testing {

// Virtual time for code that waits or stamps: waits and sleeps return at once with the clock moved
// on, and the time of day is whatever the test sets.
class ManualClock : public Clock {
 public:
  time_point now{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wall{std::chrono::seconds(1767268800)};  // 2026-01-01T12:00Z
  std::vector<duration> sleeps;

  time_point Now() override { return now; }
  std::chrono::system_clock::time_point WallNow() override { return wall; }
  bool WaitUntil(time_point deadline, std::stop_token stop) override {
    if (stop.stop_requested()) {
      return false;
    }
    if (deadline > now) {
      now = deadline;
    }
    return true;
  }
  void Sleep(duration d) override {
    sleeps.push_back(d);
    now += d;
  }
};

}  // namespace mhaven::testing
