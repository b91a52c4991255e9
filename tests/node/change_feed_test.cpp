#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/logging.h"
#include "node/change_feed.h"
#include "node/harness.h"
#include "node/metrics.h"

// The change feed and the insert queue on their own: what a feed does to the holdings and the
// queue, before any commit looks at them.
namespace mhaven::node {
namespace {

using testing::Change;
using testing::FakeApi;
using testing::Lines;
using testing::LinesWith;
using testing::names;
using testing::Units;

class ChangeFeedUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api.agents = {{"1", "a", "10.0.0.1"}, {"2", "b", "10.0.0.2"}};
    api.zones["b"] = {{"held.example", 100}};
  }
  // Loads the units once, as the node's start-up does.
  Units& units() {
    if (!loaded) {
      loaded = true;
      EXPECT_TRUE(u.load(api));
      EXPECT_TRUE(u.holdings.FetchExcluded(api));
    }
    return u;
  }
  // A feed as a tick applies it: the changes, then the queue pass.
  std::vector<std::string> feed(const std::vector<Change>& changes) {
    auto candidates = units().feed.Apply(api, changes);
    u.feed.ProcessQueue();
    return candidates;
  }
  const std::vector<queuedZone>& queue() const { return u.feed.queue().entries(); }

  FakeApi api;
  Units u;
  bool loaded = false;
};

// What each action does to the holdings, the exclusions and the queue, and which zones it names
// for a retransfer.
TEST(ChangeFeedActionTest, ActionTable) {
  struct Case {
    std::string name;
    std::vector<Change> changes;
    std::vector<std::string> wantCandidates;
    std::vector<std::string> wantA;       // agent a's zones afterwards
    std::vector<std::string> wantQueued;  // "server zone"
    bool wantHeldExcludedForB = false;
  };
  const Case cases[] = {
      {"insert of a free zone goes to the agent at once",
       {{1, "a", "insert", "Free.Example.", 5}}, {"free.example"}, {"free.example"}, {}},
      {"insert of a zone another agent serves waits",
       {{1, "a", "insert", "held.example", 5}}, {}, {}, {"1 held.example"}},
      {"the holder's delete frees the waiting insert in the same feed",
       {{1, "a", "insert", "held.example", 5}, {2, "b", "delete", "held.example", 6}},
       {"held.example"}, {"held.example"}, {}},
      {"delete takes the pair out of the queue",
       {{1, "a", "insert", "held.example", 5}, {2, "a", "delete", "held.example", 6}},
       {"held.example"}, {}, {}},
      {"exclude takes the pair out of the queue and the zone off the agent",
       {{1, "a", "insert", "held.example", 5}, {2, "1", "exclude", "held.example", 6}},
       {"held.example"}, {}, {}},
      {"excluding the only holder frees the zone for the waiting insert",
       {{1, "a", "insert", "held.example", 5}, {2, "b", "exclude", "held.example", 6}},
       {"held.example"}, {"held.example"}, {}, true},
      {"remove exclude of a free zone acts as an insert",
       {{1, "a", "remove exclude", "lifted.example", 5}}, {"lifted.example"}, {"lifted.example"},
       {}},
      {"an action the node does not know changes nothing",
       {{1, "a", "Insert", "x.example", 5}, {2, "b", "purge", "held.example", 5}}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApi api;
    api.agents = {{"1", "a", "10.0.0.1"}, {"2", "b", "10.0.0.2"}};
    api.zones["b"] = {{"held.example", 100}};
    Units u;
    ASSERT_TRUE(u.load(api));
    logging::Capture quiet;
    EXPECT_EQ(u.feed.Apply(api, c.changes), c.wantCandidates);
    u.feed.ProcessQueue();
    EXPECT_EQ(names(u.zonesOf("1")), c.wantA);
    std::vector<std::string> queued;
    for (const auto& q : u.feed.queue().entries()) {
      queued.push_back(q.server + " " + q.name);
    }
    EXPECT_EQ(queued, c.wantQueued);
    EXPECT_EQ(u.holdings.IsExcluded("held.example", "b"), c.wantHeldExcludedForB);
    EXPECT_EQ(u.feed.queue().keys().size(), u.feed.queue().entries().size());
  }
}

TEST_F(ChangeFeedUnitTest, QueuedInsertGetsAZoneWhoseHoldersAllBecameExcluded) {
  feed({{1, "a", "insert", "held.example", 500}});
  ASSERT_EQ(queue().size(), 1u);
  // A full load brings an exclusion of b's pair while b still lists the zone.
  api.excluded = {{"b", "held.example", 1}};
  ASSERT_TRUE(u.holdings.FetchExcluded(api));
  EXPECT_EQ(u.feed.ProcessQueue(), 1u);
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(names(u.zonesOf("1")), std::vector<std::string>{"held.example"});
}

TEST_F(ChangeFeedUnitTest, InvalidZoneIsCountedAndSkipped) {
  units();
  const auto before = Metrics().rejectedZonesChangeTotal.Value();
  logging::Capture cap;
  feed({{1, "a", "insert", "a..b", 1}});
  EXPECT_EQ(Lines(cap.Messages())[0],
            "[alert] event=zone_rejected stage=change reason=invalid-zone server=\"a\" "
            "zone=\"a..b\" err=\"zone contains empty label\"");
  EXPECT_EQ(LinesWith(cap.Messages(), "[changes]").size(), 0u);
  EXPECT_EQ(Metrics().rejectedZonesChangeTotal.Value(), before + 1);
}

TEST_F(ChangeFeedUnitTest, AtMostTwoFailedRefreshesPerFeed) {
  units();
  for (int i = 0; i < 3; ++i) {
    api.agentAnswers.push_back(std::unexpected(Error("down")));
  }
  logging::Capture cap;
  feed({{1, "x", "insert", "x.example", 1}, {2, "y", "insert", "y.example", 1},
        {3, "z", "insert", "z.example", 1}});
  EXPECT_EQ(LinesWith(cap.Messages(), "[agents] refresh: down").size(), 2u);
  EXPECT_EQ(LinesWith(cap.Messages(), "[changes] SKIP").size(), 3u);
  EXPECT_EQ(api.agentAnswers.size(), 1u);
}

TEST_F(ChangeFeedUnitTest, RepeatedQueuedInsertIsANoOp) {
  feed({{1, "a", "insert", "held.example", 1}});
  const auto pressure = Metrics().insertQueuePressureTotal.Value();
  Metrics().insertQueueSize.Set(-1);  // shows whether the gauge is touched
  logging::Capture cap;
  u.feed.Apply(api, {{2, "1", "insert", "held.example", 2}});
  EXPECT_EQ(Metrics().insertQueueSize.Value(), -1) << "a repeated insert publishes nothing";
  u.feed.ProcessQueue();
  EXPECT_EQ(queue().size(), 1u);
  EXPECT_EQ(queue()[0].timestamp, 1);
  EXPECT_EQ(LinesWith(cap.Messages(), "[insert-queue]").size(), 0u);
  EXPECT_EQ(Metrics().insertQueuePressureTotal.Value(), pressure);
  // Only the queue pass sets the gauge, as it does in every feed with a non-empty queue.
  EXPECT_EQ(Metrics().insertQueueSize.Value(), 1);
}

TEST_F(ChangeFeedUnitTest, QueueCapDropsAndCountsPressure) {
  for (int i = 0; i < 2001; ++i) {
    api.zones["b"].push_back({"q" + std::to_string(i) + ".example", 1});
  }
  std::vector<Change> changes;
  for (int i = 0; i < 2001; ++i) {
    changes.push_back({i, "a", "insert", "q" + std::to_string(i) + ".example", 2});
  }
  units();
  const NodeMetrics& m = Metrics();
  const auto dropped = m.insertQueueDroppedTotal.Value();
  const auto pressure = m.insertQueuePressureTotal.Value();
  logging::Capture cap;
  feed(changes);
  EXPECT_EQ(queue().size(), 2000u);
  EXPECT_EQ(queue().back().name, "q1999.example");
  EXPECT_EQ(m.insertQueueDroppedTotal.Value(), dropped + 1);
  // Sizes 251..2000 each observed once, and the dropped insert once more.
  EXPECT_EQ(m.insertQueuePressureTotal.Value(), pressure + 1750 + 1);
  const auto lines = LinesWith(cap.Messages(), "[insert-queue]");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "[insert-queue] size=251 exceeds threshold=250; unresolved zone conflicts may be "
            "accumulating");
  EXPECT_EQ(lines[lines.size() - 2],
            "[insert-queue] cap reached (2000); dropping queued insert for zone=q2000.example "
            "server=1");
  EXPECT_EQ(lines.back(),
            "[insert-queue] size=2000 exceeds threshold=250; unresolved zone conflicts may be "
            "accumulating");
  EXPECT_EQ(m.insertQueueSize.Value(), 2000);

  // Room again once one entry leaves: the pair dropped at the cap can be queued now.
  u.feed.Apply(api, {{3, "a", "delete", "q0.example", 3}, {4, "a", "insert", "q2000.example", 4}});
  EXPECT_EQ(queue().size(), 2000u);
  EXPECT_EQ(queue().back().name, "q2000.example");
  EXPECT_EQ(m.insertQueueDroppedTotal.Value(), dropped + 1);
}

