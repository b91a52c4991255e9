#include "common/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/temp_dir.h"

namespace mhaven::proc {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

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

// The ways a child is started: plainly, and (as root) with a file hidden, which takes another
// path to the exec that must keep the same guarantees.
std::vector<std::vector<std::string>> startingWays(const TempDir& dir) {
  std::vector<std::vector<std::string>> ways{{}};
  if (::geteuid() == 0) {
    const std::string hidden = dir.Join("hidden");
    WriteFile(hidden, "content\n");
    ways.push_back({hidden});
  }
  return ways;
}

TEST(Run, DeadlineKillsTheWholeGroupAndReaps) {
  TempDir dir;
  for (const auto& hidden : startingWays(dir)) {
    SCOPED_TRACE(hidden.empty() ? "plain" : "hiding");
    const auto start = std::chrono::steady_clock::now();
    // The grandchild keeps the pipe open; it must die with the group, not hold the call.
    auto o = proc::Run(
        {"sh", {"-c", "sleep 30 & echo started; sleep 30"}, 300ms, Capture::kCombined, hidden});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(o.timed_out);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->message(), "signal: killed");
    EXPECT_EQ(o.output, "started\n");
    EXPECT_LT(took, 5s);
    // No zombie left behind.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  }
}

TEST(Run, DeadlineWithoutCapture) {
  auto o = proc::Run({"sleep", {"30"}, 200ms, Capture::kNone});
  EXPECT_TRUE(o.timed_out);
  EXPECT_TRUE(o.error);
}

// The caller's function runs about every `every` while the program runs, in every way of
// waiting (output captured or not, with a deadline or none), and the program's outcome is the
// same as without it.
TEST(Run, WhileRunningIsCalledAndChangesNothing) {
  struct Case {
    Capture capture;
    std::chrono::nanoseconds timeout;
  };
  const Case cases[] = {
      {Capture::kCombined, 0ns},
      {Capture::kCombined, 10s},
      {Capture::kNone, 0ns},
      {Capture::kNone, 10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("capture {} timeout {}", static_cast<int>(c.capture), c.timeout.count()));
    std::vector<std::chrono::steady_clock::time_point> calls;
    Command cmd{"sh", {"-c", "echo out; sleep 0.55; echo err >&2; exit 3"}, c.timeout, c.capture};
    cmd.whileRunning = [&calls] { calls.push_back(std::chrono::steady_clock::now()); };
    cmd.every = 100ms;
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = proc::Run(cmd);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.exit_code, 3);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->message(), "exit status 3");
    EXPECT_EQ(o.output, c.capture == Capture::kNone ? "" : "out\nerr\n");
    // About five calls in 0.55 s, none after the end, none closer than the interval.
    EXPECT_GE(calls.size(), 3u);
    EXPECT_LE(calls.size(), 6u);
    for (std::size_t i = 1; i < calls.size(); ++i) {
      EXPECT_GE(calls[i] - calls[i - 1], 100ms);
    }
    EXPECT_LT(took, 2s);
  }
}

