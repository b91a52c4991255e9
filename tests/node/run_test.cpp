#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "common/process.h"
#include "logging/logging.h"
#include "node/harness.h"
#include "node/zone_lines.h"

namespace mhaven::node {
namespace {

using namespace std::chrono_literals;
using testing::Change;
using testing::Harness;
using testing::Lines;
using testing::LinesWith;

// Runs the node until `ticks` ticker waits have passed (the stop is requested at the next one).
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.api.agents = {{"1", "a", "10.0.0.1"}, {"2", "b", ""}, {"3", "c", "10.0.0.1"}};
    h.api.zones["a"] = {{"a.example", 1}};
    h.report.Healthy = true;
    // Every controller call and every write, in order.
    h.api.onCall = [this](const std::string& op) { events.push_back(op); };
    h.writeResult = [this](const std::vector<bind::Zone>& zs) -> Result<bind::Written> {
      events.push_back("write");
      if (failWrites > 0) {
        --failWrites;
        return Fail("disk full");
      }
      bind::Written w;
      for (const auto& z : zs) {
        w.names.push_back(z.Name);
      }
      return w;
    };
  }

  void runTwelveTicks(testing::Harness& fresh, bind::RuntimeActivation::Deps deps);

  // Runs until the ticker waits for tick number `ticks + 1`. Start-up's commit always calls the
  // writer, so a wait after the first write is a ticker wait; each tick writes one status.
  void run(std::size_t ticks) {
    h.clock.onWait = [this, ticks](Clock::duration d) {
      events.push_back("wait " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
      if ((stopOnWait && stopOnWait(d)) || (!h.writes.empty() && h.statuses.size() >= ticks)) {
        stop.request_stop();
      }
    };
    h.make().Run(stop.get_token());
  }

  Harness h;
  std::stop_source stop;
  std::vector<std::string> events;
  std::function<bool(Clock::duration)> stopOnWait;
  int failWrites = 0;
};

// The leftovers of a killed commit go at once, not only at the first commit, which a controller
// that is down may put off for hours.
TEST_F(RunTest, StartUpClearsLeftoversBeforeAnythingElse) {
  std::vector<std::string> cleared;
  h.removeLeftovers = [&](const std::string& zonesFile) {
    events.push_back("removeLeftovers");
    cleared.push_back(zonesFile);
  };
  h.api.agentAnswers.push_back(Fail("controller down"));
  run(0);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "removeLeftovers");
  EXPECT_EQ(events[1], "SendVersion");
  EXPECT_EQ(cleared, std::vector<std::string>{"/etc/bind/zones.conf"});
}

TEST_F(RunTest, StartUpInOrderAndNoStatusBeforeTheFirstTick) {
  h.api.heartbeats.push_back(std::string("recheck"));  // at start-up only logged
  logging::Capture cap;
  run(0);
  EXPECT_EQ(events, (std::vector<std::string>{"SendVersion", "SendLastSeenMsg", "FetchAgents",
                                              "FetchAgentZones a", "FetchAgentZones b",
                                              "FetchAgentZones c", "FetchExcluded", "write",
                                              "SendZonesCount", "wait 60"}));
  EXPECT_EQ(Lines(cap.Messages()),
            (std::vector<std::string>{
                "Starting mHavenNode 2026.01.02.0304 (built 2026-01-02T03:04:05, commit abc1234)",
                "[heartbeat] last_seen: recheck", "[health] Node configuration: all checks passed",
                "[excluded] loaded 0 excluded pairs",
                "[write] wrote 1 zone entries to /etc/bind/zones.conf"}));
  EXPECT_EQ(h.api.versions, std::vector<std::string>{"2026.01.02.0304"});
  EXPECT_EQ(h.healthChecks, 1);
  EXPECT_EQ(h.healthIPs, (std::vector<std::string>{"10.0.0.1", "10.0.0.1"}));
  EXPECT_TRUE(h.statuses.empty());
}

TEST_F(RunTest, StartUpRetriesAndUnhealthyReport) {
  h.api.agentAnswers.push_back(std::unexpected(Error("refused")));
  h.api.agentAnswers.push_back(std::unexpected(Error("refused")));
  h.api.excludedAnswers.push_back(std::unexpected(Error("timeout")));
  h.api.heartbeats.push_back(std::unexpected(Error("no route")));
  h.report.Healthy = false;
  h.report.ServerType = "node";
  logging::Capture cap;
  run(0);
  EXPECT_EQ(LinesWith(cap.Messages(), "[heartbeat]"),
            std::vector<std::string>{"[heartbeat] last_seen error: no route"});
  EXPECT_EQ(LinesWith(cap.Messages(), "[init]"),
            (std::vector<std::string>{"[init] loadAll failed; retrying in 10s...",
                                      "[init] loadAll failed; retrying in 10s...",
                                      "[init] fetchExcluded failed; retrying in 30s..."}));
  EXPECT_EQ(LinesWith(cap.Messages(), "[health]"),
            std::vector<std::string>{
                "[health] Node configuration issues detected \u2014 review above"});
  const auto report = cap.Messages().find(h.report.String());
  ASSERT_NE(report, std::string::npos);
  EXPECT_LT(report, cap.Messages().find("[health] Node configuration issues"));
  EXPECT_EQ(h.clock.waits, (std::vector<Clock::duration>{10s, 10s, 30s, 60s}));
  EXPECT_EQ(h.healthChecks, 1);
  EXPECT_EQ(h.writes.size(), 1u);
}

