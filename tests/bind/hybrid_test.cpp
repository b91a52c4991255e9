#include "bind/hybrid.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bind/zones_file.h"
#include "logging/logging.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace mhaven::bind {
namespace {

using testing::TempDir;

const std::string kTemplate =
    "zone \"[%DOMAIN_NAME%]\" {\n  type slave;\n  file \"/s/[%DOMAIN_NAME%].db\";\n  masters { [%SERVER_IP%]; };\n};\n";

using Names = std::map<std::string, std::string>;  // name -> master

// BIND as far as hybrid activation sees it: the zones it serves, its added-zone database, and the
// included base, which it reads at a reconfig or a start. A zone in both the base and the database
// makes both fail, as they do in BIND 9.18.
struct FakeBind {
  explicit FakeBind(std::string file) : baseFile(std::move(file)) {}
  std::string baseFile;
  Names memory;  // the zones BIND serves
  Names nzd;     // its added-zone database
  std::vector<std::string> log;
  std::set<std::string> broken;  // zones whose commands fail
  bool refuse = false;           // a reconfig fails
  bool diskFull = false;         // a write of the base without a reconfig fails
  // When set, each command costs BIND this much of the clock's time.
  testing::ManualClock* clock = nullptr;
  std::chrono::milliseconds perCommand{0};
  // Called after every change of what BIND holds, and after every write of the node's files.
  std::function<void(const std::string& what)> changed;

  static std::string masterOf(const std::string& config) {
    const auto m = config.find("masters { ");
    return config.substr(m + 10, config.find(';', m) - m - 10);
  }

  Names base() const {
    Names out;
    auto read = ReadZonesFile(baseFile, kTemplate);
    for (const auto& z : read->zones) {
      out.emplace(z.Name, z.IP);
    }
    return out;
  }

  // What BIND would load from its files now; an error where it refuses them.
  Result<Names> loadable() const {
    Names all = nzd;
    for (const auto& [name, ip] : base()) {
      if (!all.emplace(name, ip).second) {
        return Failf("zone '{}' already exists", name);
      }
    }
    return all;
  }

  Status reconfig() {
    log.push_back("reconfig");
    if (refuse) {
      return Fail("rndc: 'reconfig' failed: failure");
    }
    auto all = loadable();
    if (!all) {
      return Fail(all.error());
    }
    memory = *all;
    notify("reconfig");
    return {};
  }

  void notify(const std::string& what) {
    if (changed) {
      changed(what);
    }
  }

  ControlReply handle(const ControlCommand& c) {
    if (clock != nullptr) {
      clock->now += perCommand;
    }
    if (c[0] == "status") {
      return {true, "boot time: Tue, 15 Dec 2026 10:00:00 GMT\n"};
    }
    log.push_back(c[0] + " " + c[1]);
    if (broken.contains(c[1])) {
      return {false, "rndc: '" + c[0] + "' failed: failure"};
    }
    const bool has = memory.contains(c[1]);
    if (c[0] == "showzone" || c[0] == "retransfer") {
      return has ? ControlReply{true, ""} : ControlReply{false, "not found"};
    }
    if (c[0] == "addzone") {
      if (has) {
        return {false, "rndc: 'addzone' failed: already exists"};
      }
      memory[c[1]] = nzd[c[1]] = masterOf(c[2]);
    } else if (c[0] == "modzone") {
      if (!has) {
        return {false, "rndc: 'modzone' failed: not found"};
      }
      // A zone of the base changes in memory only; an added one in the database too.
      memory[c[1]] = masterOf(c[2]);
      if (nzd.contains(c[1])) {
        nzd[c[1]] = memory[c[1]];
      }
    } else if (c[0] == "delzone") {
      if (!has) {
        return {false, "rndc: 'delzone' failed: not found"};
      }
      memory.erase(c[1]);
      nzd.erase(c[1]);
    }
    notify(c[0] + " " + c[1]);
    return {true, ""};
  }
};

class Control : public BindControl {
 public:
  explicit Control(FakeBind& b) : b_(b) {}
  std::vector<ControlReply> Send(const std::vector<ControlCommand>& commands) override {
    std::vector<ControlReply> out;
    for (const auto& c : commands) {
      out.push_back(b_.handle(c));
    }
    return out;
  }

 private:
  FakeBind& b_;
};

std::vector<Zone> zonesOf(const Names& names) {
  std::vector<Zone> out;
  for (const auto& [name, ip] : names) {
    out.push_back({name, ip});
  }
  std::sort(out.begin(), out.end(),
            [](const Zone& a, const Zone& b) { return std::tie(a.IP, a.Name) < std::tie(b.IP, b.Name); });
  return out;
}

// Every file of a directory, by name.
using Files = std::map<std::string, std::string>;

Files filesIn(const std::string& dir) {
  Files out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) {
      out[e.path().filename().string()] = testing::ReadFile(e.path().string());
    }
  }
  return out;
}

