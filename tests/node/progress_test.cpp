// A mass retransfer against a slow BIND (a stand-in that takes 30 ms per zone, as one rndc process
// does): the heartbeat and the change feed keep their interval, the status file shows the step
// moving and drops it at the end, and every zone is asked for once, whatever comes meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <stop_token>

#include <gmock/gmock.h>

#include "logging/logging.h"
#include "node/harness.h"
#include "node/progress.h"
#include "bind/hybrid.h"
#include "bind/runtime.h"
#include "bind/writer.h"
#include "bind/zones_file.h"
#include "support/temp_dir.h"

namespace mhaven::node {
namespace {

using namespace std::chrono_literals;
using testing::Change;
using testing::Harness;
using testing::LinesWith;
using mhaven::testing::ReadFile;
using mhaven::testing::TempDir;
using mhaven::testing::WriteFile;

constexpr int kZones = 800;
constexpr auto kPerZone = 30ms;

std::string zoneName(int i) { return fmt::format("z{:03}.example", i); }

class SlowRetransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.cfg.Interval = 10;
    h.cfg.MetricsFile = "/var/lib/node_exporter/mhavennode.prom";
    h.api.agents = {{"1", "a", "10.0.0.1"}, {"2", "b", "10.0.0.2"}};
    h.api.zones["a"] = {{"a.example", 1}};
    h.report.Healthy = true;
    std::vector<Change> inserts;
    for (int i = 0; i < kZones; ++i) {
      inserts.push_back({i + 1, "a", "insert", zoneName(i), 5});
    }
    h.api.feeds.push_back(inserts);
    h.api.onCall = [this](const std::string& op) {
      if (op == "SendLastSeenMsg") {
        heartbeats.push_back(h.clock.now);
      }
    };
    h.writeResult = [this](const std::vector<bind::Zone>& zs) -> Result<bind::Written> {
      writeTimes.push_back(h.clock.now);
      bind::Written w;
      for (const auto& z : zs) {
        w.names.push_back(z.Name);
      }
      return w;
    };
  }

  // Runs the daemon until `ticks` heartbeats after start-up's, or until `stop` is requested.
  void run(std::size_t ticks) {
    Env e = h.env();
    e.activation = h.activation({}, [this](const bind::Target&, const std::vector<std::string>& zs,
                                           std::stop_token st) {
      if (st.stop_requested()) {
        skipped.insert(skipped.end(), zs.begin(), zs.end());
        return;
      }
      const Clock::time_point sliceStart = h.clock.now;
      for (const auto& z : zs) {
        asked[z].push_back(h.writes.size());
        h.clock.now += perZone;
      }
      slices.push_back(h.clock.now - sliceStart);
      if (onRetransfer) {
        onRetransfer();
      }
    });
    e.writeStatus = [this, inner = e.writeStatus](const std::string& name, status::Fields f) {
      statusTimes.push_back(h.clock.now);
      inner(name, std::move(f));
    };
    h.clock.onWait = [this, ticks](Clock::duration) {
      if (heartbeats.size() > ticks) {
        stop.request_stop();
      }
    };
    node = std::make_unique<Node>(h.api, Metadata{"v", "t", "c"}, h.cfg, e);
    node->Run(stop.get_token());
  }

  // Every zone asked for exactly once, or skipped at the stop, and none both.
  void expectEachOnce(const std::vector<std::string>& want) {
    std::vector<std::string> got;
    for (const auto& [zone, at] : asked) {
      EXPECT_EQ(at.size(), 1u) << zone << " asked for more than once";
      got.push_back(zone);
    }
    got.insert(got.end(), skipped.begin(), skipped.end());
    std::sort(got.begin(), got.end());
    std::vector<std::string> sortedWant = want;
    std::sort(sortedWant.begin(), sortedWant.end());
    EXPECT_EQ(got, sortedWant);
  }

  static std::vector<std::string> allZones() {
    std::vector<std::string> out;
    for (int i = 0; i < kZones; ++i) {
      out.push_back(zoneName(i));
    }
    return out;
  }

  Harness h;
  std::stop_source stop;
  std::unique_ptr<Node> node;
  std::vector<Clock::time_point> heartbeats;
  std::vector<Clock::time_point> writeTimes;
  std::vector<Clock::time_point> statusTimes;
  std::map<std::string, std::vector<std::size_t>> asked;  // zone -> commits written before each ask
  std::vector<std::string> skipped;
  std::function<void()> onRetransfer;
  // BIND's time per retransfer: one rndc process unless a test says otherwise.
  Clock::duration perZone = kPerZone;
  // How long each call to BIND for a slice of retransfers held the loop.
  std::vector<Clock::duration> slices;
};

