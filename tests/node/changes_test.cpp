/*
 * Tests how a node applies the controller's change feed. Each feed is queued on the harness and
 * consumed by one Node::tick, after which the tests inspect holdings, the insert queue, the last
 * zones-file write, the clock's recorded sleeps and the retransfer lists. ChangeFeedTest starts
 * the node lazily, so a test can seed the controller's inventory first, and feed() clears the
 * harness records so assertions see only that one tick. The second part drives random feeds
 * through the engine and through ReferenceNode, a direct transcription of the feed rules. After
 * every tick both must give the same zones file, queue and retransfers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "logging/logging.h"
#include "node/harness.h"
#include "node/metrics.h"
#include "zonevalidate/zonevalidate.h"

namespace mhaven::node {
namespace {

using namespace std::chrono_literals;
using testing::Change;
using testing::Harness;
using testing::Lines;
using testing::LinesWith;
using testing::names;
using testing::Server;
using testing::Zone;

// Fixture with two agents, keys 1 and 2 named a and b, where b already lists held.example inserted
// at time 100; a starts with no zones.
class ChangeFeedTest : public ::testing::Test {
 protected:
  // Only seeds the fake controller. It runs before the node exists, and the table test re-runs it
  // after resetting the harness.
  void SetUp() override {
    h.api.agents = {{"1", "a", "10.0.0.1"}, {"2", "b", "10.0.0.2"}};
    h.api.zones["b"] = {{"held.example", 100}};
  }
  // Starts the node on first use, which performs the full load and the start-up commit. Anything
  // added to h.api after the first call is not seen by that load.
  Node& node() {
    if (!h.node) {
      h.started();
    }
    return *h.node;
  }
  // Delivers one feed as the only input of one tick and drops the records of earlier ticks first,
  // so writes, retransfers and sleeps belong to this feed alone.
  void feed(std::vector<Change> changes) {
    // Starting the node here puts the start-up commit's write before the clear; otherwise it would
    // be counted as this feed's write.
    node();
    h.writes.clear();
    h.retransfers.clear();
    h.clock.sleeps.clear();
    // Through a tick, as the controller's feed reaches the node.
    h.api.feeds.push_back(std::move(changes));
    h.node->tick({});
  }
  // Looks for an exact "name ip" row in the most recent write only; earlier writes are not
  // searched.
  bool written(const std::string& entry) const {
    const auto w = h.lastWrite();
    return std::find(w.begin(), w.end(), entry) != w.end();
  }
  Harness h;
};

// The name is normalised to lower case without the trailing dot. The zone is free, so it goes
// straight into agent 1's holdings with the feed's timestamp 500, and its retransfer follows
// exactly one 2s pause.
TEST_F(ChangeFeedTest, InsertOfFreeZoneIsWrittenThenRetransferredAfterPause) {
  logging::Capture cap;
  feed({{1, "a", "insert", "New.Example.", 500}});
  EXPECT_EQ(LinesWith(cap.Messages(), "[changes]"),
            std::vector<std::string>{"[changes] action: insert zone: new.example server: a"});
  EXPECT_EQ(names(node().holdings().zones().List("1")), std::vector<std::string>{"new.example"});
  EXPECT_EQ(node().holdings().zones().List("1")[0].InsertUnix, 500);
  ASSERT_EQ(h.writes.size(), 1u);
  EXPECT_TRUE(written("new.example 10.0.0.1"));
  EXPECT_EQ(h.clock.sleeps, std::vector<Clock::duration>{2s});
  EXPECT_EQ(h.retransfers, std::vector<std::vector<std::string>>{{"new.example"}});
}

// b already holds held.example, so a's insert is queued and the file keeps b's address. b's delete
// later releases the queued claim, which keeps its own timestamp 500 rather than the delete's 600,
// and the zone is retransferred from a.
TEST_F(ChangeFeedTest, InsertOfHeldZoneWaitsUntilTheHolderDeletesIt) {
  feed({{1, "a", "insert", "held.example", 500}});
  ASSERT_EQ(node().insertQueue().size(), 1u);
  EXPECT_EQ(node().insertQueue()[0].server, "1");
  EXPECT_TRUE(node().holdings().zones().List("1").empty());
  EXPECT_TRUE(written("held.example 10.0.0.2"));
  EXPECT_TRUE(h.retransfers.empty());
  EXPECT_TRUE(h.clock.sleeps.empty()) << "no pause when nothing is retransferred";

  feed({{2, "b", "delete", "held.example", 600}});
  EXPECT_TRUE(node().insertQueue().empty());
  ASSERT_EQ(node().holdings().zones().List("1").size(), 1u);
  EXPECT_EQ(node().holdings().zones().List("1")[0].Name, "held.example");
  EXPECT_EQ(node().holdings().zones().List("1")[0].InsertUnix, 500);
  EXPECT_TRUE(written("held.example 10.0.0.1"));
  EXPECT_EQ(h.retransfers, std::vector<std::vector<std::string>>{{"held.example"}});
  // The queue-size gauge follows the queue back to zero once the promoted entry leaves it.
  EXPECT_EQ(Metrics().insertQueueSize.Value(), 0);
}

// The first insert of an unheld zone is applied at once and makes the zone held. The second
// agent's insert in the same feed therefore waits, even though its timestamp 1 is older than 5.
TEST_F(ChangeFeedTest, TwoInsertsOfANewZoneInOneFeed) {
  feed({{1, "a", "insert", "both.example", 5}, {2, "b", "insert", "both.example", 1}});
  EXPECT_EQ(names(node().holdings().zones().List("1")), std::vector<std::string>{"both.example"});
  ASSERT_EQ(node().insertQueue().size(), 1u);
  EXPECT_EQ(node().insertQueue()[0].server, "2");
  EXPECT_EQ(h.retransfers, std::vector<std::vector<std::string>>{{"both.example"}});
}

TEST_F(ChangeFeedTest, ExcludingTheMasterMovesTheZone) {
  h.api.zones["a"] = {{"held.example", 50}};  // a is older, so a is master
  node();  // the start-up commit
  ASSERT_TRUE(written("held.example 10.0.0.1"));
  // The exclusion names the server by key 1, while the check below uses the name a; both refer to
  // the same agent.
  feed({{1, "1", "exclude", "held.example", 700}});
  EXPECT_TRUE(node().holdings().IsExcluded("held.example", "a"));
  EXPECT_TRUE(written("held.example 10.0.0.2"));
  EXPECT_EQ(h.retransfers, std::vector<std::vector<std::string>>{{"held.example"}});

  // Lifting the exclusion behaves as an insert: b holds the zone, so a waits in the queue.
  feed({{2, "a", "remove exclude", "held.example", 800}});
  EXPECT_FALSE(node().holdings().IsExcluded("held.example", "a"));
  ASSERT_EQ(node().insertQueue().size(), 1u);
  // The exclusion erased a's list entry, so the queued entry carries the remove-exclude's
  // timestamp 800, not the old 50.
  EXPECT_EQ(node().insertQueue()[0].timestamp, 800);
  EXPECT_TRUE(written("held.example 10.0.0.2"));
  // b stays master, so nothing is retransferred.
  EXPECT_TRUE(h.retransfers.empty());
}

TEST_F(ChangeFeedTest, LiftingAFullLoadExclusionRetransfersTheZoneThatMoves) {
  // a's older claim was excluded in the full load, so b served the zone. Lifting the exclusion
  // queues a's insert (b still holds the zone), yet a's claim competes again and wins: the
  // master changes with no delete or exclude that would have made it a candidate.
  h.api.zones["a"] = {{"held.example", 50}};
  // The exclusion is keyed by agent key 1, so a's listed claim at 50 is present but does not
  // compete at start-up.
  h.api.excluded = {{"1", "held.example", 1}};
  node();  // the start-up commit
  ASSERT_TRUE(written("held.example 10.0.0.2"));
  feed({{1, "a", "remove exclude", "held.example", 800}});
  EXPECT_TRUE(written("held.example 10.0.0.1"));
  // The pause and retransfer come from the master change alone; the feed produced no candidate for
  // this zone.
  EXPECT_EQ(h.clock.sleeps, std::vector<Clock::duration>{2s});
  EXPECT_EQ(h.retransfers, std::vector<std::vector<std::string>>{{"held.example"}});
}

TEST_F(ChangeFeedTest, MasterChangesAreRetransferredOnceAfterTheCandidates) {
  // moves.example is on both agents and a's older claim at 50 is excluded, so b serves it after
  // start-up; stays.example is untouched.
  h.api.zones["a"] = {{"moves.example", 50}, {"stays.example", 1}};
  h.api.zones["b"] = {{"held.example", 100}, {"moves.example", 60}};
  h.api.excluded = {{"1", "moves.example", 1}};
  node();  // the start-up commit
  ASSERT_TRUE(written("moves.example 10.0.0.2"));
  // The insert is a candidate; the lifted exclusion moves moves.example back to a; the delete
  // makes held.example a candidate that is gone by the commit.
  feed({{1, "a", "insert", "new.example", 5},
        {2, "a", "remove exclude", "moves.example", 9},
        {3, "b", "delete", "held.example", 9},
        {4, "a", "insert", "new.example", 5}});
  EXPECT_TRUE(written("moves.example 10.0.0.1"));
  // Candidates come first in feed order, with held.example dropped because no agent lists it any
  // more and the repeated new.example given once. The master change is appended after them, and
  // everything goes in a single retransfer call.
  EXPECT_EQ(h.retransfers,
            (std::vector<std::vector<std::string>>{{"new.example", "moves.example"}}));
}

TEST_F(ChangeFeedTest, MasterChangeSeenOnlyOnceBINDTookTheFile) {
  h.api.zones["a"] = {{"held.example", 50}};
  h.api.excluded = {{"1", "held.example", 1}};
  node();  // the start-up commit
  ASSERT_TRUE(written("held.example 10.0.0.2"));
  // The file is written but BIND refuses it: a retransfer now would still fetch from b.
  h.writeResult = [](const std::vector<bind::Zone>& zs) -> Result<bind::Written> {
    bind::Written w;
    for (const auto& z : zs) {
      w.names.push_back(z.Name);
    }
    w.reloadError = Error("rndc: 'reconfig' failed: failure");
    return w;
  };
  feed({{1, "a", "remove exclude", "held.example", 800}});
  // A refused reload leaves the commit dirty, and the master change is not yet retransferred
  // because BIND still fetches from b.
  EXPECT_TRUE(node().dirty());
  EXPECT_TRUE(h.retransfers.empty());
  // The retry is accepted: now the master has changed for BIND.
  h.writeResult = nullptr;
  h.retransfers.clear();
  node().tick({});  // no feed: the retry of the commit alone
  EXPECT_FALSE(node().dirty());
  EXPECT_EQ(h.retransfers, std::vector<std::vector<std::string>>{{"held.example"}});
  // Nothing further changed: a later commit retransfers nothing.
  feed({{2, "a", "purge", "held.example", 900}});
  ASSERT_EQ(h.writes.size(), 1u);
  EXPECT_TRUE(h.retransfers.empty());
}

// b's only claim is excluded by name b, so held.example is unheld and a's insert is applied
// immediately instead of being queued.
TEST_F(ChangeFeedTest, InsertOfAZoneEveryHolderExcludesIsAppliedAtOnce) {
  // b lists the zone but its pair is excluded: nobody serves it, nothing to wait for.
  h.api.excluded = {{"b", "held.example", 1}};
  node();  // the start-up commit
  // The start-up commit writes an empty set because the zone's only claim is excluded.
  ASSERT_TRUE(h.lastWrite().empty());
  feed({{1, "a", "insert", "held.example", 500}});
  EXPECT_TRUE(node().insertQueue().empty());
  EXPECT_EQ(names(node().holdings().zones().List("1")), std::vector<std::string>{"held.example"});
  EXPECT_TRUE(written("held.example 10.0.0.1"));
  EXPECT_EQ(h.retransfers, std::vector<std::vector<std::string>>{{"held.example"}});
}

// Actions are matched exactly: "Insert" with a capital and "purge" are only logged, and the tick
// still writes the unchanged file once with b's single entry.
TEST_F(ChangeFeedTest, UnknownActionsOnlyLogTheirLine) {
  node();
  logging::Capture cap;
  feed({{1, "a", "Insert", "x.example", 1}, {2, "a", "purge", "held.example", 1}});
  EXPECT_EQ(Lines(cap.Messages()),
            (std::vector<std::string>{"[changes] action: Insert zone: x.example server: a",
                                      "[changes] action: purge zone: held.example server: a",
                                      "[write] wrote 1 zone entries to /etc/bind/zones.conf"}));
  EXPECT_FALSE(node().holdings().Exists("x.example"));
  EXPECT_TRUE(h.retransfers.empty());
}

// 230 changes carry the invalid name a..b. Only the first 100 get their own alert, followed by one
// summary line, while the metric counts all 230, and the valid change in the same feed is still
// applied.
TEST_F(ChangeFeedTest, RejectionAlertsOfOneFeedAreCapped) {
  node();
  std::vector<Change> changes(230, Change{1, "a", "insert", "a..b", 1});
  changes.push_back({2, "a", "insert", "good.example", 1});
  const auto before = Metrics().rejectedZonesTotal.Value();
  logging::Capture cap;
  feed(changes);
  EXPECT_EQ(LinesWith(cap.Messages(), "[alert] event=zone_rejected ").size(), 100u);
  EXPECT_EQ(LinesWith(cap.Messages(), "[alert] event=zone_rejected_summary"),
            std::vector<std::string>{"[alert] event=zone_rejected_summary scope=changes "
                                     "rejected=230 logged=100 \u2014 the rest were counted, not "
                                     "logged one by one"});
  EXPECT_EQ(Metrics().rejectedZonesTotal.Value(), before + 230);
  EXPECT_TRUE(written("good.example 10.0.0.1"));
  // The next feed starts its own count.
  cap.Clear();
  // A fresh feed starts its own count, so its single rejection is alerted on its own with no
  // summary.
  feed({{3, "a", "insert", "a..c", 1}});
  EXPECT_EQ(LinesWith(cap.Messages(), "[alert]").size(), 1u);
}

// Agent c is added on the controller after start-up. The first change naming c triggers one agent
// refresh that learns it. ghost is still unknown afterwards and is skipped without a second
// refresh, and the later c change needs none.
TEST_F(ChangeFeedTest, UnknownAgentLearnedByOneRefresh) {
  node();
  h.api.agents.push_back({"3", "c", "10.0.0.3"});
  logging::Capture cap;
  feed({{1, "c", "insert", "c.example", 1}, {2, "ghost", "insert", "g.example", 1},
        {3, "c", "insert", "c2.example", 1}});
  EXPECT_EQ(LinesWith(cap.Messages(), "[changes]"),
            (std::vector<std::string>{
                "[changes] action: insert zone: c.example server: c",
                "[changes] server \"c\" unknown \u2014 refreshing agents list from controller",
                "[changes] action: insert zone: g.example server: ghost",
                "[changes] SKIP: server \"ghost\" not in known agents list (zone=g.example "
                "action=insert)",
                "[changes] action: insert zone: c2.example server: c"}));
  EXPECT_EQ(h.api.count("FetchAgents"), 2) << "the full load and one refresh";
  EXPECT_EQ(names(node().holdings().zones().List("3")), (std::vector<std::string>{"c.example", "c2.example"}));
  EXPECT_TRUE(written("c.example 10.0.0.3"));
}

TEST_F(ChangeFeedTest, RetransferListIsFilteredAndDeduplicated) {
  // Each case runs on a fresh harness; want is the list of retransfer calls, empty when none is
  // expected.
  struct Case {
    std::string name;
    std::vector<Change> changes;
    std::vector<std::vector<std::string>> want;
  };
  const Case cases[] = {
      {"delete of a zone no one else holds", {{1, "b", "delete", "held.example", 1}}, {}},
      {"insert then delete", {{1, "a", "insert", "n.example", 1}, {2, "a", "delete", "n.example", 1}},
       {}},
      {"repeats give one retransfer, in first-seen order",
       {{1, "a", "insert", "n.example", 1},
        {2, "a", "insert", "m.example", 1},
        {3, "a", "delete", "n.example", 1},
        {4, "a", "insert", "N.example", 1}},
       {{"n.example", "m.example"}}},
      {"delete from one of two holders",
       {{1, "a", "insert", "k.example", 1}, {2, "b", "insert", "k.example", 1},
        {3, "b", "delete", "k.example", 1}},
       {{"k.example"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting the harness drops the node, so the next feed starts a new one with the fixture's
    // inventory.
    h = Harness();
    SetUp();
    feed(c.changes);
    EXPECT_EQ(h.retransfers, c.want);
    // One pause per retransfer call, and none when nothing is retransferred.
    EXPECT_EQ(h.clock.sleeps.size(), c.want.size());
  }
}

// ---------------------------------------------------------------------------------------------
// The engine against a plain transcription of the feed rules: lists scanned in full, candidates
// gathered per name. Random feeds must give the same zones file, queue and retransfers.

struct ReferenceNode {
  // The order of agents is the tie-break order when two claims share an insert time.
  struct Agent {
    std::string key, ip;
  };
  std::vector<Agent> agents;
  // Each agent key's zone list; entries are name and insert time, and a name may appear more than
  // once.
  std::map<std::string, std::vector<Zone>> lists;
  // Exclusions stored as "key|zone" strings.
  std::set<std::string> excluded;
  // Inserts waiting for their zone to become unheld, in arrival order, capped at kInsertQueueCap.
  std::vector<queuedZone> queue;

  // Only the retransfer check reads it, to find zones whose address changed between commits.
  std::map<std::string, std::string> active;  // zone -> master after the last commit

  // True when any list names z, excluded or not; used to drop candidates of zones no agent lists
  // any more.
  bool exists(const std::string& z) const {
    for (const auto& [k, l] : lists) {
      for (const auto& e : l) {
        if (e.Name == z) {
          return true;
        }
      }
    }
    return false;
  }
  // True when some non-excluded claim names z, k's own included; this decides whether an insert
  // waits in the queue.
  bool held(const std::string& z) const {
    for (const auto& [k, l] : lists) {
      for (const auto& e : l) {
        if (e.Name == z && !excluded.contains(k + "|" + z)) {
          return true;
        }
      }
    }
    return false;
  }
  // Removes every entry of z from k's list; operator[] creates an empty list for a key not yet
  // seen.
  void eraseName(const std::string& k, const std::string& z) {
    std::erase_if(lists[k], [&](const Zone& e) { return e.Name == z; });
  }
  void unqueue(const std::string& k, const std::string& z) {
    std::erase_if(queue, [&](const queuedZone& q) { return q.server == k && q.name == z; });
  }
  // Applies one feed the way the engine should and returns the retransfer list it should make for
  // that tick.
  std::vector<std::string> apply(const std::vector<Change>& changes,
                                 const std::map<std::string, std::string>& keyOf) {
    std::vector<std::string> rt;
    for (const auto& c : changes) {
      // A name that fails normalisation is skipped with no state change and no candidate.
      auto n = zonevalidate::Normalize(c.Zone);
      if (!n) {
        continue;
      }
      const std::string& z = *n;
      // at() throws for a reference missing from keyOf; the random feeds draw only from keyOf's
      // keys.
      const std::string& k = keyOf.at(c.ServerName);
      // Insert and remove exclude share one rule: lift the pair's exclusion, then queue if the
      // zone is held, otherwise claim it and make it a candidate.
      if (c.Action == "insert" || c.Action == "remove exclude") {
        excluded.erase(k + "|" + z);
        if (held(z)) {
          bool queued = false;
          for (const auto& q : queue) {
            queued |= q.server == k && q.name == z;
          }
          // The same server and name are never queued twice, and an insert arriving at a full
          // queue is dropped.
          if (!queued && queue.size() < kInsertQueueCap) {
            queue.push_back({z, k, c.Timestamp});
          }
        } else {
          lists[k].push_back({z, c.Timestamp});
          rt.push_back(z);
        }
      } else if (c.Action == "delete") {
        unqueue(k, z);
        excluded.erase(k + "|" + z);
        eraseName(k, z);
        rt.push_back(z);
      } else if (c.Action == "exclude") {
        excluded.insert(k + "|" + z);
        unqueue(k, z);
        eraseName(k, z);
        rt.push_back(z);
      }
    }
    // After the whole feed, each queued insert whose zone is now unheld and whose pair is not
    // excluded moves into its server's list with its queued timestamp. Promotion is not itself a
    // candidate.
    std::vector<queuedZone> kept;
    for (const auto& q : queue) {
      if (held(q.name) || excluded.contains(q.server + "|" + q.name)) {
        kept.push_back(q);
      } else {
        lists[q.server].push_back({q.name, q.timestamp});
      }
    }
    queue = kept;
    // Candidates are filtered after promotion, so a delete whose zone a queued insert took over
    // still counts. Duplicates keep their first-seen place.
    std::vector<std::string> out;
    for (const auto& z : rt) {
      if (exists(z) && std::find(out.begin(), out.end(), z) == out.end()) {
        out.push_back(z);
      }
    }
    // Master changes: a zone whose address differs from the last commit and is not already listed
    // is appended after the candidates. Zones absent from the last commit are not master changes.
    std::map<std::string, std::string> now;
    for (const auto& row : unique()) {
      // Rows are "name ip", and names carry no space, so the first space splits them.
      const auto sp = row.find(' ');
      const std::string name = row.substr(0, sp);
      const std::string ip = row.substr(sp + 1);
      now[name] = ip;
      auto was = active.find(name);
      if (was != active.end() && was->second != ip &&
          std::find(out.begin(), out.end(), name) == out.end()) {
        out.push_back(name);
      }
    }
    // Zones missing from this commit are forgotten, so a zone that returns later is not compared
    // with its old address.
    active = std::move(now);
    return out;
  }
  // Builds the expected zones file. For each name the non-excluded claim with the smallest insert
  // time wins, and ties go to the earlier agent. Rows are sorted by address string, then name.
  std::vector<std::string> unique() const {
    struct Cand {
      std::size_t pos;
      std::int64_t t;
    };
    std::map<std::string, std::vector<Cand>> cands;
    // Iterating agents rather than lists gives each claim its position for the tie-break; agents
    // without a list are skipped.
    for (std::size_t i = 0; i < agents.size(); ++i) {
      auto it = lists.find(agents[i].key);
      if (it == lists.end()) {
        continue;
      }
      for (const auto& e : it->second) {
        if (!excluded.contains(agents[i].key + "|" + e.Name)) {
          cands[e.Name].push_back({i, e.InsertUnix});
        }
      }
    }
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& [name, cs] : cands) {
      Cand w = cs[0];
      for (const auto& c : cs) {
        // Strict comparisons keep the first of equal claims, so a duplicate entry in one agent's
        // list resolves to its oldest time.
        if (c.t < w.t || (c.t == w.t && c.pos < w.pos)) {
          w = c;
        }
      }
      rows.emplace_back(agents[w.pos].ip, name);
    }
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> out;
    for (const auto& [ip, name] : rows) {
      out.push_back(name + " " + ip);
    }
    return out;
  }
};

TEST(ChangeFeedEquivalenceTest, RandomFeedsMatchTheReference) {
  // Fixed seed so that any mismatch reproduces on every run.
  std::mt19937 rng(7);
  // Includes an unnormalised spelling of b.example and an invalid name, to exercise case folding,
  // trailing dots and rejection.
  const std::vector<std::string> zones = {"a.example", "B.example.", "b.example", "c.example",
                                          "d.example", "e.example", "f.example", "bad..zone",
                                          "g.example", "h.example"};
  // insert is listed twice to make it more frequent; "Insert" is an action that should change
  // nothing.
  const std::vector<std::string> actions = {"insert", "insert", "delete", "exclude",
                                            "remove exclude", "Insert"};
  // Every reference a feed may use, mapped to the reference's agent key: keys, names, a padded
  // upper-case name, and C, whose harness agent has an empty key.
  const std::map<std::string, std::string> keyOf = {
      {"1", "1"}, {"a", "1"}, {" A ", "1"}, {"2", "2"}, {"b", "2"}, {"C", "c"}, {"c", "c"}};
  std::vector<std::string> refs;
  for (const auto& [r, k] : keyOf) {
    refs.push_back(r);
  }
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    Harness h;
    h.api.agents = {{"1", "a", "10.0.0.9"}, {"2", "b", "10.0.0.10"}, {"", "C", "10.0.0.9"}};
    ReferenceNode ref;
    ref.agents = {{"1", "10.0.0.9"}, {"2", "10.0.0.10"}, {"c", "10.0.0.9"}};
    // Gives every agent a list, even an empty one, before the first tick.
    for (const auto& a : ref.agents) {
      ref.lists[a.key];
    }
    Node& n = h.started();
    logging::Capture quiet;
    for (int tick = 0; tick < 40; ++tick) {
      std::vector<Change> feed;
      // Feeds of 1 to 8 changes with timestamps 0 to 4, so ties between claims are common.
      const int len = 1 + static_cast<int>(rng() % 8);
      for (int i = 0; i < len; ++i) {
        feed.push_back({i, refs[rng() % refs.size()], actions[rng() % actions.size()],
                        zones[rng() % zones.size()], static_cast<std::int64_t>(rng() % 5)});
      }
      h.retransfers.clear();
      h.api.feeds.push_back(feed);
      n.tick({});
      const auto want = ref.apply(feed, keyOf);
      ASSERT_EQ(h.lastWrite(), ref.unique()) << "tick " << tick;
      // Only the first retransfer call is compared; a tick without one must match an empty
      // expected list.
      ASSERT_EQ(h.retransfers.empty() ? std::vector<std::string>{} : h.retransfers[0], want)
          << "tick " << tick;
      ASSERT_EQ(n.insertQueue().size(), ref.queue.size()) << "tick " << tick;
      for (std::size_t i = 0; i < ref.queue.size(); ++i) {
        ASSERT_EQ(n.insertQueue()[i].name, ref.queue[i].name);
        ASSERT_EQ(n.insertQueue()[i].server, ref.queue[i].server);
      }
    }
  }
}

}  // namespace
}  // namespace mhaven::node
