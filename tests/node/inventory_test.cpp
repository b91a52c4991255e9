/*
 * Tests the per-agent zone inventory and the holdings load built on it. A randomized test drives
 * ZoneInventory and a plain map-of-vectors reference through the same adds, removals, list resets
 * and clears, then compares lists, order, counts and name existence at checkpoints. The LoadTest
 * fixture serves three agents through the harness's FakeApi. Through Units it checks that a full
 * load normalises names, replaces what an earlier load stored, rejects bad names with capped
 * alerts but exact counters, reports the failing step, resolves exclusions and applies edits made
 * by any agent reference.
 */
#include "node/inventory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "logging/logging.h"
#include "node/harness.h"
#include "node/metrics.h"

namespace mhaven::node {
namespace {

using testing::Excluded;
using testing::Harness;
using testing::LinesWith;
using testing::names;
using testing::Units;
using testing::Zone;

// A list per key as plain vectors: what the indexed inventory must be indistinguishable from.
struct NaiveInventory {
  // Keyed by server key; each vector keeps insertion order, which ZoneInventory::List must
  // reproduce exactly.
  std::map<std::string, std::vector<Zone>> lists;

  // Appends without checking for duplicates, so a name added twice to one key appears twice, and
  // the inventory must list it twice too.
  void add(const std::string& k, const std::string& n, std::int64_t t) { lists[k].push_back({n, t}); }
  // Erases every copy of the name from the key's list; an unknown key is a no-op. The key stays in
  // the map with an empty vector, so HasList and Keys must still report it afterwards.
  void remove(const std::string& k, const std::string& n) {
    if (auto it = lists.find(k); it != lists.end()) {
      std::erase_if(it->second, [&](const Zone& z) { return z.Name == n; });
    }
  }
  // Existence is global: true if any key's list holds the name, matching Exists on the inventory.
  bool exists(const std::string& n) const {
    for (const auto& [k, l] : lists) {
      for (const auto& z : l) {
        if (z.Name == n) {
          return true;
        }
      }
    }
    return false;
  }
};

// Compares each reference list element by element (name and insert time, in order), then the key
// count, EntryCount as the sum of list sizes, and Exists for every universe name, including names
// never added. Its ASSERTs only leave this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
void expectSame(const ZoneInventory& inv, const NaiveInventory& ref,
                const std::vector<std::string>& universe) {
  std::size_t total = 0;
  for (const auto& [k, l] : ref.lists) {
    ASSERT_TRUE(inv.HasList(k)) << k;
    const auto got = inv.List(k);
    ASSERT_EQ(got.size(), l.size()) << k;
    for (std::size_t i = 0; i < l.size(); ++i) {
      ASSERT_EQ(got[i].Name, l[i].Name) << k << " #" << i;
      ASSERT_EQ(got[i].InsertUnix, l[i].InsertUnix) << k << " #" << i;
    }
    total += l.size();
  }
  // Equal key counts plus HasList for every reference key mean the inventory holds no extra keys.
  ASSERT_EQ(inv.Keys().size(), ref.lists.size());
  ASSERT_EQ(inv.EntryCount(), total);
  for (const auto& n : universe) {
    ASSERT_EQ(inv.Exists(n), ref.exists(n)) << n;
  }
}

TEST(ZoneInventoryTest, RandomOperationsMatchPlainLists) {
  // A fixed seed replays the same operation sequence on every run, so a failure reproduces.
  std::mt19937 rng(20260102);
  const std::vector<std::string> keys = {"1", "2", "ns3", "4"};
  // Each round starts from empty inventories; rounds 0, 3, 6, … 21 use 4000 names, the rest 60.
  for (int round = 0; round < 24; ++round) {
    // Small universes give long duplicate chains; large ones make the name table grow, wrap
    // its probe runs and shift them back on removal.
    const int universeSize = round % 3 == 0 ? 4000 : 60;
    std::vector<std::string> universe;
    for (int i = 0; i < universeSize; ++i) {
      universe.push_back("z" + std::to_string(i) + ".example");
    }
    ZoneInventory inv;
    NaiveInventory ref;
    for (int step = 0; step < 3000; ++step) {
      // Key, name and time are drawn on every step, even when the chosen operation ignores them.
      const auto& k = keys[rng() % keys.size()];
      const auto& name = universe[rng() % universe.size()];
      const std::int64_t t = static_cast<std::int64_t>(rng() % 100);
      // Alternate growing and shrinking phases so that lists fill up and then empty out far
      // enough to be compacted.
      const unsigned op = rng() % 100;
      // Phases last 500 steps: in even phases op < 85 adds (about 85%), in odd phases op < 20
      // adds, and removals take the rest up to 98, about 78% of steps.
      const unsigned addBelow = (step / 500) % 2 == 0 ? 85 : 20;
      if (op < addBelow) {
        inv.Add(k, name, t);
        ref.add(k, name, t);
      } else if (op < 98) {
        // Mostly names the list holds, so that removals do something in a large universe.
        auto it = ref.lists.find(k);
        // Three times in four a removal targets a name the list holds; otherwise the random name,
        // which is often absent, exercises removal of names not held.
        const bool pick = it != ref.lists.end() && !it->second.empty() && op % 4 != 0;
        // Copied by value: ref.remove erases from the very vector the name is picked from, so a
        // reference would dangle.
        const std::string victim = pick ? it->second[rng() % it->second.size()].Name : name;
        inv.Remove(k, victim);
        ref.remove(k, victim);
      } else if (op < 99 || step % 1000 != 999) {
        // op 98 always resets, and op 99 resets too except on steps 999, 1999 and 2999; the
        // reference models a reset as an emptied list whose key remains.
        inv.ResetList(k, 8);
        ref.lists[k].clear();
      } else {
        // Reached only when op is 99 on a step ending in 999, so a full clear is rare and
        // mid-round.
        inv.Clear();
        ref.lists.clear();
      }
      // Every 500 steps for the 4000-name universe, since each check walks the whole universe;
      // every 100 steps for 60 names.
      if (step % (universeSize > 60 ? 500 : 100) == 0) {
        ASSERT_NO_FATAL_FAILURE(expectSame(inv, ref, universe)) << "round " << round;
      }
    }
    // Step 2999 is no checkpoint, so the final state is compared here.
    ASSERT_NO_FATAL_FAILURE(expectSame(inv, ref, universe)) << "round " << round;
  }
}

TEST(ZoneInventoryTest, RemovalKeepsOrderAcrossCompaction) {
  ZoneInventory inv;
  // Both lists hold z0..z499; a with times 0..499, b with 1000..1499, so every name is claimed
  // twice.
  for (int i = 0; i < 500; ++i) {
    inv.Add("a", "z" + std::to_string(i), i);
    inv.Add("b", "z" + std::to_string(i), 1000 + i);
  }
  // Keeps only multiples of five in a: z0, z5, … z495, 100 entries whose times equal their index
  // times five.
  for (int i = 0; i < 500; ++i) {
    if (i % 5 != 0) {
      inv.Remove("a", "z" + std::to_string(i));
    }
  }
  const auto a = inv.List("a");
  ASSERT_EQ(a.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(a[i].Name, "z" + std::to_string(i * 5));
    EXPECT_EQ(a[i].InsertUnix, i * 5);
  }
  // a's removals must not touch b's 500 entries.
  EXPECT_EQ(inv.List("b").size(), 500u);
  // Chains stayed intact: removing from b after a's compaction leaves only a's claims.
  for (int i = 0; i < 500; ++i) {
    // After b is emptied only a's 100 names remain: z5 survives through a, z6 was dropped from
    // both.
    inv.Remove("b", "z" + std::to_string(i));
  }
  EXPECT_TRUE(inv.Exists("z5"));
  EXPECT_FALSE(inv.Exists("z6"));
  EXPECT_EQ(inv.EntryCount(), 100u);
}

// Agents are given as key, name, address; zones are served by agent name. a's first zone has
// capitals and a trailing dot, two.example is held by both a and b, and c serves an empty list.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.api.agents = {{"1", "a", "10.0.0.1"}, {"2", "b", "10.0.0.2"}, {"3", "c", "10.0.0.3"}};
    h.api.zones["a"] = {{"Example.COM.", 100}, {"two.example", 101}};
    h.api.zones["b"] = {{"two.example", 50}};
    h.api.zones["c"] = {};
  }
  Harness h;
};

