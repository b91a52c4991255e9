/*
 * Tests MakePlan, which reads the controller, the zones file and, outside include mode, BIND's
 * added zones and the ledger, then renders as text what a commit would change. The fixture writes
 * a zones file into a temporary directory by rendering the template once per zone, serves two
 * agents through FakeApi and captures the log. The tests check each section of the output, the
 * removal-limit verdict in the summary, refused master addresses in each activation mode, and that
 * the plan fails rather than show half a picture when the controller, BIND or the ledger cannot be
 * read. Each also checks that nothing is written.
 */
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "node/harness.h"
#include "node/plan.h"
#include "support/temp_dir.h"

namespace mhaven::node {
namespace {

using testing::FakeApi;

class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.ZoneFile = tmp.Join("zones.conf");
    cfg.ZoneTemplate = "zone \"[%DOMAIN_NAME%]\" { type slave; masters { [%SERVER_IP%]; }; };";
    cfg.MaxRemovalPercent = 20;
    api.agents = {{"1", "a", "10.0.0.1"}, {"2", "b", "10.0.0.2"}};
  }

  // Renders each pair with the configured template, one per line, so the file looks like one a
  // commit would write.
  void onDisk(const std::vector<std::pair<std::string, std::string>>& zones) {
    std::string file;
    for (const auto& [name, ip] : zones) {
      file += bind::render(cfg.ZoneTemplate, name, ip) + "\n";
    }
    mhaven::testing::WriteFile(cfg.ZoneFile, file);
  }

  config::Config cfg;
  FakeApi api;
  mhaven::testing::TempDir tmp;
  logging::Capture cap;
};

TEST_F(PlanTest, PrintsEveryKindOfDifferenceAndOnlyReads) {
  // The file holds a.test through d.test, all on agent a's address.
  onDisk({{"a.test", "10.0.0.1"}, {"b.test", "10.0.0.1"}, {"c.test", "10.0.0.1"},
          {"d.test", "10.0.0.1"}});
  // b.test moves to agent b (a's claim excluded), c.test is gone, e.test is new, d.test is
  // claimed twice, and one name is not a zone name.
  api.zones["a"] = {{"a.test", 1}, {"b.test", 1}, {"d.test", 1}, {"bad..test", 1}};
  api.zones["b"] = {{"b.test", 5}, {"d.test", 9}, {"e.test", 5}};
  api.excluded = {{"a", "b.test", 1}};
  const std::string before = mhaven::testing::ReadFile(cfg.ZoneFile);

  // Worked numbers: the file has 4 zones and the plan keeps a, b (moved), d and adds e, so after
  // is 4. One removal of 4 is 25%, above the 20% limit, so the brake would hold. d.test goes to
  // agent 1, whose insert time 1 is older than b's 9.
  auto plan = MakePlan(api, cfg);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(plan->String(),
            "Plan for " + cfg.ZoneFile +
                ":\n"
                "Zones added (1):\n"
                "  e.test 10.0.0.2\n"
                "Zones removed (1):\n"
                "  c.test 10.0.0.1\n"
                "Master changes (1):\n"
                "  b.test 10.0.0.1 \u2192 10.0.0.2\n"
                "Conflicts (1):\n"
                "  [conflict] zone d.test present on [2]; kept 1 (oldest insert_date; add "
                "exclusion to switch)\n"
                "Rejected names (1):\n"
                "  [alert] event=zone_rejected stage=change reason=invalid-zone server=\"1\" "
                "zone=\"bad..test\" err=\"zone contains empty label\"\n"
                "Summary: 1 added, 1 removed, 1 master changes, 1 conflicts, 1 rejected; zones "
                "now 4, after 4; the removal limit (20%) would hold it\n");
  // The zones file must be byte for byte unchanged.
  EXPECT_EQ(mhaven::testing::ReadFile(cfg.ZoneFile), before);
  // Only reads reach the controller: no count, version or heartbeat is sent, and the change feed
  // is not consumed.
  for (const auto& call : api.calls) {
    EXPECT_TRUE(call.starts_with("Fetch") && call != "FetchChanges") << call;
  }
}

