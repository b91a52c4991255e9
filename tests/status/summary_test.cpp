/*
 * Tests Summarize, which reads a SummaryInput (the raw status file text, its path, whether the
 * daemon runs, the current time, the tick interval, optional metrics text and a terminal flag) and
 * returns an exit code and a text. The exit code is fresh when updated_at, and dirty_since if the
 * status is dirty, lie within three ticks of now. It is stale when they are older, missing or
 * unreadable while the daemon runs, and not running when the daemon is gone or the file is
 * missing. With its second argument true, the text is the status file unchanged; with false it is
 * a summary for an operator.
 */
#include "status/summary.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace mhaven::status {
namespace {

using namespace std::chrono_literals;

// 2026-01-31T12:00:00Z
const auto kNow = std::chrono::system_clock::time_point(1769860800s);

// The extra text is placed after the last field, so it must begin with a comma.
std::string statusAt(std::string_view updatedAt, std::string_view extra = "") {
  return fmt::format(R"({{
  "agents": 2,
  "dirty": false,
  "insert_queue": 3,
  "insert_queue_dropped_total": 1,
  "last_commit_success": "2026-01-31T11:58:00Z",
  "last_controller_success": "2026-01-31T11:59:50Z",
  "pid": 4711,
  "rejected_zones_total": 7,
  "updated_at": "{}",
  "version": "2026.01.31.1200",
  "zones_committed": 5{}
}}
)",
                     updatedAt, extra);
}

// With a 60 s interval and kNow, three ticks reach back to 11:57:00.
SummaryInput input(std::string status, bool running = true) {
  SummaryInput in;
  in.status = std::move(status);
  in.statusPath = "/run/marlhaven/mhavennode-status.json";
  in.running = running;
  in.now = kNow;
  in.interval = 60s;
  return in;
}