void putFiles(const std::string& dir, const Files& files) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::filesystem::remove(e.path());
  }
  for (const auto& [name, text] : files) {
    testing::WriteFile(dir + "/" + name, text, 0640);
  }
}

// One daemon's hybrid activation against the fake BIND, with the node's files in `dir`.
struct Node {
  Node(FakeBind& bind, const std::string& dir, BulkCosts costs = {}, Validator validate = nullptr,
       Clock* clock = &RealClock())
      : bind_(bind) {
    target = Target{dir + "/zones.conf", kTemplate, "/usr/sbin/rndc"};
    RuntimeActivation::Deps engine{
        .control = std::make_unique<Control>(bind),
        .readAdded = [&bind]() -> Result<HeldZones> { return HeldZones(bind.nzd.begin(), bind.nzd.end()); },
        .refuse = nullptr,
        .check = nullptr,
        .process = nullptr,
        .ledger = LedgerPath(target.zonesFile),
    };
    activation = std::make_unique<HybridActivation>(HybridActivation::Deps{
        .engine = std::make_shared<RuntimeActivation>(kTemplate, std::move(engine), std::vector<std::string>{}),
        .control = std::make_shared<Control>(bind),
        .refuse = nullptr,
        .validate = validate,
        .writeBase =
            [&bind](const Target& t, const ZoneSource& zones) -> Result<Written> {
              if (bind.diskFull) {
                return Failf("write {}: No space left on device", t.zonesFile);
              }
              auto w = WriteBaseFrom(t.zonesFile, t.tmpl, zones);
              bind.notify("base written");
              return w;
            },
        .loadBase =
            [&bind](const Target& t, const ZoneSource& zones, std::size_t, bool) -> Result<Written> {
              auto w = WriteBaseFrom(t.zonesFile, t.tmpl, zones);
              if (!w) {
                return w;
              }
              bind.notify("base written for a reconfig");
              if (auto st = bind.reconfig(); !st) {
                // As the writer does: the file BIND last accepted goes back.
                std::filesystem::copy_file(AcceptedCopyPath(t.zonesFile), t.zonesFile,
                                           std::filesystem::copy_options::overwrite_existing);
                bind.notify("base put back");
                w->reloadError = st.error();
                w->restored = true;
                return w;
              }
              KeepAsAccepted(t.zonesFile);
              bind.notify("base kept as accepted");
              return w;
            },
        .clock = clock,
        .costs = costs,
    });
  }

  Outcome commit(const Names& want) {
    const auto zones = zonesOf(want);
    return activation->Commit(target, VectorSource(zones), nullptr);
  }

  FakeBind& bind_;
  Target target;
  std::unique_ptr<HybridActivation> activation;
};

class HybridTest : public ::testing::Test {
 protected:
  std::string commands() {
    std::string out = fmt::format("{}", fmt::join(bind.log, ", "));
    bind.log.clear();
    return out;
  }

  TempDir dir;
  FakeBind bind{dir.Join("zones.conf")};
  logging::Capture cap;
};

const std::string A = "127.0.0.2";
const std::string B = "127.0.0.3";

