// The daemon's periodic read (node::ZoneWatch) and `mhavennode --zones` (check::RunZones) with
// BIND, the masters and the files stood in for.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <fmt/format.h>

#include "check/zones.h"
#include "logging/logging.h"
#include "node/zone_state.h"
#include "support/manual_clock.h"
#include "zonestate/report.h"

namespace mhaven {
namespace {

using namespace std::chrono_literals;
using zonestate::State;

// Formats an epoch second the way the zone-state code stamps times.
std::string stamp(std::int64_t t) { return zonestate::Stamp(t); }

// A /json/v1/zones answer: name -> (serial or -1, loaded, expires, refresh).
struct Z {
  // A serial below zero leaves the "serial" key out, and a loaded or expires of 0 is written as
  // the epoch.
  std::string name;
  long serial;
  std::int64_t loaded, expires, refresh;
};
// Builds the statistics-channel JSON. The first item gets no leading comma, and every zone is a
// secondary in the _default view.
std::string answer(const std::vector<Z>& zones) {
  std::string items;
  for (const auto& z : zones) {
    items += fmt::format(R"({}{{"name":"{}","class":"IN",{}"type":"secondary","loaded":"{}","expires":"{}","refresh":"{}"}})",
                         items.empty() ? "" : ",", z.name, z.serial < 0 ? "" : fmt::format("\"serial\":{},", z.serial),
                         z.loaded ? stamp(z.loaded) : "1970-01-01T00:00:00Z",
                         z.expires ? stamp(z.expires) : "1970-01-01T00:00:00Z", stamp(z.refresh));
  }
  return R"({"views":{"_default":{"zones":[)" + items + "]}}}";
}

// -1 stands for a metric that was not reported, which the tests use to check absence.
double metric(const std::vector<status::Metric>& ms, std::string_view name) {
  for (const auto& m : ms) {
    if (m.name == name) {
      return m.value;
    }
  }
  return -1;
}

TEST(ZoneWatch, CountsByReasonAsksFewMastersAndSaysAFailureOnce) {
  const std::int64_t t0 = 1'800'000'000;
  std::vector<Z> bind;
  std::vector<std::string> names;
  // 60 zones of a dead master, refreshing in vain; one never loaded.
  for (int i = 0; i < 60; ++i) {
    names.push_back(fmt::format("z{}.test", i));
    // Each zone was loaded 100 s ago, expires far ahead, and is due to refresh in 10 s.
    bind.push_back({names.back(), 5, t0 - 100, t0 + 9000, t0 + 10});
  }
  names.push_back("never.test");
  bind.push_back({"never.test", -1, 0, 0, t0 + 10});
  std::vector<zonestate::Want> wanted;
  for (const auto& n : names) {
    wanted.push_back({n, "192.0.2.7"});
  }

  Result<std::string> body = answer(bind);
  std::vector<std::size_t> asked;
  std::string saved;
  // Every SOA question times out except the first of each batch, which reports serial 9 against
  // BIND's 5.
  node::ZoneWatchDeps deps{
      .readZoneList = [&](const std::string& channel) {
        EXPECT_EQ(channel, "127.0.0.1:8053");
        return body;
      },
      .askSerials =
          [&](std::span<const zonestate::SoaQuestion> q) {
            asked.push_back(q.size());
            std::vector<zonestate::SoaAnswer> out(q.size(), {std::nullopt, "timed out"});
            out[0].serial = 9;  // the first asked is behind its master
            return out;
          },
      .saveFindings = [&](const std::string& json) { saved = json; },
      .openControl = {},
  };
  node::ZoneWatch w(60s, "127.0.0.1:8053", deps);
  const Clock::time_point c0{};
  std::vector<status::Metric> ms;
  w.AddMetrics(ms);
  EXPECT_EQ(metric(ms, "zone_state_unserved"), -1) << "no figure before the first read";

  // On the first read there is no earlier read to compare against, so nothing counts as overdue
  // and no master is asked.
  w.ReadIfDue(wanted, c0, t0);
  EXPECT_TRUE(asked.empty()) << "no history yet: nothing is overdue";
  EXPECT_EQ((*w.counts())[State::kNeverLoaded], 1);
  EXPECT_FALSE(w.Due(c0 + 59s));

  // Every refresh moved, no expiry did: all 60 fail.
  for (auto& z : bind) {
    z.refresh += 30;
  }
  body = answer(bind);
  // Refresh times moved while expiry times did not, so the 60 zones are taken as failing
  // refreshes. Only kAskPerRead of them are asked per read.
  w.ReadIfDue(wanted, c0 + 60s, t0 + 60);
  ASSERT_EQ(asked, std::vector<std::size_t>{node::ZoneWatch::kAskPerRead});
  ms.clear();
  w.AddMetrics(ms);
  // 60 failing zones minus the one found behind makes 59 overdue. never.test is the one unserved
  // zone, and 61 zones are counted in total.
  EXPECT_EQ(metric(ms, "zone_state_refresh_overdue"), 59);
  EXPECT_EQ(metric(ms, "zone_state_behind_master"), 1);
  EXPECT_EQ(metric(ms, "zone_state_unserved"), 1);
  EXPECT_EQ(metric(ms, "zone_state_zones"), 61);
  status::Fields f;
  w.AddStatus(f);
  EXPECT_EQ(std::get<std::int64_t>(f["zones_refresh_overdue"]), 59);
  EXPECT_EQ(std::get<std::int64_t>(f["zones_never_loaded"]), 1);
  auto file = zonestate::ParseFindingsJSON(saved);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->findings.size(), 61u);