// A caller's function that takes longer than the program's deadline (a slow request) does not
// make a program that ended meanwhile look killed; one that really overruns is still killed.
TEST(Run, TimeInWhileRunningIsNotHeldAgainstTheProgram) {
  for (const Capture capture : {Capture::kCombined, Capture::kNone}) {
    SCOPED_TRACE(static_cast<int>(capture));
    Command quick{"sh", {"-c", "sleep 0.1; echo done"}, 400ms, capture};
    quick.every = 50ms;
    quick.whileRunning = [] { std::this_thread::sleep_for(600ms); };
    const Outcome ended = proc::Run(quick);
    EXPECT_FALSE(ended.timed_out);
    EXPECT_TRUE(ended.ok()) << ended.error->message();
    EXPECT_EQ(ended.output, capture == Capture::kNone ? "" : "done\n");

    Command slow{"sleep", {"30"}, 300ms, capture};
    int calls = 0;
    slow.every = 50ms;
    slow.whileRunning = [&calls] { ++calls; };
    const auto start = std::chrono::steady_clock::now();
    const Outcome killed = proc::Run(slow);
    EXPECT_TRUE(killed.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_GE(calls, 2);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  }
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

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(Run, ChildInheritsNoDescriptorBeyondTheStandardThree) {
  TempDir dir;
  // A descriptor opened without close-on-exec, as a library might.
  const int opened = ::open("/dev/null", O_RDONLY);
  const int leaked = ::dup2(opened, 100);
  ::close(opened);
  ASSERT_EQ(leaked, 100);
  for (const auto& hidden : startingWays(dir)) {
    SCOPED_TRACE(hidden.empty() ? "plain" : "hiding");
    // Standard input from /dev/null, a signal blocked or ignored by us is not the child's.
    auto o = proc::Run({"sh",
                        {"-c", "ls /proc/self/fd; read x && echo read; grep -E '^Sig(Blk|Ign)' /proc/self/status"},
                        std::chrono::seconds(5),
                        Capture::kStdout,
                        hidden});
    EXPECT_EQ(o.output.find(std::to_string(leaked) + "\n"), std::string::npos) << o.output;
    EXPECT_EQ(o.output.find("read\n"), std::string::npos) << o.output;
    EXPECT_NE(o.output.find("SigBlk:\t0000000000000000\n"), std::string::npos) << o.output;
  }
  ::close(leaked);
}

// The hidden file reads empty for the program and nowhere else, before, during or after.
TEST(Run, HiddenFilesAreEmptyForTheProgramAlone) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "hiding files needs root";
  }
  TempDir dir;
  const std::string a = dir.Join("a"), b = dir.Join("b"), kept = dir.Join("kept");
  for (const auto& f : {a, b, kept}) {
    WriteFile(f, "content of " + f + "\n");
  }
  auto o = proc::Run({"cat", {a, kept, b}, 5s, Capture::kCombined, {a, b}});
  ASSERT_TRUE(o.ok()) << o.error->message();
  EXPECT_FALSE(o.setup_failed);
  EXPECT_EQ(o.output, "content of " + kept + "\n");
  EXPECT_EQ(ReadFile(a), "content of " + a + "\n");
  std::ifstream mounts("/proc/self/mountinfo");
  std::stringstream text;
  text << mounts.rdbuf();
  EXPECT_EQ(text.str().find(dir.path()), std::string::npos) << text.str();
}

// What keeps a file from being hidden is told apart from the program's own failure to start; in
// both the program never ran.
TEST(Run, FilesThatCannotBeHidden) {
  TempDir dir;
  const std::string file = dir.Join("file");
  WriteFile(file, "x\n");
  const std::string sh = *LookPath("sh");
  struct Case {
    std::string_view name;
    std::string program;
    std::vector<std::string> hidden;
    bool asNobody;
    bool setupFailed;
    std::string want;
  };
  const Case cases[] = {
      {"missing file", sh, {file, dir.Join("missing")}, false, true,
       "cannot hide " + dir.Join("missing") + " from " + sh +
           ": mount --bind /dev/null: no such file or directory"},
      {"missing program", "/nonexistent/prog", {file}, false, false,
       "fork/exec /nonexistent/prog: no such file or directory"},
      {"not root", sh, {file}, true, true,
       "cannot hide files from " + sh + ": unshare: operation not permitted"},
  };
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to drop it";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Command cmd{c.program, {"-c", "echo ran"}, 5s, Capture::kCombined, c.hidden};
    if (!c.asNobody) {
      auto o = proc::Run(cmd);
      ASSERT_TRUE(o.error);
      EXPECT_EQ(o.error->message(), c.want);
      EXPECT_EQ(o.setup_failed, c.setupFailed);
      EXPECT_EQ(o.output, "");
      continue;
    }
    // The test process is single-threaded here, so a forked copy may go on as another user.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
        ::_exit(2);
      }
      auto o = proc::Run(cmd);
      const std::string said = (o.setup_failed ? "setup_failed " : "") +
                               (o.error ? o.error->message() : "") + "|" + o.output;
      [[maybe_unused]] auto n = ::write(fds[1], said.data(), said.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      said.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(said, "setup_failed " + c.want + "|");
  }
}

}  // namespace
}  // namespace mhaven::proc
