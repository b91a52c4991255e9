#pragma once

#include <chrono>
#include <stop_token>

namespace mhaven::node {

// The time the node waits on: the retry waits, the ticker and the retransfer pause. The program
// uses RealClock(); tests put a virtual clock in its place so minutes of waiting take
// microseconds.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // Blocks until `deadline` or until `stop` is requested, whichever comes first. Returns false
  // when it returned because of the stop request (also when it was requested before the call).
  virtual bool WaitUntil(time_point deadline, std::stop_token stop) = 0;
  // Blocks for `d` and cannot be cut short: a tick in progress always finishes.
  virtual void Sleep(duration d) = 0;
};

// The steady clock of the machine.
Clock& RealClock();

}  // namespace mhaven::node