// Which way each change goes, command by command.
TEST_F(HybridTest, EachChangeTakesItsPathAndTheBaseNeverHoldsAnAddedZone) {
  Node node(bind, dir.path());
  struct Step {
    const char* what;
    Names want;
    std::string commands;
    Names base;
    Names added;
  };
  const Step steps[] = {
      {"first fill: one reconfig", {{"a.test", A}, {"b.test", A}, {"c.test", B}}, "reconfig",
       {{"a.test", A}, {"b.test", A}, {"c.test", B}}, {}},
      {"insert: addzone", {{"a.test", A}, {"b.test", A}, {"c.test", B}, {"d.test", B}}, "addzone d.test",
       {{"a.test", A}, {"b.test", A}, {"c.test", B}}, {{"d.test", B}}},
      {"base zone moves: modzone + retransfer", {{"a.test", A}, {"b.test", B}, {"c.test", B}, {"d.test", B}},
       "modzone b.test, retransfer b.test", {{"a.test", A}, {"b.test", B}, {"c.test", B}}, {{"d.test", B}}},
      {"added zone moves", {{"a.test", A}, {"b.test", B}, {"c.test", B}, {"d.test", A}},
       "modzone d.test, retransfer d.test", {{"a.test", A}, {"b.test", B}, {"c.test", B}}, {{"d.test", A}}},
      {"base and added zone deleted", {{"b.test", B}, {"c.test", B}}, "delzone a.test, delzone d.test",
       {{"b.test", B}, {"c.test", B}}, {}},
      {"deleted base zone inserted again: added", {{"a.test", B}, {"b.test", B}, {"c.test", B}},
       "addzone a.test", {{"b.test", B}, {"c.test", B}}, {{"a.test", B}}},
      {"nothing changed", {{"a.test", B}, {"b.test", B}, {"c.test", B}}, "", {{"b.test", B}, {"c.test", B}},
       {{"a.test", B}}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const Outcome o = node.commit(s.want);
    EXPECT_EQ(o.verdict, Verdict::kTaken) << (o.error ? o.error->message() : "");
    EXPECT_EQ(o.count, s.want.size());
    EXPECT_EQ(commands(), s.commands);
    EXPECT_EQ(bind.base(), s.base);
    EXPECT_EQ(bind.nzd, s.added);
    EXPECT_EQ(bind.memory, s.want);
  }
}

// The daemon dies after any step of a run of changes: BIND's files must load as they are, and the
// next daemon must bring BIND to the controller's set.
TEST_F(HybridTest, ACrashAfterAnyStepLeavesFilesBindLoadsAndTheNextStartConverges) {
  struct Snapshot {
    std::size_t commit;  // the commit in progress
    std::string after;   // the last thing BIND or the disk saw
    Files files;
    Names memory, nzd;
  };
  std::vector<Snapshot> snapshots;
  std::size_t commitNo = 0;
  bind.changed = [&](const std::string& what) {
    snapshots.push_back({commitNo, what, filesIn(dir.path()), bind.memory, bind.nzd});
  };
  const std::vector<Names> commits = {
      {{"a.test", A}, {"b.test", A}, {"c.test", B}},               // first fill
      {{"a.test", A}, {"b.test", A}, {"c.test", B}, {"d.test", B}},  // insert
      {{"b.test", B}, {"c.test", B}, {"e.test", A}},               // delete base and added, move, insert
      {{"a.test", A}, {"b.test", B}, {"c.test", B}, {"e.test", A}},  // a deleted base zone back
      {{"a.test", A}, {"b.test", B}, {"c.test", B}, {"e.test", A}},  // rebase: added zones folded
  };
  {
    Node node(bind, dir.path());
    node.activation->rebasePart = 1;  // a reconfig per zone, so a crash can fall between parts
    for (commitNo = 0; commitNo < commits.size(); ++commitNo) {
      if (commitNo + 1 == commits.size()) {
        auto done = node.activation->Rebase(node.target);
        ASSERT_TRUE(done.has_value()) << done.error().message();
        EXPECT_TRUE(bind.nzd.empty());
        EXPECT_EQ(bind.base(), commits[commitNo]);
        continue;
      }
      ASSERT_EQ(node.commit(commits[commitNo]).verdict, Verdict::kTaken);
    }
  }
  bind.changed = nullptr;
  // Among them the ones that matter most: BIND told of a base zone's delete and of a base zone's
  // new master, the base not yet rewritten.
  for (const std::string_view told : {"delzone a.test", "modzone b.test"}) {
    ASSERT_TRUE(std::any_of(snapshots.begin(), snapshots.end(), [&](const Snapshot& s) {
      return s.commit == 2 && s.after == told && s.files.at("zones.conf").find("\"a.test\"") != std::string::npos;
    })) << told;
  }
  for (std::size_t k = 0; k < snapshots.size(); ++k) {
    const Snapshot& s = snapshots[k];
    // The next start finds the controller's set of the commit under way, or the one before it
    // again (the deleted zone back, the master changed back).
    std::vector<std::size_t> sets = {s.commit};
    if (s.commit > 0) {
      sets.push_back(s.commit - 1);
    }
    for (const std::size_t wanted : sets) {
      SCOPED_TRACE(fmt::format("crash after step {} ({}) of commit {}, then the set of commit {}", k, s.after,
                               s.commit, wanted));
      putFiles(dir.path(), s.files);
      bind.memory = s.memory;
      bind.nzd = s.nzd;
      auto loads = bind.loadable();
      ASSERT_TRUE(loads.has_value()) << "BIND would refuse to start: " << loads.error().message();

      Node next(bind, dir.path());
      const Names& want = commits[wanted];
      EXPECT_NE(next.commit(want).verdict, Verdict::kNotWritten);
      EXPECT_EQ(bind.memory, want) << "served after the next start";
      auto restarted = bind.loadable();
      ASSERT_TRUE(restarted.has_value()) << restarted.error().message();
      EXPECT_EQ(*restarted, want) << "loaded by a restart of BIND";
    }
  }
}

// The base's rewrite fails after BIND took a base zone's delete or new master (a full disk): the
// node must not take the base and BIND as agreeing. The zone inserted again, or its master
// changed back, ends up served as asked and never in two places, with or without a restart of
// the daemon in between.
TEST_F(HybridTest, ABaseWriteThatFailsAfterTheCommandsIsSetRightByTheNextCommit) {
  struct Case {
    const char* what;
    Names before, failed, after;
  };
  const Case cases[] = {
      {"deleted, then inserted again", {{"a.test", A}, {"b.test", A}}, {{"b.test", A}}, {{"a.test", A}, {"b.test", A}}},
      {"deleted, and still deleted", {{"a.test", A}, {"b.test", A}}, {{"b.test", A}}, {{"b.test", A}}},
      {"moved, then moved back", {{"a.test", A}, {"b.test", A}}, {{"a.test", B}, {"b.test", A}},
       {{"a.test", A}, {"b.test", A}}},
      {"moved, and the move stays", {{"a.test", A}, {"b.test", A}}, {{"a.test", B}, {"b.test", A}},
       {{"a.test", B}, {"b.test", A}}},
  };
  for (const auto& c : cases) {
    for (const bool restart : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", c.what, restart ? ", the daemon restarted in between" : ""));
      TempDir d;
      FakeBind b{d.Join("zones.conf")};
      auto node = std::make_unique<Node>(b, d.path());
      ASSERT_EQ(node->commit(c.before).verdict, Verdict::kTaken);
      b.diskFull = true;
      const Outcome failed = node->commit(c.failed);
      EXPECT_EQ(failed.verdict, Verdict::kNotWritten);
      EXPECT_EQ(b.memory, c.failed) << "BIND told before the base";
      EXPECT_EQ(b.base(), c.before);
      ASSERT_TRUE(b.loadable().has_value());
      b.diskFull = false;
      if (restart) {
        node = std::make_unique<Node>(b, d.path());
      }
      EXPECT_EQ(node->commit(c.after).verdict, Verdict::kTaken);
      EXPECT_EQ(b.memory, c.after);
      auto loads = b.loadable();
      ASSERT_TRUE(loads.has_value()) << loads.error().message();
      EXPECT_EQ(*loads, c.after) << "loaded by a restart of BIND";
      EXPECT_FALSE(std::filesystem::exists(SentPath(node->target.zonesFile)));
      // And it stays so: the next commit of the same set sends nothing.
      b.log.clear();
      EXPECT_EQ(node->commit(c.after).verdict, Verdict::kTaken);
      EXPECT_EQ(fmt::format("{}", fmt::join(b.log, ", ")), "");
    }
  }
}

// A rebase deletes each added zone before the base takes it, and loads each part with one
// reconfig; it says how long the zones were out of BIND.
TEST_F(HybridTest, RebaseDeletesBeforeTheBaseTakesTheZones) {
  Node node(bind, dir.path());
  const Names want = {{"a.test", A}, {"b.test", A}, {"c.test", B}};
  ASSERT_EQ(node.commit({{"a.test", A}}).verdict, Verdict::kTaken);
  ASSERT_EQ(node.commit(want).verdict, Verdict::kTaken);
  bind.nzd["theirs.test"] = bind.memory["theirs.test"] = B;  // someone else's: left added
  commands();
  node.activation->rebasePart = 1;
  auto done = node.activation->Rebase(node.target);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(commands(), "delzone b.test, reconfig, delzone c.test, reconfig");
  EXPECT_EQ(bind.base(), want);
  EXPECT_EQ(bind.nzd, (Names{{"theirs.test", B}}));
  EXPECT_NE(done->find("folded 2 zones added at run time into " + node.target.zonesFile +
                       " with 2 reconfigs; each was out of BIND for at most "),
            std::string::npos)
      << *done;
  // The next commit finds them in the base; nothing is sent.
  EXPECT_EQ(node.commit(want).verdict, Verdict::kTaken);
  EXPECT_EQ(commands(), "");
  EXPECT_EQ(*node.activation->Rebase(node.target), "no zones added at run time to fold into " + node.target.zonesFile);
}

// The base a rebase would load is judged before any zone leaves BIND: refused, nothing is
// deleted and the zones stay added.
TEST_F(HybridTest, ARebaseTheCheckRefusesDeletesNothing) {
  Node node(bind, dir.path(), {}, [](const std::string& path, std::size_t) -> Status {
    if (testing::ReadFile(path).find("\"b.test\"") != std::string::npos) {
      return Fail("named-checkconf: " + path + ":3: bad zone");
    }
    return {};
  });
  ASSERT_EQ(node.commit({{"a.test", A}}).verdict, Verdict::kTaken);
  ASSERT_EQ(node.commit({{"a.test", A}, {"b.test", A}}).verdict, Verdict::kTaken);
  commands();
  auto done = node.activation->Rebase(node.target);
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().message().find("0 zones folded; the base with the next 1 does not pass the check, "
                                        "nothing of them was deleted: named-checkconf: "),
            std::string::npos)
      << done.error().message();
  EXPECT_EQ(commands(), "");
  EXPECT_EQ(bind.nzd, (Names{{"b.test", A}}));
  EXPECT_EQ(bind.base(), (Names{{"a.test", A}}));
}

