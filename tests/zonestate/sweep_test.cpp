// The zone-by-zone read over BIND's control channel: its answers as BIND 9.18 gives them, the pace
// of a pass and the back-off while BIND does not answer, on a virtual clock.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "support/manual_clock.h"
#include "zonestate/assess.h"
#include "zonestate/sweep.h"

namespace mhaven::zonestate {
namespace {

using namespace std::chrono_literals;

// Answers captured from named 9.18.49 for a secondary zone.
constexpr std::string_view kServed =
    "name: stale.test\n"
    "type: secondary\n"
    "files: /tmp/cap/secondary/slaves/stale.test.db\n"
    "serial: 5\n"
    "nodes: 2\n"
    "last loaded: Wed, 16 Dec 2026 03:58:29 GMT\n"
    "next refresh: Wed, 16 Dec 2026 03:58:46 GMT\n"
    "expires: Wed, 16 Dec 2026 04:58:32 GMT\n"
    "secure: no\n"
    "dynamic: no\n"
    "reconfigurable via modzone: no";
constexpr std::string_view kNotLoaded = "zone not loaded";
constexpr std::string_view kNotFound = "not found\nno matching zone 'nosuch.test' in any view";

constexpr std::int64_t kLoaded = 1797393509;   // 2026-12-16T03:58:29Z
constexpr std::int64_t kRefresh = 1797393526;  // 2026-12-16T03:58:46Z
constexpr std::int64_t kExpires = 1797397112;  // 2026-12-16T04:58:32Z

TEST(ZoneStatus, ReadsBindsAnswers) {
  struct Case {
    std::string_view zone;
    bool ok;
    std::string_view text;
    bool present;  // BIND holds the zone
    std::optional<std::uint32_t> serial;
    std::int64_t loaded, refresh, expires;
    std::string_view err;
  };
  const Case cases[] = {
      {"stale.test", true, kServed, true, 5, kLoaded, kRefresh, kExpires, ""},
      {"Stale.Test.", true, kServed, true, 5, kLoaded, kRefresh, kExpires, ""},
      // Never loaded and expired look alike: no serial, no times.
      {"refused.test", false, kNotLoaded, true, std::nullopt, 0, 0, 0, ""},
      {"nosuch.test", false, kNotFound, false, std::nullopt, 0, 0, 0, ""},
      // An answer about another zone is not this zone's state.
      {"other.test", true, kServed, false, std::nullopt, 0, 0, 0, "not a zone's status"},
      {"x.test", false, "permission denied", false, std::nullopt, 0, 0, 0, "zonestatus x.test: permission denied"},
      // A serial that does not fit, or times BIND never writes, are left unknown.
      {"stale.test", true, "name: stale.test\nserial: 4294967296\nlast loaded: yesterday\n", true, std::nullopt, 0, 0,
       0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.zone, c.text.substr(0, 20)));
    auto z = ParseZoneStatus(c.zone, {c.ok, std::string(c.text)});
    if (!c.err.empty()) {
      ASSERT_FALSE(z.has_value());
      EXPECT_NE(z.error().message().find(c.err), std::string::npos) << z.error().message();
      continue;
    }
    ASSERT_TRUE(z.has_value()) << z.error().message();
    ASSERT_EQ(z->has_value(), c.present);
    if (!c.present) {
      continue;
    }
    EXPECT_EQ((*z)->name, ZoneKey(c.zone));
    EXPECT_EQ((*z)->serial, c.serial);
    EXPECT_EQ((*z)->loaded, c.loaded);
    EXPECT_EQ((*z)->refresh, c.refresh);
    EXPECT_EQ((*z)->expires, c.expires);
  }
}

TEST(ZoneStatus, HTTPDates) {
  EXPECT_EQ(ParseHTTPDate("Wed, 16 Dec 2026 03:58:29 GMT"), kLoaded);
  EXPECT_EQ(ParseHTTPDate("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
  for (std::string_view bad : {"", "16 Dec 2026 03:58:29 GMT", "Wed, 16 Foo 2026 03:58:29 GMT",
                               "Wed, 16 Dec 2026 03:58:29 UTC", "Wed, 16 Dec 2026 24:00:00 GMT", "Wed, 1 Dec 2026 03:58:29 GMT"}) {
    EXPECT_FALSE(ParseHTTPDate(bad).has_value()) << bad;
  }
}

// BIND stood in for: each zone's answer, the time each command takes, and whether it can be
// reached at all.
struct FakeBind {
  testing::ManualClock& clock;
  std::map<std::string, StatusReply, std::less<>> zones;
  Clock::duration cost = 1ms;
  bool down = false;
  std::vector<std::pair<Clock::time_point, std::string>> asked;

  AskBind ask() {
    return [this](std::string_view command) -> Result<StatusReply> {
      asked.emplace_back(clock.now, std::string(command));
      clock.now += cost;
      if (down) {
        return Fail("connect 127.0.0.1#953: Connection refused");
      }
      const auto it = zones.find(command.substr(command.find(' ') + 1));
      return it != zones.end() ? it->second : StatusReply{false, std::string(kNotFound)};
    };
  }
  static StatusReply served(std::string_view name, std::uint32_t serial, std::string_view expires) {
    return {true, fmt::format("name: {}\ntype: secondary\nserial: {}\nlast loaded: Wed, 16 Dec 2026 03:58:29 GMT\n"
                              "next refresh: Wed, 16 Dec 2026 03:58:46 GMT\nexpires: {}\n",
                              name, serial, expires)};
  }
};

// Runs a pass as the daemon's thread does.
std::vector<BindZone> runPass(Sweep& s, testing::ManualClock& clock, const AskBind& ask,
                              std::vector<Sweep::Note>* notes = nullptr) {
  while (s.Running()) {
    clock.WaitUntil(s.NextAt(), {});
    auto n = s.Step(ask);
    if (notes != nullptr && n.kind != Sweep::Note::Kind::kNone) {
      notes->push_back(n);
    }
  }
  return s.TakePass();
}

std::vector<Want> wants(const std::vector<std::string>& names) {
  std::vector<Want> out;
  for (const auto& n : names) {
    out.push_back({n, "127.0.0.2"});
  }
  return out;
}

TEST(Sweep, SpreadsAPassOverItsTimeButLeavesASlowBindHalfOfIt) {
  testing::ManualClock clock;
  FakeBind bind{clock, {}, 1ms, false, {}};
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) {
    names.push_back(fmt::format("z{}.test", i));
  }
  Sweep s(clock);
  const auto start = clock.now;
  s.Begin(wants(names), 10s);
  runPass(s, clock, bind.ask());
  ASSERT_EQ(bind.asked.size(), 100u);
  // One command every 100 ms: the pass takes its ten seconds, one command at a time.
  for (std::size_t i = 0; i < bind.asked.size(); ++i) {
    EXPECT_EQ(bind.asked[i].first - start, i * 100ms) << i;
  }
  EXPECT_EQ(bind.asked[3].second, "zonestatus z3.test");

  // A BIND that takes 80 ms a command gets 80 ms to itself after each.
  bind.asked.clear();
  bind.cost = 80ms;
  s.Begin(wants(names), 10s);
  runPass(s, clock, bind.ask());
  for (std::size_t i = 1; i < bind.asked.size(); ++i) {
    EXPECT_EQ(bind.asked[i].first - bind.asked[i - 1].first, 160ms) << i;
  }

  // An empty node: nothing to ask, the pass is over at once.
  s.Begin({}, 10s);
  EXPECT_FALSE(s.Running());
  EXPECT_TRUE(s.TakePass().empty());
}

TEST(Sweep, BacksOffWhileBindIsDownSaysSoOnceAndLosesNothing) {
  testing::ManualClock clock;
  FakeBind bind{clock, {}, 1ms, false, {}};
  bind.cost = 0ms;
  for (std::string_view n : {"a.test", "b.test", "c.test"}) {
    bind.zones[std::string(n)] = FakeBind::served(n, 7, "Wed, 30 Dec 2026 03:58:29 GMT");
  }
  Sweep s(clock);
  s.Begin(wants({"a.test", "b.test", "c.test"}), 3s);
  auto ask = bind.ask();
  clock.WaitUntil(s.NextAt(), {});
  s.Step(ask);  // a.test answered
  bind.down = true;
  std::vector<Sweep::Note> notes;
  // Twelve failed attempts: waits of 1, 2, 4 ... seconds, never more than the ceiling.
  for (int i = 0; i < 12; ++i) {
    clock.WaitUntil(s.NextAt(), {});
    const auto n = s.Step(ask);
    if (n.kind != Sweep::Note::Kind::kNone) {
      notes.push_back(n);
    }
  }
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].kind, Sweep::Note::Kind::kFailing);
  EXPECT_EQ(notes[0].retryIn, kBackoffFirst);
  EXPECT_NE(notes[0].error.find("Connection refused"), std::string::npos);
  std::vector<Clock::duration> waits;
  for (std::size_t i = 2; i < bind.asked.size(); ++i) {
    waits.push_back(bind.asked[i].first - bind.asked[i - 1].first);
  }
  const std::vector<Clock::duration> want = {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s};
  EXPECT_EQ(waits, want);
  EXPECT_EQ(s.FailedAttempts(), 12);
  // Each failed attempt asked b.test again: the pass resumes where it stopped.
  EXPECT_EQ(bind.asked.back().second, "zonestatus b.test");