TEST_F(RunTest, CancelledDuringStartUpRetryWritesNoZonesFile) {
  for (const auto wait : {10s, 30s}) {
    SCOPED_TRACE(wait.count());
    h = Harness();
    SetUp();
    events.clear();
    stop = std::stop_source();
    if (wait == 10s) {
      h.api.agentAnswers.push_back(std::unexpected(Error("refused")));
    } else {
      h.api.excludedAnswers.push_back(std::unexpected(Error("refused")));
    }
    stopOnWait = [wait](Clock::duration d) { return d == wait; };
    run(100);
    EXPECT_TRUE(h.writes.empty());
    // Only the status of the stuck load, written before the wait.
    ASSERT_EQ(h.statuses.size(), 1u);
    EXPECT_EQ(std::get<std::int64_t>(h.statuses[0].at("agents")), wait == 10s ? 0 : 3);
    EXPECT_EQ(h.clock.waits, std::vector<Clock::duration>{wait});
    EXPECT_EQ(h.healthChecks, wait == 10s ? 0 : 1);
  }
}

// Monitoring must tell a live node stuck in a full load from a dead one: every retry of the load
// or of the exclusions refreshes the status file with the node as it stands.
TEST_F(RunTest, StuckFullLoadRefreshesStatusAtEachRetry) {
  failWrites = 1;  // start-up's commit fails, so the recheck below starts dirty
  h.api.agentAnswers = {std::unexpected(Error("down")), std::unexpected(Error("down"))};
  h.api.excludedAnswers = {std::unexpected(Error("down"))};
  h.api.heartbeats = {std::string(""), std::string("recheck")};
  bool rechecking = false;
  h.api.onCall = [&](const std::string& op) {
    events.push_back(op);
    if (op == "SendLastSeenMsg" && !h.writes.empty()) {
      rechecking = true;
    }
    if (rechecking && op == "FetchAgents" && h.api.count("FetchAgents") == 4) {
      h.api.agentAnswers.push_back(std::unexpected(Error("down again")));
    }
  };
  // The stop comes at the first wait after the fourth status: the recheck's retry wait.
  run(4);
  struct Want {
    std::int64_t agents;
    bool dirty;
  };
  // Start-up: two failed loads (no agents yet), one failed exclusion fetch (agents loaded);
  // the recheck: one failed load with the node dirty from the failed commit; then the end of
  // the tick.
  const Want want[] = {{0, false}, {0, false}, {3, false}, {3, true}, {3, true}};
  ASSERT_EQ(h.statuses.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::get<std::int64_t>(h.statuses[i].at("agents")), want[i].agents);
    EXPECT_EQ(std::get<bool>(h.statuses[i].at("dirty")), want[i].dirty);
    EXPECT_EQ(std::get<std::string>(h.statuses[i].at("name")), "mhavennode");
  }
}

// SIGTERM in the middle of a tick: the commit finishes, the retransfers are told to stop, and the
// loop ends at its next wait.
TEST_F(RunTest, StopDuringATickFinishesTheCommitAndStopsRetransfers) {
  h.api.feeds.push_back(std::vector<Change>{{1, "a", "insert", "n.example", 5}});
  h.api.onCall = [this](const std::string& op) {
    events.push_back(op);
    if (op == "FetchChanges") {
      stop.request_stop();
    }
  };
  run(100);
  ASSERT_EQ(h.writes.size(), 2u);
  EXPECT_EQ(h.lastWrite(), (std::vector<std::string>{"a.example 10.0.0.1", "n.example 10.0.0.1"}));
  EXPECT_EQ(h.retransfers, std::vector<std::vector<std::string>>{{"n.example"}});
  EXPECT_EQ(h.retransferStopped, std::vector<bool>{true});
  EXPECT_EQ(h.statuses.size(), 1u);
  EXPECT_EQ(h.api.count("FetchChanges"), 1);
}

TEST_F(RunTest, IntervalFallback) {
  for (std::int64_t interval : {0, -5}) {
    SCOPED_TRACE(interval);
    h = Harness();
    SetUp();
    h.cfg.Interval = interval;
    stop = std::stop_source();
    logging::Capture cap;
    run(2);
    EXPECT_EQ(LinesWith(cap.Messages(), "[config]"),
              std::vector<std::string>{"[config] Interval was " + std::to_string(interval) +
                                       "; using fallback 30s"});
    EXPECT_EQ(h.clock.waits, (std::vector<Clock::duration>{30s, 30s, 30s}));
  }
}

