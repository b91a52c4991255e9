/*
 * Tests the config checker's Run and run with scripted checkers. Each test starts from the host's
 * real lookup and runner in host_ and replaces them with lambdas or with shell scripts written to
 * a temporary directory. The cases cover a missing checker, the real named-checkconf when it is
 * installed, the arguments passed, and how a rejection's message is built from the exit status and
 * trimmed output. They also cover deadlines, their growth with the zone count, and which failures
 * count as rejections.
 */
#include "bind/checkconf.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/temp_dir.h"

namespace mhaven::bind::checkconf {
namespace {

using namespace std::chrono_literals;
using mhaven::testing::TempDir;
using mhaven::testing::WriteFile;

// Each test starts from this machine's lookup and runner and replaces what it stands in for.
class CheckconfTest : public ::testing::Test {
 protected:
  // A stand-in checker: prints `output` and exits with `status` after `delay` seconds.
  std::string script(std::string_view output, int status, std::string_view delay = "0") {
    // Every call writes to the same path, so a later script replaces an earlier one. The output
    // sits inside single quotes in the script and so must not contain one. printf '%s' adds no
    // newline.
    const std::string path = dir_.Join("named-checkconf");
    WriteFile(path,
              fmt::format("#!/bin/sh\nsleep {}\nprintf '%s' '{}'\nexit {}\n", delay, output, status),
              0755);
    return path;
  }