  bind.down = false;
  notes.clear();
  const auto zones = runPass(s, clock, ask, &notes);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].kind, Sweep::Note::Kind::kRecovered);
  EXPECT_EQ(notes[0].failures, 12);
  ASSERT_EQ(zones.size(), 3u);
  EXPECT_EQ(zones[1].name, "b.test");
  EXPECT_EQ(zones[1].serial, 7u);

  // A later failure run starts again from the first wait.
  s.Begin(wants({"a.test"}), 3s);
  bind.down = true;
  notes.clear();
  clock.WaitUntil(s.NextAt(), {});
  notes.push_back(s.Step(ask));
  EXPECT_EQ(notes[0].kind, Sweep::Note::Kind::kFailing);
  EXPECT_EQ(s.NextAt() - clock.now, kBackoffFirst);
}

TEST(Sweep, AZoneSeenServedAndThenNotLoadedHasExpired) {
  testing::ManualClock clock;
  FakeBind bind{clock, {}, 1ms, false, {}};
  bind.zones["gone.test"] = FakeBind::served("gone.test", 5, "Wed, 16 Dec 2026 04:58:32 GMT");
  bind.zones["never.test"] = {false, std::string(kNotLoaded)};
  const std::vector<std::string> names = {"gone.test", "never.test", "nosuch.test"};
  const auto wanted = wants(names);
  Sweep s(clock);
  s.Begin(wanted, 3s);
  auto first = runPass(s, clock, bind.ask());
  ASSERT_EQ(first.size(), 2u);  // nosuch.test is not BIND's

  bind.zones["gone.test"] = {false, std::string(kNotLoaded)};
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    s.Begin(wanted, 3s);
    auto zones = runPass(s, clock, bind.ask());
    const Assessment a = Assess(wanted, zones, kExpires + 60, false);
    ASSERT_EQ(a.findings.size(), 3u);
    EXPECT_EQ(a.findings[0].state, State::kExpired);
    EXPECT_EQ(a.findings[0].since, kExpires);
    EXPECT_EQ(a.findings[1].state, State::kNeverLoaded);
    EXPECT_EQ(a.findings[2].state, State::kNotInBind);
  }

  // Answers that are no zone's state are counted, the first kept for the log.
  bind.zones["never.test"] = {false, "permission denied"};
  s.Begin(wanted, 3s);
  runPass(s, clock, bind.ask());
  EXPECT_EQ(s.OddAnswers(), 1);
  EXPECT_NE(s.FirstOddAnswer().find("never.test: permission denied"), std::string::npos);
}

}  // namespace
}  // namespace mhaven::zonestate