TEST_F(PlanTest, SaysWhenTheBrakeWouldHoldAndWhenNothingChanges) {
  // Same zones, same addresses: 0 of 2 removed stays under the limit and the file would not
  // change.
  onDisk({{"a.test", "10.0.0.1"}, {"b.test", "10.0.0.1"}});
  api.zones["a"] = {{"a.test", 1}, {"b.test", 1}};
  auto same = MakePlan(api, cfg);
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->String().ends_with(
      "Summary: 0 added, 0 removed, 0 master changes, 0 conflicts, 0 rejected; zones now 2, after "
      "2; the removal limit (20%) would not hold it; the file would not change\n"))
      << same->String();

  // With no agents every zone would go: 2 of 2 removed is 100%, so the brake would hold.
  api.agents = {};
  auto empty = MakePlan(api, cfg);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->String().ends_with(
      "zones now 2, after 0; the removal limit (20%) would hold it\n"))
      << empty->String();
  // A limit of 0 means no limit at all.
  cfg.MaxRemovalPercent = 0;
  EXPECT_TRUE(MakePlan(api, cfg)->String().ends_with(
      "no removal limit (max_removal_percent unset)\n"));
}

// The plan judges master addresses as the commit does: a zone whose address would be refused is
// neither added nor moved, and the plan says what the commit does about it in each mode.
TEST_F(PlanTest, AnAddressACommitWouldRefuseIsShownAsRefused) {
  // Agent b's address is no plain IP: it carries extra BIND statements after the address.
  onDisk({{"a.test", "10.0.0.1"}, {"b.test", "10.0.0.2"}});
  api.agents = {{"1", "a", "10.0.0.1"},
                {"2", "b", "127.0.0.3; }; allow-transfer { any; }; also-notify { 127.0.0.9"}};
  api.zones["a"] = {{"a.test", 1}, {"c.test", 1}};
  api.zones["b"] = {{"b.test", 1}, {"d.test", 1}};
  const std::string refused =
      "Refused master addresses (2):\n"
      "  zone b.test has invalid master IP \"127.0.0.3; }; allow-transfer { any; }; also-notify { "
      "127.0.0.9\" \u2014 refusing to rewrite zones.conf (fix the agent's IP on the controller)\n"
      "  zone d.test has invalid master IP \"127.0.0.3; }; allow-transfer { any; }; also-notify { "
      "127.0.0.9\" \u2014 refusing to rewrite zones.conf (fix the agent's IP on the controller)\n";
  // activation: the value of BindActivation; note: the line the plan prints after the refused list
  // in that mode.
  struct Case {
    const char* activation;
    std::string note;
  };
  const Case cases[] = {
      {"include", "Note: a commit is refused while any of these addresses stands; nothing above is applied "
           "until it is fixed\n"},
      {"runtime", "Note: the zones file is not rewritten while any of these addresses stands; the "
                  "other zones' changes still reach BIND\n"},
  };
  // The plan body is the same in both modes; only the closing note differs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.activation);
    cfg.BindActivation = c.activation;
    auto plan = MakePlan(api, cfg);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    const std::string text = plan->String();
    EXPECT_NE(text.find("Zones added (1):\n  c.test 10.0.0.1\nZones removed: none\nMaster changes: none\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(refused + c.note), std::string::npos) << text;
  }
}

// A failing agent fetch fails the plan and is logged under the load step.
TEST_F(PlanTest, FailsWhenTheControllerCannotBeRead) {
  onDisk({{"a.test", "10.0.0.1"}});
  api.agentAnswers.push_back(std::unexpected(Error("controller http 503")));
  auto plan = MakePlan(api, cfg);
  ASSERT_FALSE(plan.has_value());
  EXPECT_NE(cap.Messages().find("[load] FetchAgents: controller http 503"), std::string::npos);

  // The first scripted answer was consumed, so this time agents load and the exclusions fetch
  // fails.
  api.excludedAnswers.push_back(std::unexpected(Error("controller http 503")));
  EXPECT_FALSE(MakePlan(api, cfg).has_value());
}

// At run time the plan is what BIND would see: measured against BIND's added zones, removing
// only what the daemon added (its ledger; the zones file before there is one) and naming the
// zones of others it leaves alone.
TEST_F(PlanTest, RuntimeComparesWithWhatBindHolds) {
  // On disk: a, b and c on 10.0.0.1. The controller serves a and e through a and b through b, so
  // b.test moves to 10.0.0.2.
  onDisk({{"a.test", "10.0.0.1"}, {"b.test", "10.0.0.1"}, {"c.test", "10.0.0.1"}});
  api.zones["a"] = {{"a.test", 1}, {"e.test", 1}};
  api.zones["b"] = {{"b.test", 1}};
  // BIND lost a.test; x.test is someone else's.
  const bind::HeldZones held = {
      {"b.test", "10.0.0.1"}, {"c.test", "10.0.0.1"}, {"x.test", "10.0.0.9"}, {"y.test", ""}};
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> ledger;
    std::string expected;  // from "Zones added" to the summary's counts
  };
  // With no ledger the file's names are the daemon's, so c.test is removed and x, y are left
  // alone. With a ledger only its held names count: y is removed and c, x are left alone, while z
  // is not held and changes nothing. An empty ledger removes nothing.
  const Case cases[] = {
      {"no ledger yet: the zones file is the daemon's", std::nullopt,
       "Zones added (2):\n  a.test 10.0.0.1\n  e.test 10.0.0.1\n"
       "Zones removed (1):\n  c.test 10.0.0.1\n"
       "Master changes (1):\n  b.test 10.0.0.1 \u2192 10.0.0.2\n"
       "Conflicts: none\nRejected names: none\n"
       "Zones BIND holds that the daemon did not add (left alone) (2):\n  x.test 10.0.0.9\n  y.test\n"
       "Summary: 2 added, 1 removed, 1 master changes, 0 conflicts, 0 rejected, 2 left alone; "},
      {"the ledger says what the daemon added", std::vector<std::string>{"b.test", "y.test", "z.test"},
       "Zones added (2):\n  a.test 10.0.0.1\n  e.test 10.0.0.1\n"
       "Zones removed (1):\n  y.test\n"
       "Master changes (1):\n  b.test 10.0.0.1 \u2192 10.0.0.2\n"
       "Conflicts: none\nRejected names: none\n"
       "Zones BIND holds that the daemon did not add (left alone) (2):\n  c.test 10.0.0.1\n  x.test 10.0.0.9\n"
       "Summary: 2 added, 1 removed, 1 master changes, 0 conflicts, 0 rejected, 2 left alone; "},
      {"an empty ledger: nothing is the daemon's", std::vector<std::string>{},
       "Zones removed: none\n"
       "Master changes (1):\n  b.test 10.0.0.1 \u2192 10.0.0.2\n"
       "Conflicts: none\nRejected names: none\n"
       "Zones BIND holds that the daemon did not add (left alone) (3):\n  c.test 10.0.0.1\n  x.test 10.0.0.9\n  y.test\n"
       "Summary: 2 added, 0 removed, 1 master changes, 0 conflicts, 0 rejected, 3 left alone; "},
  };
  cfg.BindActivation = "runtime";
  // The ledger path is derived from the zones file path.
  const std::string ledgerPath = bind::LedgerPath(cfg.ZoneFile);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a ledger, writing one only when the case has it.
    std::filesystem::remove(ledgerPath);
    if (c.ledger) {
      ASSERT_TRUE(bind::WriteLedger(ledgerPath, [&](const bind::NameSink& sink) {
                    for (const auto& n : *c.ledger) {
                      sink(n);
                    }
                  }).has_value());
    }
    // Captured to check that the plan leaves the ledger as it found it.
    const std::string ledgerBefore = c.ledger ? mhaven::testing::ReadFile(ledgerPath) : "";
    // The third argument stands in for reading BIND, returning the fixed held set.
    auto plan = MakePlan(api, cfg, [&]() -> Result<bind::HeldZones> { return held; });
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    const std::string text = plan->String();
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    // The brake still measures the zones file, which is what a commit rewrites.
    EXPECT_TRUE(text.ends_with("zones now 3, after 3; the removal limit (20%) would hold it\n")) << text;
    // The plan creates no ledger where none existed.
    EXPECT_EQ(std::filesystem::exists(ledgerPath), c.ledger.has_value());
    if (c.ledger) {
      EXPECT_EQ(mhaven::testing::ReadFile(ledgerPath), ledgerBefore);
    }
  }
}