  // The next read asks the zones the last one did not get to (and finds its first one behind too).
  w.ReadIfDue(wanted, c0 + 120s, t0 + 120);
  // The second batch's first zone also answers 9, so two zones are behind. The one found earlier
  // keeps that state without being asked again.
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ((*w.counts())[State::kBehindMaster], 2) << "a zone found behind stays so without asking again";

  logging::Capture log;
  body = std::unexpected(Error("read http://127.0.0.1:8053/json/v1/zones: Connection refused"));
  w.ReadIfDue(wanted, c0 + 180s, t0 + 180);
  w.ReadIfDue(wanted, c0 + 240s, t0 + 240);
  // find equal to rfind means the failure text appears exactly once over two failed reads, while
  // the failure counter still counts both.
  EXPECT_EQ(log.Text().find("[zones] cannot read BIND's zone states: read http://127.0.0.1:8053/json/v1/zones: "
                            "Connection refused"),
            log.Text().rfind("[zones] cannot read"))
      << "said once: " << log.Text();
  ms.clear();
  w.AddMetrics(ms);
  EXPECT_EQ(metric(ms, "zone_state_read_failures_total"), 2);
  EXPECT_EQ(metric(ms, "zone_state_behind_master"), 2) << "the last good read's figures stay";
}

// Four zones in the file. BIND serves ok and stale at serial 5 and moved at 6, and d1 was never
// loaded. With masters empty, every SOA question times out, and saved starts as an error, meaning
// no findings file.
struct ZonesFixture : ::testing::Test {
  std::int64_t now = 1'800'000'000;
  std::vector<std::pair<std::string, std::string>> file = {
      {"ok.test", "192.0.2.1"}, {"stale.test", "192.0.2.1"}, {"moved.test", "192.0.2.1"}, {"d1.test", "192.0.2.9"}};
  std::vector<Z> bind = {{"ok.test", 5, 1, now + 900, now + 60},
                         {"stale.test", 5, 1, now + 900, now + 60},
                         {"moved.test", 6, 1, now + 900, now + 60},
                         {"d1.test", -1, 0, 0, now + 5}};
  Result<std::string> saved = std::unexpected(Error("no file"));
  std::map<std::string, std::uint32_t> masters;
  std::string log;
  config::Config cfg;