TEST_F(RunTest, StatusWrittenAtTheEndOfEveryTick) {
  h.api.feeds.push_back(std::vector<Change>{});                      // empty feed
  h.api.feeds.push_back(std::unexpected(Error("bad gateway")));      // fetch fails
  h.api.feeds.push_back(std::vector<Change>{{1, "a", "insert", "n.example", 5}});
  h.api.heartbeats = {std::string(""), std::string(""), std::string(""), std::string(""),
                      std::string("recheck")};
  logging::Capture cap;
  run(4);
  ASSERT_EQ(h.statuses.size(), 4u);
  EXPECT_EQ(LinesWith(cap.Messages(), "[changes] fetch error:"),
            std::vector<std::string>{"[changes] fetch error: bad gateway"});
  const status::Fields& last = h.statuses.back();
  EXPECT_EQ(std::get<std::string>(last.at("name")), "mhavennode");
  EXPECT_EQ(std::get<std::string>(last.at("version")), "2026.01.02.0304");
  EXPECT_EQ(std::get<std::int64_t>(last.at("agents")), 3);
  EXPECT_EQ(std::get<bool>(last.at("dirty")), false);
  EXPECT_EQ(std::get<std::int64_t>(last.at("insert_queue")), 0);
  EXPECT_EQ(std::get<std::int64_t>(last.at("zones_committed")), 1);
  EXPECT_TRUE(last.contains("insert_queue_dropped_total"));
  EXPECT_TRUE(last.contains("rejected_zones_total"));
  EXPECT_EQ(std::get<std::int64_t>(h.statuses[2].at("zones_committed")), 2);
  // The fourth tick was a recheck: a fresh load of the controller's lists.
  EXPECT_EQ(LinesWith(cap.Messages(), "[recheck]"),
            (std::vector<std::string>{"[recheck] Starting full re-initialization...",
                                      "[recheck] Full re-initialization complete."}));
}

TEST_F(RunTest, RecheckReloadsButKeepsTheQueue) {
  h.api.zones["c"] = {{"held.example", 1}};
  h.api.feeds.push_back(std::vector<Change>{{1, "a", "insert", "held.example", 5}});
  h.api.heartbeats = {std::string(""), std::string(""), std::string("recheck")};
  logging::Capture cap;
  run(2);
  EXPECT_EQ(h.node->insertQueue().size(), 1u);
  EXPECT_EQ(LinesWith(cap.Messages(), "[heartbeat]"),
            (std::vector<std::string>{"[heartbeat] last_seen: ", "[heartbeat] command: recheck..."}));
  EXPECT_EQ(h.api.count("FetchChanges"), 1) << "the recheck tick fetches no changes";
  EXPECT_EQ(h.api.count("FetchAgents"), 2);
  EXPECT_EQ(h.healthChecks, 1) << "the health check runs only at start-up";
  EXPECT_EQ(h.statuses.size(), 2u);
}

TEST_F(RunTest, RecheckRetransfersZonesWhoseMasterMoved) {
  // The controller moved agent a to a new address and gave c an older claim on one of a's zones;
  // the zone waiting for held.example gets it as soon as the reload frees it.
  h.api.zones["a"] = {{"a.example", 1}, {"old.example", 5}, {"same.example", 1}};
  h.api.zones["c"] = {{"held.example", 1}, {"same.example", 3}};
  h.api.feeds.push_back(std::vector<Change>{{1, "a", "insert", "held.example", 5}});
  h.api.heartbeats = {std::string(""), std::string(""), std::string("recheck")};
  h.api.onCall = [this](const std::string& op) {
    if (op == "SendLastSeenMsg" && h.api.heartbeats.size() == 1) {
      h.api.agents[0].IP = "10.0.0.7";
      h.api.zones["a"] = {{"a.example", 1}, {"old.example", 5}, {"same.example", 1}};
      h.api.zones["c"] = {{"old.example", 2}, {"same.example", 3}};
    }
  };
  run(2);
  ASSERT_EQ(h.writes.size(), 3u);
  EXPECT_EQ(h.lastWrite(),
            (std::vector<std::string>{"old.example 10.0.0.1", "a.example 10.0.0.7",
                                      "held.example 10.0.0.7", "same.example 10.0.0.7"}));
  EXPECT_TRUE(h.node->insertQueue().empty());
  // old.example moved to c (whose address is a's old one: its master is unchanged); the other
  // zones of a moved with a, and held.example moved from c to a.
  ASSERT_EQ(h.retransfers.size(), 1u);
  EXPECT_EQ(h.retransfers[0],
            (std::vector<std::string>{"a.example", "held.example", "same.example"}));
  EXPECT_EQ(h.clock.sleeps, std::vector<Clock::duration>{2s});
}

TEST_F(RunTest, EmptyFeedStillWorksTheQueue) {
  h.api.zones["c"] = {{"held.example", 1}};
  h.api.feeds.push_back(std::vector<Change>{{1, "a", "insert", "held.example", 5}});
  h.api.feeds.push_back(std::vector<Change>{});
  h.api.onCall = [this](const std::string& op) {
    // Between the ticks c gives the zone up without a feed entry saying so.
    if (op == "FetchChanges" && h.api.feeds.size() == 1) {
      h.node->holdings().Remove("c", "held.example");
    }
  };
  run(2);
  EXPECT_TRUE(h.node->insertQueue().empty());
  EXPECT_EQ(h.lastWrite(),
            (std::vector<std::string>{"a.example 10.0.0.1", "held.example 10.0.0.1"}));
  EXPECT_EQ(std::get<std::int64_t>(h.statuses.back().at("insert_queue")), 0);
}