TEST_F(LoadTest, StoresNormalisedNamesPerAgent) {
  Units n;
  ASSERT_TRUE(n.load(h.api));
  // Lists are keyed by server key "1", not name "a", lowercased with the trailing dot dropped, in
  // served order.
  EXPECT_EQ(names(n.zonesOf("1")), (std::vector<std::string>{"example.com", "two.example"}));
  EXPECT_EQ(n.zonesOf("2")[0].InsertUnix, 50);
  // An agent with no zones still gets a list of its own.
  EXPECT_TRUE(n.holdings.zones().HasList("3"));
  EXPECT_TRUE(n.zonesOf("3").empty());
  EXPECT_TRUE(n.holdings.Exists("example.com"));
  // Only the normalised form is stored, so the raw spelling is not found.
  EXPECT_FALSE(n.holdings.Exists("Example.COM."));
  // One agent fetch, then one zone fetch per agent in the agents' order.
  EXPECT_EQ(h.api.calls, (std::vector<std::string>{"FetchAgents", "FetchAgentZones a",
                                                   "FetchAgentZones b", "FetchAgentZones c"}));
}

TEST_F(LoadTest, ReloadReplacesTheInventory) {
  Units n;
  ASSERT_TRUE(n.load(h.api));
  // The second load sees no agent c and new zones for a; c's list and a's old names vanish, while
  // two.example stays because b still serves it.
  h.api.agents.pop_back();
  h.api.zones["a"] = {{"new.example", 1}};
  ASSERT_TRUE(n.load(h.api));
  EXPECT_EQ(names(n.zonesOf("1")), std::vector<std::string>{"new.example"});
  EXPECT_FALSE(n.holdings.zones().HasList("3"));
  EXPECT_FALSE(n.holdings.Exists("example.com"));
  EXPECT_TRUE(n.holdings.Exists("two.example"));
}

