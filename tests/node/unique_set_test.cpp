#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <random>
#include <set>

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
        h->writeResult = [refused](const std::vector<bind::Zone>& zs) {
          bind::Written w;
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

// BIND at the level of runtime activation's commands, as far as the commit's equivalence needs:
// the zones it holds, and names whose commands fail.
struct RuntimeBind : bind::BindControl {
  std::map<std::string, std::string> zones;  // name -> master
  std::set<std::string> failing;
  std::vector<std::string> log;  // "verb name"

  std::vector<bind::ControlReply> Send(const std::vector<bind::ControlCommand>& commands) override {
    std::vector<bind::ControlReply> out;
    for (const auto& c : commands) {
      if (c[0] == "status") {
        out.push_back({true, "boot time: Tue, 15 Dec 2026 10:00:00 GMT\n"});
        continue;
      }
      log.push_back(c[0] + " " + c[1]);
      if (failing.contains(c[1])) {
        out.push_back({false, "rndc: '" + c[0] + "' failed: failure"});
        continue;
      }
      if (c[0] == "addzone" || c[0] == "modzone") {
        const auto m = c[2].find("masters { ");
        zones[c[1]] = c[2].substr(m + 10, c[2].find(';', m) - m - 10);
      } else if (c[0] == "delzone") {
        zones.erase(c[1]);
      }
      out.push_back({true, ""});
    }
    return out;
  }
};

// Runtime activation hands BIND only the names the set followed since its last pass. Two nodes
// get the same random edits, BIND failures, zones BIND defines itself, write failures and
// re-reads of BIND; one follows its changes, the other rebuilds its set before every commit,
// which makes its applier look at every zone. Both must send the same commands and leave BIND
// the same, and a pass nothing failed in leaves BIND holding exactly the zones file.
TEST(UniqueSetEquivalenceTest, RuntimeActivationFollowingChangesSendsWhatAWholePassWould) {
  const std::vector<controller::Server> agents = {
      {"1", "a", "10.0.0.9"}, {"2", "b", "10.0.0.10"}, {"3", "c", "10.0.0.10"}};
  const std::vector<std::string> refs = {"1", "2", "3", "4"};
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) {
    names.push_back("z" + std::to_string(i) + ".test");
  }
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto pick = [&rng](std::size_t n) {
      return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    struct Side {
      Harness h;
      RuntimeBind* bind = nullptr;
      std::unique_ptr<CommitUnits> n;
    };
    auto own = std::make_shared<bind::OwnZones>();
    bool writeFails = false;
    std::array<Side, 2> sides;
    for (Side& side : sides) {
      auto control = std::make_unique<RuntimeBind>();
      side.bind = control.get();
      // One zone someone else added, and one the node will adopt when the controller wants it.
      side.bind->zones = {{"theirs.example", "10.9.9.9"}, {names[5], "10.9.9.9"}};
      RuntimeBind* bind = side.bind;
      side.h.runtime = std::make_shared<bind::RuntimeActivation>(
          side.h.cfg.ZoneTemplate,
          bind::RuntimeActivation::Deps{
              .control = std::move(control),
              .readAdded = [bind] { return Result<bind::HeldZones>(bind::HeldZones(bind->zones.begin(), bind->zones.end())); },
              .refuse = {},
              .check = {},
              .process = {},
              .ledger = {},
          },
          std::vector<std::string>{});
      side.h.api.agents = agents;
      side.h.api.zones["a"] = {{names[0], 1}, {names[1], 2}};
      side.h.api.zones["b"] = {{names[1], 1}, {names[2], 3}};
      side.h.writeResult = [&writeFails](const std::vector<bind::Zone>& zs) -> Result<bind::Written> {
        if (writeFails) {
          return Fail("write: no space left on device");
        }
        bind::Written w;
        w.count = zs.size();
        return w;
      };
      side.n = std::make_unique<CommitUnits>(side.h);
      side.n->env.bindOwnZones = [own](const std::string&, const std::string&, std::size_t) {
        return Result<std::shared_ptr<const bind::OwnZones>>(std::make_shared<const bind::OwnZones>(*own));
      };
      side.n->loaded();
    }
    CommitUnits& a = *sides[0].n;
    CommitUnits& b = *sides[1].n;

    for (int step = 0; step < 200; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      if (step == 100) {
        // A new agent: the followed set rebuilds and cannot say what changed until BIND took it.
        for (Side& side : sides) {
          side.h.api.agents.push_back({"4", "d", "10.0.0.1"});
          ASSERT_TRUE(side.n->u.servers.Refresh(side.h.api));
        }
      }
      const std::size_t edits = 1 + pick(step % 10 == 0 ? 20 : 3);
      for (std::size_t e = 0; e < edits; ++e) {
        const std::string& ref = refs[pick(step > 100 ? refs.size() : refs.size() - 1)];
        const std::string& zone = names[pick(names.size())];
        const auto t = static_cast<std::int64_t>(pick(4));
        const std::size_t what = pick(10);
        for (CommitUnits* n : {&a, &b}) {
          if (what < 4) {
            n->u.holdings.Add(ref, zone, t);
          } else if (what < 7) {
            n->u.holdings.Remove(ref, zone);
          } else if (what < 9) {
            n->u.holdings.Exclude(zone, ref);
          } else {
            n->u.holdings.Unexclude(zone, *n->u.servers.Resolve(ref));
          }
        }
      }
      if (pick(8) == 0) {  // BIND's own configuration takes a zone, or gives one back
        const std::string& zone = names[pick(names.size())];
        if (!own->erase(zone)) {
          own->emplace(zone, "");
        }
      }
      std::set<std::string> failing;
      if (pick(3) == 0) {
        for (int k = 0; k < 5; ++k) {
          failing.insert(names[pick(names.size())]);
        }
      }
      writeFails = pick(8) == 0;
      const bool resync = pick(20) == 0;
      for (Side& side : sides) {
        side.bind->failing = failing;
        side.bind->log.clear();
        if (resync) {
          side.h.runtime->Resync();
        }
      }
      b.u.set.clear(b.u.holdings.zones());
      a.commitAndReport();
      b.commitAndReport();
      std::sort(sides[0].bind->log.begin(), sides[0].bind->log.end());
      std::sort(sides[1].bind->log.begin(), sides[1].bind->log.end());
      ASSERT_EQ(sides[0].bind->log, sides[1].bind->log);
      ASSERT_EQ(sides[0].bind->zones, sides[1].bind->zones);
      if (failing.empty()) {
        std::vector<std::string> held;
        for (const auto& [name, ip] : sides[0].bind->zones) {
          if (ip != "10.9.9.9") {  // someone else's, never wanted since
            held.push_back(name + " " + ip);
          }
        }
        std::vector<std::string> want = sides[0].h.lastWrite();
        std::sort(want.begin(), want.end());
        ASSERT_EQ(held, want);
      }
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
    std::vector<bind::ZoneRef> buf(run);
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