// 800 zones take 24 s of retransfers with a 10 s interval. The heartbeat keeps its interval (a
// slice late at most), a zone inserted on the controller meanwhile is written at the next tick,
// the newest master change of a zone still waiting is the one its single retransfer follows, and
// the status file shows the step at least every 5 s, moving, then without it.
TEST_F(SlowRetransferTest, TicksKeepTheirIntervalAndTheStepShowsItsProgress) {
  // Tick 2: a new zone, and z799 (still waiting) moves from a to b.
  h.api.feeds.push_back(std::vector<Change>{{901, "a", "insert", "late.example", 6},
                                            {902, "b", "insert", zoneName(kZones - 1), 7},
                                            {903, "a", "exclude", zoneName(kZones - 1), 8}});
  logging::Capture log;
  run(6);

  ASSERT_GE(heartbeats.size(), 7u);
  for (std::size_t i = 2; i < heartbeats.size(); ++i) {
    EXPECT_LE(heartbeats[i] - heartbeats[i - 1], 10s + kRetransferSlice) << "heartbeat " << i;
  }
  // Start-up's commit, tick 1's, tick 2's with the late zone written as the tick began.
  ASSERT_GE(h.writes.size(), 3u);
  const auto& tick2 = h.writes[2];
  EXPECT_TRUE(std::any_of(tick2.begin(), tick2.end(), [](const auto& z) { return z.Name == "late.example"; }));
  EXPECT_LE(writeTimes[2] - heartbeats[2], 1s);
  // z799 waited behind the others: asked for once, after tick 2's commit gave it to b.
  ASSERT_EQ(asked[zoneName(kZones - 1)].size(), 1u);
  EXPECT_GE(asked[zoneName(kZones - 1)][0], 3u);
  std::vector<std::string> want = allZones();
  want.push_back("late.example");
  expectEachOnce(want);

  // The progress member, refreshed while the step ran, moving, gone once it ended.
  std::vector<std::int64_t> done;
  std::optional<Clock::time_point> firstShown, lastShown;
  for (std::size_t i = 0; i < h.statuses.size(); ++i) {
    const auto it = h.statuses[i].find("progress");
    if (it == h.statuses[i].end()) {
      continue;
    }
    const auto& p = std::get<status::Object>(it->second);
    EXPECT_EQ(std::get<std::string>(p.at("step")), "retransfer");
    // The late zone joins the step under way.
    const auto total = std::get<std::int64_t>(p.at("total"));
    EXPECT_TRUE(total == kZones || total == kZones + 1) << total;
    EXPECT_TRUE(p.contains("started_at"));
    EXPECT_TRUE(p.contains("estimated_end"));
    done.push_back(std::get<std::int64_t>(p.at("done")));
    if (lastShown) {
      EXPECT_LE(statusTimes[i] - *lastShown, 5s);
    }
    firstShown = firstShown.value_or(statusTimes[i]);
    lastShown = statusTimes[i];
  }
  ASSERT_GE(done.size(), 5u);
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
  EXPECT_LT(done.front(), done.back());
  EXPECT_FALSE(h.statuses.back().contains("progress"));

  // The gauges while it ran, none after.
  bool sawGauge = false;
  for (const auto& [path, metrics] : h.metricWrites) {
    for (const auto& m : metrics) {
      sawGauge = sawGauge || (m.name == "progress_total" && m.value == kZones + 1);
    }
  }
  EXPECT_TRUE(sawGauge);
  for (const auto& m : h.metricWrites.back().second) {
    EXPECT_FALSE(m.name.starts_with("progress_")) << m.name;
  }

  // A line at most every 10 s (24 s of work: two), and one at the end.
  const auto lines = LinesWith(log.Messages(), "[progress] retransfer: ");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_LE(lines.size(), 4u);
  EXPECT_THAT(lines.front(), ::testing::MatchesRegex(R"(\[progress\] retransfer: [0-9]+/801 zones, [0-9]+/s, about [0-9]+ s left)"));
  EXPECT_EQ(lines.back().rfind("[progress] retransfer: 801/801 zones in ", 0), 0u) << lines.back();
}

// The figure for a mass master change of 50,000 zones, at 30 ms an rndc process (virtual time):
// before, one tick held the loop for the whole 25 minutes; now no heartbeat waits longer than the
// interval and one slice, and the node's own work per slice is measured in real time.
TEST_F(SlowRetransferTest, MassRetransferOf50000ZonesHoldsTheLoopForASliceAtMost) {
  constexpr int kMass = 50'000;
  h.cfg.Interval = 60;
  std::vector<Change> inserts;
  for (int i = 0; i < kMass; ++i) {
    inserts.push_back({i + 1, "a", "insert", fmt::format("m{}.example", i), 5});
  }
  h.api.feeds = {inserts};
  const auto wallStart = std::chrono::steady_clock::now();
  run(30);
  const auto wall = std::chrono::steady_clock::now() - wallStart;
  ASSERT_EQ(asked.size(), static_cast<std::size_t>(kMass));
  Clock::duration longest{};
  for (std::size_t i = 2; i < heartbeats.size(); ++i) {
    longest = std::max(longest, heartbeats[i] - heartbeats[i - 1]);
  }
  EXPECT_LE(longest, 60s + kRetransferSlice);
  const auto s = [](auto d) { return std::chrono::duration<double>(d).count(); };
  std::cout << fmt::format("50,000 retransfers at 30 ms: {:.0f} s of BIND's time over {} ticks; longest "
                           "heartbeat gap {:.1f} s (interval 60 s); the longest slice held the loop {:.2f} s; "
                           "the node's own work {:.2f} s in all\n",
                           s(kMass * kPerZone), heartbeats.size() - 1, s(longest),
                           s(*std::max_element(slices.begin(), slices.end())), s(wall));
}

// The same mass change at the pace of the control channel, which include mode's retransfers now
// use: 10,000 retransfers took 2.4 s of requests against a real BIND 9.18, 0.24 ms each. The
// queue goes in slices sized to about a second from the last one's pace, so no call to BIND holds
// the loop much longer than that, and the whole queue goes within the tick of the change.
TEST_F(SlowRetransferTest, MassRetransferOf50000ZonesOverTheControlChannel) {
  constexpr int kMass = 50'000;
  h.cfg.Interval = 60;
  perZone = 240us;
  std::vector<Change> inserts;
  for (int i = 0; i < kMass; ++i) {
    inserts.push_back({i + 1, "a", "insert", fmt::format("m{}.example", i), 5});
  }
  h.api.feeds = {inserts};
  const auto wallStart = std::chrono::steady_clock::now();
  run(3);
  const auto wall = std::chrono::steady_clock::now() - wallStart;
  ASSERT_EQ(asked.size(), static_cast<std::size_t>(kMass));
  ASSERT_FALSE(slices.empty());
  const Clock::duration longest = *std::max_element(slices.begin(), slices.end());
  EXPECT_LE(longest, kRetransferSlice + kRetransferSlice / 2);
  Clock::duration gap{};
  for (std::size_t i = 2; i < heartbeats.size(); ++i) {
    gap = std::max(gap, heartbeats[i] - heartbeats[i - 1]);
  }
  EXPECT_LE(gap, 60s + kRetransferSlice);
  const auto s = [](auto d) { return std::chrono::duration<double>(d).count(); };
  std::cout << fmt::format("50,000 retransfers at 0.24 ms: {:.1f} s of BIND's time in {} slices; the longest "
                           "held the loop {:.2f} s; longest heartbeat gap {:.1f} s (interval 60 s); the "
                           "node's own work {:.2f} s in all\n",
                           s(kMass * perZone), slices.size(), s(longest), s(gap), s(wall));
}

