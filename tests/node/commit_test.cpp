/*
 * Tests the commit that turns held zones into the zones file BIND loads. It covers who wins each
 * zone and the row order, how each write or activation outcome sets dirty, failures, lastCommitted
 * and the count reported to the controller, and the real file writer. Further cases cover zones
 * BIND defines itself, runtime activation counting only what BIND took, the per-tick removal
 * approval, and the [zone] lines each commit logs. Every test wraps a Harness in CommitUnits,
 * loads the inventory (loaded(), or load and FetchExcluded directly) before commitAndReport(), and
 * scripts outcomes by swapping h.writeResult or an env hook.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "logging/logging.h"
#include "node/harness.h"
#include "node/metrics.h"
#include "support/temp_dir.h"

namespace mhaven::node {
namespace {

using testing::Excluded;
using testing::CommitUnits;
using testing::Harness;
using testing::LinesWith;
using testing::Server;
using testing::Zone;

// Sorted copy, so log lines can be compared in whatever order they were emitted.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Each case loads a fresh inventory from agents a, b and C (C has an empty key) and checks the
// file rows and the conflict lines of one commit.
TEST(UniqueSetTest, WinnerRules) {
  struct Case {
    std::string name;
    std::map<std::string, std::vector<Zone>> zones;  // by agent name a, b, c
    std::vector<Excluded> excluded;
    std::vector<std::string> want;       // "name ip" in file order
    std::vector<std::string> conflicts;  // conflict lines, any order
  };
  // Losers are named by agent key in the conflict line, and C, having none, appears as c. The kept
  // claim is the oldest non-excluded one, and equal times go to the earlier agent.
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
    CommitUnits n(h);
    // Loads the inventory and the exclusions before the commit reads them.
    n.loaded();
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
  CommitUnits n(h);
  n.loaded();
  // Five distinct names and no conflicts, so every claim wins.
  EXPECT_EQ(n.uniqueZones().size(), 5u);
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
    // The writer put back the file BIND last accepted instead of keeping the new one.
    bool restored = false;
    // The new file matched the one in place, so no reconfig was sent.
    bool unchanged = false;
  };
  // A failed write keeps the 7 of the earlier good commit and reports nothing. A refused reconfig
  // still reports the 2 written but stays dirty, while a restored file counts like a failed write.
  // A refused count report does not make the commit dirty.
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
    CommitUnits n(h);
    n.loaded();
    // A previous good commit of 7 entries that a failed write must not overwrite.
    h.writeResult = [](const std::vector<bind::Zone>&) {
      bind::Written w;
      w.names.assign(7, "z");
      return w;
    };
    n.commitAndReport();
    // The baseline: the first commit's writer claimed 7 names, the value a failed commit must
    // leave in place.
    ASSERT_EQ(n.commit.lastCommitted(), 7);
    h.api.counts.clear();
    // failCount makes the controller refuse the next count report once.
    h.api.failCount = c.countFails ? 1 : 0;
    h.writeResult = [&c](const std::vector<bind::Zone>& zs) -> Result<bind::Written> {
      if (c.writeFails) {
        return Fail("disk full");
      }
      bind::Written w;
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
    const std::int64_t failuresBefore = n.commit.failures();
    n.commitAndReport();
    EXPECT_EQ(n.commit.dirty(), c.wantDirty);
    // Every commit BIND did not take counts, also one whose file was put back.
    EXPECT_EQ(n.commit.failures() - failuresBefore, c.writeFails || c.reloadFails ? 1 : 0);
    EXPECT_EQ(n.commit.lastCommitted(), c.wantCommitted);
    EXPECT_EQ(static_cast<int>(h.api.counts.size()), c.wantCountReports);
    if (c.wantCountReports > 0) {
      EXPECT_EQ(h.api.counts.back(), 2);
    }
    EXPECT_EQ(testing::Lines(cap.Messages()), c.wantLog);
  }
}

// The committer applies any activation's outcome the same way, including the verdicts include
// mode never gives: a mode of its own plugs in without the committer knowing it.
TEST(CommitTest, AnyActivationsOutcomeGoesThroughOneTable) {
  // Activation whose refusal and outcome each case sets. Commit counts its calls, records the
  // target file and reports the source's size as count.
  struct Scripted : bind::Activation {
    std::string_view Mode() const override { return "scripted"; }
    Status Refusal() const override {
      // An empty refusal string means no refusal.
      return refusal.empty() ? Status{} : Status(std::unexpected(Error(refusal)));
    }
    bool TakesChanges() const override { return true; }
    bind::Outcome Commit(const bind::Target& t, const bind::ZoneSource& zones,
                         const std::vector<bind::ZoneChange>*) override {
      ++commits;
      target = t.zonesFile;
      bind::Outcome o = outcome;
      o.count = zones.size();
      return o;
    }
    void Retransfer(const bind::Target&, const std::vector<std::string>&,
                    std::stop_token) override {}
    std::string refusal;
    bind::Outcome outcome;
    int commits = 0;
    std::string target;
  };
  struct Case {
    std::string name;
    std::string refusal;
    bind::Verdict verdict;
    std::size_t notTaken;
    bool wantDirty;
    bool wantFailure;
    bool wantSuccess;
    std::vector<std::int64_t> wantCounts;  // reported to the controller
    std::vector<std::string> wantLog;
  };
  // A refusal stops the commit before Commit is called. The partial verdict with count 2 and
  // notTaken 1 logs and reports 1 and stays dirty, and only a full take sets lastSuccess.
  const Case cases[] = {
      {"refused before anything is written", "the zones file is included by named.conf",
       bind::Verdict::kTaken, 0, true, true, false, {},
       {"[runtime][alert] zone changes not applied to BIND: the zones file is included by "
        "named.conf \u2014 will retry next tick"}},
      {"written, BIND took part of it", "", bind::Verdict::kPartlyTaken, 1, true, true, false, {1},
       {"[write] wrote 1 zone entries to /etc/bind/zones.conf (1 more recorded there that BIND "
        "did not take)"}},
      {"written, BIND took all of it", "", bind::Verdict::kTaken, 0, false, false, true, {2},
       {"[write] wrote 2 zone entries to /etc/bind/zones.conf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.api.agents = {{"1", "a", "10.0.0.1"}};
    h.api.zones["a"] = {{"x.example", 1}, {"y.example", 1}};
    CommitUnits n(h);
    auto scripted = std::make_shared<Scripted>();
    scripted->refusal = c.refusal;
    scripted->outcome.verdict = c.verdict;
    scripted->outcome.notTaken = c.notTaken;
    n.env.activation = scripted;
    n.loaded();
    logging::Capture cap;
    n.commitAndReport();
    // Commit must not run when the activation refuses.
    EXPECT_EQ(scripted->commits, c.refusal.empty() ? 1 : 0);
    EXPECT_EQ(n.commit.dirty(), c.wantDirty);
    EXPECT_EQ(n.commit.failures(), c.wantFailure ? 1 : 0);
    EXPECT_EQ(n.commit.lastSuccess().has_value(), c.wantSuccess);
    EXPECT_EQ(h.api.counts, c.wantCounts);
    EXPECT_EQ(testing::Lines(cap.Messages()), c.wantLog);
  }
}

// Dirty stays set after a failed write and is cleared by the next commit that succeeds.
TEST(CommitTest, SuccessfulCommitClearsDirty) {
  Harness h;
  h.api.agents = {{"1", "a", "10.0.0.1"}};
  CommitUnits n(h);
  n.loaded();
  h.writeResult = [](const std::vector<bind::Zone>&) -> Result<bind::Written> {
    return Fail("no");
  };
  n.commitAndReport();
  ASSERT_TRUE(n.commit.dirty());
  // Dropping the script returns the harness's own writer, under which the retry succeeds.
  h.writeResult = nullptr;
  n.commitAndReport();
  EXPECT_FALSE(n.commit.dirty());
}

// The real zones file writer behind the commit: named-checkconf from the search path validates
// the new file, a script stands in for rndc.
TEST(CommitTest, RealWriterWritesTheFileAndRefusesABadMaster) {
  mhaven::testing::TempDir dir;
  const std::string rndcLog = dir.Join("rndc.calls");
  const std::string rndc = dir.Join("rndc");
  // The fake rndc only appends its arguments, one line per call, so the log shows exactly which
  // commands the commit sent.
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
  CommitUnits n(h);
  // The activation runs the real checkconf validator and WriteZonesFrom on the commit's target and
  // zone source.
  n.env.activation = h.activation(
      [validate = bind::CheckconfValidator(bind::checkconf::RealHostParts())](
          const bind::Target& t, const bind::ZoneSource& set) {
        return bind::WriteZonesFrom(validate, nullptr, t.zonesFile, t.tmpl, t.rndcPath, set);
      });
  // Loads directly instead of via loaded(), so the same units can load again after the agent's
  // address is changed.
  ASSERT_TRUE(n.u.load(h.api));
  ASSERT_TRUE(n.u.holdings.FetchExcluded(h.api));

  logging::Capture cap;
  n.commitAndReport();
  // The expected block renders the same template; doubled braces are literal braces in fmt.
  const auto block = [](std::string_view name, std::string_view ip) {
    return fmt::format(
        "zone \"{0}\" {{ type slave; masters {{ {1}; }}; file \"/var/cache/bind/{0}.db\"; }};\n",
        name, ip);
  };
  const std::string want = block("zeta.example", "192.0.2.10") +
                           block("alpha.example", "192.0.2.9") +
                           block("mid.example", "192.0.2.9");
  EXPECT_EQ(mhaven::testing::ReadFile(h.cfg.ZoneFile), want);
  EXPECT_FALSE(n.commit.dirty());
  EXPECT_EQ(n.commit.lastCommitted(), 3);
  EXPECT_EQ(h.api.counts, std::vector<std::int64_t>{3});
  // One successful commit sends a single reconfig.
  EXPECT_EQ(mhaven::testing::ReadFile(rndcLog), "reconfig\n");

  // An agent whose address is not an address: nothing reaches BIND and the commit stays dirty.
  h.api.agents[1].IP = "192.0.2.9; }; zone \"evil\" {";
  // Reloading picks up the altered address; the excluded list from before is kept.
  ASSERT_TRUE(n.u.load(h.api));
  cap.Clear();
  n.commitAndReport();
  EXPECT_TRUE(n.commit.dirty());
  // The count stays at the last good commit, and the file and the rndc log show nothing of the
  // failed one reached BIND.
  EXPECT_EQ(n.commit.lastCommitted(), 3);
  EXPECT_EQ(mhaven::testing::ReadFile(h.cfg.ZoneFile), want);
  EXPECT_EQ(mhaven::testing::ReadFile(rndcLog), "reconfig\n");
  const auto alerts = LinesWith(cap.Messages(), "[write][alert]");
  ASSERT_EQ(alerts.size(), 1u);
  // The rejection names the zone whose master is the bad address; the rest of the message is not
  // pinned.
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
  CommitUnits n(h);
  Env& env = n.env;
  // BIND's own zones mapped to their view; an empty view is left out of the alert text.
  Result<std::shared_ptr<const bind::OwnZones>> own =
      std::make_shared<const bind::OwnZones>(bind::OwnZones{
          {"localhost", "_default"}, {"0.in-addr.arpa", ""}, {"127.in-addr.arpa", "_default"}});
  std::size_t seenCandidates = 0;
  // The hook receives the zones file, the template and the number of candidate zones, and returns
  // whatever own currently holds.
  env.bindOwnZones = [&](const std::string& zonesFile, const std::string& tmpl,
                         std::size_t candidates) {
    EXPECT_EQ(zonesFile, h.cfg.ZoneFile);
    EXPECT_EQ(tmpl, h.cfg.ZoneTemplate);
    seenCandidates = candidates;
    return own;
  };
  ASSERT_TRUE(n.u.load(h.api));
  ASSERT_TRUE(n.u.holdings.FetchExcluded(h.api));
  const auto total = Metrics().rejectedZonesTotal.Value();
  const auto atCommit = Metrics().rejectedZonesCommitTotal.Value();

  logging::Capture cap;
  n.commitAndReport();
  // Three candidates, x.example, localhost and 0.in-addr.arpa, before the two own zones are left
  // out.
  EXPECT_EQ(seenCandidates, 3u);
  EXPECT_EQ(h.lastWrite(), std::vector<std::string>{"x.example 10.0.0.1"});
  EXPECT_FALSE(n.commit.dirty());
  EXPECT_EQ(n.commit.lastCommitted(), 1);
  // One alert per refused zone, each naming the agent key that listed it; the view appears only
  // when it is not empty.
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
  // Both the overall and the commit-stage rejection counters rise by the two zones.
  EXPECT_EQ(Metrics().rejectedZonesTotal.Value(), total + 2);
  EXPECT_EQ(Metrics().rejectedZonesCommitTotal.Value(), atCommit + 2);

  // Still refused at the next commit: no second alert.
  cap.Clear();
  n.commitAndReport();
  EXPECT_EQ(h.lastWrite(), std::vector<std::string>{"x.example 10.0.0.1"});
  EXPECT_EQ(LinesWith(cap.Messages(), "[alert]"), std::vector<std::string>{});

  // Gone from the controller, then back: refused and raised again.
  h.api.zones["a"] = {{"x.example", 1}};
  ASSERT_TRUE(n.u.load(h.api));
  n.commitAndReport();
  h.api.zones["a"] = {{"x.example", 1}, {"localhost", 1}};
  ASSERT_TRUE(n.u.load(h.api));
  cap.Clear();
  n.commitAndReport();
  EXPECT_EQ(LinesWith(cap.Messages(), "[alert]").size(), 1u);
  EXPECT_EQ(h.lastWrite(), std::vector<std::string>{"x.example 10.0.0.1"});

  // Without the list nothing is written: the file could be one BIND refuses.
  own = Fail("named-checkconf -l timed out after 20s");
  // The write count and the failure count are taken first, to show the failed listing wrote
  // nothing and counted as one failure.
  const auto writes = h.writes.size();
  const std::int64_t failuresBefore = n.commit.failures();
  cap.Clear();
  n.commitAndReport();
  EXPECT_TRUE(n.commit.dirty());
  EXPECT_EQ(n.commit.failures(), failuresBefore + 1);
  EXPECT_EQ(h.writes.size(), writes);
  EXPECT_EQ(LinesWith(cap.Messages(), "[write][alert]"),
            std::vector<std::string>{
                "[write][alert] zones file commit failed: listing BIND's own zones: "
                "named-checkconf -l timed out after 20s \u2014 will retry next tick"});
}

// Runtime activation: the file is the node's record, but only what BIND took counts as
// committed, in the log line and in the count the status and the controller get.
TEST(CommitTest, RuntimeModeCountsOnlyTheZonesBindTook) {
  // BindControl that fails addzone for the names in refused and accepts every other command.
  struct Refusing : bind::BindControl {
    std::set<std::string> refused;
    std::vector<bind::ControlReply> Send(const std::vector<bind::ControlCommand>& commands) override {
      std::vector<bind::ControlReply> out;
      for (const auto& c : commands) {
        if (c[0] == "addzone" && refused.contains(c[1])) {
          out.push_back({false, "rndc: 'addzone' failed: permission denied"});
        } else {
          out.push_back({true, ""});
        }
      }
      return out;
    }
  };
  auto control = std::make_unique<Refusing>();
  Refusing& bind = *control;
  Harness h;
  // Runtime activation with the refusing control and a readAdded that reports no zones already
  // added; the remaining dependencies are left empty.
  h.runtime = std::make_shared<bind::RuntimeActivation>(
      h.cfg.ZoneTemplate,
      bind::RuntimeActivation::Deps{
          .control = std::move(control),
          .readAdded = [] { return Result<bind::HeldZones>(bind::HeldZones{}); },
          .refuse = {},
          .check = {},
          .process = {},
          .ledger = {},
      },
      std::vector<std::string>{});
  h.api.agents = {{"1", "a", "10.0.0.1"}};
  h.api.zones["a"] = {{"w.example", 1}, {"x.example", 1}, {"y.example", 1}, {"z.example", 1}};
  CommitUnits n(h);
  n.loaded();
  struct Step {
    std::string name;
    std::set<std::string> refused;
    std::int64_t want;
    std::string log;
  };
  // With 3 of the 4 zones refused, BIND takes 1: lastCommitted and the count sent are 1, and the
  // log adds "3 more".
  const Step steps[] = {
      {"BIND refuses every zone", {"w.example", "x.example", "y.example", "z.example"}, 0,
       "[write] wrote 0 zone entries to /etc/bind/zones.conf (4 more recorded there that BIND did not take)"},
      {"BIND takes one", {"x.example", "y.example", "z.example"}, 1,
       "[write] wrote 1 zone entries to /etc/bind/zones.conf (3 more recorded there that BIND did not take)"},
      {"BIND takes all", {}, 4, "[write] wrote 4 zone entries to /etc/bind/zones.conf"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    bind.refused = step.refused;
    h.api.counts.clear();
    logging::Capture cap;
    n.commitAndReport();
    EXPECT_EQ(h.lastWrite().size(), 4u) << "the record lists every wanted zone";
    EXPECT_EQ(n.commit.lastCommitted(), step.want);
    ASSERT_EQ(h.api.counts.size(), 1u);
    EXPECT_EQ(h.api.counts.back(), step.want);
    EXPECT_EQ(LinesWith(cap.Messages(), "[write] wrote"), std::vector<std::string>{step.log});
    // The commit stays dirty while any zone is refused, and a step with none refused clears it.
    EXPECT_EQ(n.commit.dirty(), !step.refused.empty());
  }
}

// The operator's approval of a held removal is good for the tick that takes it: used by the held
// commit it names, otherwise discarded at the end of the tick with a line that says why.
TEST(CommitTest, ApprovalIsGoodForTheTickThatTakesIt) {
  struct Case {
    std::string name;
    // 0 turns the removal brake off; otherwise the percent of the file's zones a commit may
    // remove.
    std::int64_t maxRemovalPercent;
    bool removeAll;  // the commit would empty the file, and is held
    std::optional<std::string> approval;
    std::string refused;
    std::vector<std::string> wantLines;  // the approval's lines, each by its start
    bool wantTaken;
  };
  // Without the brake the hook is never called and nothing is held. With it, an approval that
  // matches no hold is discarded at EndTick, and a mismatch is alerted while the hold stays. A
  // refusal is only reported.
  const Case cases[] = {
      {"without the brake the approval is not taken", 0, true, "0123456789abcdef", "", {}, false},
      {"nothing held: discarded at the end of the tick", 20, false, "0123456789abcdef", "",
       {"[write] removal approval 0123456789abcdef matched no held removal; discarded"}, true},
      {"another removal held: discarded, the hold stays", 20, true, "0123456789abcdef", "",
       {"[write][alert] removal approval 0123456789abcdef does not match the held removal "},
       true},
      {"a refused approval is said, and nothing is discarded", 20, false, std::nullopt,
       "not owned by root", {"[write][alert] removal approval refused: not owned by root"}, true},
      {"no approval waits: nothing is said", 20, true, std::nullopt, "", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mhaven::testing::TempDir tmp;
    Harness h;
    h.cfg.ZoneFile = tmp.Join("zones.conf");
    h.cfg.MaxRemovalPercent = c.maxRemovalPercent;
    h.api.agents = {{"1", "a", "10.0.0.1"}};
    std::string file;
    // The file in place lists a.test and b.test. With removeAll the controller lists neither, so
    // the commit would remove 100% of the file.
    for (const std::string name : {"a.test", "b.test"}) {
      file += bind::render(h.cfg.ZoneTemplate, name, "10.0.0.1") + "\n";
      if (!c.removeAll) {
        h.api.zones["a"].push_back({name, 1});
      }
    }
    mhaven::testing::WriteFile(h.cfg.ZoneFile, file);
    CommitUnits n(h);
    n.loaded();
    h.approval = c.approval;
    bool taken = false;
    // Records that the commit asked, reports the case's refusal reason, and hands the approval out
    // once: std::exchange leaves nothing for a second call.
    n.env.takeRemovalApproval = [&](std::string* refused) {
      taken = true;
      *refused = c.refused;
      return std::exchange(h.approval, std::nullopt);
    };

    logging::Capture cap;
    // The commit runs inside a tick, so the approval's fate is settled by EndTick.
    n.commit.BeginTick();
    n.commitAndReport();
    n.commit.EndTick();
    std::vector<std::string> lines;
    for (auto& l : testing::Lines(cap.Messages())) {
      if (l.find("removal approval") != std::string::npos) {
        lines.push_back(std::move(l));
      }
    }
    ASSERT_EQ(lines.size(), c.wantLines.size()) << cap.Messages();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.wantLines[i])) << lines[i];
    }
    EXPECT_EQ(taken, c.wantTaken);
    // A removal is held only when the brake is on and the commit would empty the file.
    EXPECT_EQ(n.commit.held().held, c.removeAll && c.maxRemovalPercent > 0);
    // Whatever the tick did with it, the next one starts without it.
    cap.Clear();
    n.commit.BeginTick();
    n.commit.EndTick();
    EXPECT_EQ(testing::LinesWith(cap.Messages(), "[write] removal approval"),
              std::vector<std::string>{});
  }
}

// The first commit of a process names what changed against the zones file the last one left,
// and nothing else; a zone statement without a master has no master to have moved from.
TEST(ZoneLinesTest, FirstCommitLogsOnlyTheDifferenceFromTheFileInPlace) {
  struct Case {
    std::string name;
    std::optional<std::vector<bind::Zone>> file;  // none: no file
    bool byTemplate;
    std::vector<std::string> want;
    // Retransferred after the commit: a master that changed while no process ran.
    std::vector<std::string> retransfer = {};
  };
  const std::vector<bind::Zone> same = {{"a.example", "10.0.0.1"}, {"b.example", "10.0.0.2"}};
  const Case cases[] = {
      {"the file holds the set", same, true, {}},
      {"added, moved and removed since",
       std::vector<bind::Zone>{{"a.example", "10.0.0.1"}, {"b.example", "10.0.0.1"}, {"gone.example", "10.0.0.2"}},
       true,
       {"[zone] added new.example: master alpha (10.0.0.1)",
        "[zone] moved b.example: master alpha (10.0.0.1) -> beta (10.0.0.2)",
        "[zone] removed gone.example: master was beta (10.0.0.2)"},
       {"b.example"}},
      {"no file: every zone is new", std::nullopt, true,
       {"[zone] added a.example: master alpha (10.0.0.1)",
        "[zone] added b.example: master beta (10.0.0.2)",
        "[zone] added new.example: master alpha (10.0.0.1)"}},
      // Read statement by statement, with the first address each names.
      {"another template",
       std::vector<bind::Zone>{{"a.example", "10.0.0.1"}, {"b.example", "10.0.0.1"}, {"gone.example", "10.0.0.2"}},
       false,
       {"[zone] added new.example: master alpha (10.0.0.1)",
        "[zone] moved b.example: master alpha (10.0.0.1) -> beta (10.0.0.2)",
        "[zone] removed gone.example: master was beta (10.0.0.2)"},
       {"b.example"}},
      {"statements without masters: none counts as moved",
       std::vector<bind::Zone>{{"a.example", ""}, {"b.example", ""}, {"gone.example", ""}},
       false,
       {"[zone] added new.example: master alpha (10.0.0.1)",
        "[zone] removed gone.example: master was unknown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mhaven::testing::TempDir tmp;
    Harness h;
    h.cfg.ZoneFile = tmp.Join("zones.conf");
    h.api.agents = {{"1", "alpha", "10.0.0.1"}, {"2", "beta", "10.0.0.2"}};
    h.api.zones = {{"alpha", {{"a.example", 1}}}, {"beta", {{"b.example", 1}}}};
    // Every case but the first adds new.example on alpha, so the set differs from the file.
    if (c.name != "the file holds the set") {
      h.api.zones["alpha"].push_back({"new.example", 1});
    }
    if (c.file) {
      std::string text;
      for (const auto& z : *c.file) {
        // Without an address the statement carries no primaries clause, which is how the
        // masterless case is written.
        const std::string primaries = z.IP.empty() ? "" : " primaries { " + z.IP + "; };";
        text += c.byTemplate ? bind::render(h.cfg.ZoneTemplate, z.Name, z.IP) + "\n"
                             : "zone \"" + z.Name + "\" { type secondary;" + primaries + " };\n";
      }
      mhaven::testing::WriteFile(h.cfg.ZoneFile, text);
    }
    // The removal brake counts the same read.
    h.cfg.MaxRemovalPercent = 100;
    CommitUnits n(h);
    int reads = 0;
    // Counts reads of the zones file while still using the real reader.
    n.env.readZonesFile = [&reads](const std::string& path, const std::string& tmpl) {
      ++reads;
      return bind::ReadZonesFile(path, tmpl);
    };
    n.loaded();
    logging::Capture cap;
    n.commitAndReport();
    EXPECT_EQ(LinesWith(cap.Messages(), "[zone]"), c.want) << cap.Messages();
    EXPECT_EQ(n.commit.TakeMastersChanged(), c.retransfer);
    // The brake line gives the number of zones it read, 0 when there was no file.
    EXPECT_EQ(LinesWith(cap.Messages(), "[write] removal limit 100% of the "),
              std::vector<std::string>{fmt::format("[write] removal limit 100% of the {} zones in {}",
                                                   c.file ? c.file->size() : 0, h.cfg.ZoneFile)});
    // The next commit is measured against this one, not against the file again.
    logging::Capture again;
    n.commitAndReport();
    EXPECT_EQ(LinesWith(again.Messages(), "[zone]"), std::vector<std::string>{});
    EXPECT_EQ(n.commit.TakeMastersChanged(), std::vector<std::string>{});
    // One read serves both the first commit's difference and the brake; the second commit reads
    // nothing.
    EXPECT_EQ(reads, 1);
  }
}

// Each kind of line has its own bound per commit, the first in name order shown and the rest
// counted; the retransfers' too.
TEST(ZoneLinesTest, EachKindIsBoundedPerCommit) {
  struct Case {
    std::string name;
    std::vector<bind::Zone> before;  // the zones file the process found
    std::vector<std::string> onAlpha;
    std::vector<std::string> want;
  };
  // With a bound of 2 per kind, four added zones show a.example and b.example by name and count 2.
  // In the last case each kind is counted on its own: three moved from beta and three removed each
  // give one "more".
  const Case cases[] = {
      {"at the bound: no count", {}, {"b.example", "a.example"},
       {"[zone] added a.example: master alpha (10.0.0.1)",
        "[zone] added b.example: master alpha (10.0.0.1)"}},
      {"over it: the first two by name, then the count",
       {},
       {"d.example", "b.example", "c.example", "a.example"},
       {"[zone] added a.example: master alpha (10.0.0.1)",
        "[zone] added b.example: master alpha (10.0.0.1)", "[zone] ... and 2 more zones added"}},
      {"each kind counted on its own",
       {{"m1.example", "10.0.0.2"}, {"m2.example", "10.0.0.2"}, {"m3.example", "10.0.0.2"},
        {"r1.example", "10.0.0.1"}, {"r2.example", "10.0.0.1"}, {"r3.example", "10.0.0.1"}},
       {"a.example", "m1.example", "m2.example", "m3.example"},
       {"[zone] added a.example: master alpha (10.0.0.1)",
        "[zone] moved m1.example: master beta (10.0.0.2) -> alpha (10.0.0.1)",
        "[zone] moved m2.example: master beta (10.0.0.2) -> alpha (10.0.0.1)",
        "[zone] ... and 1 more zones moved",
        "[zone] removed r1.example: master was alpha (10.0.0.1)",
        "[zone] removed r2.example: master was alpha (10.0.0.1)",
        "[zone] ... and 1 more zones removed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.api.agents = {{"1", "alpha", "10.0.0.1"}, {"2", "beta", "10.0.0.2"}};
    for (const auto& z : c.onAlpha) {
      h.api.zones["alpha"].push_back({z, 1});
    }
    CommitUnits n(h);
    // A bound of 2 lines per kind, small enough to reach with a few zones.
    n.commit.zoneLines() = ZoneLines(2);
    // The file the process found is scripted here rather than read from disk.
    n.env.readZonesFile = [&c](const std::string&, const std::string&) -> Result<bind::ZonesFileContent> {
      return bind::ZonesFileContent{c.before, true};
    };
    n.loaded();
    logging::Capture cap;
    n.commitAndReport();
    EXPECT_EQ(LinesWith(cap.Messages(), "[zone]"), c.want) << cap.Messages();
  }

  Harness h;
  h.api.agents = {{"1", "alpha", "10.0.0.1"}};
  h.api.zones["alpha"] = {{"a.example", 1}, {"b.example", 1}};
  CommitUnits n(h);
  n.loaded();
  // RefreshSet computes the unique set, which the retransfer lines use to name each zone's master.
  n.commit.RefreshSet();
  ZoneLines lines(2);
  logging::Capture cap;
  // Retransfer lines follow the same rule: names sorted, the first two shown with their master,
  // and the third only counted.
  lines.Retransfer({"c.example", "b.example", "a.example"}, n.u.set, n.u.holdings.zones(),
                   h.api.agents);
  EXPECT_EQ(LinesWith(cap.Messages(), "[zone]"),
            (std::vector<std::string>{"[zone] retransfer a.example from alpha (10.0.0.1)",
                                      "[zone] retransfer b.example from alpha (10.0.0.1)",
                                      "[zone] ... and 1 more zones retransferred"}));
}

}  // namespace
}  // namespace mhaven::node
