#pragma once

#include <atomic>
#include <functional>
#include <stop_token>
#include <thread>

#include "common/fd.h"

namespace mhaven {

// Turns the first SIGINT or SIGTERM into a stop request, on a thread of its own. While capturing,
// further signals of those two kinds have no effect; after Stop() their default effect returns.
//
// SIGHUP, SIGUSR1 and SIGUSR2 are what operators send by habit (a reload, a log reopen); their
// default effect would end the daemon, and systemd counts a SIGHUP death as a clean exit, so
// Restart=on-failure would never bring it back. They are held from HoldOperatorSignals() on and
// never get their default effect back: SIGHUP is remembered until TakeHangup(), the two others
// are logged and ignored.
//
// Start() must run before any other thread is created: the signals are blocked in the calling
// thread, and threads inherit that mask, so none of them can take the signal's default action.
class SignalCapture {
 public:
  SignalCapture() = default;
  // `onIgnored` runs on the capture's thread for each SIGUSR1 or SIGUSR2, so it can be logged.
  explicit SignalCapture(std::function<void(int sig)> onIgnored) : onIgnored_(std::move(onIgnored)) {}
  SignalCapture(const SignalCapture&) = delete;
  SignalCapture& operator=(const SignalCapture&) = delete;
  ~SignalCapture() { Stop(); }

  // Blocks SIGHUP, SIGUSR1 and SIGUSR2 in the calling thread, so that they stay pending (and
  // harmless) until Start() reads them. For the start-up steps that run before Start().
  static Status HoldOperatorSignals();

  Status Start();
  void Stop();

  std::stop_token token() const { return source_.get_token(); }
  // The signal that requested the stop (SIGINT or SIGTERM), 0 when none did.
  int StopSignal() const { return stopSignal_.load(); }
  // True once for any number of SIGHUPs received since the previous call.
  bool TakeHangup() { return hangup_.exchange(false); }

 private:
  std::function<void(int sig)> onIgnored_;
  std::stop_source source_;
  Fd signalFd_;
  Fd wakeFd_;
  std::thread thread_;
  bool started_ = false;
  std::atomic<int> stopSignal_{0};
  std::atomic<bool> hangup_{false};
};

}  // namespace mhaven