// A recheck in the middle of the step reloads the controller's lists; what was still waiting is
// retransferred after it, once.
TEST_F(SlowRetransferTest, WaitingRetransfersSurviveARecheck) {
  h.api.heartbeats = {std::string(), std::string(), std::string("recheck")};
  // The controller lists them by then, so the reload keeps them.
  onRetransfer = [this] {
    if (h.api.zones["a"].size() == 1) {
      for (int i = 0; i < kZones; ++i) {
        h.api.zones["a"].push_back({zoneName(i), 5});
      }
    }
  };
  run(6);
  EXPECT_GE(h.api.count("FetchExcluded"), 2);
  expectEachOnce(allZones());
  EXPECT_TRUE(skipped.empty());
}

// SIGTERM during the step: the slice under way ends, and the rest is handed over as skipped (the
// writer logs how many), none asked for twice or lost from the count.
TEST_F(SlowRetransferTest, StopSkipsWhatIsLeftOnce) {
  onRetransfer = [this] {
    if (asked.size() >= 100) {
      stop.request_stop();
    }
  };
  run(6);
  EXPECT_GE(asked.size(), 100u);
  EXPECT_FALSE(skipped.empty());
  expectEachOnce(allZones());
  EXPECT_FALSE(node->progress().current());
}

// The same in real time through the real retransfer runner, with a stand-in rndc that answers
// each command after 50 ms: 100 zones take over 5 s against a 2 s interval.
TEST(SlowRndc, HeartbeatKeepsItsIntervalWhileTheStandInRndcWorks) {
  TempDir dir;
  const std::string calls = dir.Join("calls");
  const std::string rndc = dir.Join("rndc");
  WriteFile(rndc, fmt::format("#!/bin/sh\nsleep 0.05\nprintf '%s\\n' \"$*\" >> '{}'\n", calls), 0755);
  Harness h;
  h.cfg.Interval = 2;
  h.cfg.RndcPath = rndc;
  h.api.agents = {{"1", "a", "10.0.0.1"}};
  h.api.zones["a"] = {{"a.example", 1}};
  h.report.Healthy = true;
  std::vector<Change> inserts;
  for (int i = 0; i < 100; ++i) {
    inserts.push_back({i + 1, "a", "insert", zoneName(i), 5});
  }
  h.api.feeds.push_back(inserts);
  std::stop_source stop;
  std::vector<std::chrono::steady_clock::time_point> heartbeats;
  int after = 0;
  h.api.onCall = [&](const std::string& op) {
    if (op == "SendLastSeenMsg") {
      heartbeats.push_back(std::chrono::steady_clock::now());
      // Two ticks after the last retransfer, so the status without the step is written; on a
      // busy machine that can take a while.
      if (heartbeats.size() >= 30 || testing::Lines(ReadFile(calls)).size() >= 100) {
        if (++after >= 2) {
          stop.request_stop();
        }
      }
    }
  };
  Env e = h.env();
  e.clock = &RealClock();
  e.wallNow = [] { return std::chrono::system_clock::now(); };
  e.activation = h.activation({}, [](const bind::Target& t, const std::vector<std::string>& zones,
                                     std::stop_token token) {
    bind::Retransfer(t.rndcPath, zones, token);
  });
  Node n(h.api, Metadata{"v", "t", "c"}, h.cfg, e);
  n.Run(stop.get_token());

  ASSERT_GE(heartbeats.size(), 4u);
  for (std::size_t i = 2; i < heartbeats.size(); ++i) {
    EXPECT_LE(heartbeats[i] - heartbeats[i - 1], 2s + kRetransferSlice + 500ms) << "heartbeat " << i;
  }
  const auto asked = testing::Lines(ReadFile(calls));
  std::set<std::string> once(asked.begin(), asked.end());
  EXPECT_EQ(asked.size(), 100u);
  EXPECT_EQ(once.size(), 100u);
  std::vector<std::int64_t> done;
  for (const auto& st : h.statuses) {
    if (const auto it = st.find("progress"); it != st.end()) {
      done.push_back(std::get<std::int64_t>(std::get<status::Object>(it->second).at("done")));
    }
  }
  ASSERT_GE(done.size(), 2u);
  EXPECT_LT(done.front(), done.back());
  EXPECT_FALSE(h.statuses.back().contains("progress"));
}