  // Built fresh for each run from the fixture's fields, so changes a test makes between runs take
  // effect.
  check::ZonesEnv env() {
    check::ZonesEnv e;
    e.zones = [this](const config::Config&) { return Result<decltype(file)>(file); };
    e.agents = [](const config::Config&) {
      return std::unordered_map<std::string, std::string>{{"192.0.2.1", "alpha"}};
    };
    e.readZoneList = [this](const std::string&) { return Result<std::string>(answer(bind)); };
    e.askSerials = [this](std::span<const zonestate::SoaQuestion> qs) {
      std::vector<zonestate::SoaAnswer> out;
      for (const auto& q : qs) {
        auto it = masters.find(q.zone);
        out.push_back(it == masters.end() ? zonestate::SoaAnswer{std::nullopt, "timed out"}
                                          : zonestate::SoaAnswer{it->second, ""});
      }
      return out;
    };
    e.savedFindings = [this] { return saved; };
    e.logTail = [this](const std::string&) { return Result<std::string>(log); };
    e.now = [this] { return now; };
    return e;
  }
  // Returns stdout followed by stderr, together with RunZones's exit code.
  std::pair<std::string, int> run(check::ZonesOptions o) {
    std::ostringstream out, err;
    const int code = check::RunZones(cfg, o, env(), out, err);
    return {out.str() + err.str(), code};
  }
};

TEST_F(ZonesFixture, TheDaemonsHistoryCountsWhileBindStillServesWhatItSawThen) {
  zonestate::Finding stale;
  stale.name = "stale.test";
  stale.state = State::kRefreshOverdue;
  stale.since = now - 300;
  stale.serial = 5;
  zonestate::Finding moved = stale;
  moved.name = "moved.test";
  moved.state = State::kBehindMaster;
  moved.masterSerial = 6;  // BIND has caught up since
  saved = zonestate::FindingsJSON({stale, moved}, now - 30);
  cfg.BindLogFile = "/var/log/named.log";
  // The log line names d1.test, and the report quotes its tail after the zone's state.
  log = "16-Dec-2026 01:02:51.564 general: zone d1.test/IN: refresh: failure trying primary 192.0.2.9#53: timed out\n";

  auto [out, code] = run({});
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find(fmt::format("stale.test  192.0.2.1 (alpha)  refresh-overdue  since {}", stamp(now - 300))),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("moved.test"), std::string::npos) << out;
  EXPECT_NE(out.find("d1.test  192.0.2.9  never-loaded  since -  serial -  zone d1.test/IN: refresh: failure"),
            std::string::npos)
      << out;
  // The two healthy zones are ok.test and moved.test.
  EXPECT_NE(out.find("zones: 2 of 4 healthy; unserved 1 (not in BIND 0, never loaded 1, expired 0), refresh "
                     "overdue 1, behind master 0"),
            std::string::npos)
      << out;

  // BIND moved on from the serial the daemon saw failing: the old verdict no longer holds.
  bind[1].serial = 7;
  // bind[1] is stale.test. Its serial is now 7 instead of the 5 in the findings, so the saved
  // verdict no longer applies.
  std::tie(out, code) = run({});
  EXPECT_EQ(out.find("stale.test"), std::string::npos) << out;
}

TEST_F(ZonesFixture, AskingTheMastersFindsAZoneBehindThatLooksHealthy) {
  // Removing d1.test from both lists leaves three served zones with no history, so the plain run
  // passes.
  bind.pop_back();
  file.pop_back();
  auto [out, code] = run({});
  EXPECT_EQ(code, 0) << out;
  // ok.test matches its master's 5, and moved.test's 6 trails 8. stale.test is missing from the
  // map, so its question times out.
  masters = {{"ok.test", 5}, {"moved.test", 8}};
  std::tie(out, code) = run({.askMasters = true});
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("moved.test  192.0.2.1 (alpha)  behind-master  since -  serial 6 (master 8)"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("stale.test"), std::string::npos) << "a master that does not answer leaves a zone as it is: " << out;
  // all also lists healthy zones, with the master's serial next to BIND's.
  std::tie(out, code) = run({.all = true, .askMasters = true});
  EXPECT_NE(out.find("ok.test  192.0.2.1 (alpha)  healthy  since -  serial 5 (master 5)"), std::string::npos) << out;
}

// Each unreadable source gives a single line on err and exit code 1.
TEST_F(ZonesFixture, WhatCannotBeReadIsSaidAndFails) {
  auto e = env();
  e.readZoneList = [](const std::string&) -> Result<std::string> { return std::unexpected(Error("refused")); };
  std::ostringstream out, err;
  EXPECT_EQ(check::RunZones(cfg, {}, e, out, err), 1);
  EXPECT_EQ(err.str(), "zones: cannot read BIND's zone states: refused\n");
  e = env();
  e.zones = [](const config::Config&) -> Result<std::vector<std::pair<std::string, std::string>>> {
    return std::unexpected(Error("open /etc/bind/mhaven-zones.conf: permission denied"));
  };
  std::ostringstream out2, err2;
  EXPECT_EQ(check::RunZones(cfg, {}, e, out2, err2), 1);
  EXPECT_EQ(err2.str(), "zones: cannot read the zones file: open /etc/bind/mhaven-zones.conf: permission denied\n");
}

