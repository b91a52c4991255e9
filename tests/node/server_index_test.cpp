/*
 * Tests a node's server index, which maps controller agent records (id, name, address) to a server
 * key and resolves references to that key, along with the node's starting state and its metric
 * registration. Replace builds the index from a full agent list and rejects bad records with a
 * message. Resolve and Exists look up references. Refresh fetches the agent list, appends agents
 * it has not seen, and rebuilds, keeping the old index if the rebuild fails. FakeApi scripts the
 * controller's answers and records calls, and logging::Capture collects the log lines to compare.
 */
#include <gtest/gtest.h>

#include "logging/logging.h"
#include "node/metrics.h"
#include "node/harness.h"
#include "node/server_index.h"

namespace mhaven::node {
namespace {

using testing::Harness;
using testing::LinesWith;
using testing::Server;

TEST(NodeStateTest, NewNodeIsEmpty) {
  Harness h;
  Node& n = h.make();
  EXPECT_TRUE(n.serverIndex().servers().empty());
  EXPECT_TRUE(n.holdings().zones().Keys().empty());
  EXPECT_TRUE(n.holdings().excluded().empty());
  EXPECT_TRUE(n.insertQueue().empty());
  EXPECT_FALSE(n.dirty());
  EXPECT_EQ(n.lastCommitted(), 0);
  EXPECT_TRUE(h.api.calls.empty()) << "construction must not talk to the controller";
}

// These counters are looked up by name before any Harness or Node is made, so they must be
// registered when the metrics code loads and not by a node's constructor.
TEST(NodeStateTest, SixCountersArePublishedBeforeAnyNodeExists) {
  for (auto name : {kRejectedZonesTotal, kRejectedZonesChangeTotal, kRejectedZonesCommitTotal,
                    kInsertQueueSize, kInsertQueuePressureTotal, kInsertQueueDroppedTotal}) {
    SCOPED_TRACE(name);
    ASSERT_NE(LookupMetric(name), nullptr);
  }
  // The addresses are compared, so Publish returns the same object that Metrics() holds, and an
  // update through either one reaches the same counter.
  EXPECT_EQ(&Publish(kInsertQueueSize), &Metrics().insertQueueSize);
}

TEST(ServerIndexTest, ReferencesResolveToTheServerKey) {
  Harness h;
  h.api.agents = {
      {" 17 ", "NS1", "10.0.0.1"},
      {"", " NS2 ", "10.0.0.2"},
      {"5", "x", "10.0.0.5"},
      {"9", "5", "10.0.0.9"},
  };
  ServerIndex index;
  ASSERT_TRUE(index.Replace(h.api.agents));
  // An agent's key is its trimmed id when it has one ("17"). Otherwise it is its trimmed,
  // lower-cased name (" NS2 " gives "ns2").
  EXPECT_EQ(ServerIndex::KeyOf(index.servers()[0]), "17");
  EXPECT_EQ(ServerIndex::KeyOf(index.servers()[1]), "ns2");

  struct Case {
    std::string ref;
    std::optional<std::string> want;
  };
  // References are trimmed and then matched against ids first and names second, ignoring case. "x"
  // finds agent 5 by name, while "5" hits id 5 before it can match agent 9's name "5". Blank and
  // unknown references resolve to nothing, and Exists agrees.
  const Case cases[] = {
      {"17", "17"},    {"  17 ", "17"},   {"ns1", "17"},  {" Ns1 ", "17"},
      {"NS2", "ns2"},  {"ns2", "ns2"},    {"x", "5"},     {"9", "9"},
      {"5", "5"},  // an id wins over another agent's name
      {"nope", std::nullopt},           {"   ", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(index.Resolve(c.ref), c.want);
    EXPECT_EQ(index.Exists(c.ref), c.want.has_value());
  }
}

// Two agents may share a normalized name if both have ids. Replace still succeeds and logs one
// line; the name then resolves to the first id, and each id still resolves to itself.
TEST(ServerIndexTest, SameNameWithIdsKeepsTheFirstForTheName) {
  logging::Capture cap;
  ServerIndex index;
  ASSERT_TRUE(index.Replace({{"1", "Master", "10.0.0.1"}, {"2", "master", "10.0.0.2"}}));
  EXPECT_EQ(LinesWith(cap.Messages(), "[load] duplicate"),
            std::vector<std::string>{"[load] duplicate normalized server name \"master\" with ids "
                                     "\"1\" and \"2\"; retaining first entry for name fallback"});
  EXPECT_EQ(index.Resolve("MASTER"), "1");
  EXPECT_EQ(index.Resolve("2"), "2");
}

// Ids are trimmed before the duplicate check, so "7" and " 7" clash. A shared name is fatal once
// either agent lacks an id, because that agent's key is the name itself.
TEST(ServerIndexTest, RebuildErrors) {
  struct Case {
    std::string name;
    std::vector<Server> agents;
    std::string err;
  };
  const Case cases[] = {
      {"blank name", {{"1", "a", "10.0.0.1"}, {" 7 ", "  ", "10.0.0.2"}},
       "invalid server record with empty name (id=\"7\")"},
      {"duplicate id", {{"7", "a", "10.0.0.1"}, {" 7", "b", "10.0.0.2"}},
       "duplicate controller server id \"7\" for \"a\" and \"b\""},
      {"name collision without ids", {{"", "Master", "10.0.0.1"}, {"", "master", "10.0.0.2"}},
       "server fallback key collision on normalized name \"master\": \"Master\" (id=\"\") "
       "conflicts with \"master\" (id=\"\")"},
      {"name collision, later without id", {{"3", "M", "10.0.0.1"}, {"", " m ", "10.0.0.2"}},
       "server fallback key collision on normalized name \"m\": \"M\" (id=\"3\") conflicts with "
       "\" m \" (id=\"\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerIndex index;
    const Status st = index.Replace(c.agents);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
    // The full load says which step failed and asks for no zone list.
    Harness h;
    h.api.agents = c.agents;
    logging::Capture cap;
    testing::Units n;
    EXPECT_FALSE(n.load(h.api));
    EXPECT_EQ(LinesWith(cap.Messages(), "[load]"),
              std::vector<std::string>{"[load] server index: " + c.err});
    EXPECT_EQ(h.api.count("FetchAgentZones"), 0);
  }
}

// Each refresh test starts from two agents: "alpha" keyed by id "1" and "Beta", which has no id
// and is keyed by "beta". Entries pushed onto api.agentAnswers script what FetchAgents returns.
class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(index.Replace({{"1", "alpha", "10.0.0.1"}, {"", "Beta", "10.0.0.2"}}));
  }
  testing::FakeApi api;
  ServerIndex index;
};

TEST_F(RefreshTest, OnlyKnownAgentsIsQuietSuccess) {
  // A known id with another name and address is not new and is not updated.
  api.agentAnswers.push_back(std::vector<Server>{{"1", "renamed", "10.9.9.9"},
                                                   {"", "beta", "10.0.0.2"}});
  logging::Capture cap;
  // Known agents are matched by key ("1" by id, "beta" by lower-cased name), so the refresh adds
  // nothing, logs nothing and makes one fetch.
  EXPECT_TRUE(index.Refresh(api));
  EXPECT_EQ(cap.Messages(), "");
  EXPECT_EQ(api.calls, std::vector<std::string>{"FetchAgents"});
  ASSERT_EQ(index.servers().size(), 2u);
  EXPECT_EQ(index.servers()[0].IP, "10.0.0.1");
}

// The known id 1 is skipped. New agents are appended after the existing two in the controller's
// order, and each one is logged.
TEST_F(RefreshTest, LearnsNewAgentsInControllerOrder) {
  api.agentAnswers.push_back(std::vector<Server>{
      {"3", "gamma", "10.0.0.3"}, {"1", "alpha", "10.0.0.1"}, {"", "Delta", "10.0.0.4"}});
  logging::Capture cap;
  EXPECT_TRUE(index.Refresh(api));
  EXPECT_EQ(cap.Messages(),
            "[agents] learned new agent \"gamma\" (10.0.0.3)\n"
            "[agents] learned new agent \"Delta\" (10.0.0.4)\n");
  ASSERT_EQ(index.servers().size(), 4u);
  EXPECT_EQ(index.Resolve("gamma"), "3");
  // Delta has no id, so its key, and therefore what it resolves to, is its lower-cased name.
  EXPECT_EQ(index.Resolve("delta"), "delta");
}

TEST_F(RefreshTest, InvalidIndexRestoresThePreviousOne) {
  // A new agent without id whose name equals a known agent's: the collision fails the rebuild.
  api.agentAnswers.push_back(std::vector<Server>{{"", "ALPHA", "10.0.0.7"}});
  logging::Capture cap;
  EXPECT_FALSE(index.Refresh(api));
  EXPECT_EQ(cap.Messages(),
            "[agents] refresh index: server fallback key collision on normalized name \"alpha\": "
            "\"alpha\" (id=\"1\") conflicts with \"ALPHA\" (id=\"\")\n");
  // After the failed rebuild the index still holds the two original agents and resolves references
  // as it did before.
  EXPECT_EQ(index.servers().size(), 2u);
  EXPECT_EQ(index.Resolve("alpha"), "1");
  EXPECT_EQ(index.Resolve("beta"), "beta");
}

// When the fetch itself fails, the error is logged under the refresh prefix and the index keeps
// its previous contents.
TEST_F(RefreshTest, FetchFailureLeavesTheNodeAlone) {
  api.agentAnswers.push_back(std::unexpected(Error("controller down")));
  logging::Capture cap;
  EXPECT_FALSE(index.Refresh(api));
  EXPECT_EQ(cap.Messages(), "[agents] refresh: controller down\n");
  EXPECT_EQ(index.servers().size(), 2u);
}

}  // namespace
}  // namespace mhaven::node
