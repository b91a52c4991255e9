#include "common/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>

namespace mhaven::proc {
namespace {

using namespace std::chrono_literals;

TEST(Run, CapturesWhatWasAskedFor) {
  struct Case {
    Capture capture;
    std::string_view want;
  };
  const Case cases[] = {
      {Capture::kCombined, "out\nerr\n"},
      {Capture::kStdout, "out\n"},
      {Capture::kStderr, "err\n"},
      {Capture::kNone, ""},
  };
  for (const auto& c : cases) {
    auto o = proc::Run({"sh", {"-c", "echo out; sleep 0.01; echo err >&2"}, 5s, c.capture});
    EXPECT_TRUE(o.ok()) << o.error->message();
    EXPECT_EQ(o.output, c.want);
    EXPECT_FALSE(o.timed_out);
  }
}

TEST(Run, ExitStatusAndSignalAreErrors) {
  auto o = proc::Run({"sh", {"-c", "exit 3"}, 5s, Capture::kCombined});
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->message(), "exit status 3");
  EXPECT_EQ(o.exit_code, 3);

  o = proc::Run({"sh", {"-c", "kill -TERM $$"}, 5s, Capture::kCombined});
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->message(), "signal: terminated");
}

TEST(Run, StartFailuresNameTheProgram) {
  auto o = proc::Run({"no-such-program-mhaven", {}, 5s, Capture::kCombined});
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->message(), "exec: \"no-such-program-mhaven\": executable file not found in $PATH");

  o = proc::Run({"/nonexistent/prog", {}, 5s, Capture::kCombined});
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->message(), "fork/exec /nonexistent/prog: no such file or directory");
}

TEST(Run, DeadlineKillsTheWholeGroupAndReaps) {
  const auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the pipe open; it must die with the group, not hold the call.
  auto o = proc::Run({"sh", {"-c", "sleep 30 & echo started; sleep 30"}, 300ms, Capture::kCombined});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(o.timed_out);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->message(), "signal: killed");
  EXPECT_EQ(o.output, "started\n");
  EXPECT_LT(took, 5s);
  // No zombie left behind.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(Run, DeadlineWithoutCapture) {
  auto o = proc::Run({"sleep", {"30"}, 200ms, Capture::kNone});
  EXPECT_TRUE(o.timed_out);
  EXPECT_TRUE(o.error);
}

TEST(Run, ArgumentsAreNeverInterpretedByAShell) {
  auto o = proc::Run({"printf", {"%s|", "a b", "$(id)", ";rm -rf /"}, 5s, Capture::kStdout});
  EXPECT_TRUE(o.ok());
  EXPECT_EQ(o.output, "a b|$(id)|;rm -rf /|");
}

TEST(LookPath, FindsProgramsOnPath) {
  auto p = LookPath("sh");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->back(), 'h');
  EXPECT_FALSE(LookPath("no-such-program-mhaven"));
}

}  // namespace
}  // namespace mhaven::proc

namespace mhaven::proc {
namespace {

TEST(Run, ChildInheritsNoDescriptorBeyondTheStandardThree) {
  // A descriptor opened without close-on-exec, as a library might.
  const int opened = ::open("/dev/null", O_RDONLY);
  const int leaked = ::dup2(opened, 100);
  ::close(opened);
  ASSERT_EQ(leaked, 100);
  auto o = proc::Run({"sh", {"-c", "ls /proc/self/fd"}, std::chrono::seconds(5), Capture::kStdout});
  ::close(leaked);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.output.find(std::to_string(leaked) + "\n"), std::string::npos) << o.output;
}

}  // namespace
}  // namespace mhaven::proc
