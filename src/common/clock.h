#pragma once

#include <chrono>
#include <stop_token>

namespace mhaven {

// The time the program reads and waits on: retry waits, the ticker, pauses between attempts and
// the time of day stamped on what it reports. The program uses RealClock(); tests put a virtual
// clock in its place so minutes of waiting take microseconds.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // The time of day, for stamps a person reads; never for measuring a wait.
  virtual std::chrono::system_clock::time_point WallNow() = 0;
  // Blocks until `deadline` or until `stop` is requested, whichever comes first. Returns false
  // when it returned because of the stop request (also when it was requested before the call).
  virtual bool WaitUntil(time_point deadline, std::stop_token stop) = 0;
  // Blocks for `d` and cannot be cut short: a tick in progress always finishes.
  virtual void Sleep(duration d) = 0;
};

// The machine's steady clock and time of day.
Clock& RealClock();

}  // namespace mhaven