// A rebase deletes nothing while the base BIND holds cannot be kept as the one to put back: a
// reconfig BIND then refused would bring back an older base, or none and an empty one.
TEST_F(HybridTest, ARebaseThatCannotKeepTheBaseBindHoldsDeletesNothing) {
  Node node(bind, dir.path());
  ASSERT_EQ(node.commit({{"a.test", A}}).verdict, Verdict::kTaken);
  ASSERT_EQ(node.commit({{"a.test", A}, {"b.test", A}}).verdict, Verdict::kTaken);
  const std::string copy = AcceptedCopyPath(node.target.zonesFile);
  std::filesystem::remove(copy);
  std::filesystem::create_directories(copy + "/in-the-way");
  commands();
  auto done = node.activation->Rebase(node.target);
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().message().find("0 zones folded; the base BIND holds cannot be kept to put back should "
                                        "BIND refuse the next 1, nothing of them was deleted: "),
            std::string::npos)
      << done.error().message();
  EXPECT_EQ(commands(), "");
  EXPECT_EQ(bind.nzd, (Names{{"b.test", A}}));
  EXPECT_EQ(bind.base(), (Names{{"a.test", A}}));

  // Once it can be kept, the rebase goes ahead.
  std::filesystem::remove_all(copy);
  done = node.activation->Rebase(node.target);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(commands(), "delzone b.test, reconfig");
  EXPECT_EQ(bind.base(), (Names{{"a.test", A}, {"b.test", A}}));
  EXPECT_TRUE(bind.nzd.empty());
}