// An operator's SIGHUP does at the next tick what a "recheck" does, once however many arrived,
// and a heartbeat "recheck" in the same tick serves it too.
TEST_F(RunTest, ResyncRequestReinitialisesAtTheNextTickOnce) {
  struct Case {
    std::string name;
    std::vector<std::string> heartbeats;
    std::vector<bool> requests;  // answer of the request source at each tick
    int reinitialisations;
    std::vector<std::string> causes;
  };
  const std::string hup = "[signal] SIGHUP received: full re-initialization as on \"recheck\"";
  const Case cases[] = {
      {"signal only", {"", "", "", ""}, {false, true, false}, 1, {hup}},
      {"signal with recheck", {"", "recheck", ""}, {true, false, false}, 1,
       {"[heartbeat] command: recheck..."}},
      {"no signal", {"", "", "", ""}, {false, false, false}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness local;
    local.api.agents = h.api.agents;
    local.api.zones = h.api.zones;
    local.report.Healthy = true;
    for (const auto& hb : c.heartbeats) {
      local.api.heartbeats.push_back(hb);
    }
    std::size_t asked = 0;
    std::stop_source localStop;
    local.clock.onWait = [&](Clock::duration) {
      if (local.statuses.size() >= c.requests.size()) {
        localStop.request_stop();
      }
    };
    logging::Capture cap;
    Node& n = local.make();
    n.SetResyncRequests([&] { return asked < c.requests.size() && c.requests[asked++]; });
    n.Run(localStop.get_token());
    EXPECT_EQ(local.api.count("FetchAgents"), 1 + c.reinitialisations);
    EXPECT_EQ(local.writes.size(), 1u + static_cast<std::size_t>(c.reinitialisations));
    std::vector<std::string> causes = LinesWith(cap.Messages(), "[signal]");
    for (const auto& l : LinesWith(cap.Messages(), "[heartbeat] command")) {
      causes.push_back(l);
    }
    EXPECT_EQ(causes, c.causes);
    EXPECT_EQ(LinesWith(cap.Messages(), "[recheck] Full re-initialization complete.").size(),
              static_cast<std::size_t>(c.reinitialisations));
  }
}

// The metrics file and the status file's success times follow what really happened: the times
// appear with the first success and stay at the last one, failures are counted.
TEST_F(RunTest, MetricsAndSuccessTimesFollowEachTick) {
  h.cfg.MetricsFile = "/var/lib/prometheus/node-exporter/mhavennode.prom";
  failWrites = 1;                                                          // start-up's commit
  h.api.feeds.push_back(std::unexpected(Error("bad gateway")));            // tick 1
  h.api.feeds.push_back(std::vector<Change>{{1, "a", "insert", "n.example", 5}});  // tick 2
  h.api.onCall = [this](const std::string&) {
    h.wallNow += std::chrono::seconds(1);
  };
  run(2);
  ASSERT_EQ(h.metricWrites.size(), 2u);
  ASSERT_EQ(h.statuses.size(), 2u);
  EXPECT_EQ(h.metricWrites[0].first, h.cfg.MetricsFile);
  const auto value = [&](std::size_t tick, const std::string& name) {
    for (const auto& m : h.metricWrites[tick].second) {
      if (m.name == name) return m.value;
    }
    ADD_FAILURE() << "no metric " << name;
    return -1.0;
  };
  // Tick 1: the retried commit succeeded, the change fetch failed.
  EXPECT_EQ(value(0, "commit_failures_total"), 1);
  EXPECT_EQ(value(0, "controller_request_failures_total"), 1);
  EXPECT_EQ(value(0, "dirty"), 0);
  EXPECT_EQ(value(0, "agents"), 3);
  EXPECT_EQ(value(0, "zones_committed"), 1);
  // Tick 2 committed the insert.
  EXPECT_EQ(value(1, "zones_committed"), 2);
  EXPECT_EQ(value(1, "controller_request_failures_total"), 1);
  EXPECT_GT(value(1, "last_commit_success_timestamp_seconds"), value(0, "last_commit_success_timestamp_seconds"));
  EXPECT_GE(value(1, "last_controller_success_timestamp_seconds"), 1767268800);
  EXPECT_GE(value(1, "last_tick_duration_seconds"), 0);
  // The node's own names and help texts are what the format's checker must accept.
  if (proc::LookPath("promtool")) {
    auto check = proc::Run({.program = "sh",
                            .args = {"-c", "printf '%s' \"$1\" | promtool check metrics", "sh",
                                     status::RenderMetrics(h.metricWrites[1].second)},
                            .timeout = 60s,
                            .capture = proc::Capture::kCombined});
    EXPECT_TRUE(check.ok()) << check.output;
    EXPECT_EQ(check.output, "");
  }
  const std::string lastCommit = std::get<std::string>(h.statuses[1].at("last_commit_success"));
  EXPECT_TRUE(lastCommit.starts_with("2026-01-01T12:00:")) << lastCommit;
  EXPECT_TRUE(lastCommit.ends_with("Z")) << lastCommit;
}

// The file names the running build, has one gauge for the insert queue, and is what the format's
// checker accepts, build labels and the brake's figures included.
TEST_F(RunTest, MetricsFileNamesTheBuildAndPassesPromtool) {
  h.cfg.MetricsFile = "/var/lib/prometheus/node-exporter/mhavennode.prom";
  h.cfg.MaxRemovalPercent = 50;
  h.api.feeds.push_back(std::vector<Change>{});
  run(1);
  ASSERT_EQ(h.metricWrites.size(), 1u);
  const auto& metrics = h.metricWrites[0].second;
  std::vector<std::string> queueGauges;
  const status::Metric* build = nullptr;
  for (const auto& m : metrics) {
    if (m.name.find("insert_queue") != std::string::npos && !m.counter) {
      queueGauges.push_back(m.name);
    }
    if (m.name == "build_info") {
      build = &m;
    }
  }
  EXPECT_EQ(queueGauges, std::vector<std::string>{"insert_queue_length"});
  ASSERT_NE(build, nullptr);
  EXPECT_EQ(build->value, 1);
  EXPECT_EQ(build->labels, (std::vector<std::pair<std::string, std::string>>{
                               {"version", "2026.01.02.0304"}, {"commit", "abc1234"}}));
  if (!proc::LookPath("promtool")) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/install-deps.sh "
                    "installs it): the file was not checked";
  }
  auto check = proc::Run({.program = "sh",
                          .args = {"-c", "printf '%s' \"$1\" | promtool check metrics", "sh",
                                   status::RenderMetrics(metrics)},
                          .timeout = 60s,
                          .capture = proc::Capture::kCombined});
  EXPECT_TRUE(check.ok()) << check.output;
  EXPECT_EQ(check.output, "");
}