// Runtime activation's first synchronisation: 3,000 addzones at 6 ms each (BIND's cost at 100,000
// zones) take 18 s of start-up; the status file shows them moving meanwhile and every reply still
// reaches its zone.
TEST(RuntimeFill, FirstSynchronisationShowsItsProgress) {
  struct SlowBind : bind::BindControl {
    explicit SlowBind(testing::FakeClock& c) : clock(c) {}
    std::vector<bind::ControlReply> Send(const std::vector<bind::ControlCommand>& commands) override {
      std::vector<bind::ControlReply> out;
      for (const auto& c : commands) {
        clock.now += 6ms;
        out.push_back({true, c[0] == "addzone" ? "" : "ok"});
      }
      return out;
    }
    testing::FakeClock& clock;
  };
  Harness h;
  h.cfg.Interval = 60;
  h.api.agents = {{"1", "a", "10.0.0.1"}};
  for (int i = 0; i < 3000; ++i) {
    h.api.zones["a"].push_back({fmt::format("f{}.example", i), 1});
  }
  h.report.Healthy = true;
  h.runtime = std::make_shared<bind::RuntimeActivation>(
      h.cfg.ZoneTemplate,
      bind::RuntimeActivation::Deps{
          .control = std::make_unique<SlowBind>(h.clock),
          .readAdded = [] { return Result<bind::HeldZones>(bind::HeldZones{}); },
          .refuse = {},
          .check = {},
          .process = {},
          .ledger = {},
      },
      std::vector<std::string>{});
  Node& n = h.started();
  EXPECT_EQ(n.lastCommitted(), 3000);
  std::vector<std::int64_t> done;
  for (const auto& st : h.statuses) {
    if (const auto it = st.find("progress"); it != st.end()) {
      const auto& p = std::get<status::Object>(it->second);
      EXPECT_EQ(std::get<std::string>(p.at("step")), "bind commands");
      EXPECT_EQ(std::get<std::int64_t>(p.at("total")), 3000);
      done.push_back(std::get<std::int64_t>(p.at("done")));
    }
  }
  // Every 2 s of the 18: eight or nine refreshes.
  ASSERT_GE(done.size(), 7u);
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
  EXPECT_LT(done.front(), done.back());
  EXPECT_EQ(n.progress().current(), nullptr);
  n.tick(std::stop_token{});
  EXPECT_FALSE(h.statuses.back().contains("progress"));
}

// Runtime activation's large batches against a BIND that takes 6 ms a command on the virtual clock
// (its pace at 100,000 zones), remembering what it holds across the node's restarts.
class SlicedBatchTest : public ::testing::Test {
 protected:
  struct SlowBind : bind::BindControl {
    explicit SlowBind(SlicedBatchTest& t) : test(t) {}
    std::vector<bind::ControlReply> Send(const std::vector<bind::ControlCommand>& commands) override {
      std::vector<bind::ControlReply> out;
      for (const auto& c : commands) {
        test.h.clock.now += 6ms;
        out.push_back(test.handle(c));
      }
      return out;
    }
    SlicedBatchTest& test;
  };

  bind::ControlReply handle(const bind::ControlCommand& c) {
    const bool has = c.size() > 1 && zones.contains(c[1]);
    if (c[0] == "status") {
      return {true, "boot time: Tue, 15 Dec 2026 10:00:00 GMT\n"};
    }
    if (c[0] == "addzone") {
      if (has) {
        return {false, "rndc: 'addzone' failed: already exists"};
      }
      ++adds[c[1]];
      addedAt.emplace(c[1], h.clock.now);
      zones[c[1]] = "";
      if (onAdd) {
        onAdd();
      }
      return {true, ""};
    }
    if (c[0] == "delzone") {
      zones.erase(c[1]);
      return has ? bind::ControlReply{true, ""} : bind::ControlReply{false, "not found"};
    }
    return has || c[0] == "retransfer" ? bind::ControlReply{true, ""} : bind::ControlReply{false, "not found"};
  }

  void SetUp() override {
    h.cfg.Interval = 60;
    h.api.agents = {{"1", "a", "10.0.0.1"}};
    h.report.Healthy = true;
    h.api.onCall = [this](const std::string& op) {
      if (op == "SendLastSeenMsg") {
        heartbeats.push_back(h.clock.now);
      }
    };
  }
  void controllerLists(int n) {
    for (int i = 0; i < n; ++i) {
      h.api.zones["a"].push_back({fmt::format("f{}.example", i), 1});
      wanted.insert(fmt::format("f{}.example", i));
    }
  }

  // Starts the daemon (again, with what BIND holds read anew) and runs it until `ticks`
  // heartbeats after start-up's, or until `stop` is requested.
  void run(std::size_t ticks) {
    heartbeats.clear();
    h.statuses.clear();
    h.runtime = std::make_shared<bind::RuntimeActivation>(
        h.cfg.ZoneTemplate,
        bind::RuntimeActivation::Deps{
            .control = std::make_unique<SlowBind>(*this),
            .readAdded = [this] { return Result<bind::HeldZones>(bind::HeldZones(zones.begin(), zones.end())); },
            .refuse = {},
            .check = {},
            .process = {},
            .ledger = dir.Join(".zones.conf.added"),
        },
        std::vector<std::string>{});
    h.clock.onWait = [this, ticks](Clock::duration) {
      if (heartbeats.size() > ticks) {
        stop.request_stop();
      }
    };
    Node n(h.api, Metadata{"v", "t", "c"}, h.cfg, h.env());
    n.Run(stop.get_token());
    stop = std::stop_source{};
  }

  // BIND holds exactly the wanted zones, each added once, and nothing went wrong on the way.
  void expectEachAddedOnce(const std::string& log) {
    std::set<std::string> held;
    for (const auto& [name, master] : zones) {
      held.insert(name);
    }
    EXPECT_EQ(held, wanted);
    for (const auto& [name, n] : adds) {
      EXPECT_EQ(n, 1) << name;
    }
    EXPECT_EQ(LinesWith(log, "[runtime][alert]"), std::vector<std::string>{});
    EXPECT_EQ(LinesWith(log, "[write][alert]"), std::vector<std::string>{});
    for (const auto& st : h.statuses) {
      EXPECT_FALSE(std::get<bool>(st.at("dirty")));
    }
  }

  Clock::duration longestGap() const {
    Clock::duration longest{};
    for (std::size_t i = 2; i < heartbeats.size(); ++i) {
      longest = std::max(longest, heartbeats[i] - heartbeats[i - 1]);
    }
    return longest;
  }

  Harness h;
  TempDir dir;
  std::stop_source stop;
  std::map<std::string, std::string> zones;  // what BIND holds
  std::map<std::string, int> adds;
  std::map<std::string, Clock::time_point> addedAt;
  std::function<void()> onAdd;
  std::set<std::string> wanted;
  std::vector<Clock::time_point> heartbeats;
};