// A zone both in the base and in the database, as an include put back by hand leaves it: it
// stays added and leaves the base at the start, before any reconfig.
TEST_F(HybridTest, AZoneInBothPlacesLeavesTheBaseAtStart) {
  testing::WriteFile(bind.baseFile, "");
  {
    Node first(bind, dir.path());
    ASSERT_EQ(first.commit({{"a.test", A}, {"b.test", A}}).verdict, Verdict::kTaken);
  }
  bind.nzd["b.test"] = A;
  ASSERT_FALSE(bind.loadable().has_value());
  Node node(bind, dir.path());
  commands();
  EXPECT_EQ(node.commit({{"a.test", A}, {"b.test", A}}).verdict, Verdict::kTaken);
  EXPECT_EQ(commands(), "");
  EXPECT_EQ(bind.base(), (Names{{"a.test", A}}));
  EXPECT_TRUE(bind.loadable().has_value());
  EXPECT_NE(cap.Messages().find("[hybrid][alert] 1 zones were both in " + bind.baseFile +
                            " and in BIND's added-zone database: removed from the zones file, BIND keeps "
                            "them as added zones: [b.test]"),
            std::string::npos);
}

// Inserts go to BIND as commands while those would be quicker than one reconfig of everything,
// and into the base with one reconfig beyond; zones BIND's database holds never go into the base.
TEST_F(HybridTest, ManyInsertsGoIntoTheBaseWithOneReconfig) {
  struct Case {
    std::size_t base, news;
    bool reconfig;
  };
  const Case cases[] = {
      {2000, 1, false},
      {2000, 100, false},
      {2000, 5000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} zones, {} new", c.base, c.news));
    TempDir d;
    FakeBind b{d.Join("zones.conf")};
    Node node(b, d.path());
    Names want;
    for (std::size_t i = 0; i < c.base; ++i) {
      want[fmt::format("z{}.test", i)] = A;
    }
    ASSERT_EQ(node.commit(want).verdict, Verdict::kTaken);
    b.nzd["added.test"] = b.memory["added.test"] = A;  // added by the node before
    want["added.test"] = A;
    ASSERT_EQ(node.commit(want).verdict, Verdict::kTaken);
    b.log.clear();
    for (std::size_t i = 0; i < c.news; ++i) {
      want[fmt::format("n{}.test", i)] = B;
    }
    EXPECT_EQ(node.commit(want).verdict, Verdict::kTaken);
    const bool reconfigured = std::find(b.log.begin(), b.log.end(), "reconfig") != b.log.end();
    EXPECT_EQ(reconfigured, c.reconfig);
    EXPECT_EQ(b.memory, want);
    EXPECT_EQ(b.nzd.size(), c.reconfig ? 1 : 1 + c.news);
    EXPECT_FALSE(b.base().contains("added.test"));
  }
}

// A delzone or modzone of a base zone costs BIND a walk of its configuration's zone statements:
// many of them at once cost more than one reconfig of a base written with those changes.
TEST_F(HybridTest, ManyDeletesOrMovesOfBaseZonesGoWithOneReconfig) {
  testing::ManualClock clock;
  // 2 ms a command in a base of 2,000 zones, against a reconfig of 100 ms.
  const BulkCosts costs{.walkPerBaseZone = std::chrono::microseconds(2)};
  struct Case {
    std::size_t deletes, moves;
    bool reconfig;
  };
  for (const Case c : {Case{10, 0, false}, Case{100, 0, true}, Case{10, 20, false}, Case{30, 30, true}}) {
    SCOPED_TRACE(fmt::format("{} deletes, {} moves", c.deletes, c.moves));
    TempDir d;
    FakeBind b{d.Join("zones.conf")};
    BulkCosts withFloor = costs;
    withFloor.reconfigFloor = std::chrono::milliseconds(100);
    Node node(b, d.path(), withFloor, nullptr, &clock);
    Names want;
    for (std::size_t i = 0; i < 2000; ++i) {
      want[fmt::format("z{}.test", i)] = A;
    }
    ASSERT_EQ(node.commit(want).verdict, Verdict::kTaken);
    b.log.clear();
    for (std::size_t i = 0; i < c.deletes; ++i) {
      want.erase(fmt::format("z{}.test", i));
    }
    for (std::size_t i = 1000; i < 1000 + c.moves; ++i) {
      want[fmt::format("z{}.test", i)] = B;
    }
    EXPECT_EQ(node.commit(want).verdict, Verdict::kTaken);
    const auto count = [&b](std::string_view verb) {
      return static_cast<std::size_t>(
          std::count_if(b.log.begin(), b.log.end(), [verb](const std::string& l) { return l.starts_with(verb); }));
    };
    EXPECT_EQ(std::find(b.log.begin(), b.log.end(), "reconfig") != b.log.end(), c.reconfig);
    EXPECT_EQ(count("delzone "), c.reconfig ? 0 : c.deletes);
    EXPECT_EQ(count("modzone "), c.reconfig ? 0 : c.moves);
    // A reconfig takes a new master but starts no transfer.
    EXPECT_EQ(count("retransfer "), c.moves);
    EXPECT_EQ(b.memory, want);
    EXPECT_EQ(b.base(), want);
  }
}

