#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <stop_token>

#include "logging/logging.h"
#include "node/brake.h"
#include "node/harness.h"
#include "node/metrics.h"
#include "bind/zones_file.h"
#include "status/metrics_file.h"
#include "support/temp_dir.h"

namespace mhaven::node {
namespace {

using testing::Change;
using testing::Harness;
using testing::LinesWith;
using testing::Server;
using testing::Zone;

TEST(RemovalShareTest, HoldsOnlyBeyondTheShareOrWhenEmptying) {
  struct Case {
    const char* what;
    std::int64_t now, after, removed, percent;
    bool held;
  };
  const Case cases[] = {
      {"10 % under 20 %", 10, 9, 1, 20, false},
      {"exactly 20 % is not more than 20 %", 10, 8, 2, 20, false},
      {"30 % under 20 %", 10, 7, 3, 20, true},
      {"20.1 % is not rounded down", 1000, 799, 201, 20, true},
      {"additions do not hide removals", 10, 10, 5, 20, true},
      {"emptying holds even under 100 %", 5, 0, 5, 100, true},
      {"100 % allows everything but emptying", 5, 1, 4, 100, false},
      {"an empty file has nothing to lose", 0, 0, 0, 20, false},
      {"brake off", 10, 0, 10, 0, false},
      {"nothing removed", 10, 12, 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ExceedsRemovalShare(c.now, c.after, c.removed, c.percent), c.held);
  }
}

TEST(RemovalShareTest, CountsRemovedNamesAndNamesTheRemoval) {
  auto hashes = [](std::vector<std::string> names) {
    return HashNames(names, [](const std::string& n) -> std::string_view { return n; });
  };
  const NameHashes accepted = hashes({"a.test", "b.test", "c.test", "d.test"});
  const RemovalCheck c = CheckRemoval(accepted, hashes({"a.test", "x.test", "y.test"}), 20);
  EXPECT_EQ(c.now, 4);
  EXPECT_EQ(c.after, 3);
  EXPECT_EQ(c.removed, 3);
  EXPECT_TRUE(c.held);
  EXPECT_EQ(c.id.size(), 16u);
  // The id follows the removed zones, not the rest of the commit.
  EXPECT_EQ(CheckRemoval(accepted, hashes({"a.test"}), 20).id, c.id);
  EXPECT_NE(CheckRemoval(accepted, hashes({"b.test"}), 20).id, c.id);
  EXPECT_EQ(CheckRemoval(accepted, hashes({}), 20).removed, 4);
}

// A file the writer renders, read back: name and master of each block, for templates with and
// without a final line feed and with the name in several places.
TEST(ZonesFileTest, ReadsBackWhatTheTemplateRendered) {
  const std::vector<bind::Zone> zones = {{"a.test", "10.0.0.1"}, {"b.test", "2001:db8::1"}};
  const std::string templates[] = {
      "zone \"[%DOMAIN_NAME%]\" {\n\ttype slave;\n\tfile \"/var/cache/bind/[%DOMAIN_NAME%].db\";\n"
      "\tmasters { [%SERVER_IP%]; };\n};\n",
      "zone \"[%DOMAIN_NAME%]\" { type slave; masters { [%SERVER_IP%]; }; };",
      "zone [%DOMAIN_NAME%] IN { type secondary; primaries { [%SERVER_IP%] port 53; }; };\n",
  };
  for (const auto& tmpl : templates) {
    SCOPED_TRACE(tmpl);
    std::string file;
    for (const auto& z : zones) {
      file += bind::render(tmpl, z.Name, z.IP);
      if (!tmpl.ends_with('\n')) {
        file += '\n';
      }
    }
    const bind::ZonesFileContent got = bind::ParseZonesFile(file, tmpl);
    EXPECT_TRUE(got.byTemplate);
    ASSERT_EQ(got.zones.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(got.zones[i].Name, zones[i].Name);
      EXPECT_EQ(got.zones[i].IP, zones[i].IP);
    }
    EXPECT_TRUE(bind::ParseZonesFile("", tmpl).zones.empty());
  }
}

// A file that the current template did not write (the template was changed, or someone edited
// the file) is still counted, by its zone statements; comments and other statements are not
// zones.
TEST(ZonesFileTest, FallsBackToZoneStatements) {
  const std::string tmpl = "zone \"[%DOMAIN_NAME%]\" { type slave; masters { [%SERVER_IP%]; }; };";
  const std::string file =
      "// zone \"commented.test\" { };\n"
      "zone \"A.Test.\" {\n  type slave;\n  masters port 5353 { 10.0.0.1; 10.0.0.2; };\n};\n"
      "# zone \"hash.test\" {};\n"
      "/* zone \"block.test\" {}; */\n"
      "zone b.test IN { type slave; file \"zone c.test\"; primaries { 10.0.0.3; }; };\n"
      "zone \"c.test\" { type forward; forwarders { 10.0.0.9; }; };\n";
  const bind::ZonesFileContent got = bind::ParseZonesFile(file, tmpl);
  EXPECT_FALSE(got.byTemplate);
  std::vector<std::string> seen;
  for (const auto& z : got.zones) {
    seen.push_back(z.Name + " " + z.IP);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a.test 10.0.0.1", "b.test 10.0.0.3", "c.test "}));

  // One block that differs from the template sends the whole file to the fallback, so no block
  // is counted twice or lost.
  const std::string mixed = bind::render(tmpl, "a.test", "10.0.0.1") + "\n" +
                            "zone \"b.test\" { type slave; masters { 10.0.0.2; }; }; // moved\n" +
                            bind::render(tmpl, "c.test", "10.0.0.1") + "\n";
  const bind::ZonesFileContent m = bind::ParseZonesFile(mixed, tmpl);
  EXPECT_FALSE(m.byTemplate);
  EXPECT_EQ(m.zones.size(), 3u);
}

// The node with a zones file of ten zones on disk and the brake at 20 %.
class BrakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.cfg.ZoneFile = tmp.Join("zones.conf");
    h.cfg.MaxRemovalPercent = 20;
    h.api.agents = {{"1", "a", "10.0.0.1"}, {"2", "b", "10.0.0.2"}};
    std::string file;
    for (int i = 0; i < 10; ++i) {
      const std::string name = "z" + std::to_string(i) + ".test";
      file += bind::render(h.cfg.ZoneTemplate, name, "10.0.0.1") + "\n";
      h.api.zones["a"].push_back({name, 100 + i});
    }
    mhaven::testing::WriteFile(h.cfg.ZoneFile, file);
  }