// One line per zone a commit added, removed or moved, and per zone retransferred, naming the
// agents by name and address (agents that share one are all named); the first commit after a
// full load, whose set was rebuilt, names none.
TEST_F(RunTest, EachZoneChangeAndRetransferHasItsLine) {
  h.api.agents = {{"1", "alpha", "10.0.0.1"}, {"2", "beta", "10.0.0.2"}, {"3", "gamma", "10.0.0.2"}};
  h.api.zones = {{"alpha", {{"a.example", 1}, {"m.example", 1}}}, {"beta", {{"m.example", 2}}}};
  h.api.feeds.push_back(std::vector<Change>{{1, "beta", "insert", "n.example", 5},
                                            {2, "alpha", "delete", "a.example", 6},
                                            {3, "alpha", "delete", "m.example", 7}});
  logging::Capture cap;
  run(1);
  EXPECT_EQ(LinesWith(cap.Messages(), "[zone]"),
            (std::vector<std::string>{
                "[zone] added n.example: master beta/gamma (10.0.0.2)",
                "[zone] moved m.example: master alpha (10.0.0.1) -> beta/gamma (10.0.0.2)",
                "[zone] removed a.example: master was alpha (10.0.0.1)",
                "[zone] retransfer m.example from beta/gamma (10.0.0.2)",
                "[zone] retransfer n.example from beta/gamma (10.0.0.2)",
            }))
      << cap.Messages();
}

// A full load rebuilds the set, which then cannot follow its changes one by one: the commit after
// it still names each zone against what BIND was last given, the old master by the agents of
// that commit, and the retransfers follow.
TEST_F(RunTest, RecheckLogsEachZoneItAddedRemovedAndMoved) {
  h.api.agents = {{"1", "alpha", "10.0.0.1"}, {"2", "beta", "10.0.0.2"}, {"3", "gamma", "10.0.0.3"}};
  h.api.zones = {{"alpha", {{"a.example", 1}, {"b.example", 1}, {"c.example", 1}, {"d.example", 1}}},
                 {"beta", {{"e.example", 1}}},
                 {"gamma", {{"g.example", 1}}}};
  h.api.heartbeats = {std::string(""), std::string(""), std::string("recheck")};
  h.api.onCall = [this](const std::string& op) {
    if (op == "SendLastSeenMsg" && h.api.heartbeats.size() == 1) {
      // Gamma moved to a new address and alpha handed three zones to beta.
      h.api.agents[2].IP = "10.0.0.9";
      h.api.zones = {{"alpha", {{"a.example", 1}, {"f.example", 1}}},
                     {"beta", {{"b.example", 1}, {"c.example", 1}, {"d.example", 1}}},
                     {"gamma", {{"g.example", 1}}}};
    }
  };
  logging::Capture cap;
  run(2);
  ASSERT_EQ(h.writes.size(), 2u);
  EXPECT_EQ(LinesWith(cap.Messages(), "[zone]"),
            (std::vector<std::string>{
                "[zone] added f.example: master alpha (10.0.0.1)",
                "[zone] moved b.example: master alpha (10.0.0.1) -> beta (10.0.0.2)",
                "[zone] moved c.example: master alpha (10.0.0.1) -> beta (10.0.0.2)",
                "[zone] moved d.example: master alpha (10.0.0.1) -> beta (10.0.0.2)",
                "[zone] moved g.example: master gamma (10.0.0.3) -> gamma (10.0.0.9)",
                "[zone] removed e.example: master was beta (10.0.0.2)",
                "[zone] retransfer b.example from beta (10.0.0.2)",
                "[zone] retransfer c.example from beta (10.0.0.2)",
                "[zone] retransfer d.example from beta (10.0.0.2)",
                "[zone] retransfer g.example from gamma (10.0.0.9)",
            }))
      << cap.Messages();
}