// A bulk load reads BIND's database again first: a zone added behind the node's back since it
// last looked stays an added zone and never goes into the base.
TEST_F(HybridTest, ABulkLoadLeavesOutZonesBindHasAddedMeanwhile) {
  BulkCosts dear;
  dear.addBase = std::chrono::seconds(10);
  Node node(bind, dir.path(), dear);
  ASSERT_EQ(node.commit({{"a.test", A}}).verdict, Verdict::kTaken);
  bind.nzd["c.test"] = bind.memory["c.test"] = A;
  const Names want = {{"a.test", A}, {"c.test", A}, {"d.test", B}};
  EXPECT_EQ(node.commit(want).verdict, Verdict::kTaken);
  EXPECT_EQ(bind.base(), (Names{{"a.test", A}, {"d.test", B}}));
  EXPECT_EQ(bind.memory, want);
  EXPECT_TRUE(bind.loadable().has_value());
}

// BIND refuses the base of a bulk load: the base it held goes back, nothing counts as taken, and
// the next commit tries again.
TEST_F(HybridTest, ABaseBindRefusesIsPutBackAndRetried) {
  Node node(bind, dir.path());
  ASSERT_EQ(node.commit({{"a.test", A}}).verdict, Verdict::kTaken);
  bind.refuse = true;
  BulkCosts dear;
  dear.addBase = std::chrono::seconds(10);
  Node bulk(bind, dir.path(), dear);
  const Names want = {{"a.test", A}, {"b.test", B}};
  EXPECT_EQ(bulk.commit(want).verdict, Verdict::kRestored);
  EXPECT_EQ(bind.base(), (Names{{"a.test", A}}));
  EXPECT_EQ(bind.memory, (Names{{"a.test", A}}));
  bind.refuse = false;
  EXPECT_EQ(bulk.commit(want).verdict, Verdict::kTaken);
  EXPECT_EQ(bind.base(), want);
  EXPECT_EQ(bind.memory, want);
}