// A first synchronisation of 100,000 zones is ten minutes of BIND's time. Before, start-up held the
// loop for all of it; now the heartbeat keeps its interval (a slice late at most), a zone inserted
// on the controller meanwhile reaches BIND in the tick that fetched it, the step shows as "bind
// commands" from start to end, and nothing is failed, dirty or added twice.
TEST_F(SlicedBatchTest, AFirstSynchronisationOf100000ZonesHoldsTheLoopForASliceAtMost) {
  constexpr int kFill = 100'000;
  controllerLists(kFill);
  h.api.feeds = {std::vector<Change>{}, std::vector<Change>{{1, "a", "insert", "late.example", 5}}};
  wanted.insert("late.example");
  logging::Capture log;
  const auto wallStart = std::chrono::steady_clock::now();
  run(12);
  const auto wall = std::chrono::steady_clock::now() - wallStart;

  expectEachAddedOnce(log.Messages());
  const Clock::duration longest = longestGap();
  EXPECT_LE(longest, 60s + kCommandSlice);
  ASSERT_GE(heartbeats.size(), 4u);
  ASSERT_TRUE(addedAt.contains("late.example"));
  EXPECT_GT(addedAt["late.example"], heartbeats[2]);
  EXPECT_LT(addedAt["late.example"], heartbeats[2] + 5s);
  std::vector<std::int64_t> done;
  for (const auto& st : h.statuses) {
    if (const auto it = st.find("progress"); it != st.end()) {
      const auto& p = std::get<status::Object>(it->second);
      EXPECT_EQ(std::get<std::string>(p.at("step")), "bind commands");
      done.push_back(std::get<std::int64_t>(p.at("done")));
    }
  }
  ASSERT_GE(done.size(), 10u);
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
  EXPECT_FALSE(h.statuses.back().contains("progress"));
  EXPECT_EQ(std::get<std::int64_t>(h.statuses.back().at("zones_committed")), kFill + 1);
  const auto s = [](auto d) { return std::chrono::duration<double>(d).count(); };
  Clock::time_point allAdded{};
  for (const auto& [name, at] : addedAt) {
    allAdded = std::max(allAdded, at);
  }
  std::cout << fmt::format(
      "first synchronisation of {} zones at 6 ms a command: {:.0f} s of BIND's time over {} ticks of 60 s; "
      "longest heartbeat gap {:.1f} s, the loop held at most {:.1f} s past a tick's time; the node's own "
      "work {:.1f} s in all\n",
      kFill, s(allAdded - addedAt.begin()->second), heartbeats.size() - 1, s(longest), s(longest - 60s), s(wall));
}

// An interval shorter than a slice (1 s) still moves the batch at every tick, though the tick's own
// work (here a heartbeat of 10 ms) leaves less than a slice before the next one.
TEST_F(SlicedBatchTest, AnIntervalShorterThanASliceStillMovesTheBatch) {
  h.cfg.Interval = 1;
  h.api.onCall = [this](const std::string& op) {
    if (op == "SendLastSeenMsg") {
      heartbeats.push_back(h.clock.now);
      h.clock.now += 10ms;
    }
  };
  controllerLists(2000);
  logging::Capture log;
  run(40);
  expectEachAddedOnce(log.Messages());
  EXPECT_LE(longestGap(), 1s + kCommandSlice);
}

// A recheck, or a SIGTERM and a new start, in the middle of a batch: what is left goes to BIND
// once, after BIND's zones were read again.
TEST_F(SlicedBatchTest, WhatIsLeftSurvivesARecheckAndARestart) {
  constexpr int kFill = 5000;
  h.cfg.Interval = 10;
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "SIGTERM and a new start" : "recheck");
    zones.clear();
    adds.clear();
    wanted.clear();
    h.api.zones.clear();
    controllerLists(kFill);
    logging::Capture log;
    if (restart) {
      onAdd = [this] {
        if (zones.size() == 1500) {
          stop.request_stop();
        }
      };
      run(6);
      EXPECT_LT(zones.size(), kFill / 2u);
      EXPECT_THAT(log.Messages(), ::testing::ContainsRegex(
                                      "\\[write\\] [0-9]+ BIND commands of the last commit not sent before the stop; "
                                      "the next start sends what BIND still lacks"));
      onAdd = nullptr;
    } else {
      h.api.heartbeats = {std::string(), std::string("recheck")};
    }
    run(8);
    expectEachAddedOnce(log.Messages());
    if (!restart) {
      EXPECT_GE(h.api.count("FetchExcluded"), 2);
    }
  }
}