TEST(ZoneLinesTest, AgentsAreNamedByAddress) {
  const std::vector<controller::Server> agents = {
      {"1", "alpha", "10.0.0.1"}, {"2", "beta", "2001:db8::1"}, {"3", "gamma", "2001:db8::1"}};
  EXPECT_EQ(AgentAt(agents, "10.0.0.1"), "alpha (10.0.0.1)");
  EXPECT_EQ(AgentAt(agents, "2001:db8::1"), "beta/gamma (2001:db8::1)");
  EXPECT_EQ(AgentAt(agents, "10.0.0.9"), "10.0.0.9 (no agent listed)");
}

// Failed requests each have their line; the first answer after them says they ended, once.
TEST(ObservedApiTest, SaysOnceWhenTheControllerAnswersAgain) {
  testing::FakeApi api;
  auto wall = std::chrono::system_clock::time_point(std::chrono::hours(500000));
  ObservedApi observed(api, [&] { return wall; });
  struct Step {
    bool ok;
    std::string logged;
  };
  const Step steps[] = {
      {true, ""},
      {false, ""},
      {false, ""},
      {false, ""},
      {true, "[controller] answering again after 3 failed requests in 1m30s\n"},
      {true, ""},
      {false, ""},
      {true, "[controller] answering again after 1 failed request in 30s\n"},
  };
  for (const auto& s : steps) {
    api.heartbeats.push_back(s.ok ? Result<std::string>(std::string()) : std::unexpected(Error("down")));
  }
  for (const auto& s : steps) {
    logging::Capture cap;
    EXPECT_EQ(observed.SendLastSeenMsg().has_value(), s.ok);
    EXPECT_EQ(cap.Messages(), s.logged);
    wall += std::chrono::seconds(30);
  }
  EXPECT_EQ(observed.failures(), 4);
}

// A time is absent from the status file until the first success, and without `metrics_file`
// no metrics file is written.
TEST_F(RunTest, NoSuccessNoTimesNoMetricsFileWithoutTheKey) {
  failWrites = 100;
  h.api.heartbeats = {std::unexpected(Error("down")), std::unexpected(Error("down"))};
  h.api.feeds.push_back(std::unexpected(Error("down")));
  run(1);
  ASSERT_EQ(h.statuses.size(), 1u);
  EXPECT_TRUE(h.metricWrites.empty());
  EXPECT_FALSE(h.statuses[0].contains("last_commit_success"));
  // The start-up load reached the controller.
  EXPECT_TRUE(h.statuses[0].contains("last_controller_success"));
}

TEST_F(RunTest, RecheckCancelledDuringItsRetryStillWritesStatus) {
  h.api.heartbeats = {std::string(""), std::string("recheck")};
  h.api.onCall = [this](const std::string& op) {
    events.push_back(op);
    if (op == "FetchAgents" && h.healthChecks > 0) {
      h.api.agentAnswers.push_back(std::unexpected(Error("down")));
    }
  };
  stopOnWait = [](Clock::duration d) { return d == 10s; };
  logging::Capture cap;
  run(100);
  EXPECT_EQ(LinesWith(cap.Messages(), "[recheck]"),
            (std::vector<std::string>{"[recheck] Starting full re-initialization...",
                                      "[recheck] loadAll failed; retrying in 10s..."}));
  EXPECT_EQ(h.statuses.size(), 2u) << "one for the stuck load, one as the tick ends";
  EXPECT_EQ(h.writes.size(), 1u) << "only start-up's commit";
}

TEST_F(RunTest, DirtyCommitRetriedBeforeTheFeedEvenWithoutHeartbeat) {
  failWrites = 1;  // start-up's commit fails
  h.api.heartbeats = {std::string(""), std::unexpected(Error("no route"))};
  logging::Capture cap;
  run(1);
  const auto tickStart = std::find(events.begin(), events.end(), "wait 60");
  ASSERT_NE(tickStart, events.end());
  EXPECT_EQ(std::vector<std::string>(tickStart + 1, tickStart + 5),
            (std::vector<std::string>{"SendLastSeenMsg", "write", "SendZonesCount", "FetchChanges"}));
  EXPECT_EQ(LinesWith(cap.Messages(), "[write] retrying"),
            std::vector<std::string>{"[write] retrying zones.conf commit after earlier failure"});
  EXPECT_FALSE(h.node->dirty());
  ASSERT_EQ(h.statuses.size(), 1u);
  EXPECT_EQ(std::get<bool>(h.statuses[0].at("dirty")), false);
}

