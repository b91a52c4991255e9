#include "node/rebase.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <functional>

#include "node/harness.h"
#include "support/temp_dir.h"

namespace mhaven::node {
namespace {

using namespace std::chrono_literals;

// The command's wait for a running daemon: bounded while the request is not taken, withdrawn when
// the bound passes or the daemon stops, and as long as the daemon runs once it took it. A request
// the command cannot remove is not withdrawn, and the wait says so.
TEST(AwaitRebase, BoundedUntilTakenThenAsLongAsTheDaemonRuns) {
  struct Case {
    std::string_view what;
    // What the stand-in daemon does, by the time the command has waited: never when negative.
    Clock::duration takesAt;
    Clock::duration answersAt;
    Clock::duration stopsAt;
    RebaseWaitEnd end;
    bool requestLeft;  // a daemon looking after the wait would find it
    int unlinkErr = 0;  // the command's removal of the request fails with this; 0: it works
  };
  constexpr Clock::duration kNever = -1s;
  constexpr Clock::duration kLimit = 60s;
  const Case cases[] = {
      {"no daemon takes it", kNever, kNever, kNever, RebaseWaitEnd::kNotTaken, false},
      {"taken and answered in time", 10s, 20s, kNever, RebaseWaitEnd::kAnswered, false},
      {"taken in time, answered an hour later", 59s, 3600s, kNever, RebaseWaitEnd::kAnswered, false},
      {"the daemon stops before taking it", kNever, kNever, 30s, RebaseWaitEnd::kDaemonStopped, false},
      {"the daemon stops while folding", 10s, kNever, 30s, RebaseWaitEnd::kDaemonStopped, false},
      {"no daemon takes it, and it cannot be removed", kNever, kNever, kNever,
       RebaseWaitEnd::kNotTaken, true, EROFS},
      {"the daemon stops before taking it, and it cannot be removed", kNever, kNever, 30s,
       RebaseWaitEnd::kDaemonStopped, true, EACCES},
      {"taken and answered, removal never needed", 10s, 20s, kNever, RebaseWaitEnd::kAnswered,
       false, EROFS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mhaven::testing::TempDir tmp;
    testing::FakeClock clock;
    const auto start = clock.now;
    ASSERT_TRUE(WriteRebaseRequest(tmp.path(), "0123456789abcdef"));
    std::optional<std::string> taken;
    const auto daemon = [&] {
      const auto waited = clock.now - start;
      if (c.takesAt >= 0s && waited >= c.takesAt && !taken) {
        taken = TakeRebaseRequest(tmp.path(), nullptr);
        EXPECT_EQ(taken, std::optional<std::string>("0123456789abcdef"));
      }
      if (taken && c.answersAt >= 0s && waited >= c.answersAt) {
        EXPECT_TRUE(WriteRebaseResult(tmp.path(), {*taken, true, "folded 3 zones"}));
      }
      return c.stopsAt < 0s || waited < c.stopsAt;
    };
    std::function<int(const char*)> unlinkFile;
    if (c.unlinkErr != 0) {
      unlinkFile = [&c](const char*) {
        errno = c.unlinkErr;
        return -1;
      };
    }
    const RebaseWait w = AwaitRebase(tmp.path(), "0123456789abcdef", clock, kLimit, daemon,
                                     unlinkFile);
    EXPECT_EQ(w.end, c.end);
    // Whatever ended the wait, a request left behind is never called withdrawn.
    ASSERT_EQ(w.notWithdrawn.has_value(), c.requestLeft);
    if (w.notWithdrawn) {
      EXPECT_EQ(w.notWithdrawn->message(), "unlink " + tmp.Join(std::string(kRebaseRequestName)) +
                                               ": " + SysErrorText(c.unlinkErr));
    }
    const auto waited = clock.now - start;
    if (c.end == RebaseWaitEnd::kAnswered) {
      EXPECT_TRUE(w.result.ok);
      EXPECT_EQ(w.result.text, "folded 3 zones");
      EXPECT_GE(waited, c.answersAt);
      EXPECT_LE(waited, c.answersAt + 200ms);
    } else if (c.end == RebaseWaitEnd::kNotTaken) {
      EXPECT_GE(waited, kLimit);
      EXPECT_LE(waited, kLimit + 200ms);
    } else {
      EXPECT_LE(waited, c.stopsAt + 200ms);
    }
    EXPECT_EQ(TakeRebaseRequest(tmp.path(), nullptr).has_value(), c.requestLeft)
        << "a daemon that comes later would fold unasked";
  }
}

// The outcome of an earlier request, still in the directory, is not this request's.
TEST(AwaitRebase, AnEarlierRequestsOutcomeIsNotThisOnes) {
  mhaven::testing::TempDir tmp;
  testing::FakeClock clock;
  ASSERT_TRUE(WriteRebaseResult(tmp.path(), {"older", true, "folded 9 zones"}));
  ASSERT_TRUE(WriteRebaseRequest(tmp.path(), "newer"));
  const RebaseWait w = AwaitRebase(tmp.path(), "newer", clock, 1s, [] { return true; });
  EXPECT_EQ(w.end, RebaseWaitEnd::kNotTaken);
  EXPECT_NE(::access(tmp.Join(std::string(kRebaseRequestName)).c_str(), F_OK), 0);
}

// The window of rebase_hours at each time of day, across midnight too.
TEST(RebaseHours, OpenForTheTimeSinceTheWindowOpened) {
  struct Case {
    config::DailyWindow window;
    std::chrono::seconds at;
    std::optional<std::chrono::seconds> open;
  };
  const config::DailyWindow night{180, 240};   // 03:00-04:00
  const config::DailyWindow across{1410, 30};  // 23:30-00:30
  const Case cases[] = {
      {night, 2h + 59min + 59s, std::nullopt},
      {night, 3h, 0s},
      {night, 3h + 59min + 59s, 59min + 59s},
      {night, 4h, std::nullopt},
      {across, 23h + 29min, std::nullopt},
      {across, 23h + 30min, 0s},
      {across, 23h + 59min + 59s, 29min + 59s},
      {across, 0s, 30min},
      {across, 29min, 59min},
      {across, 30min, std::nullopt},
      {across, 12h, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window.String() + " at " + std::to_string(c.at.count()));
    EXPECT_EQ(OpenFor(c.window, c.at), c.open);
  }
}

}  // namespace
}  // namespace mhaven::node