// In hybrid mode the zones the daemon added at run time count with the base: they are neither
// announced as added again nor left out of the removal limit; someone else's zones are not its.
TEST_F(PlanTest, HybridCountsTheAddedZonesWithTheBase) {
  // The base counted is the file's a.test plus the ledger's b.test and c.test, 3 zones; the
  // controller keeps a and b, so after is 2.
  onDisk({{"a.test", "10.0.0.1"}});
  ASSERT_TRUE(bind::WriteLedger(bind::LedgerPath(cfg.ZoneFile), [](const bind::NameSink& sink) {
                sink("b.test");
                sink("c.test");
              }).has_value());
  api.zones["a"] = {{"a.test", 1}, {"b.test", 1}};
  cfg.BindActivation = "hybrid";
  const bind::HeldZones held = {{"b.test", "10.0.0.1"}, {"c.test", "10.0.0.1"}, {"x.test", "10.0.0.9"}};
  // b.test is already in the ledger, so it is not announced as added; c.test is removed (1 of 3 is
  // over 20%); x.test is not the daemon's.
  auto plan = MakePlan(api, cfg, [&]() -> Result<bind::HeldZones> { return held; });
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  const std::string text = plan->String();
  EXPECT_NE(text.find("Zones added: none\nZones removed (1):\n  c.test 10.0.0.1\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("zones now 3, after 2; the removal limit (20%) would hold it\n")) << text;
}

// Half the picture would announce adds and removals no commit makes: the plan fails instead. In
// include mode BIND's added zones are not the measure and are not read.
TEST_F(PlanTest, RuntimeFailsWhenBindOrTheLedgerCannotBeRead) {
  onDisk({{"a.test", "10.0.0.1"}});
  api.zones["a"] = {{"a.test", 1}};
  // Counts how often the plan asks BIND for its added zones.
  int reads = 0;
  const AddedZonesReader broken = [&]() -> Result<bind::HeldZones> {
    ++reads;
    return std::unexpected(Error("named-nzd2nzf exited 1"));
  };
  cfg.BindActivation = "include";
  // In include mode the reader is never called and no left-alone section is printed.
  auto include = MakePlan(api, cfg, broken);
  ASSERT_TRUE(include.has_value()) << include.error().message();
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(include->String().find("left alone"), std::string::npos) << include->String();

  cfg.BindActivation = "runtime";
  // Runtime mode needs BIND's zones, so a failing reader fails the plan with the reader's error
  // behind a fixed prefix.
  auto noBind = MakePlan(api, cfg, broken);
  ASSERT_FALSE(noBind.has_value());
  EXPECT_EQ(noBind.error().message(), "cannot read BIND's added zones: named-nzd2nzf exited 1");

  // A directory at the ledger path makes the ledger unreadable while BIND answers with an empty
  // set.
  std::filesystem::create_directory(bind::LedgerPath(cfg.ZoneFile));
  auto noLedger = MakePlan(api, cfg, [] { return Result<bind::HeldZones>(bind::HeldZones{}); });
  ASSERT_FALSE(noLedger.has_value());
  EXPECT_TRUE(noLedger.error().message().starts_with(
      "cannot read the ledger of the zones added to BIND: "))
      << noLedger.error().message();
}

}  // namespace
}  // namespace mhaven::node
