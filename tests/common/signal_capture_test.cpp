#include "common/signal_capture.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace mhaven
