/*
 * Tests rndc: the error message it builds from the exit status, standard error or signal, blank
 * and missing program paths, verbatim arguments and the time limit. It also tests Retransfer's
 * name validation, its logging, its summary line and how it honours a stop token. Each test writes
 * a numbered shell script into a temp dir. Every script appends its arguments to one shared calls
 * file before running its body, so a test can compare exactly which invocations happened.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "logging/logging.h"
#include "bind/writer.h"
#include "support/temp_dir.h"

namespace mhaven::bind {
namespace {

using namespace std::chrono_literals;
using mhaven::testing::ReadFile;
using mhaven::testing::TempDir;
using mhaven::testing::WriteFile;

class RndcTest : public ::testing::Test {
 protected:
  // A stand-in rndc: records its arguments, then runs `body` (a shell fragment).
  std::string stub(std::string_view body) {
    // ++n_ gives each script its own path, so cases never overwrite each other's script, while all
    // of them share the calls file.
    const std::string path = dir_.Join(fmt::format("rndc{}", ++n_));
    // printf '%s\n' "$*" writes the arguments joined by spaces, one line per call.
    WriteFile(path, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{}'\n{}\n", calls(), body),
              0755);
    return path;
  }
  std::string calls() const { return dir_.Join("calls"); }
  std::string recorded() const { return ReadFile(calls()); }

  TempDir dir_;
  int n_ = 0;
};

TEST_F(RndcTest, ErrorForms) {
  struct Case {
    std::string_view body;
    std::string want;  // empty: success
  };
  // When rndc fails, trimmed standard error goes in parentheses after "rndc error: exit status N".
  // Blank standard error leaves just "exit status N", and a kill by a signal reads "signal:
  // terminated".
  const Case cases[] = {
      {"exit 0", ""},
      {"echo 'server reload successful'; exit 0", ""},
      // Standard output is discarded, so it never becomes the complaint.
      {"echo 'lots of chatter'; exit 1", "exit status 1"},
      {"echo '  rndc: connect failed: 127.0.0.1#953: connection refused  ' >&2; exit 1",
       "rndc error: exit status 1 (rndc: connect failed: 127.0.0.1#953: connection refused)"},
      {"echo out; echo ' not found ' >&2; exit 2", "rndc error: exit status 2 (not found)"},
      {"printf '\\n\\t\\n' >&2; exit 1", "exit status 1"},
      {"kill -TERM $$", "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto st = rndc(stub(c.body), {"reconfig"});
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST_F(RndcTest, BlankPathStartsNothing) {
  // The path is trimmed first, so whitespace alone counts as empty and nothing is started.
  for (const std::string path : {"", "   ", " \t\n"}) {
    auto st = rndc(path, {"reconfig"});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "rndc path empty");
  }
}

TEST_F(RndcTest, MissingProgramIsTheBareStartFailure) {
  auto st = rndc(dir_.Join("no-such-rndc"), {"reconfig"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "fork/exec " + dir_.Join("no-such-rndc") +
                                      ": no such file or directory");
}

TEST_F(RndcTest, ArgumentsArePassedVerbatimWithoutAShell) {
  const std::string prog = stub("exit 0");
  // Shell metacharacters arrive as literal arguments; the recorded line shows them unexpanded.
  ASSERT_TRUE(rndc(prog, {"retransfer", "a.bar; touch x", "$(id)"}).has_value());
  EXPECT_EQ(recorded(), "retransfer a.bar; touch x $(id)\n");
}

TEST_F(RndcTest, HangingRndcIsKilledAndNamed) {
  // exec replaces the shell with sleep, so killing the child ends the sleep itself. The 10s bound
  // is far below the 30s sleep.
  const std::string prog = stub("echo 'waiting' >&2; exec sleep 30");
  const auto start = std::chrono::steady_clock::now();
  auto st = rndc(prog, {"retransfer", "foo.bar"}, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(st.has_value());
  // The timeout message names the program and its arguments in brackets.
  EXPECT_EQ(st.error().message(), "rndc timeout: " + prog + " [retransfer foo.bar]");
}

TEST_F(RndcTest, RetransferValidatesNamesAndLogsFailuresByTheNameGiven) {
  const std::string ok = stub("exit 0");
  {
    logging::Capture cap;
    // "A.Bar." is lowercased and stripped of its trailing dot before the call. "bad/zone" is
    // dropped with no call and no log, and all-success logs nothing.
    Retransfer(ok, {"A.Bar.", "bad/zone"});
    EXPECT_EQ(recorded(), "retransfer a.bar\n");
    EXPECT_EQ(cap.Messages(), "");
  }

  std::remove(calls().c_str());
  const std::string refusing = stub("echo 'rndc: zone not found' >&2; exit 1");
  logging::Capture cap;
  Retransfer(refusing, {"A.Bar.", "bad/zone"});
  EXPECT_EQ(recorded(), "retransfer a.bar\n");
  // The log shows the name as given, "A.Bar.", although rndc received a.bar. Invalid names are not
  // counted in the summary.
  EXPECT_EQ(cap.Messages(),
            "[writer] rndc retransfer A.Bar.: rndc error: exit status 1 (rndc: zone not found)\n"
            "[writer] retransfer complete: 0 ok, 1 failed\n");
}

TEST_F(RndcTest, RetransferSummaryOnlyWhenSomethingFailed) {
  // $2 is the zone name because $1 is "retransfer", so only b.test fails.
  const std::string prog = stub("[ \"$2\" = b.test ] && { echo refused >&2; exit 1; }; exit 0");
  {
    logging::Capture cap;
    Retransfer(prog, {"a.test", "b.test", "c.test"});
    EXPECT_EQ(cap.Messages(),
              "[writer] rndc retransfer b.test: rndc error: exit status 1 (refused)\n"
              "[writer] retransfer complete: 2 ok, 1 failed\n");
  }
  EXPECT_EQ(recorded(), "retransfer a.test\nretransfer b.test\nretransfer c.test\n");

  // All succeeding, no zones, and only invalid names each log nothing.
  for (const std::vector<std::string>& zones :
       {std::vector<std::string>{"a.test", "c.test"}, std::vector<std::string>{},
        std::vector<std::string>{"bad zone", "-x.test", ".."}}) {
    logging::Capture cap;
    Retransfer(prog, zones);
    EXPECT_EQ(cap.Messages(), "");
  }
}

TEST_F(RndcTest, RetransferWithoutRndcPathLogsOncePerValidZone) {
  logging::Capture cap;
  // A whitespace path fails each valid zone separately, and "bad/zone" is neither logged nor
  // counted.
  Retransfer("  ", {"a.test", "bad/zone", "b.test"});
  EXPECT_EQ(cap.Messages(),
            "[writer] rndc retransfer a.test: rndc path empty\n"
            "[writer] rndc retransfer b.test: rndc path empty\n"
            "[writer] retransfer complete: 0 ok, 2 failed\n");
}

// SIGTERM while retransfers run: the one in progress finishes, the rest are not started and
// are counted once, so a stop never waits out a time limit per zone.
TEST_F(RndcTest, StopSkipsTheRetransfersNotYetStarted) {
  // The second run holds until the test has requested the stop, so the order is certain.
  const std::string gate = dir_.Join("go");
  // The b.test run waits up to 200 × 0.05s = 10s for the gate file, then fails.
  const std::string prog = stub(fmt::format(
      "[ \"$2\" = b.test ] || exit 0; i=0; while [ ! -e '{}' ] && [ $i -lt 200 ]; do sleep 0.05; "
      "i=$((i+1)); done; echo 'no answer' >&2; exit 1",
      gate));
  std::stop_source stop;
  // The stop is requested before the gate opens, so Retransfer sees it while b.test is still
  // running.
  std::thread stopper([&] {
    for (int i = 0; i < 2000; ++i) {
      if (std::filesystem::exists(calls()) && recorded().find("b.test") != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    stop.request_stop();
    WriteFile(gate, "");
  });
  logging::Capture cap;
  Retransfer(prog, {"a.test", "b.test", "bad zone", "c.test", "d.test", "e.test", "f.test"},
             stop.get_token());
  stopper.join();
  EXPECT_EQ(recorded(), "retransfer a.test\nretransfer b.test\n");
  // The 4 skipped are c.test through f.test; "bad zone" is invalid and not counted.
  EXPECT_EQ(cap.Messages(),
            "[writer] rndc retransfer b.test: rndc error: exit status 1 (no answer)\n"
            "[writer] shutting down: skipped 4 retransfer(s) not yet started\n"
            "[writer] retransfer complete: 1 ok, 1 failed\n");

  // Stopped before the first: nothing runs, everything valid is counted.
  std::remove(calls().c_str());
  cap.Clear();
  // The token is already stopped: both valid names are skipped, and no summary line follows
  // because nothing ran.
  Retransfer(prog, {"a.test", "bad zone", "c.test"}, stop.get_token());
  EXPECT_FALSE(std::filesystem::exists(calls()));
  EXPECT_EQ(cap.Messages(), "[writer] shutting down: skipped 2 retransfer(s) not yet started\n");
}

}  // namespace
}  // namespace mhaven::bind
