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

  void onDisk(const std::vector<std::pair<std::string, std::string>>& zones) {
    std::string file;
    for (const auto& [name, ip] : zones) {
      file += writer::render(cfg.ZoneTemplate, name, ip) + "\n";
    }
    mhaven::testing::WriteFile(cfg.ZoneFile, file);
  }

  config::Config cfg;
  FakeApi api;
  mhaven::testing::TempDir tmp;
  logging::Capture cap;
};

TEST_F(PlanTest, PrintsEveryKindOfDifferenceAndOnlyReads) {
  onDisk({{"a.test", "10.0.0.1"}, {"b.test", "10.0.0.1"}, {"c.test", "10.0.0.1"},
          {"d.test", "10.0.0.1"}});
  // b.test moves to agent b (a's claim excluded), c.test is gone, e.test is new, d.test is
  // claimed twice, and one name is not a zone name.
  api.zones["a"] = {{"a.test", 1}, {"b.test", 1}, {"d.test", 1}, {"bad..test", 1}};
  api.zones["b"] = {{"b.test", 5}, {"d.test", 9}, {"e.test", 5}};
  api.excluded = {{"a", "b.test", 1}};
  const std::string before = mhaven::testing::ReadFile(cfg.ZoneFile);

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
  EXPECT_EQ(mhaven::testing::ReadFile(cfg.ZoneFile), before);
  for (const auto& call : api.calls) {
    EXPECT_TRUE(call.starts_with("Fetch") && call != "FetchChanges") << call;
  }
}

TEST_F(PlanTest, SaysWhenTheBrakeWouldHoldAndWhenNothingChanges) {
  onDisk({{"a.test", "10.0.0.1"}, {"b.test", "10.0.0.1"}});
  api.zones["a"] = {{"a.test", 1}, {"b.test", 1}};
  auto same = MakePlan(api, cfg);
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->String().ends_with(
      "Summary: 0 added, 0 removed, 0 master changes, 0 conflicts, 0 rejected; zones now 2, after "
      "2; the removal limit (20%) would not hold it; the file would not change\n"))
      << same->String();

  api.agents = {};
  auto empty = MakePlan(api, cfg);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->String().ends_with(
      "zones now 2, after 0; the removal limit (20%) would hold it\n"))
      << empty->String();
  cfg.MaxRemovalPercent = 0;
  EXPECT_TRUE(MakePlan(api, cfg)->String().ends_with(
      "no removal limit (max_removal_percent unset)\n"));
}

// The plan judges master addresses as the commit does: a zone whose address would be refused is
// neither added nor moved, and the plan says what the commit does about it in each mode.
TEST_F(PlanTest, AnAddressACommitWouldRefuseIsShownAsRefused) {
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

TEST_F(PlanTest, FailsWhenTheControllerCannotBeRead) {
  onDisk({{"a.test", "10.0.0.1"}});
  api.agentAnswers.push_back(std::unexpected(Error("controller http 503")));
  auto plan = MakePlan(api, cfg);
  ASSERT_FALSE(plan.has_value());
  EXPECT_NE(cap.Messages().find("[load] FetchAgents: controller http 503"), std::string::npos);

  api.excludedAnswers.push_back(std::unexpected(Error("controller http 503")));
  EXPECT_FALSE(MakePlan(api, cfg).has_value());
}

}  // namespace
}  // namespace mhaven::node