// The queue alone, over holdings it is handed.
TEST(InsertQueueTest, RemoveAndProcessKeepTheKeysInStep) {
  FakeApi api;
  api.agents = {{"1", "a", "10.0.0.1"}, {"2", "b", "10.0.0.2"}};
  api.zones["b"] = {{"x.example", 1}, {"y.example", 1}};
  Units u;
  ASSERT_TRUE(u.load(api));
  InsertQueue q;
  logging::Capture quiet;
  q.Add("1", "x.example", 10);
  q.Add("1", "y.example", 11);
  q.Add("1", "z.example", 12);  // no one holds it: the first pass gives it out
  q.Add("1", "x.example", 99);  // repeat: ignored
  ASSERT_EQ(q.entries().size(), 3u);

  Metrics().insertQueueSize.Set(-1);
  q.Remove("x.example", "2");  // not queued for that agent
  EXPECT_EQ(Metrics().insertQueueSize.Value(), -1) << "nothing removed, nothing published";
  EXPECT_EQ(q.entries().size(), 3u);

  EXPECT_EQ(q.Process(u.holdings), 1u);
  EXPECT_EQ(names(u.zonesOf("1")), std::vector<std::string>{"z.example"});
  EXPECT_EQ(u.zonesOf("1")[0].InsertUnix, 12);
  EXPECT_EQ(q.keys().size(), 2u);

  // b lets y go but a's pair is excluded: the insert keeps waiting.
  u.holdings.Remove("2", "y.example");
  u.holdings.Exclude("y.example", "1");
  EXPECT_EQ(q.Process(u.holdings), 0u);
  EXPECT_EQ(q.entries().size(), 2u);

  q.Remove("x.example", "1");
  EXPECT_EQ(Metrics().insertQueueSize.Value(), 1);
  ASSERT_EQ(q.entries().size(), 1u);
  EXPECT_EQ(q.entries()[0].name, "y.example");
  EXPECT_EQ(q.keys().size(), 1u);
  EXPECT_TRUE(q.keys().contains(PairKey("1", "y.example")));
}

}  // namespace
}  // namespace mhaven::node
