#pragma once

#include <stop_token>
#include <thread>

#include "common/fd.h"

namespace mhaven {

// Turns the first SIGINT or SIGTERM into a stop request, on a thread of its own. While capturing,
// further signals of those two kinds have no effect; after Stop() their default effect returns.
//
// Start() must run before any other thread is created: the two signals are blocked in the calling
// thread, and threads inherit that mask, so none of them can take the signal's default action.
class SignalCapture {
 public:
  SignalCapture() = default;
  SignalCapture(const SignalCapture&) = delete;
  SignalCapture& operator=(const SignalCapture&) = delete;
  ~SignalCapture() { Stop(); }

  Status Start();
  void Stop();

  std::stop_token token() const { return source_.get_token(); }
  // Cancels as a signal would; for callers that stop the daemon for other reasons.
  void RequestStop() { source_.request_stop(); }

 private:
  std::stop_source source_;
  Fd signalFd_;
  Fd wakeFd_;
  std::thread thread_;
  bool started_ = false;
};

}  // namespace mhaven
