#include "common/signal_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace mhaven {
namespace {

using namespace std::chrono_literals;

bool waitStop(const std::stop_token& tok, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!tok.stop_requested() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  return tok.stop_requested();
}

// Runs in a forked child so the signal mask and default actions of the test runner stay intact.
TEST(SignalCapture, FirstSignalStopsLaterOnesAreSwallowedThenDefaultReturns) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SignalCapture cap;
    if (!cap.Start()) _exit(10);
    ::kill(::getpid(), SIGTERM);
    if (!waitStop(cap.token(), 2000ms)) _exit(11);
    // A second signal while capturing has no effect.
    ::kill(::getpid(), SIGINT);
    std::this_thread::sleep_for(50ms);
    cap.Stop();
    // Default effect again: this ends the process by the signal.
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(2000ms);
    _exit(12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// The signals operators send by habit never end the process: SIGHUP is remembered once, the
// user signals are reported, and after Stop() all three stay harmless while SIGTERM kills again.
TEST(SignalCapture, OperatorSignalsNeverEndTheProcess) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Held before the capture starts, as during the daemon's start-up: a SIGHUP then waits.
    if (!SignalCapture::HoldOperatorSignals()) _exit(10);
    ::kill(::getpid(), SIGHUP);
    std::atomic<int> usr1{0};
    std::atomic<int> usr2{0};
    SignalCapture cap([&](int sig) { (sig == SIGUSR1 ? usr1 : usr2).fetch_add(1); });
    if (!cap.Start()) _exit(11);
    const auto until = [](auto pred) {
      for (int i = 0; i < 400; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
      }
      return false;
    };
    if (!until([&] { return cap.TakeHangup(); })) _exit(12);
    if (cap.TakeHangup()) _exit(13);  // taken once
    ::kill(::getpid(), SIGHUP);
    ::kill(::getpid(), SIGHUP);
    ::kill(::getpid(), SIGUSR1);
    ::kill(::getpid(), SIGUSR2);
    if (!until([&] { return usr1.load() == 1 && usr2.load() == 1; })) _exit(14);
    if (!cap.TakeHangup() || cap.TakeHangup()) _exit(15);
    if (cap.token().stop_requested() || cap.StopSignal() != 0) _exit(16);
    ::kill(::getpid(), SIGTERM);
    if (!waitStop(cap.token(), 2000ms) || cap.StopSignal() != SIGTERM) _exit(17);
    cap.Stop();
    ::kill(::getpid(), SIGHUP);
    ::kill(::getpid(), SIGUSR1);
    ::kill(::getpid(), SIGUSR2);
    std::this_thread::sleep_for(100ms);
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(2000ms);
    _exit(18);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace mhaven