TEST_F(RunTest, TickerDropsTicksMissedWhileBusy) {
  // The first tick takes 150 seconds: the ticks due at 60 and 120 seconds into it collapse into
  // one that runs at once, and the schedule stays on the original grid.
  int ticks = 0;
  h.api.onCall = [this, &ticks](const std::string& op) {
    if (op == "FetchChanges" && ++ticks == 1) {
      h.clock.now += 150s;
    }
  };
  run(3);
  // The collapsed tick's deadline had already passed when the wait began.
  EXPECT_EQ(h.clock.waits, (std::vector<Clock::duration>{60s, -30s, 30s, 60s}));
  EXPECT_EQ(ticks, 3);
}

// Runs `fresh` in runtime mode over `deps`, with the fixture's agents and zones, through start-up
// and until 12 status writes.
void RunTest::runTwelveTicks(testing::Harness& fresh, bind::RuntimeActivation::Deps deps) {
  fresh.runtime = std::make_shared<bind::RuntimeActivation>(fresh.cfg.ZoneTemplate, std::move(deps),
                                                            std::vector<std::string>{});
  fresh.api.agents = h.api.agents;
  fresh.api.zones = h.api.zones;
  fresh.report.Healthy = true;
  std::stop_source stopper;
  fresh.clock.onWait = [&](Clock::duration) {
    if (fresh.statuses.size() >= 12) {
      stopper.request_stop();
    }
  };
  fresh.make().Run(stopper.get_token());
}