// Hybrid mode sends its run-time adds in slices as runtime mode does: 3,000 inserts fed at once
// (18 s of BIND's time, fewer than one reconfig of 30 s would pay for) with a 10 s interval keep
// the heartbeat at its interval, a zone inserted meanwhile reaches BIND in the tick that fetched
// it, and no zone is added twice or ends up both in the base and added.
TEST_F(SlicedBatchTest, HybridModeSendsItsAddsInSlicesToo) {
  h.cfg.Interval = 10;
  h.cfg.ZoneFile = dir.Join("zones.conf");
  controllerLists(200);
  std::set<std::string> base;  // what BIND loaded from the base
  std::vector<Change> burst;
  for (int i = 0; i < 3000; ++i) {
    burst.push_back({1, "a", "insert", fmt::format("n{}.example", i), 5});
    wanted.insert(fmt::format("n{}.example", i));
  }
  // After the first fill (a bulk load of 30 s), a few quiet ticks.
  h.api.feeds = {std::vector<Change>{}, std::vector<Change>{}, std::vector<Change>{}, burst,
                 std::vector<Change>{}, std::vector<Change>{{1, "a", "insert", "late.example", 5}}};
  wanted.insert("late.example");
  auto engine = std::make_shared<bind::RuntimeActivation>(
      h.cfg.ZoneTemplate,
      bind::RuntimeActivation::Deps{
          .control = std::make_unique<SlowBind>(*this),
          .readAdded =
              [this, &base] {
                bind::HeldZones added;
                for (const auto& [name, master] : zones) {
                  if (!base.contains(name)) {
                    added.emplace(name, master);
                  }
                }
                return Result<bind::HeldZones>(std::move(added));
              },
          .refuse = {},
          .check = {},
          .process = {},
          .ledger = bind::LedgerPath(h.cfg.ZoneFile),
      },
      std::vector<std::string>{});
  bind::BulkCosts costs;  // as the stand-in: 6 ms an addzone; a reconfig 30 s
  costs.addBase = 6ms;
  costs.addPerHeld = 0ns;
  costs.reconfigPerZone = 0ns;
  costs.reconfigFloor = 30s;
  Env e = h.env();
  e.activation = std::make_shared<bind::HybridActivation>(bind::HybridActivation::Deps{
      .engine = engine,
      .control = std::make_shared<SlowBind>(*this),
      .refuse = {},
      .validate = {},
      .writeBase = [](const bind::Target& t,
                      const bind::ZoneSource& zs) { return bind::WriteBaseFrom(t.zonesFile, t.tmpl, zs); },
      .loadBase =
          [&](const bind::Target& t, const bind::ZoneSource& zs, std::size_t, bool) -> Result<bind::Written> {
        auto w = bind::WriteBaseFrom(t.zonesFile, t.tmpl, zs);
        if (!w) {
          return w;
        }
        h.clock.now += 30s;
        base.clear();
        const auto read = bind::ReadZonesFile(t.zonesFile, t.tmpl);
        if (!read) {
          return Fail(read.error());
        }
        for (const auto& z : read->zones) {
          base.insert(z.Name);
          zones[z.Name] = z.IP;
        }
        if (auto st = bind::KeepAsAccepted(t.zonesFile); !st) {
          return Fail(st.error());
        }
        return w;
      },
      .clock = &h.clock,
      .costs = costs,
  });
  h.clock.onWait = [this](Clock::duration) {
    if (heartbeats.size() > 10) {
      stop.request_stop();
    }
  };
  logging::Capture log;
  {
    Node n(h.api, Metadata{"v", "t", "c"}, h.cfg, std::move(e));
    n.Run(stop.get_token());
  }
  EXPECT_EQ(base.size(), 200u) << "the first fill only went into the base";
  for (const auto& name : base) {
    EXPECT_FALSE(adds.contains(name)) << name;
  }
  expectEachAddedOnce(log.Messages());
  EXPECT_EQ(LinesWith(log.Messages(), "[hybrid] 3000 new zones loaded"), std::vector<std::string>{});
  EXPECT_LE(longestGap(), 10s + kCommandSlice);
  ASSERT_TRUE(addedAt.contains("late.example"));
  const auto fetched = std::find_if(heartbeats.begin(), heartbeats.end(),
                                    [&](Clock::time_point t) { return t > addedAt["late.example"]; });
  ASSERT_NE(fetched, heartbeats.begin());
  EXPECT_LT(addedAt["late.example"] - *std::prev(fetched), 2s) << "added in the tick that fetched it";
  Clock::time_point firstBurst = Clock::time_point::max();
  Clock::time_point lastBurst{};
  for (const auto& [name, at] : addedAt) {
    if (name != "late.example") {
      firstBurst = std::min(firstBurst, at);
      lastBurst = std::max(lastBurst, at);
    }
  }
  EXPECT_GT(lastBurst - firstBurst, 10s) << "the burst spans more than one tick";
  EXPECT_GT(lastBurst, addedAt["late.example"]) << "the late zone did not wait for the burst";
}