TEST_F(LoadTest, RejectedNameIsCountedAndLoggedOnce) {
  h.api.zones["b"].push_back({"bad zone.example", 7});
  // The metrics are shared process-wide, so counters are read first and only their increases are
  // checked.
  const NodeMetrics& m = Metrics();
  const auto total = m.rejectedZonesTotal.Value();
  const auto change = m.rejectedZonesChangeTotal.Value();
  const auto commit = m.rejectedZonesCommitTotal.Value();
  logging::Capture cap;
  Units n;
  ASSERT_TRUE(n.load(h.api));
  EXPECT_EQ(LinesWith(cap.Messages(), "[alert]"),
            std::vector<std::string>{"[alert] event=zone_rejected stage=change reason=invalid-zone "
                                     "server=\"2\" zone=\"bad zone.example\" "
                                     "err=\"zone contains whitespace\""});
  EXPECT_EQ(m.rejectedZonesTotal.Value(), total + 1);
  EXPECT_EQ(m.rejectedZonesChangeTotal.Value(), change + 1);
  EXPECT_EQ(m.rejectedZonesCommitTotal.Value(), commit);
  // The bad name is dropped and b keeps its valid zone.
  EXPECT_EQ(names(n.zonesOf("2")), std::vector<std::string>{"two.example"});
}

