#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/logging.h"
#include "node/harness.h"

namespace mhaven::node {
namespace {

using testing::CommitUnits;
using testing::Harness;
using testing::LinesWith;

struct Snapshot {
  std::vector<std::string> file;       // "name ip" in file order
  std::vector<std::string> conflicts;  // sorted
};

Snapshot snapshot(CommitUnits& n) {
  logging::Capture cap;
  Snapshot s;
  for (const auto& z : n.uniqueZones()) {
    s.file.push_back(z.Name + " " + z.IP);
  }
  s.conflicts = LinesWith(cap.Messages(), "[conflict]");
  std::sort(s.conflicts.begin(), s.conflicts.end());
  return s;
}

// Two nodes get the same random edits; one keeps its unique set between commits, the other
// rebuilds it from scratch every time. Every commit must see the same set and the same conflict
// lines, and the same zones to retransfer because their master moved. The agents include two sharing a master address and two sharing one server key (an id
// equal to another agent's name), and the times repeat so that ties are common.
TEST(UniqueSetEquivalenceTest, FollowingChangesMatchesARebuild) {
  const std::vector<controller::Server> agents = {{"1", "a", "10.0.0.9"},
                                                  {"2", "b", "10.0.0.10"},
                                                  {"3", "c", "10.0.0.10"},
                                                  {"x", "d", "10.0.0.1"},
                                                  {"", "x", "10.0.0.2"}};
  const std::vector<controller::Server> later = {{"6", "f", "10.0.0.0"}};
  const std::vector<std::string> refs = {"1", "b", "C", "x", "d", "2", "f"};
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    names.push_back("z" + std::to_string(i * 7919 % 97) + (i % 3 == 0 ? ".example" : ".test"));
  }

  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto pick = [&rng](std::size_t n) {
      return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    Harness kept;
    Harness rebuilt;
    for (Harness* h : {&kept, &rebuilt}) {
      h->api.agents = agents;
      h->api.zones["a"] = {{names[0], 5}, {names[1], 5}, {names[0], 3}};
      h->api.zones["b"] = {{names[1], 5}, {names[2], 1}};
      h->api.zones["x"] = {{names[2], 1}, {names[3], 2}};
    }
    CommitUnits a(kept);
    CommitUnits b(rebuilt);
    a.loaded();
    b.loaded();
    ASSERT_EQ(snapshot(a).file, snapshot(b).file);

    for (int step = 0; step < 300; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      if (step == 150) {
        // A new agent: the kept set must notice that the agent list changed.
        for (Harness* h : {&kept, &rebuilt}) {
          h->api.agents.insert(h->api.agents.end(), later.begin(), later.end());
        }
        ASSERT_TRUE(a.u.servers.Refresh(kept.api));
        ASSERT_TRUE(b.u.servers.Refresh(rebuilt.api));
      }
      const std::size_t edits = 1 + pick(step % 10 == 0 ? 30 : 4);
      for (std::size_t e = 0; e < edits; ++e) {
        const std::string& ref = refs[pick(step >= 150 ? refs.size() : refs.size() - 1)];
        const std::string& zone = names[pick(names.size())];
        const std::int64_t t = static_cast<std::int64_t>(pick(4));
        switch (pick(10)) {
          case 0:
          case 1:
          case 2:
          case 3:
            a.u.holdings.Add(ref, zone, t);
            b.u.holdings.Add(ref, zone, t);
            break;
          case 4:
          case 5:
          case 6:
            a.u.holdings.Remove(ref, zone);
            b.u.holdings.Remove(ref, zone);
            break;
          case 7:
          case 8:
            a.u.holdings.Exclude(zone, ref);
            b.u.holdings.Exclude(zone, ref);
            break;
          default:
            a.u.holdings.Unexclude(zone, *a.u.servers.Resolve(ref));
            b.u.holdings.Unexclude(zone, *b.u.servers.Resolve(ref));
            break;
        }
      }
      b.u.set.clear(b.u.holdings.zones());
      const Snapshot got = snapshot(a);
      const Snapshot want = snapshot(b);
      ASSERT_EQ(got.file, want.file);
      ASSERT_EQ(got.conflicts, want.conflicts);
      ASSERT_FALSE(a.u.set.rebuilt() && step != 150) << "followed changes were rebuilt";

      // The zones whose master moved since BIND last took a file, once it takes one: one commit
      // in four is refused, so that changes pile up over several commits.
      const bool refused = pick(4) == 0;
      for (Harness* h : {&kept, &rebuilt}) {
        h->writeResult = [refused](const std::vector<writer::Zone>& zs) {
          writer::Written w;
          w.count = zs.size();
          if (refused) {
            w.reloadError = Error("rndc: reconfig refused");
          }
          return w;
        };
      }
      a.commitAndReport();
      b.commitAndReport();
      ASSERT_EQ(a.commit.TakeMastersChanged(), b.commit.TakeMastersChanged());
    }
  }
}

// Reloading the exclusions replaces them wholesale, which the kept set cannot follow name by
// name: the next commit must rebuild.
TEST(UniqueSetEquivalenceTest, ReloadedExclusionsRebuild) {
  Harness h;
  h.api.agents = {{"1", "a", "10.0.0.1"}, {"2", "b", "10.0.0.2"}};
  h.api.zones["a"] = {{"z.example", 1}};
  h.api.zones["b"] = {{"z.example", 2}};
  CommitUnits n(h);
  n.loaded();
  EXPECT_EQ(snapshot(n).file, std::vector<std::string>{"z.example 10.0.0.1"});
  h.api.excluded = {{"a", "z.example", 1}};
  ASSERT_TRUE(n.u.holdings.FetchExcluded(h.api));
  EXPECT_EQ(snapshot(n).file, std::vector<std::string>{"z.example 10.0.0.2"});
  EXPECT_TRUE(n.u.set.rebuilt());
}

// The writer reads the set in runs from any position; positions left out (zones BIND defines
// itself) must never shift, repeat or drop a neighbour, whatever the run length.
TEST(UniqueSetSourceTest, SkippedPositionsLeaveTheRestInOrder) {
  Harness h;
  h.api.agents = {{"1", "a", "10.0.0.2"}, {"2", "b", "10.0.0.1"}};
  for (int i = 0; i < 12; ++i) {
    h.api.zones[i % 2 == 0 ? "a" : "b"].push_back({"z" + std::to_string(i) + ".test", 1});
  }
  CommitUnits n(h);
  n.loaded();
  n.commit.RefreshSet();
  const auto readAll = [&n](std::vector<std::size_t> skip, std::size_t run) {
    const UniqueSetSource source(n.u.set, n.u.holdings.zones(), std::move(skip));
    std::vector<std::string> out;
    std::vector<writer::ZoneRef> buf(run);
    for (std::size_t from = 0;;) {
      const std::size_t got = source.read(from, buf);
      for (std::size_t k = 0; k < got; ++k) {
        out.push_back(std::string(buf[k].Name) + " " + std::string(buf[k].IP));
      }
      if (got < run) {
        break;
      }
      from += got;
    }
    EXPECT_EQ(out.size(), source.size());
    return out;
  };
  const std::vector<std::string> all = readAll({}, 100);
  ASSERT_EQ(all.size(), 12u);
  const std::vector<std::vector<std::size_t>> skips = {
      {}, {0}, {11}, {0, 1}, {3, 4, 9}, {5, 6, 7, 8, 9, 10, 11}, {0, 2, 4, 6, 8, 10}};
  for (const auto& skip : skips) {
    std::vector<std::string> want;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (std::find(skip.begin(), skip.end(), i) == skip.end()) {
        want.push_back(all[i]);
      }
    }
    for (std::size_t run : {1, 2, 3, 5, 100}) {
      SCOPED_TRACE(fmt::format("skip {} run {}", fmt::join(skip, ","), run));
      EXPECT_EQ(readAll(skip, run), want);
    }
  }
}

}  // namespace
}  // namespace mhaven::node