// A full load from a controller that takes 3 s per agent's zone list shows agent by agent.
TEST(FullLoad, ShowsItsProgressAgentByAgent) {
  Harness h;
  for (int i = 1; i <= 5; ++i) {
    const std::string name = fmt::format("agent{}", i);
    h.api.agents.push_back({std::to_string(i), name, fmt::format("10.0.0.{}", i)});
    h.api.zones[name] = {{fmt::format("z{}.example", i), 1}};
  }
  h.report.Healthy = true;
  h.api.onCall = [&h](const std::string& op) {
    if (op.starts_with("FetchAgentZones")) {
      h.clock.now += 3s;
    }
  };
  Node& n = h.started();
  std::vector<std::int64_t> done;
  for (const auto& st : h.statuses) {
    if (const auto it = st.find("progress"); it != st.end()) {
      const auto& p = std::get<status::Object>(it->second);
      EXPECT_EQ(std::get<std::string>(p.at("step")), "full load");
      EXPECT_EQ(std::get<std::string>(p.at("unit")), "agents");
      EXPECT_EQ(std::get<std::int64_t>(p.at("total")), 5);
      done.push_back(std::get<std::int64_t>(p.at("done")));
    }
  }
  EXPECT_EQ(done, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(n.progress().current(), nullptr);
}

// A commit whose whole-file check and reconfig each take far longer than the tick interval (on
// the virtual clock): the status file shows each as a step counted in seconds, moving, refreshed
// at least every 5 s, past its estimate as running over; the heartbeat keeps its interval from
// inside the step; a recheck it brings back is served by the next tick; and the next run of a
// step is expected to take what the last one took, scaled by its zones.
class LongStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.cfg.Interval = 10;
    h.cfg.MetricsFile = "/var/lib/node_exporter/mhavennode.prom";
    h.api.agents = {{"1", "a", "10.0.0.1"}};
    for (int i = 0; i < 20; ++i) {
      h.api.zones["a"].push_back({zoneName(i), 1});
    }
    h.report.Healthy = true;
    h.api.onCall = [this](const std::string& op) {
      if (op == "SendLastSeenMsg") {
        heartbeats.push_back(h.clock.now);
      }
    };
  }

  // The stand-in writer: a check of `checkSeconds` and a reconfig of `reconfigSeconds`, told as
  // the real writer tells them, with a first guess of a second a zone.
  void runStep(const bind::StepWatch& w, std::string_view step, std::size_t zones, int seconds) {
    ASSERT_TRUE(w.begin && w.running && w.end);
    w.begin(step, zones, std::chrono::seconds(zones));
    for (int i = 0; i < seconds; ++i) {
      h.clock.now += 1s;
      w.running();
    }
    w.end(step, true);
  }

  void run(std::size_t commits) {
    Env e = h.env();
    e.activation = h.activation([this, inner = h.writer()](const bind::Target& t, const bind::ZoneSource& zones) {
      runStep(t.watch, bind::kFileCheckStep, zones.size(), checkSeconds);
      runStep(t.watch, bind::kReconfigStep, zones.size(), reconfigSeconds);
      return inner(t, zones);
    });
    e.writeStatus = [this, inner = e.writeStatus](const std::string& name, status::Fields f) {
      statusTimes.push_back(h.clock.now);
      inner(name, std::move(f));
    };
    h.clock.onWait = [this, commits](Clock::duration) {
      if (h.writes.size() >= commits) {
        stop.request_stop();
      }
    };
    node = std::make_unique<Node>(h.api, Metadata{"v", "t", "c"}, h.cfg, e);
    node->Run(stop.get_token());
  }

  struct Shown {
    std::string step;
    std::int64_t done, total;
    bool hasEnd;
    Clock::time_point at;
  };
  std::vector<Shown> shown() const {
    std::vector<Shown> out;
    for (std::size_t i = 0; i < h.statuses.size(); ++i) {
      if (const auto it = h.statuses[i].find("progress"); it != h.statuses[i].end()) {
        const auto& p = std::get<status::Object>(it->second);
        // The retransfers of the inserted zones follow the commit, counted in zones.
        if (std::get<std::string>(p.at("unit")) != "s") {
          continue;
        }
        out.push_back({std::get<std::string>(p.at("step")), std::get<std::int64_t>(p.at("done")),
                       std::get<std::int64_t>(p.at("total")), p.contains("estimated_end"), statusTimes[i]});
      }
    }
    return out;
  }

  int checkSeconds = 30;
  int reconfigSeconds = 45;
  Harness h;
  std::stop_source stop;
  std::unique_ptr<Node> node;
  std::vector<Clock::time_point> heartbeats;
  std::vector<Clock::time_point> statusTimes;
};

TEST_F(LongStepTest, StepsShowTheirSecondsAndTheHeartbeatGoesOn) {
  // Start-up's, then one in the first step; the tick after the steps serves the recheck.
  h.api.heartbeats = {Result<std::string>(""), Result<std::string>("recheck")};
  // The tick after that: 20 zones more, so the steps are expected to take twice as long.
  std::vector<Change> inserts;
  for (int i = 20; i < 40; ++i) {
    inserts.push_back({i, "a", "insert", zoneName(i), 5});
  }
  h.api.feeds.push_back(inserts);
  logging::Capture log;
  run(3);

  ASSERT_EQ(h.writes.size(), 3u);
  EXPECT_EQ(h.writes[2].size(), 40u);
  // The recheck came during start-up's check and was served by the first tick.
  EXPECT_EQ(h.api.count("FetchAgents"), 2);
  EXPECT_EQ(LinesWith(log.Messages(), "[heartbeat] command: recheck, served once the zones file check has ended").size(), 1u);

  // Every commit's 75 s of steps: a heartbeat at least every interval (and a second of the step),
  // never more often than the interval.
  ASSERT_GE(heartbeats.size(), 20u);
  for (std::size_t i = 1; i < heartbeats.size(); ++i) {
    EXPECT_LE(heartbeats[i] - heartbeats[i - 1], 11s) << "heartbeat " << i;
  }

  const std::vector<Shown> steps = shown();
  ASSERT_FALSE(steps.empty());
  // Per commit: the first guess (20 zones: 20 s), then the last run's length (30 s and 45 s), then
  // twice that for twice the zones.
  std::map<std::string, std::vector<std::int64_t>> totals;
  for (const auto& s : steps) {
    if (totals[s.step].empty() || totals[s.step].back() != s.total) {
      totals[s.step].push_back(s.total);
    }
    // Past its estimate a step has no end to announce.
    EXPECT_EQ(s.hasEnd, s.done < s.total) << s.step << " " << s.done << "/" << s.total;
  }
  EXPECT_EQ(totals[std::string(bind::kFileCheckStep)], (std::vector<std::int64_t>{20, 30, 60}));
  EXPECT_EQ(totals[std::string(bind::kReconfigStep)], (std::vector<std::int64_t>{20, 45, 90}));
  // Refreshed at least every 5 s while a step runs, its seconds moving.
  for (std::size_t i = 1; i < steps.size(); ++i) {
    if (steps[i].step == steps[i - 1].step && steps[i].total == steps[i - 1].total) {
      EXPECT_LE(steps[i].at - steps[i - 1].at, 5s);
      EXPECT_GT(steps[i].done, steps[i - 1].done);
    }
  }
  EXPECT_GE(std::max_element(steps.begin(), steps.end(), [](const Shown& a, const Shown& b) { return a.done < b.done; })->done,
            44);
  // None is left once the commits ended: only the retransfers that follow them.
  ASSERT_TRUE(h.statuses.back().contains("progress"));
  EXPECT_EQ(std::get<std::string>(std::get<status::Object>(h.statuses.back().at("progress")).at("step")),
            "retransfer");

  // The log: at most every 10 s of a step, and its end.
  const auto lines = LinesWith(log.Messages(), "[progress] reconfig");
  EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr("reconfig: 10/20 s, about 10 s left")));
  EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr("reconfig: 40/20 s, 20 s over its estimate")));
  EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr("reconfig: ended after 45 s, expected 20 s")));
  EXPECT_LE(lines.size(), 3u * (4 + 1) + 9 + 1);
}