// A list full of bad names (nulls decode as empty names) must not flood the log: each load,
// exclusion list and feed logs its first alerts and then one line with its total, while the
// counters stay exact.
TEST_F(LoadTest, RejectionAlertsAreCappedPerBatchAndCountedExactly) {
  // bad: empty-named zones appended; lines: expected single alerts; summary: expected summary
  // line, empty for none.
  struct Case {
    std::int64_t bad;
    std::size_t lines;
    std::string summary;
  };
  // At the cap nothing is summarised; one past it, alerts stop at the cap and a summary gives the
  // true total. The summary strings assume a cap of 100.
  const Case cases[] = {
      {kRejectionAlertCap, static_cast<std::size_t>(kRejectionAlertCap), ""},
      {kRejectionAlertCap + 1, static_cast<std::size_t>(kRejectionAlertCap),
       "[alert] event=zone_rejected_summary scope=load rejected=101 logged=100 \u2014 the rest "
       "were counted, not logged one by one"},
      {2500, static_cast<std::size_t>(kRejectionAlertCap),
       "[alert] event=zone_rejected_summary scope=load rejected=2500 logged=100 \u2014 the rest "
       "were counted, not logged one by one"},
  };
  const NodeMetrics& m = Metrics();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bad);
    h.api.zones["b"] = {{"two.example", 1}};
    // One valid zone followed by c.bad empty names, each rejected.
    h.api.zones["b"].insert(h.api.zones["b"].end(), static_cast<std::size_t>(c.bad), Zone{"", 0});
    Units n;
    // Twice: the cap holds per load, not per node.
    for (int load = 0; load < 2; ++load) {
      const auto before = m.rejectedZonesTotal.Value();
      logging::Capture cap;
      ASSERT_TRUE(n.load(h.api));
      // The trailing space keeps summary lines, whose event is zone_rejected_summary, out of this
      // count.
      const auto alerts = LinesWith(cap.Messages(), "[alert] event=zone_rejected ");
      EXPECT_EQ(alerts.size(), c.lines);
      const auto summary = LinesWith(cap.Messages(), "[alert] event=zone_rejected_summary");
      EXPECT_EQ(summary, c.summary.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{c.summary});
      // The counter rises by every rejected name, logged or not.
      EXPECT_EQ(m.rejectedZonesTotal.Value(), before + c.bad);
      EXPECT_EQ(names(n.zonesOf("2")), std::vector<std::string>{"two.example"});
    }
  }

  // The exclusion list is a batch of its own.
  h.api.excluded.assign(150, Excluded{"a", "bad zone", 0});
  // The 150 exclusions all name a with a name containing a space, so each is rejected.
  Units n;
  ASSERT_TRUE(n.load(h.api));
  const auto before = m.rejectedZonesChangeTotal.Value();
  logging::Capture cap;
  ASSERT_TRUE(n.holdings.FetchExcluded(h.api));
  EXPECT_EQ(LinesWith(cap.Messages(), "[alert] event=zone_rejected ").size(), 100u);
  EXPECT_EQ(LinesWith(cap.Messages(), "[alert] event=zone_rejected_summary"),
            std::vector<std::string>{"[alert] event=zone_rejected_summary scope=excluded "
                                     "rejected=150 logged=100 \u2014 the rest were counted, not "
                                     "logged one by one"});
  // Rejections from the exclusion list count under the change counter.
  EXPECT_EQ(m.rejectedZonesChangeTotal.Value(), before + 150);
}