  // RealHostParts supplies the defaults; each test overrides only the fields it needs.
  HostParts host_ = RealHostParts();
  TempDir dir_;
};

TEST_F(CheckconfTest, MissingCheckerAcceptsEverything) {
  bool ran = false;
  // When lookup fails, Run must succeed without ever calling the runner.
  host_.lookPath = [](const std::string& name) -> Result<std::string> {
    return Failf("exec: \"{}\": executable file not found in $PATH", name);
  };
  host_.runCombined = [&](auto, const std::string&, const std::vector<std::string>&) {
    ran = true;
    return proc::Outcome{};
  };
  EXPECT_TRUE(checkconf::Run(host_, dir_.Join("whatever.conf")).has_value());
  EXPECT_FALSE(ran);
}

TEST_F(CheckconfTest, RealCheckerAcceptsAndRejects) {
  if (!proc::LookPath("named-checkconf")) {
    GTEST_SKIP() << "named-checkconf is not installed";
  }
  const std::string good = dir_.Join("good.conf");
  WriteFile(good, "zone \"a.test\" { type slave; masters { 192.0.2.1; }; file \"a.db\"; };\n");
  EXPECT_TRUE(checkconf::Run(host_, good).has_value());

  const std::string bad = dir_.Join("bad.conf");
  WriteFile(bad, "zone \"a.test\" { type slave; masters { 192.0.2.1 }; };\n");
  auto st = checkconf::Run(host_, bad);
  ASSERT_FALSE(st.has_value());
  const std::string& msg = st.error().message();
  EXPECT_TRUE(msg.starts_with("named-checkconf rejected the configuration: exit status 1: " + bad +
                              ":1: "))
      << msg;
  // The checker's trailing newline must be trimmed from the message.
  EXPECT_FALSE(msg.ends_with("\n"));
}

TEST_F(CheckconfTest, PassesTheTrimmedPathOrNothing) {
  struct Case {
    std::string file;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/etc/bind/zones.conf", {"/etc/bind/zones.conf"}},
      {" \t/etc/bind/zones.conf\n", {"/etc/bind/zones.conf"}},
      // Blank: the checker reads BIND's own default configuration.
      {"", {}},
      {"  \n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Starting with a non-empty value shows that an expected empty list was really passed, not
    // merely left unset.
    std::vector<std::string> got{"unset"};
    std::string program;
    host_.runCombined = [&](auto, const std::string& p, const std::vector<std::string>& args) {
      program = p;
      got = args;
      return proc::Outcome{};
    };
    // run takes the program path directly, without lookPath.
    EXPECT_TRUE(run(host_, "/usr/bin/named-checkconf", c.file).has_value());
    EXPECT_EQ(program, "/usr/bin/named-checkconf");
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(CheckconfTest, RejectionCarriesStatusAndTrimmedOutput) {
  // The blank lines and spaces around the output must not reach the message.
  const std::string prog = script("\n  zones.conf:3: missing ; before }\n\n", 1);
  auto st = run(host_, prog, dir_.Join("zones.conf"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "named-checkconf rejected the configuration: exit status 1: zones.conf:3: missing ; "
            "before }");

  // Nothing said at all still names the failure.
  st = run(host_, script("", 2), dir_.Join("zones.conf"));
  ASSERT_FALSE(st.has_value());
  // With no output, the message still ends in the exit status and ": ".
  EXPECT_EQ(st.error().message(), "named-checkconf rejected the configuration: exit status 2: ");
}

TEST_F(CheckconfTest, HangingCheckerIsKilledAtTheDeadline) {
  const auto start = std::chrono::steady_clock::now();
  // The script sleeps 30 s. Ending well under 10 s shows the child is killed at the 300 ms
  // deadline, not waited for.
  auto st = run(host_, script("late", 0, "30"), dir_.Join("zones.conf"), 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "named-checkconf timed out after 300ms");
}

TEST_F(CheckconfTest, DefaultDeadlineIsTwentySeconds) {
  std::chrono::steady_clock::duration left{};
  host_.runCombined = [&](std::chrono::steady_clock::time_point deadline, const std::string&,
                          const std::vector<std::string>&) {
    // The deadline is compared with the clock inside the runner, so a value between 19 s and 20 s
    // shows it was set to 20 s from the call.
    left = deadline - std::chrono::steady_clock::now();
    proc::Outcome out;
    out.timed_out = true;
    out.error = Error("signal: killed");
    return out;
  };
  auto st = run(host_, "/usr/bin/named-checkconf", "/x");
  EXPECT_GT(left, 19s);
  EXPECT_LE(left, 20s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "named-checkconf timed out after 20s");
}

// The floor holds for small files; past it the limit grows with the zone count, leaving about
// twice the slowest measured check of a million zones.
TEST_F(CheckconfTest, TimeLimitGrowsWithTheZoneCount) {
  struct Case {
    std::size_t zones;
    std::chrono::nanoseconds want;
  };
  // Up to 166,666 zones the 20 s floor holds. Past it the limit is 120 µs per zone: 200,000 × 120
  // µs = 24 s and 1,000,000 gives 120 s. 166,666 gives just under 20 s, so the floor wins.
  const Case cases[] = {
      {0, 20s},       {1, 20s},         {100'000, 20s},  {166'666, 20s},
      {200'000, 24s}, {1'000'000, 120s}, {2'000'000, 240s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zones);
    EXPECT_EQ(TimeLimit(c.zones), c.want);
  }
  // The largest count must still give a larger limit than two million zones, so the computation
  // does not wrap to a small value.
  EXPECT_GT(TimeLimit(std::numeric_limits<std::size_t>::max()), TimeLimit(2'000'000));

  // Run hands the grown limit to the checker.
  host_.lookPath = [](const std::string&) -> Result<std::string> {
    return std::string("/x/checker");
  };
  std::chrono::steady_clock::duration left{};
  host_.runCombined = [&](std::chrono::steady_clock::time_point deadline, const std::string&,
                          const std::vector<std::string>&) {
    left = deadline - std::chrono::steady_clock::now();
    return proc::Outcome{};
  };
  EXPECT_TRUE(checkconf::Run(host_, "/x/zones.conf", 1'000'000).has_value());
  EXPECT_GT(left, 119s);
  EXPECT_LE(left, 120s);
  // Without a zone count, Run uses the 20 s floor.
  EXPECT_TRUE(checkconf::Run(host_, "/x/zones.conf").has_value());
  EXPECT_LE(left, 20s);
}

// Only a checker that ran to its end and exited with a status has judged the file.
TEST_F(CheckconfTest, OnlyAnExitStatusIsARejection) {
  struct Case {
    std::string name;
    std::string body;  // empty: the program cannot start
    bool rejection;
  };
  const Case cases[] = {
      {"exit status", "echo 'zones.conf:1: unknown option'; exit 1", true},
      {"hangs", "exec sleep 30", false},
      {"crashes", "kill -SEGV $$", false},
      {"killed", "kill -KILL $$", false},
      {"cannot start", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prog = dir_.Join("checker-" + c.name);
    // An empty body gets mode 0644, so the script cannot be executed.
    WriteFile(prog, "#!/bin/sh\n" + c.body + "\n", c.body.empty() ? 0644 : 0755);
    // The 300 ms deadline ends the hanging case; the others end by signal, exit or failure to
    // start.
    auto st = run(host_, prog, dir_.Join("zones.conf"), 300ms);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(IsRejection(st.error()), c.rejection) << st.error().message();
  }
  // An error that run did not produce is not a rejection here, whatever its text says.
  EXPECT_FALSE(IsRejection(Error("named-checkconf found errors")));
}

}  // namespace
}  // namespace mhaven::bind::checkconf