// Inserts too few for a bulk load but too many for one tick go out in slices as in runtime mode,
// against a BIND taking 10 ms a command: the commit is under way and the rest follows by Continue.
// A small wave fed meanwhile is weighed on its own: the adds still waiting were weighed when they
// were decided, and counted again they would turn it into a reconfig of everything. A large wave
// does go into the base, and the adds still waiting go with it and are never sent, so no zone is
// ever in both places.
TEST_F(HybridTest, AddsGoOutInSlicesAndABulkLoadTakesTheWaitingOnesIntoTheBase) {
  using namespace std::chrono_literals;
  testing::ManualClock clock;
  bind.clock = &clock;
  bind.perCommand = 10ms;
  BulkCosts costs;  // an addzone 10 ms, a reconfig 1 s
  costs.addBase = 10ms;
  costs.addPerHeld = 0ns;
  costs.reconfigPerZone = 0ns;
  costs.reconfigFloor = 1s;
  Node node(bind, dir.path(), costs, nullptr, &clock);
  node.activation->SetSlice(clock, [&clock] { return clock.now + 100ms; });
  std::map<std::string, int> adds;
  const auto sent = [&] {
    std::size_t reconfigs = 0;
    for (const auto& line : bind.log) {
      if (line.starts_with("addzone ")) {
        ++adds[line.substr(8)];
      }
      reconfigs += line == "reconfig" ? 1 : 0;
    }
    bind.log.clear();
    return reconfigs;
  };
  const auto wave = [](Names& want, std::string_view prefix, int n, const std::string& ip) {
    for (int i = 0; i < n; ++i) {
      want[fmt::format("{}{:03}.test", prefix, i)] = ip;
    }
  };
  Names want;
  wave(want, "base", 50, A);
  ASSERT_EQ(node.commit(want).verdict, Verdict::kTaken);
  EXPECT_EQ(sent(), 1u) << "the first fill: one reconfig";

  // 99 inserts: 0.99 s of commands, against 1 s for a reconfig.
  wave(want, "n", 99, B);
  auto began = clock.now;
  Outcome o = node.commit(want);
  EXPECT_EQ(o.verdict, Verdict::kUnderWay);
  EXPECT_EQ(o.count, want.size());
  EXPECT_LE(clock.now - began, 100ms + 80ms) << "one slice, overrun by a part at most";
  const std::size_t waiting = node.activation->Unsent();
  EXPECT_GT(waiting, 50u);
  EXPECT_EQ(o.notTaken, waiting);
  EXPECT_EQ(sent(), 0u);

  // 20 more while most of them wait: 0.2 s of commands on their own.
  wave(want, "m", 20, B);
  o = node.commit(want);
  EXPECT_EQ(o.verdict, Verdict::kUnderWay);
  EXPECT_EQ(sent(), 0u) << "the waiting adds were counted again";
  while (node.activation->Unsent() > 0) {
    began = clock.now;
    o = node.activation->Continue(node.target);
    EXPECT_LE(clock.now - began, 100ms + 80ms);
    ASSERT_TRUE(o.verdict == Verdict::kUnderWay || o.verdict == Verdict::kTaken);
  }
  EXPECT_EQ(o.verdict, Verdict::kTaken);
  EXPECT_EQ(o.notTaken, 0u);
  EXPECT_EQ(sent(), 0u);
  EXPECT_EQ(bind.memory, want);
  EXPECT_EQ(bind.base().size(), 50u);

  // 60 more start going out, then 200 more: these pay for a reconfig, and the 60's waiting adds
  // go into the base with them.
  wave(want, "x", 60, A);
  EXPECT_EQ(node.commit(want).verdict, Verdict::kUnderWay);
  ASSERT_GT(node.activation->Unsent(), 0u);
  wave(want, "y", 200, A);
  o = node.commit(want);
  EXPECT_EQ(o.verdict, Verdict::kTaken);
  EXPECT_EQ(node.activation->Unsent(), 0u);
  EXPECT_EQ(sent(), 1u);
  EXPECT_EQ(node.activation->Continue(node.target).verdict, Verdict::kTaken);
  EXPECT_EQ(sent(), 0u) << "nothing more is sent";
  EXPECT_EQ(bind.memory, want);
  auto loads = bind.loadable();
  ASSERT_TRUE(loads.has_value()) << loads.error().message();
  EXPECT_EQ(*loads, want);
  const Names base = bind.base();
  for (const auto& [name, n] : adds) {
    EXPECT_EQ(n, 1) << name << " added more than once";
    EXPECT_FALSE(base.contains(name)) << name << " added and in the base";
  }
  EXPECT_EQ(base.size() + bind.nzd.size(), want.size());
  EXPECT_EQ(cap.Messages().find("[alert]"), std::string::npos) << cap.Messages();
}

// What the previous run gave BIND: the base and the ledger's zones that BIND's database holds,
// not the zones someone else added, and the base alone when the database cannot be read.
TEST_F(HybridTest, WhatBindWasGivenIsTheBaseAndTheNodesAddedZones) {
  Node node(bind, dir.path());
  ASSERT_EQ(node.commit({{"a.test", A}}).verdict, Verdict::kTaken);
  ASSERT_EQ(node.commit({{"a.test", A}, {"b.test", B}}).verdict, Verdict::kTaken);
  bind.nzd["theirs.test"] = A;
  const auto names = [](const Result<ZonesFileContent>& read) {
    Names out;
    for (const auto& z : read->zones) {
      out.emplace(z.Name, z.IP);
    }
    return out;
  };
  EXPECT_EQ(names(ReadHybridHoldings(node.target.zonesFile, kTemplate,
                                     [&]() -> Result<HeldZones> { return HeldZones(bind.nzd.begin(), bind.nzd.end()); })),
            (Names{{"a.test", A}, {"b.test", B}}));
  EXPECT_EQ(names(ReadHybridHoldings(node.target.zonesFile, kTemplate,
                                     []() -> Result<HeldZones> { return Fail("named-nzd2nzf: exit status 1"); })),
            (Names{{"a.test", A}}));
}

// The zones of a commit, counting how many of them were read.
class CountingSource : public ZoneSource {
 public:
  explicit CountingSource(const std::vector<Zone>& zones) : all_(zones) {}
  std::size_t size() const override { return all_.size(); }
  std::size_t read(std::size_t from, std::span<ZoneRef> out) const override {
    const std::size_t n = all_.read(from, out);
    reads += n;
    return n;
  }
  bool namesUnique() const override { return true; }
  mutable std::size_t reads = 0;

