#include <gtest/gtest.h>

#include <algorithm>

#include "logging/logging.h"
#include "node/harness.h"
#include "node/metrics.h"
#include "support/temp_dir.h"

namespace mhaven::node {
namespace {

using testing::Excluded;
using testing::Harness;
using testing::LinesWith;
using testing::Server;
using testing::Zone;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(UniqueSetTest, WinnerRules) {
  struct Case {
    std::string name;
    std::map<std::string, std::vector<Zone>> zones;  // by agent name a, b, c
    std::vector<Excluded> excluded;
    std::vector<std::string> want;       // "name ip" in file order
    std::vector<std::string> conflicts;  // conflict lines, any order
  };
  const Case cases[] = {
      {"older claim later in the list wins",
       {{"a", {{"z.example", 200}}}, {"b", {{"z.example", 100}}}},
       {},
       {"z.example 10.0.0.2"},
       {"[conflict] zone z.example present on [1]; kept 2 (oldest insert_date; add exclusion to "
        "switch)"}},
      {"equal times go to the earlier agent",
       {{"a", {{"z.example", 100}}}, {"b", {{"z.example", 100}}}},
       {},
       {"z.example 10.0.0.1"},
       {"[conflict] zone z.example present on [2]; kept 1 (oldest insert_date; add exclusion to "
        "switch)"}},
      {"three holders, the others listed in agent order",
       {{"a", {{"z.example", 300}}}, {"b", {{"z.example", 100}}}, {"C", {{"z.example", 100}}}},
       {},
       {"z.example 10.0.0.2"},
       {"[conflict] zone z.example present on [1 c]; kept 2 (oldest insert_date; add exclusion "
        "to switch)"}},
      {"excluded older claim does not compete",
       {{"a", {{"z.example", 200}}}, {"b", {{"z.example", 100}}}},
       {{"b", "z.example", 1}},
       {"z.example 10.0.0.1"},
       {}},
      {"every claim excluded: zone left out",
       {{"a", {{"z.example", 200}, {"y.example", 1}}}, {"b", {{"z.example", 100}}}},
       {{"2", "z.example", 1}, {"A", "Z.example.", 1}},
       {"y.example 10.0.0.1"},
       {}},
      {"one agent listing a zone twice",
       {{"a", {{"z.example", 5}, {"z.example", 3}}}},
       {},
       {"z.example 10.0.0.1"},
       {"[conflict] zone z.example present on []; kept 1 (oldest insert_date; add exclusion to "
        "switch)"}},
      {"empty inventory", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.api.agents = {{"1", "a", "10.0.0.1"}, {"2", "b", "10.0.0.2"}, {"", "C", "10.0.0.3"}};
    h.api.zones = c.zones;
    h.api.excluded = c.excluded;
    Node& n = h.loaded();
    logging::Capture cap;
    n.commitAndReport();
    ASSERT_EQ(h.writes.size(), 1u) << "the writer is called even for an empty set";
    EXPECT_EQ(h.lastWrite(), c.want);
    EXPECT_EQ(sorted(LinesWith(cap.Messages(), "[conflict]")), sorted(c.conflicts));
  }
}

TEST(UniqueSetTest, OrderedByAddressBytesThenName) {
  Harness h;
  h.api.agents = {{"1", "a", "10.0.0.9"}, {"2", "b", "10.0.0.10"}, {"3", "c", "10.0.0.9"}};
  h.api.zones["a"] = {{"m.example", 1}, {"b.example", 1}};
  h.api.zones["b"] = {{"z.example", 1}, {"a.example", 1}};
  h.api.zones["c"] = {{"c.example", 1}};
  Node& n = h.loaded();
  EXPECT_EQ(n.buildUniqueZonesExclusionsFirst().size(), 5u);
  n.commitAndReport();
  EXPECT_EQ(h.lastWrite(),
            (std::vector<std::string>{"a.example 10.0.0.10", "z.example 10.0.0.10",
                                      "b.example 10.0.0.9", "c.example 10.0.0.9",
                                      "m.example 10.0.0.9"}));
}

TEST(CommitTest, OutcomeTable) {
  struct Case {
    std::string name;
    bool writeFails;
    bool reloadFails;
    bool countFails;
    bool wantDirty;
    std::int64_t wantCommitted;
    int wantCountReports;
    std::vector<std::string> wantLog;
    bool restored = false;
    bool unchanged = false;
  };
  const Case cases[] = {
      {"write failed", true, false, false, true, 7, 0,
       {"[write][alert] zones file commit failed: disk full \u2014 will retry next tick"}},
      {"written, reconfig failed", false, true, false, true, 2, 1,
       {"[write][alert] zones file updated but reconfig failed: rndc: connection refused "
        "\u2014 will retry next tick",
        "[write] wrote 2 zone entries to /etc/bind/zones.conf"}},
      {"written and reconfigured", false, false, false, false, 2, 1,
       {"[write] wrote 2 zone entries to /etc/bind/zones.conf"}},
      {"count report refused", false, false, true, false, 2, 1,
       {"[write] wrote 2 zone entries to /etc/bind/zones.conf",
        "[controller] updateCount: count refused"}},
      // The file in place is again the one BIND runs: nothing of this commit took effect.
      {"reconfig failed, accepted file restored", false, true, false, true, 7, 0,
       {"[write][alert] BIND did not take the new zones file: rndc: connection refused \u2014 "
        "restored the file it last accepted; will retry next tick"},
       true},
      {"unchanged file, no reconfig", false, false, false, false, 2, 1,
       {"[write] 2 zone entries in /etc/bind/zones.conf unchanged; BIND not reconfigured"}, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.api.agents = {{"1", "a", "10.0.0.1"}};
    h.api.zones["a"] = {{"x.example", 1}, {"y.example", 1}};
    Node& n = h.loaded();
    // A previous good commit of 7 entries that a failed write must not overwrite.
    h.writeResult = [](const std::vector<writer::Zone>&) {
      writer::Written w;
      w.names.assign(7, "z");
      return w;
    };
    n.commitAndReport();
    ASSERT_EQ(n.lastCommitted(), 7);
    h.api.counts.clear();
    h.api.failCount = c.countFails ? 1 : 0;
    h.writeResult = [&c](const std::vector<writer::Zone>& zs) -> Result<writer::Written> {
      if (c.writeFails) {
        return Fail("disk full");
      }
      writer::Written w;
      for (const auto& z : zs) {
        w.names.push_back(z.Name);
      }
      if (c.reloadFails) {
        w.reloadError = Error("rndc: connection refused");
      }
      w.restored = c.restored;
      w.unchanged = c.unchanged;
      return w;
    };
    logging::Capture cap;
    n.commitAndReport();
    EXPECT_EQ(n.dirty(), c.wantDirty);
    EXPECT_EQ(n.lastCommitted(), c.wantCommitted);
    EXPECT_EQ(static_cast<int>(h.api.counts.size()), c.wantCountReports);
    if (c.wantCountReports > 0) {
      EXPECT_EQ(h.api.counts.back(), 2);
    }
    EXPECT_EQ(testing::Lines(cap.Messages()), c.wantLog);
  }
}

TEST(CommitTest, SuccessfulCommitClearsDirty) {
  Harness h;
  h.api.agents = {{"1", "a", "10.0.0.1"}};
  Node& n = h.loaded();
  h.writeResult = [](const std::vector<writer::Zone>&) -> Result<writer::Written> {
    return Fail("no");
  };
  n.commitAndReport();
  ASSERT_TRUE(n.dirty());
  h.writeResult = nullptr;
  n.commitAndReport();
  EXPECT_FALSE(n.dirty());
}

// The real zones file writer behind the commit: named-checkconf from the search path validates
// the new file, a script stands in for rndc.
TEST(CommitTest, RealWriterWritesTheFileAndRefusesABadMaster) {
  mhaven::testing::TempDir dir;
  const std::string rndcLog = dir.Join("rndc.calls");
  const std::string rndc = dir.Join("rndc");
  mhaven::testing::WriteFile(rndc, "#!/bin/sh\necho \"$*\" >> '" + rndcLog + "'\n", 0755);

  Harness h;
  h.cfg.ZoneFile = dir.Join("bind/zones.conf");
  h.cfg.RndcPath = rndc;
  h.cfg.ZoneTemplate =
      "zone \"[%DOMAIN_NAME%]\" { type slave; masters { [%SERVER_IP%]; }; file "
      "\"/var/cache/bind/[%DOMAIN_NAME%].db\"; };";
  h.api.agents = {{"1", "a", "192.0.2.10"}, {"2", "b", "192.0.2.9"}};
  h.api.zones["a"] = {{"Zeta.Example.", 5}, {"alpha.example", 5}};
  h.api.zones["b"] = {{"alpha.example", 1}, {"mid.example", 1}};
  Env env = h.env();
  env.writeZones = [](const std::string& file, const std::string& tmpl, const std::string& rndcPath,
                      const writer::ZoneSource& set) {
    return writer::WriteZonesFrom(nullptr, file, tmpl, rndcPath, set);
  };
  Node n(h.api, Metadata{"v", "t", "c"}, h.cfg, env);
  ASSERT_TRUE(n.loadAll());
  ASSERT_TRUE(n.fetchExcluded());

  logging::Capture cap;
  n.commitAndReport();
  const auto block = [](std::string_view name, std::string_view ip) {
    return fmt::format(
        "zone \"{0}\" {{ type slave; masters {{ {1}; }}; file \"/var/cache/bind/{0}.db\"; }};\n",
        name, ip);
  };
  const std::string want = block("zeta.example", "192.0.2.10") +
                           block("alpha.example", "192.0.2.9") +
                           block("mid.example", "192.0.2.9");
  EXPECT_EQ(mhaven::testing::ReadFile(h.cfg.ZoneFile), want);
  EXPECT_FALSE(n.dirty());
  EXPECT_EQ(n.lastCommitted(), 3);
  EXPECT_EQ(h.api.counts, std::vector<std::int64_t>{3});
  EXPECT_EQ(mhaven::testing::ReadFile(rndcLog), "reconfig\n");

  // An agent whose address is not an address: nothing reaches BIND and the commit stays dirty.
  h.api.agents[1].IP = "192.0.2.9; }; zone \"evil\" {";
  ASSERT_TRUE(n.loadAll());
  cap.Clear();
  n.commitAndReport();
  EXPECT_TRUE(n.dirty());
  EXPECT_EQ(n.lastCommitted(), 3);
  EXPECT_EQ(mhaven::testing::ReadFile(h.cfg.ZoneFile), want);
  EXPECT_EQ(mhaven::testing::ReadFile(rndcLog), "reconfig\n");
  const auto alerts = LinesWith(cap.Messages(), "[write][alert]");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_TRUE(alerts[0].starts_with("[write][alert] zones file commit failed: zone alpha.example "
                                    "has invalid master IP"))
      << alerts[0];
  EXPECT_TRUE(alerts[0].ends_with("\u2014 will retry next tick")) << alerts[0];
}

// A zone BIND's own configuration defines never reaches the zones file: BIND would refuse the
// whole file. It is raised once while it stays refused, and again when it comes back.
TEST(CommitTest, ZonesBindDefinesItselfAreLeftOutWithOneAlert) {
  Harness h;
  h.api.agents = {{"1", "a", "10.0.0.1"}, {"2", "b", "10.0.0.2"}};
  h.api.zones["a"] = {{"x.example", 1}, {"localhost", 1}};
  h.api.zones["b"] = {{"0.in-addr.arpa", 1}};
  Env env = h.env();
  Result<std::shared_ptr<const dns::OwnZones>> own =
      std::make_shared<const dns::OwnZones>(dns::OwnZones{
          {"localhost", "_default"}, {"0.in-addr.arpa", ""}, {"127.in-addr.arpa", "_default"}});
  std::size_t seenCandidates = 0;
  env.bindOwnZones = [&](const std::string& zonesFile, const std::string& tmpl,
                         std::size_t candidates) {
    EXPECT_EQ(zonesFile, h.cfg.ZoneFile);
    EXPECT_EQ(tmpl, h.cfg.ZoneTemplate);
    seenCandidates = candidates;
    return own;
  };
  Node n(h.api, Metadata{"v", "t", "c"}, h.cfg, env);
  ASSERT_TRUE(n.loadAll());
  ASSERT_TRUE(n.fetchExcluded());
  const auto total = Metrics().rejectedZonesTotal.Value();
  const auto atCommit = Metrics().rejectedZonesCommitTotal.Value();

  logging::Capture cap;
  n.commitAndReport();
  EXPECT_EQ(seenCandidates, 3u);
  EXPECT_EQ(h.lastWrite(), std::vector<std::string>{"x.example 10.0.0.1"});
  EXPECT_FALSE(n.dirty());
  EXPECT_EQ(n.lastCommitted(), 1);
  EXPECT_EQ(sorted(LinesWith(cap.Messages(), "[alert]")),
            (std::vector<std::string>{
                "[alert] event=zone_rejected stage=commit reason=bind-own-zone server=\"1\" "
                "zone=\"localhost\" err=\"zone localhost is already defined in BIND's own "
                "configuration (view _default) \u2014 BIND would refuse the zones file; remove it "
                "there or on the controller\"",
                "[alert] event=zone_rejected stage=commit reason=bind-own-zone server=\"2\" "
                "zone=\"0.in-addr.arpa\" err=\"zone 0.in-addr.arpa is already defined in BIND's "
                "own configuration \u2014 BIND would refuse the zones file; remove it there or on "
                "the controller\""}));
  EXPECT_EQ(Metrics().rejectedZonesTotal.Value(), total + 2);
  EXPECT_EQ(Metrics().rejectedZonesCommitTotal.Value(), atCommit + 2);

  // Still refused at the next commit: no second alert.
  cap.Clear();
  n.commitAndReport();
  EXPECT_EQ(h.lastWrite(), std::vector<std::string>{"x.example 10.0.0.1"});
  EXPECT_EQ(LinesWith(cap.Messages(), "[alert]"), std::vector<std::string>{});

  // Gone from the controller, then back: refused and raised again.
  h.api.zones["a"] = {{"x.example", 1}};
  ASSERT_TRUE(n.loadAll());
  n.commitAndReport();
  h.api.zones["a"] = {{"x.example", 1}, {"localhost", 1}};
  ASSERT_TRUE(n.loadAll());
  cap.Clear();
  n.commitAndReport();
  EXPECT_EQ(LinesWith(cap.Messages(), "[alert]").size(), 1u);
  EXPECT_EQ(h.lastWrite(), std::vector<std::string>{"x.example 10.0.0.1"});

  // Without the list nothing is written: the file could be one BIND refuses.
  own = Fail("named-checkconf -l timed out after 20s");
  const auto writes = h.writes.size();
  cap.Clear();
  n.commitAndReport();
  EXPECT_TRUE(n.dirty());
  EXPECT_EQ(h.writes.size(), writes);
  EXPECT_EQ(LinesWith(cap.Messages(), "[write][alert]"),
            std::vector<std::string>{
                "[write][alert] zones file commit failed: listing BIND's own zones: "
                "named-checkconf -l timed out after 20s \u2014 will retry next tick"});
}

}  // namespace
}  // namespace mhaven::node