TEST_F(LoadTest, FailuresReportTheirStep) {
  {
    // Agents a and b load before c's zone fetch fails; the log names the step and the agent.
    h.api.failZonesFor = {"c"};
    logging::Capture cap;
    Units n;
    EXPECT_FALSE(n.load(h.api));
    EXPECT_EQ(cap.Messages(), "[load] FetchAgentZones: c zones unavailable\n");
    // What was loaded before the failure stays until a retry replaces it.
    EXPECT_EQ(n.zonesOf("1").size(), 2u);
    EXPECT_EQ(n.zonesOf("2").size(), 1u);
    EXPECT_FALSE(n.holdings.zones().HasList("3"));
  }
  {
    // When the agent list itself fails, no zone fetch is tried and the log names FetchAgents.
    h.api.agentAnswers.push_back(std::unexpected(Error("no route")));
    logging::Capture cap;
    Units n;
    EXPECT_FALSE(n.load(h.api));
    EXPECT_EQ(cap.Messages(), "[load] FetchAgents: no route\n");
  }
}

TEST_F(LoadTest, ExclusionsAreResolvedNormalisedAndCountedOnce) {
  // "a" by name and "1" by key resolve to the same agent, so that pair counts once; "B" matches
  // agent b regardless of case; ghost matches no agent and bad/zone is rejected, leaving 2 pairs.
  h.api.excluded = {
      {"a", "Two.Example.", 1},     {"1", "two.example", 2},  // the same pair twice
      {"B", "two.example", 3},      {"ghost", "x.example", 4},  // unknown agent
      {"c", "bad/zone", 5},
  };
  logging::Capture cap;
  Units n;
  ASSERT_TRUE(n.load(h.api));
  ASSERT_TRUE(n.holdings.FetchExcluded(h.api));
  EXPECT_EQ(LinesWith(cap.Messages(), "[excluded]"),
            std::vector<std::string>{"[excluded] loaded 2 excluded pairs"});
  // Only bad/zone raises an alert; the unknown agent is dropped without one.
  EXPECT_EQ(LinesWith(cap.Messages(), "[alert]").size(), 1u);
  EXPECT_TRUE(n.holdings.IsExcluded("two.example", "a"));
  EXPECT_TRUE(n.holdings.IsExcluded("two.example", "2"));
  EXPECT_FALSE(n.holdings.IsExcluded("two.example", "c"));
  EXPECT_FALSE(n.holdings.IsExcluded("x.example", "ghost"));

  // A failed fetch keeps what was there.
  h.api.excludedAnswers.push_back(std::unexpected(Error("timeout")));
  // The failed fetch returns false, logs the step and keeps the 2 pairs loaded earlier.
  cap.Clear();
  EXPECT_FALSE(n.holdings.FetchExcluded(h.api));
  EXPECT_EQ(cap.Messages(), "[excluded] fetch: timeout\n");
  EXPECT_EQ(n.holdings.excluded().size(), 2u);

  // Unexcluding by name b lifts the pair checked under key "2".
  n.holdings.Unexclude("two.example", "b");
  EXPECT_FALSE(n.holdings.IsExcluded("two.example", "2"));
}

TEST_F(LoadTest, EditsResolveAnyReference) {
  Units n;
  ASSERT_TRUE(n.load(h.api));
  // Agent references resolve by key or name in any case, and added names are normalised and
  // appended at the end of the list.
  n.holdings.Add("A", "Added.Example", 9);   // by name, any case
  n.holdings.Add("ghost", "lost.example", 9);  // unknown agent: dropped quietly
  n.holdings.Remove("1", "missing.example");  // not held: unchanged
  EXPECT_EQ(names(n.zonesOf("1")),
            (std::vector<std::string>{"example.com", "two.example", "added.example"}));
  EXPECT_FALSE(n.holdings.Exists("lost.example"));
  // Surrounding spaces in the reference are ignored; a's copy goes while the name still exists
  // through b.
  n.holdings.Remove(" a ", "two.example");
  EXPECT_EQ(names(n.zonesOf("1")), (std::vector<std::string>{"example.com", "added.example"}));
  EXPECT_TRUE(n.holdings.Exists("two.example"));  // b still holds it
}

}  // namespace
}  // namespace mhaven::node