 private:
  VectorSource all_;
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A node that is told which names changed since its last commit BIND took must do what a node
// that looks at every zone does, command for command, through failures of BIND's commands, of the
// base's write, bulk loads and rebases; and a change that touches no base zone must not cost a
// read of the other zones.
TEST_F(HybridTest, AChangeListLeadsWhereAWholePassWould) {
  TempDir wholeDir;
  FakeBind whole{wholeDir.Join("zones.conf")};
  testing::ManualClock clock;
  // Four new zones or more go into the base with a reconfig.
  const BulkCosts costs{.addBase = std::chrono::milliseconds(10),
                        .addPerHeld = std::chrono::nanoseconds(0),
                        .reconfigPerZone = std::chrono::nanoseconds(0),
                        .reconfigFloor = std::chrono::milliseconds(35)};
  Node follows(bind, dir.path(), costs, nullptr, &clock);
  Node looks(whole, wholeDir.path(), costs, nullptr, &clock);

  std::mt19937 random(20261216);
  const auto pick = [&random](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  const auto name = [](std::size_t i) { return fmt::format("n{:02}.test", i); };
  Names want;
  std::set<std::string> changed;  // since the last commit BIND took
  std::size_t followedWithoutReads = 0;
  bool lastExact = false;
  for (std::size_t step = 0; step < 150; ++step) {
    SCOPED_TRACE(fmt::format("step {}", step));
    const auto mutate = [&](std::size_t i) {
      const std::string n = name(i);
      const int what = static_cast<int>(pick(3));
      if (what == 0 && want.contains(n)) {
        want.erase(n);
      } else {
        want[n] = what == 1 ? A : B;
      }
      changed.insert(n);
    };
    const bool batch = pick(10) == 0;
    for (std::size_t k = 0, n = batch ? 6 : 1 + pick(3); k < n; ++k) {
      mutate(pick(40));
    }
    bind.broken.clear();
    if (pick(8) == 0) {
      bind.broken.insert(name(pick(40)));
    }
    bind.diskFull = pick(16) == 0;
    whole.broken = bind.broken;
    whole.diskFull = bind.diskFull;

    const bool rebased = pick(25) == 0;
    if (rebased) {
      auto a = follows.activation->Rebase(follows.target);
      auto b = looks.activation->Rebase(looks.target);
      ASSERT_EQ(a.has_value(), b.has_value());
      EXPECT_EQ(sorted(bind.log), sorted(whole.log));
      bind.log.clear();
      whole.log.clear();
    }

    const auto zones = zonesOf(want);
    std::vector<ZoneChange> list;
    for (const auto& n : changed) {
      auto it = want.find(n);
      list.push_back({n, it == want.end() ? std::nullopt : std::optional<std::string_view>(it->second)});
    }
    const CountingSource counted(zones);
    const Outcome a = follows.activation->Commit(follows.target, counted, &list);
    const Outcome b = looks.activation->Commit(looks.target, VectorSource(zones), nullptr);
    ASSERT_EQ(a.verdict, b.verdict) << (a.error ? a.error->message() : "") << " / "
                                    << (b.error ? b.error->message() : "");
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(a.notTaken, b.notTaken);
    // The same commands; their order may differ where neither pass has one (the engine's deletes
    // found by a whole pass come in no particular order).
    EXPECT_EQ(sorted(bind.log), sorted(whole.log));
    EXPECT_EQ(bind.memory, whole.memory);
    EXPECT_EQ(bind.nzd, whole.nzd);
    ASSERT_EQ(testing::ReadFile(follows.target.zonesFile), testing::ReadFile(looks.target.zonesFile));
    const bool baseCommand = std::any_of(bind.log.begin(), bind.log.end(), [&](const std::string& c) {
      return c == "reconfig" || ((c.starts_with("delzone ") || c.starts_with("modzone ")) &&
                                 !bind.nzd.contains(c.substr(8)) && !whole.nzd.contains(c.substr(8)));
    });
    if (counted.reads == 0) {
      ++followedWithoutReads;
    } else if (lastExact && !rebased && a.verdict == Verdict::kTaken && !baseCommand) {
      // An insert, or a change of a zone added earlier, after a commit that left everything as
      // asked needs no other zone.
      ADD_FAILURE() << "read " << counted.reads << " zones for: " << fmt::format("{}", fmt::join(bind.log, ", "));
    }
    bind.log.clear();
    whole.log.clear();
    lastExact = a.verdict == Verdict::kTaken;
    if (a.verdict == Verdict::kTaken || a.verdict == Verdict::kPartlyTaken || a.verdict == Verdict::kUnderWay) {
      changed.clear();
    }
  }
  EXPECT_GT(followedWithoutReads, 20u);
  // Without broken commands or a full disk both end where the controller wants them.
  bind.broken.clear();
  whole.broken.clear();
  bind.diskFull = whole.diskFull = false;
  std::vector<ZoneChange> list;
  for (const auto& n : changed) {
    auto it = want.find(n);
    list.push_back({n, it == want.end() ? std::nullopt : std::optional<std::string_view>(it->second)});
  }
  const auto zones = zonesOf(want);
  follows.activation->Commit(follows.target, VectorSource(zones), &list);
  follows.activation->Commit(follows.target, VectorSource(zones), nullptr);
  EXPECT_EQ(bind.memory, want);
  EXPECT_TRUE(bind.loadable().has_value());
}

}  // namespace
}  // namespace mhaven::bind