  // Every written set: the names only.
  std::size_t lastWriteSize() const { return h.writes.empty() ? 0 : h.writes.back().size(); }

  Harness h;
  mhaven::testing::TempDir tmp;
  logging::Capture cap;
  std::stop_source stop;
};

TEST_F(BrakeTest, EmptyAgentListAtStartupIsHeldAndAlertedOncePerTick) {
  h.api.agents = {};
  h.cfg.MetricsFile = tmp.Join("mhavennode.prom");
  Node& n = h.started();
  EXPECT_TRUE(h.writes.empty()) << "the writer (and rndc reconfig) must not run";
  EXPECT_TRUE(h.api.counts.empty()) << "no zone count is reported for a held commit";
  const auto alerts = LinesWith(cap.Messages(), "[write][alert] removal held");
  ASSERT_EQ(alerts.size(), 1u) << cap.Messages();
  EXPECT_NE(alerts[0].find("zones now 10, after 0, removed 10, more than max_removal_percent=20"),
            std::string::npos)
      << alerts[0];
  EXPECT_NE(alerts[0].find("additions and master changes wait with it"), std::string::npos);
  EXPECT_NE(cap.Messages().find("[write] removal limit 20% of the 10 zones in "), std::string::npos);

  // Each tick repeats the alert once, also a tick whose change feed commits again, and the status
  // file shows the hold.
  n.tick(stop.get_token());
  h.api.feeds.push_back(std::vector<Change>{{1, "a", "insert", "new.test", 5}});
  n.tick(stop.get_token());
  EXPECT_EQ(LinesWith(cap.Messages(), "[write][alert] removal held").size(), 3u);
  EXPECT_TRUE(h.writes.empty());
  ASSERT_FALSE(h.statuses.empty());
  EXPECT_EQ(h.statuses.back().at("removal_held"), status::Value(true));
  EXPECT_EQ(h.statuses.back().at("removal_pending"), status::Value(std::int64_t{10}));
  EXPECT_EQ(h.statuses.back().at("removal_held_id"), status::Value(n.heldRemoval().id));
  EXPECT_EQ(LookupMetric("node_removal_held")->Value(), 1);
  EXPECT_EQ(LookupMetric("node_removal_pending")->Value(), 10);
  ASSERT_FALSE(h.metricWrites.empty());
  const std::string prom = status::RenderMetrics(h.metricWrites.back().second);
  EXPECT_NE(prom.find("\n# TYPE mhavennode_node_removal_held gauge\nmhavennode_node_removal_held 1\n"),
            std::string::npos)
      << prom;
  EXPECT_NE(prom.find("\nmhavennode_node_removal_pending 10\n"), std::string::npos) << prom;
}

TEST_F(BrakeTest, SmallRemovalIsAppliedAtOnceAndBecomesTheNewBaseline) {
  h.api.zones["a"].pop_back();  // 1 of 10
  Node& n = h.started();
  ASSERT_EQ(h.writes.size(), 1u);
  EXPECT_EQ(lastWriteSize(), 9u);
  EXPECT_FALSE(n.heldRemoval().held);
  EXPECT_TRUE(LinesWith(cap.Messages(), "[write][alert]").empty()) << cap.Messages();

  // The next commit is measured against the 9 just accepted, not the file read at start: two
  // more removals are 22 % of 9.
  h.api.feeds.push_back(std::vector<Change>{{1, "a", "delete", "z0.test", 5},
                                            {2, "a", "delete", "z1.test", 6}});
  n.tick(stop.get_token());
  EXPECT_EQ(h.writes.size(), 1u);
  EXPECT_TRUE(n.heldRemoval().held);
  EXPECT_EQ(n.heldRemoval().now, 9);
  EXPECT_EQ(n.heldRemoval().removed, 2);
}

TEST_F(BrakeTest, HoldEndsByItselfWhenTheControllerRecovers) {
  h.api.zones["a"].resize(5);
  Node& n = h.started();
  ASSERT_TRUE(n.heldRemoval().held);

  // The lost zones come back through the feed: the next commit is within the share.
  std::vector<Change> back;
  for (int i = 5; i < 10; ++i) {
    back.push_back({i, "a", "insert", "z" + std::to_string(i) + ".test", 100 + i});
  }
  back.push_back({99, "b", "insert", "new.test", 1});
  h.api.feeds.push_back(back);
  n.tick(stop.get_token());
  ASSERT_EQ(h.writes.size(), 1u);
  EXPECT_EQ(lastWriteSize(), 11u);
  EXPECT_FALSE(n.heldRemoval().held);
  EXPECT_NE(cap.Messages().find("[write] removal no longer held: zones now 10, after 11, removed 0"),
            std::string::npos)
      << cap.Messages();
  EXPECT_EQ(h.statuses.back().at("removal_held"), status::Value(false));
  EXPECT_EQ(h.statuses.back().at("removal_pending"), status::Value(std::int64_t{0}));
}

// A controller fixed while the removal is held changes nothing in the feed: the full lists are
// read again, at most every kHeldReloadEvery, and the hold ends without a SIGHUP. Meanwhile the
// node reports the zones BIND still serves.
TEST_F(BrakeTest, HeldRemovalIsReleasedWhenTheControllerIsFixed) {
  const auto agents = h.api.agents;
  h.api.agents = {};
  Node& n = h.started();
  ASSERT_TRUE(n.heldRemoval().held);
  const std::string id = n.heldRemoval().id;
  EXPECT_EQ(n.lastCommitted(), 10);
  EXPECT_EQ(h.api.count("FetchAgents"), 1);

  // Still broken: the lists are read again once the wait is over, and not before.
  struct Step {
    std::chrono::seconds after;  // since the previous step
    int fetches;                 // FetchAgents calls so far
  };
  const Step broken[] = {{std::chrono::seconds(60), 1},
                         {kHeldReloadEvery - std::chrono::seconds(61), 1},
                         {std::chrono::seconds(1), 2},
                         {std::chrono::seconds(60), 2},
                         {std::chrono::seconds(240), 3}};
  for (const auto& s : broken) {
    h.clock.now += s.after;
    n.tick(stop.get_token());
    EXPECT_EQ(h.api.count("FetchAgents"), s.fetches);
    EXPECT_TRUE(n.heldRemoval().held);
    EXPECT_EQ(h.statuses.back().at("zones_committed"), status::Value(std::int64_t{10}));
  }
  EXPECT_TRUE(h.writes.empty());
  EXPECT_EQ(LinesWith(cap.Messages(), "[write] removal " + id +
                                          " held: re-reading the controller's full lists (at most "
                                          "every 5m0s while held)")
                .size(),
            2u)
      << cap.Messages();

  // Fixed: the next re-read lets the commit through.
  h.api.agents = agents;
  h.clock.now += kHeldReloadEvery;
  n.tick(stop.get_token());
  EXPECT_FALSE(n.heldRemoval().held);
  ASSERT_EQ(h.writes.size(), 1u);
  EXPECT_EQ(lastWriteSize(), 10u);
  EXPECT_NE(cap.Messages().find("[write] removal no longer held: zones now 10, after 10, removed 0"),
            std::string::npos)
      << cap.Messages();
  EXPECT_EQ(h.statuses.back().at("removal_held"), status::Value(false));
}

TEST_F(BrakeTest, ApprovalAppliesOnlyTheRemovalItNames) {
  h.api.agents = {};
  Node& n = h.started();
  ASSERT_TRUE(n.heldRemoval().held);
  const std::string id = n.heldRemoval().id;

  // An approval for another removal is discarded and says so; the hold stays.
  h.approval = "0123456789abcdef";
  n.tick(stop.get_token());
  EXPECT_TRUE(h.writes.empty());
  EXPECT_NE(cap.Messages().find("[write][alert] removal approval 0123456789abcdef does not match "
                                "the held removal " + id),
            std::string::npos)
      << cap.Messages();

  // The right one applies the held commit at the next tick, with no change fed.
  h.approval = id;
  n.tick(stop.get_token());
  ASSERT_EQ(h.writes.size(), 1u);
  EXPECT_EQ(lastWriteSize(), 0u);
  EXPECT_FALSE(n.heldRemoval().held);
  EXPECT_NE(cap.Messages().find("[write] held removal " + id + " approved by the operator: zones "
                                "now 10, after 0, removed 10"),
            std::string::npos);
  EXPECT_EQ(h.api.counts, std::vector<std::int64_t>{0});

  // Only that one: the approval is gone, and the now empty file has nothing left to brake.
  h.api.feeds.push_back(std::vector<Change>{});
  n.tick(stop.get_token());
  EXPECT_EQ(h.writes.size(), 1u);
}

TEST_F(BrakeTest, MasterChangesWaitWithTheHoldAndTransferWhenItIsApplied) {
  h.api.agents = {{"1", "a", "10.0.0.1"}, {"2", "b", "10.0.0.2"}, {"3", "c", "10.0.0.3"}};
  h.api.zones["b"] = {{"moved.test", 1}};
  Node& n = h.started();
  // No file yet on disk for moved.test's line: the first commit adds it (additions never hold).
  ASSERT_EQ(h.writes.size(), 1u);

  // Agent a vanishes from the next full load and b's zone moves to c: held together.
  h.api.agents = {{"2", "b", "10.0.0.2"}, {"3", "c", "10.0.0.3"}};
  h.api.feeds.push_back(std::vector<Change>{{1, "b", "exclude", "moved.test", 5},
                                            {2, "c", "insert", "moved.test", 6}});
  h.api.heartbeats.push_back(std::string("recheck"));
  n.tick(stop.get_token());  // full load without a: held
  ASSERT_TRUE(n.heldRemoval().held);
  n.tick(stop.get_token());  // the feed moves moved.test: still held, no transfer yet
  EXPECT_EQ(h.writes.size(), 1u);
  EXPECT_TRUE(h.retransfers.empty());

  h.approval = n.heldRemoval().id;
  n.tick(stop.get_token());
  ASSERT_EQ(h.writes.size(), 2u);
  EXPECT_EQ(h.lastWrite(), std::vector<std::string>{"moved.test 10.0.0.3"});
  ASSERT_EQ(h.retransfers.size(), 1u);
  EXPECT_EQ(h.retransfers[0], std::vector<std::string>{"moved.test"});
}

TEST_F(BrakeTest, ReconfigFailureKeepsTheOldBaseline) {
  h.api.zones["a"].resize(9);
  h.writeResult = [](const std::vector<bind::Zone>& zs) -> Result<bind::Written> {
    bind::Written w;
    for (const auto& z : zs) {
      w.names.push_back(z.Name);
    }
    w.reloadError = Error("rndc: connection refused");
    return w;
  };
  Node& n = h.started();
  ASSERT_EQ(h.writes.size(), 1u);
  // BIND still runs the ten zones: removing two more is 3 of 10, held.
  h.api.zones["a"].resize(7);
  h.api.heartbeats.push_back(std::string("recheck"));
  n.tick(stop.get_token());
  EXPECT_EQ(h.writes.size(), 1u);
  EXPECT_EQ(n.heldRemoval().now, 10);
  EXPECT_EQ(n.heldRemoval().removed, 3);
}

TEST_F(BrakeTest, WithoutTheKeyNothingChanges) {
  h.cfg.MaxRemovalPercent = 0;
  h.api.agents = {};
  Node& n = h.started();
  ASSERT_EQ(h.writes.size(), 1u);
  EXPECT_EQ(lastWriteSize(), 0u);
  n.tick(stop.get_token());
  ASSERT_EQ(h.statuses.size(), 1u);
  EXPECT_FALSE(h.statuses.back().contains("removal_held"));
  EXPECT_FALSE(h.statuses.back().contains("removal_pending"));
  EXPECT_TRUE(LinesWith(cap.Messages(), "[write] removal").empty());
  for (const auto& m : n.metrics()) {
    EXPECT_FALSE(m.name.starts_with("node_removal")) << m.name << " without the key";
  }
}

TEST(RemovalApprovalTest, HandedOverOnceThroughARootOnlyFile) {
  mhaven::testing::TempDir tmp;
  std::string refused;
  EXPECT_FALSE(TakeRemovalApproval(tmp.path(), &refused).has_value());
  EXPECT_EQ(refused, "");

  ASSERT_TRUE(WriteRemovalApproval(tmp.path(), "00112233aabbccdd").has_value());
  const std::string path = tmp.Join(std::string(kRemovalApprovalName));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(TakeRemovalApproval(tmp.path(), &refused), std::optional<std::string>("00112233aabbccdd"));
  EXPECT_FALSE(TakeRemovalApproval(tmp.path(), &refused).has_value()) << "used once";

  // A file others may write, or a link, is refused and removed.
  mhaven::testing::WriteFile(path, "00112233aabbccdd\n", 0666);
  EXPECT_FALSE(TakeRemovalApproval(tmp.path(), &refused).has_value());
  EXPECT_NE(refused.find("writable only by root"), std::string::npos) << refused;
  EXPECT_NE(::access(path.c_str(), F_OK), 0);

  refused.clear();
  mhaven::testing::WriteFile(tmp.Join("target"), "00112233aabbccdd\n", 0600);
  ASSERT_EQ(::symlink(tmp.Join("target").c_str(), path.c_str()), 0);
  EXPECT_FALSE(TakeRemovalApproval(tmp.path(), &refused).has_value());
  EXPECT_NE(refused.find("symbolic link"), std::string::npos) << refused;
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace mhaven::node