// The exit status a monitor acts on: fresh, stale or failing for a few ticks, no daemon.
TEST(Summary, ExitStatusSaysFreshStaleOrNotRunning) {
  struct Case {
    std::string name;
    SummaryInput in;
    int want;
  };
  SummaryInput missing;
  missing.statusPath = "/run/marlhaven/mhavennode-status.json";
  missing.statusError = "no such file or directory";
  missing.now = kNow;
  // Worked bounds: 11:58:00 is 120 s old and still fresh, while 11:56:59 is 181 s old and stale.
  // The dirty cases add a second dirty key after the first, and the cases expect the later one,
  // true, to count: a dirty_since 240 s old is stale, one 60 s old is not.
  const Case cases[] = {
      {"fresh", input(statusAt("2026-01-31T11:59:50Z")), kStatusFresh},
      {"two ticks old", input(statusAt("2026-01-31T11:58:00Z")), kStatusFresh},
      {"stale", input(statusAt("2026-01-31T11:56:59Z")), kStatusStale},
      {"no updated_at", input(R"({"pid": 4711})"), kStatusStale},
      {"dirty for a tick",
       input(statusAt("2026-01-31T11:59:50Z", ",\n  \"dirty\": true,\n  \"dirty_since\": \"2026-01-31T11:59:00Z\"")),
       kStatusFresh},
      {"dirty for four ticks",
       input(statusAt("2026-01-31T11:59:50Z", ",\n  \"dirty\": true,\n  \"dirty_since\": \"2026-01-31T11:56:00Z\"")),
       kStatusStale},
      {"process gone", input(statusAt("2026-01-31T11:59:50Z"), false), kStatusNotRunning},
      {"no status file", missing, kStatusNotRunning},
      {"not JSON, daemon up", input("{", true), kStatusStale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both output modes must give the same exit code, since a monitor may use either.
    EXPECT_EQ(Summarize(c.in, false).exitCode, c.want);
    EXPECT_EQ(Summarize(c.in, true).exitCode, c.want);
  }
}

TEST(Summary, JsonIsTheFileAsItStands) {
  const std::string text = statusAt("2026-01-31T11:59:50Z");
  EXPECT_EQ(Summarize(input(text), true).text, text);
}

TEST(Summary, NamesWhatAnOperatorLooksFor) {
  // Worked figures at kNow: the progress started 10 s ago with 120 done, which gives 12/s, and
  // estimated_end is 47 s away.
  SummaryInput in = input(statusAt("2026-01-31T11:59:50Z", R"(,
  "bind_activation": "runtime",
  "dirty": true,
  "dirty_since": "2026-01-31T11:59:00Z",
  "removal_held": true,
  "removal_held_id": "r-1a2b",
  "removal_pending": 400,
  "progress": {"done": 120, "total": 800, "step": "retransfer", "unit": "zones",
               "started_at": "2026-01-31T11:59:50Z", "estimated_end": "2026-01-31T12:00:47Z"})"));
  // The metrics text holds HELP and TYPE lines for only one metric, yet all three values are
  // expected in the summary. The tick time of 1.25 is shown with one decimal, as 1.2 s.
  in.metrics =
      "# HELP mhavennode_commit_failures_total x\n# TYPE mhavennode_commit_failures_total counter\n"
      "mhavennode_commit_failures_total 2\nmhavennode_controller_request_failures_total 0\n"
      "mhavennode_last_tick_duration_seconds 1.25\n";
  const std::string text = Summarize(in, false).text;
  EXPECT_EQ(text,
            "mhavennode 2026.01.31.1200: running (pid 4711), status updated 10 s ago\n"
            "  Mode:               runtime (zones added to BIND with rndc addzone)\n"
            "  Zones committed:    5\n"
            "  Agents:             2\n"
            "  Last controller OK: 2026-01-31T11:59:50Z (10 s ago)\n"
            "  Last commit OK:     2026-01-31T11:58:00Z (2 min ago)\n"
            "  Commit:             failing since 2026-01-31T11:59:00Z (60 s ago), retried every tick \u2014 "
            "see the log's [write][alert] lines\n"
            "  Removal held:       r-1a2b (400 zones would go) \u2014 check with mhavennode --plan, then fix the "
            "controller or run mhavennode --approve-removal\n"
            "  Insert queue:       3 waiting, 1 dropped since start\n"
            "  Rejected zones:     7 since start\n"
            "  Failures:           2 commits, 0 controller requests since start\n"
            "  Last tick took:     1.2 s\n"
            "  Running:            retransfer: 120/800 zones, 12/s, about 47 s left\n");

  in.terminal = true;
  const std::string onTerminal = Summarize(in, false).text;
  // On a terminal a 30-character bar is drawn: 120/800 is 15%, and 0.15 × 30 = 4.5 gives four
  // filled characters, so the fraction is cut, not rounded.
  EXPECT_NE(onTerminal.find("  Running:            retransfer [####--------------------------]  15% 120/800 zones, 12/s, about 47 s left\n"), std::string::npos)
      << onTerminal;
}

// A check or reconfig of the whole file is counted in seconds: no rate, and once past its
// estimate it says by how much rather than a time left.
TEST(Summary, ATimedStepShowsSecondsAndRunningOver) {
  struct Case {
    std::string_view progress;
    std::string_view want;
  };
  // Unit "s" shows no rate. In the first case estimated_end lies 46 s after now. In the second,
  // done 95 is past total 80 and no estimated_end is given, so the line reports 95 − 80 = 15 s
  // over.
  const Case cases[] = {
      {R"({"done": 34, "total": 80, "step": "zones file check", "unit": "s",
           "started_at": "2026-01-31T11:59:26Z", "estimated_end": "2026-01-31T12:00:46Z"})",
       "  Running:            zones file check: 34/80 s, about 46 s left\n"},
      {R"({"done": 95, "total": 80, "step": "reconfig", "unit": "s",
           "started_at": "2026-01-31T11:58:25Z"})",
       "  Running:            reconfig: 95/80 s, 15 s over its estimate\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string text =
        Summarize(input(statusAt("2026-01-31T11:59:50Z", ",\n  \"progress\": " + std::string(c.progress))), false)
            .text;
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
  }
}

TEST(Summary, SaysWhyNothingRuns) {
  // An update from 11:00:00 is 60 min old, far past three ticks. While the daemon runs it is
  // called stuck, and once it is gone the pid still comes from the file.
  const std::string stale = Summarize(input(statusAt("2026-01-31T11:00:00Z")), false).text;
  EXPECT_EQ(stale.substr(0, stale.find('\n')),
            "mhavennode 2026.01.31.1200: running (pid 4711), but its status is stale: updated "
            "2026-01-31T11:00:00Z (60 min ago) \u2014 more than 3 ticks ago; the daemon is stuck");
  const std::string gone = Summarize(input(statusAt("2026-01-31T11:00:00Z"), false), false).text;
  EXPECT_EQ(gone.substr(0, gone.find('\n')),
            "mhavennode 2026.01.31.1200: not running (the status file is from pid 4711, updated "
            "2026-01-31T11:00:00Z (60 min ago))");
}

}  // namespace
}  // namespace mhaven::status