// Runtime activation asks BIND for its boot time after each tick; BIND counts its zones to
// answer, which takes seconds at a million zones, so a slow answer is asked for less often, and
// a BIND whose process has not changed is not asked at all.
TEST_F(RunTest, BindRestartCheckTakesAtMostATenthOfTheTime) {
  class Control : public bind::BindControl {
   public:
    Control(testing::FakeClock& clock, Clock::duration cost, int& asks) : clock_(clock), cost_(cost), asks_(asks) {}
    std::vector<bind::ControlReply> Send(const std::vector<bind::ControlCommand>& commands) override {
      std::vector<bind::ControlReply> out;
      for (const auto& c : commands) {
        if (c[0] == "status") {
          ++asks_;
          clock_.now += cost_;
          out.push_back({true, "boot time: Tue, 15 Dec 2026 10:00:00 GMT\n"});
        } else {
          out.push_back({true, ""});
        }
      }
      return out;
    }

   private:
    testing::FakeClock& clock_;
    Clock::duration cost_;
    int& asks_;
  };
  struct Case {
    std::string name;
    Clock::duration cost;
    // BIND's process as the system shows it, by the number of ticks done; none: not known.
    std::function<std::optional<std::string>(std::size_t ticks)> process;
    int asks;  // over start-up and 12 ticks of 60 s
  };
  const Case cases[] = {
      {"quick: at start-up and after every tick", 0s, {}, 13},
      {"20 s: asked again once 200 s have passed", 20s, {}, 4},
      {"the same process: asked once", 0s, [](std::size_t) { return std::optional<std::string>("4242 7788"); }, 1},
      {"a new process after six ticks: asked again once",
       20s,
       [](std::size_t ticks) { return std::optional<std::string>(ticks < 6 ? "4242 7788" : "4300 9900"); },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Harness fresh;
    int asks = 0;
    runTwelveTicks(fresh, bind::RuntimeActivation::Deps{
                              .control = std::make_unique<Control>(fresh.clock, c.cost, asks),
                              .readAdded = [] { return Result<bind::HeldZones>(bind::HeldZones{}); },
                              .refuse = {},
                              .check = {},
                              .process = c.process ? std::function<std::optional<std::string>()>(
                                                         [&c, &fresh] { return c.process(fresh.statuses.size()); })
                                                   : nullptr,
                              .ledger = {},
                          });
    EXPECT_EQ(asks, c.asks);
  }
}

// Runtime activation verifies after each tick that BIND still holds the zones the node added, by
// reading BIND's added-zone database: a read that takes long (seconds at a million zones) waits a
// hundred times its length, so the verification stays within 1% of the time.
TEST_F(RunTest, VerificationOfBindsZonesTakesAtMostAHundredthOfTheTime) {
  struct Case {
    std::string name;
    Clock::duration cost;  // of one read of BIND's database
    int reads;             // over start-up and 12 ticks of 60 s
  };
  const Case cases[] = {
      {"quick: the start-up read, then after every tick", 0s, 13},
      {"2 s: again once 200 s have passed", 2s, 4},
      {"6 s: again once 600 s have passed", 6s, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Harness fresh;
    int reads = 0;
    runTwelveTicks(fresh, bind::RuntimeActivation::Deps{
                              .control = bind::NewRndcControl(""),
                              .readAdded =
                                  [&] {
                                    ++reads;
                                    fresh.clock.now += c.cost;
                                    return Result<bind::HeldZones>(bind::HeldZones{});
                                  },
                              .refuse = {},
                              .check = {},
                              .process = [] { return std::optional<std::string>("4242 7788"); },
                              .ledger = {},
                          });
    EXPECT_EQ(reads, c.reads);
  }
}

// An activation whose rebase is only counted.
class RebaseCounter : public bind::IncludeActivation {
 public:
  using IncludeActivation::IncludeActivation;
  Result<std::string> Rebase(const bind::Target& target) override {
    ++rebases;
    if (fail) {
      return Fail("BIND did not load the base");
    }
    return "folded 2 zones added at run time into " + target.zonesFile;
  }
  int rebases = 0;
  bool fail = false;
};

// rebase_hours: the loop folds the added zones once in each window (a window across midnight is
// one window), never outside it, not again after a failure in the same window, and not after the
// operator's rebase in it; a node of another mode never does.
TEST(RebaseHours, OneRebaseInEachWindowAndNoneOutside) {
  constexpr std::int64_t kDay = 86400;
  constexpr std::int64_t kMidnight = 1767225600;  // 2026-01-01T00:00:00Z
  struct Step {
    std::string_view what;
    std::int64_t at;  // seconds after the first midnight
    bool operatorAsks = false;
    bool fails = false;
    int rebases = 0;  // in all, after this tick
  };
  const Step steps[] = {
      {"before the window", 22 * 3600, false, false, 0},
      {"a second before it opens", 23 * 3600 + 1799, false, false, 0},
      {"as it opens", 23 * 3600 + 1800, false, false, 1},
      {"later in it", 23 * 3600 + 2400, false, false, 1},
      {"past midnight, the same window", kDay + 900, false, false, 1},
      {"as it closes", kDay + 1800, false, false, 1},
      {"the next day's window", kDay + 23 * 3600 + 2000, false, true, 2},
      {"failed: not again in that window", kDay + 23 * 3600 + 2100, false, false, 2},
      {"the operator's, outside a window", 2 * kDay + 12 * 3600, true, false, 3},
      {"the window after it", 2 * kDay + 23 * 3600 + 1800, false, false, 4},
      {"the operator's, in the window", 3 * kDay + 23 * 3600 + 1800, true, false, 5},
      {"later in that window", 3 * kDay + 23 * 3600 + 2000, false, false, 5},
  };
  for (const std::string mode : {"hybrid", "include"}) {
    SCOPED_TRACE(mode);
    testing::Harness h;
    h.cfg.BindActivation = mode;
    h.cfg.RebaseHours = "23:30-00:30";
    auto counter = std::make_shared<RebaseCounter>(h.writer(), [](const bind::Target&,
                                                                  const std::vector<std::string>&,
                                                                  std::stop_token) {});
    std::optional<std::string> asked;
    std::vector<std::string> answered;
    Env env = h.env();
    env.activation = counter;
    env.localTimeOfDay = [](std::chrono::system_clock::time_point t) {
      return std::chrono::seconds(std::chrono::system_clock::to_time_t(t) % kDay);
    };
    env.takeRebaseRequest = [&asked](std::string*) { return std::exchange(asked, std::nullopt); };
    env.reportRebase = [&answered](const std::string& id, bool, const std::string&) { answered.push_back(id); };
    Node node(h.api, Metadata{"v", "t", "c"}, h.cfg, env);
    logging::Capture cap;
    int scheduled = 0;
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      h.wallNow = std::chrono::system_clock::time_point(std::chrono::seconds(kMidnight + step.at));
      if (step.operatorAsks) {
        asked = "id";
      }
      counter->fail = step.fails;
      const int before = counter->rebases;
      node.tick(std::stop_source().get_token());
      if (mode == "hybrid") {
        EXPECT_EQ(counter->rebases, step.rebases);
      } else {
        EXPECT_EQ(counter->rebases, static_cast<int>(answered.size())) << "only the operator's";
      }
      scheduled += counter->rebases - before - (step.operatorAsks ? 1 : 0);
    }
    const auto messages = cap.Messages();
    EXPECT_EQ(LinesWith(messages, "[hybrid] rebase_hours 23:30-00:30: folding").size(),
              static_cast<std::size_t>(scheduled));
    if (mode == "hybrid") {
      EXPECT_EQ(scheduled, 3);
      EXPECT_EQ(LinesWith(messages, "[hybrid] rebase_hours 23:30-00:30: rebase: folded 2 zones added at run "
                                    "time into /etc/bind/zones.conf")
                    .size(),
                2u);
      EXPECT_EQ(LinesWith(messages, "[hybrid][alert] rebase_hours 23:30-00:30: rebase failed: BIND did not "
                                    "load the base"),
                std::vector<std::string>{"[hybrid][alert] rebase_hours 23:30-00:30: rebase failed: BIND did "
                                         "not load the base"});
    }
    EXPECT_EQ(answered.size(), 2u);
  }
}

TEST(RealClockTest, StopCutsAWaitShortAndDeadlinesPass) {
  Clock& c = RealClock();
  std::stop_source src;
  EXPECT_TRUE(c.WaitUntil(c.Now() + 20ms, src.get_token()));
  std::jthread stopper([&src] {
    std::this_thread::sleep_for(50ms);
    src.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.WaitUntil(c.Now() + 60s, src.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(c.WaitUntil(c.Now() + 60s, src.get_token())) << "already stopped";
}

}  // namespace
}  // namespace mhaven::node