// The real writer with a stand-in checker and rndc that take 3 s each on the machine's clock (the
// status file is refreshed every 2 s during a step, so each shows at least once even when a
// loaded machine starts them late),
// a tick interval of 1 s: both steps show in the status file while they run, the heartbeat goes
// on meanwhile, and both are gone once the commit ended.
TEST(LongStepReal, CheckAndReconfigShowAndTheHeartbeatGoesOn) {
  TempDir dir;
  const std::string checker = dir.Join("named-checkconf");
  const std::string rndc = dir.Join("rndc");
  // The one-zone sample of the template is judged at once; the whole file takes its time.
  WriteFile(checker, "#!/bin/sh\n[ \"$(grep -c zone \"$1\")\" -gt 1 ] && sleep 3\nexit 0\n", 0755);
  WriteFile(rndc, "#!/bin/sh\n[ \"$1\" = reconfig ] && sleep 3\nexit 0\n", 0755);
  Harness h;
  h.cfg.Interval = 1;
  h.cfg.ZoneFile = dir.Join("zones.conf");
  h.cfg.RndcPath = rndc;
  h.api.agents = {{"1", "a", "10.0.0.1"}};
  for (int i = 0; i < 5; ++i) {
    h.api.zones["a"].push_back({zoneName(i), 1});
  }
  h.report.Healthy = true;
  std::stop_source stop;
  std::vector<std::chrono::steady_clock::time_point> heartbeats;
  h.api.onCall = [&](const std::string& op) {
    if (op == "SendLastSeenMsg") {
      heartbeats.push_back(std::chrono::steady_clock::now());
    }
  };
  bind::checkconf::HostParts parts = bind::checkconf::RealHostParts();
  parts.lookPath = [checker](const std::string&) -> Result<std::string> { return checker; };
  Env e = h.env();
  e.clock = &RealClock();
  e.wallNow = [] { return std::chrono::system_clock::now(); };
  e.activation = h.activation([parts](const bind::Target& t, const bind::ZoneSource& zones) {
    return bind::WriteZonesFrom(bind::CheckconfValidator(parts, t.watch.running), nullptr, t.zonesFile,
                                t.tmpl, t.rndcPath, zones, {}, t.watch);
  });
  std::chrono::steady_clock::time_point committed;
  e.writeStatus = [&, inner = e.writeStatus](const std::string& name, status::Fields f) {
    inner(name, std::move(f));
    // The first status without a step after the commit: the end of the first tick.
    if (committed == std::chrono::steady_clock::time_point{} && !h.statuses.back().contains("progress") &&
        h.statuses.size() > 1) {
      committed = std::chrono::steady_clock::now();
      stop.request_stop();
    }
  };
  Node n(h.api, Metadata{"v", "t", "c"}, h.cfg, e);
  const auto start = std::chrono::steady_clock::now();
  n.Run(stop.get_token());

  std::map<std::string, std::vector<std::int64_t>> done;
  for (const auto& st : h.statuses) {
    if (const auto it = st.find("progress"); it != st.end()) {
      const auto& p = std::get<status::Object>(it->second);
      done[std::get<std::string>(p.at("step"))].push_back(std::get<std::int64_t>(p.at("done")));
    }
  }
  EXPECT_FALSE(done[std::string(bind::kFileCheckStep)].empty());
  EXPECT_FALSE(done[std::string(bind::kReconfigStep)].empty());
  EXPECT_FALSE(h.statuses.back().contains("progress"));
  EXPECT_EQ(n.progress().current(), nullptr);
  // Start-up's heartbeat, at least two during the 6 s of steps, and the tick's.
  std::size_t during = 0;
  for (const auto& t : heartbeats) {
    during += (t > start + 1500ms && t < start + 6s) ? 1 : 0;
  }
  EXPECT_GE(during, 2u) << heartbeats.size() << " heartbeats in all";
  EXPECT_EQ(ReadFile(h.cfg.ZoneFile).empty(), false);
}

TEST(ProgressLine, ATimedStepSaysSecondsLeftOrHowFarOver) {
  struct Case {
    Clock::duration elapsed;
    std::string_view want;
  };
  const Case cases[] = {
      {34s, "zones file check: 34/80 s, about 46 s left"},
      {80s, "zones file check: 80/80 s, about 0 s left"},
      {95s + 500ms, "zones file check: 95/80 s, 15 s over its estimate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Progress::Step s;
    s.name = "zones file check";
    s.unit = "s";
    s.timed = true;
    s.total = 80;
    s.startedAt = Clock::time_point(1h);
    EXPECT_EQ(Progress::Line(s, s.startedAt + c.elapsed), c.want);
  }
}

TEST(ProgressLine, SaysRateAndTimeLeftOrThatNothingMoved) {
  struct Case {
    std::int64_t done, total;
    Clock::duration elapsed;
    std::string_view want;
  };
  const Case cases[] = {
      {120, 800, 10s, "retransfer: 120/800 zones, 12/s, about 57 s left"},
      {5, 800, 10s, "retransfer: 5/800 zones, 0.5/s, about 1590 s left"},
      {0, 800, 42s, "retransfer: 0/800 zones, none done in 42 s"},
      {800, 800, 20s, "retransfer: 800/800 zones, 40/s, about 0 s left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Progress::Step s;
    s.name = "retransfer";
    s.unit = "zones";
    s.done = c.done;
    s.total = c.total;
    s.startedAt = Clock::time_point(1h);
    EXPECT_EQ(Progress::Line(s, s.startedAt + c.elapsed), c.want);
  }
}

}  // namespace
}  // namespace mhaven::node