// kAuto uses the statistics channel up to and including kStatisticsChannelUpTo zones and not one
// more. kSweep never uses it, and kStatisticsChannel always does, even for a million zones.
TEST(ZoneStateSource, TheStatisticsChannelOnlyWhereItsReadIsShort) {
  struct C {
    node::ZoneStateSource source;
    std::size_t zones;
    bool statistics;
  };
  const C cases[] = {
      {node::ZoneStateSource::kAuto, 0, true},
      {node::ZoneStateSource::kAuto, node::kStatisticsChannelUpTo, true},
      {node::ZoneStateSource::kAuto, node::kStatisticsChannelUpTo + 1, false},
      {node::ZoneStateSource::kSweep, 1, false},
      {node::ZoneStateSource::kStatisticsChannel, 1'000'000, true},
  };
  for (const C& c : cases) {
    EXPECT_EQ(node::UseStatisticsChannel(c.source, c.zones), c.statistics) << c.zones;
  }
  EXPECT_EQ(node::ZoneStateSourceFromName("sweep"), node::ZoneStateSource::kSweep);
  EXPECT_EQ(node::ZoneStateSourceFromName("statistics-channel"), node::ZoneStateSource::kStatisticsChannel);
  EXPECT_EQ(node::ZoneStateSourceFromName("auto"), node::ZoneStateSource::kAuto);
}

// `--zones` over the control channel: BIND says only "zone not loaded" for a zone it does not
// serve; the daemon, which saw the zone served before, knows which of them expired.
TEST_F(ZonesFixture, TheSweepTellsAnExpiredZoneByTheDaemonsHistory) {
  // A manual clock, so the sweep's pacing advances virtual time instead of sleeping.
  testing::ManualClock clock;
  // Keyed by zone name. stale.test and d1.test give the same "zone not loaded" answer, and
  // moved.test is unknown to BIND.
  std::map<std::string, zonestate::StatusReply, std::less<>> answers = {
      {"ok.test", {true, "name: ok.test\ntype: secondary\nserial: 5\nlast loaded: Wed, 16 Dec 2026 03:58:29 GMT\n"
                         "next refresh: Wed, 16 Dec 2026 03:58:46 GMT\nexpires: Sat, 13 Feb 2027 03:58:32 GMT\n"}},
      {"stale.test", {false, "zone not loaded"}},
      {"moved.test", {false, "not found\nno matching zone 'moved.test' in any view"}},
      {"d1.test", {false, "zone not loaded"}}};
  bool down = false;
  std::vector<std::string> asked;
  cfg.ZoneStateSource = "sweep";
  auto e = env();
  // Fails if called, showing that the sweep source never reads the statistics channel.
  e.readZoneList = [](const std::string&) -> Result<std::string> { return Fail("not to be read"); };
  e.clock = &clock;
  e.openControl = [&] {
    return [&](std::string_view command) -> Result<zonestate::StatusReply> {
      asked.emplace_back(command);
      if (down) {
        return Fail("connect 127.0.0.1#953: Connection refused");
      }
      // The zone is the text after the first space of "zonestatus <zone>". at() throws for a zone
      // the map lacks.
      return answers.at(std::string(command.substr(command.find(' ') + 1)));
    };
  };
  // History says stale.test expired 600 s ago. That history is what separates it from d1.test,
  // which gets the same BIND answer but has no history and so counts as never loaded.
  zonestate::Finding expired;
  expired.name = "stale.test";
  expired.state = State::kExpired;
  expired.since = now - 600;
  saved = zonestate::FindingsJSON({expired}, now - 30);

  std::ostringstream out, err;
  EXPECT_EQ(check::RunZones(cfg, {.all = true}, e, out, err), 1);
  // One zonestatus command per zone, in the zones file's order.
  EXPECT_EQ(asked, (std::vector<std::string>{"zonestatus ok.test", "zonestatus stale.test", "zonestatus moved.test",
                                             "zonestatus d1.test"}));
  EXPECT_EQ(err.str(), "");
  const std::string report = out.str();
  EXPECT_NE(report.find("ok.test  192.0.2.1 (alpha)  healthy  since -  serial 5  expires 2027-02-13T03:58:32Z"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find(fmt::format("stale.test  192.0.2.1 (alpha)  expired  since {}", stamp(now - 600))),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("moved.test  192.0.2.1 (alpha)  not-in-bind"), std::string::npos) << report;
  EXPECT_NE(report.find("d1.test  192.0.2.9  never-loaded"), std::string::npos) << report;
  EXPECT_NE(report.find("zones: 1 of 4 healthy; unserved 3 (not in BIND 1, never loaded 1, expired 1)"),
            std::string::npos)
      << report;

  // With the control channel refusing, the connect error goes to err and the run fails.
  down = true;
  std::ostringstream out2, err2;
  EXPECT_EQ(check::RunZones(cfg, {}, e, out2, err2), 1);
  EXPECT_EQ(err2.str(), "zones: cannot read BIND's zone states: connect 127.0.0.1#953: Connection refused\n");
}

}  // namespace
}  // namespace mhaven
