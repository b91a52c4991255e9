#include "bind/runtime.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/format.h"
#include "common/process.h"
#include "logging/logging.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace mhaven::bind {
namespace {

const std::string kTemplate =
    "zone \"[%DOMAIN_NAME%]\" {\n  type slave;\n  file \"/s/[%DOMAIN_NAME%].db\";\n  masters { [%SERVER_IP%]; };\n};\n";

// The lines of `text` that contain `part`.
std::vector<std::string> LinesWith(const std::string& text, std::string_view part) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto nl = text.find('\n', at);
    const std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (line.find(part) != std::string::npos) {
      out.push_back(line);
    }
    if (nl == std::string::npos) {
      break;
    }
    at = nl + 1;
  }
  return out;
}

std::string cfgFor(std::string_view name, std::string_view ip) {
  return fmt::format("{{\n  type slave;\n  file \"/s/{}.db\";\n  masters {{ {}; }};\n}};", name, ip);
}

// A BIND stand-in at the level of control commands: it holds added zones, answers as BIND does
// ("already exists", "not found"), and can be told to fail one zone's commands.
struct FakeBind {
  std::map<std::string, std::string> zones;  // name -> master
  std::vector<std::string> log;              // "verb name", in order
  std::set<std::string> broken;              // zones whose commands fail
  // Zones BIND serves but could not write to its database: an addzone into a full database
  // answers "failure" and leaves the zone here.
  std::set<std::string> memory;
  bool full = false;      // the added-zone database has no room
  bool denyNew = false;   // allow-new-zones is not set
  // Its configuration no longer allows added zones (allow-new-zones no, then a reconfig): it
  // serves none of them, while its database still lists them.
  bool addedDropped = false;
  std::string boot = "Tue, 15 Dec 2026 10:00:00 GMT";
  bool down = false;
  int reads = 0;
  // Called with each command as it arrives, before BIND acts on it.
  std::function<void(const ControlCommand&)> onCommand;

  ControlReply handle(const ControlCommand& c) {
    if (down) {
      return {false, "rndc: connect failed: 127.0.0.1#953: connection refused"};
    }
    if (onCommand) {
      onCommand(c);
    }
    if (c[0] == "status") {
      return {true, "version: BIND 9\nboot time: " + boot + "\nserver is up and running"};
    }
    log.push_back(c[0] + " " + c[1]);
    if (broken.contains(c[1])) {
      return {false, "rndc: '" + c[0] + "' failed: failure"};
    }
    if ((denyNew || addedDropped) && (c[0] == "addzone" || c[0] == "modzone")) {
      return {false, "rndc: '" + c[0] + "' failed: permission denied\nNot allowing new zones in view '_default'"};
    }
    const bool has = zones.contains(c[1]) && !addedDropped;
    if (c[0] == "showzone") {
      if (memory.contains(c[1])) {
        return {false, "rndc: 'showzone' failed: failure"};
      }
      return has ? ControlReply{true, "zone \"" + c[1] + "\" { type slave; };"}
                 : ControlReply{false, "rndc: 'showzone' failed: not found\nno matching zone '" + c[1] + "' in any view"};
    }
    if (c[0] == "addzone" && (has || memory.contains(c[1]))) {
      return {false, "rndc: 'addzone' failed: already exists"};
    }
    if (c[0] == "addzone" && full) {
      memory.insert(c[1]);
      return {false, "rndc: 'addzone' failed: failure"};
    }
    if (c[0] == "addzone" || c[0] == "modzone") {
      if (c[0] == "addzone" && has) {
        return {false, "rndc: 'addzone' failed: already exists"};
      }
      if (c[0] == "modzone" && !has) {
        return {false, "rndc: 'modzone' failed: not found"};
      }
      const auto m = c[2].find("masters { ");
      zones[c[1]] = c[2].substr(m + 10, c[2].find(';', m) - m - 10);
      return {true, ""};
    }
    if (c[0] == "delzone") {
      if (!has) {
        return {false, "rndc: 'delzone' failed: not found"};
      }
      zones.erase(c[1]);
      return {true, "zone '" + c[1] + "' will be deleted."};
    }
    return {has, has ? "" : "not found"};  // retransfer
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

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeActivation make(std::vector<std::string> recorded = {}) {
    RuntimeActivation::Deps deps{
        .control = std::make_unique<Control>(bind),
        .readAdded =
            [this]() -> Result<HeldZones> {
          ++bind.reads;
          if (bind.down) {
            return Fail("named-nzd2nzf: exit status 1");
          }
          return HeldZones(bind.zones.begin(), bind.zones.end());
        },
        .refuse = [this]() -> Status {
          if (included) {
            return Fail("included");
          }
          return {};
        },
        .check = [this](const std::vector<Zone>& zones) -> Status {
          std::vector<std::string> names;
          for (const auto& z : zones) {
            names.push_back(z.Name + " " + z.IP);
          }
          checked.push_back(fmt::format("{}", fmt::join(names, ", ")));
          for (const auto& z : zones) {
            if (z.Name == refusedZone) {
              return Fail("zone check: /tmp/probe.conf:1: bad zone");
            }
          }
          return {};
        },
        .process = [this] { return process; },
        .ledger = ledger,
    };
    return RuntimeActivation(kTemplate, std::move(deps), std::move(recorded));
  }
  std::string commands() {
    std::string out = fmt::format("{}", fmt::join(bind.log, ", "));
    bind.log.clear();
    return out;
  }

  FakeBind bind;
  bool included = false;
  std::vector<std::string> checked;  // one entry per check: the zones judged
  std::string refusedZone;
  std::optional<std::string> process;  // BIND's process as the system shows it
  std::string ledger;                  // the ledger's path; "" keeps none
  logging::Capture cap;
};

TEST(RuntimeParsing, AddedZonesAsTheDatabasePrintsThem) {
  const HeldZones got = ParseAddedZones(
      "zone \"a.test\" { type slave; file \"/s/a.test.db\"; masters { 127.0.0.2; }; };\n"
      "zone \"B.Test.\" { type secondary; file \"/s/b.db\"; primaries { 2001:db8::1 port 53; }; };\n"
      "zone \"c.test\" in { type slave; masters {127.0.0.3;}; };\n"
      "zone \"d.test\" { type forward; forwarders { 192.0.2.1; }; };\n"
      "zone \"bad/name\" { type slave; masters { 127.0.0.2; }; };\n"
      "# not a zone\n"
      "zone \"unterminated { type slave; };");
  const HeldZones want = {
      {"a.test", "127.0.0.2"}, {"b.test", "2001:db8::1"}, {"c.test", "127.0.0.3"}, {"d.test", ""}};
  EXPECT_EQ(got, want);

  EXPECT_EQ(BootTime("version: BIND\nboot time: Tue, 15 Dec 2026 10:37:31 GMT\nlast configured: x\n"),
            "Tue, 15 Dec 2026 10:37:31 GMT");
  EXPECT_EQ(BootTime("server is up and running"), "");
}

TEST(RuntimeParsing, RecordedNamesAndZoneConfig) {
  const std::string file = "zone \"a.test\" {\n  type slave;\n};\nzone \"Evil\\\"x\" {};\nzone \"b.test\" {};\n"
                           "zone \"a.test\" {};\n";
  EXPECT_EQ(RecordedZoneNames(file, kTemplate), (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_TRUE(RecordedZoneNames(file, "[%DOMAIN_NAME%] x").empty()) << "no prefix to find names by";

  auto c = ZoneConfig(kTemplate, "a.test", " 127.0.0.2 ");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, cfgFor("a.test", "127.0.0.2"));
  EXPECT_FALSE(ZoneConfig("zone [%DOMAIN_NAME%] [%SERVER_IP%];", "a.test", "127.0.0.2").has_value());
}

// BIND's own checker finds the directory; a text database (BIND built without LMDB) is read
// as it is, and a BIND that never added a zone holds none.
TEST(RuntimeReadAdded, FindsTheDatabaseThroughBindsConfiguration) {
  if (!proc::LookPath("named-checkconf")) {
    GTEST_SKIP() << "named-checkconf is not installed";
  }
  mhaven::testing::TempDir dir;
  const std::string conf = dir.Join("named.conf");
  const std::string line = "zone \"a.test\" { type slave; file \"a.db\"; masters { 127.0.0.2; }; };\n";
  std::filesystem::create_directories(dir.Join("nz"));

  mhaven::testing::WriteFile(conf, "options { directory \"" + dir.path() + "\"; };\n");
  auto held = ReadAddedZones(bind::checkconf::RealHostParts(), conf);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  EXPECT_TRUE(held->empty());

  mhaven::testing::WriteFile(dir.Join("_default.nzf"), line);
  held = ReadAddedZones(bind::checkconf::RealHostParts(), conf);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  EXPECT_EQ(*held, (HeldZones{{"a.test", "127.0.0.2"}}));

  mhaven::testing::WriteFile(conf, "options { directory \"" + dir.path() + "\"; new-zones-directory \"nz\"; };\n");
  mhaven::testing::WriteFile(dir.Join("nz/_default.nzf"), "");
  held = ReadAddedZones(bind::checkconf::RealHostParts(), conf);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  EXPECT_TRUE(held->empty()) << "the new-zones-directory, relative to the directory, wins";

  mhaven::testing::WriteFile(conf, "options { recursion no; };\n");
  EXPECT_FALSE(ReadAddedZones(bind::checkconf::RealHostParts(), conf).has_value());

  // BIND's pid file, where its configuration names one, else its default.
  EXPECT_EQ(BindPidFile(bind::checkconf::RealHostParts(), conf).value_or("?"), "/run/named/named.pid");
  mhaven::testing::WriteFile(conf, "options { pid-file \"/run/b/named.pid\"; };\n");
  EXPECT_EQ(BindPidFile(bind::checkconf::RealHostParts(), conf).value_or("?"), "/run/b/named.pid");
}

// In hybrid activation BIND's configuration includes the node's zones file, most of what the
// checker would parse at a million zones: BIND's options are read with it hidden from the checker
// (here a file the checker would refuse, so that a read of it shows). Where it cannot be hidden
// (not root), it is read as before, which is said.
TEST(RuntimeReadAdded, TheIncludedZonesFileIsHiddenFromTheChecker) {
  if (!proc::LookPath("named-checkconf")) {
    GTEST_SKIP() << "named-checkconf is not installed";
  }
  mhaven::testing::TempDir dir;
  const std::string conf = dir.Join("named.conf");
  const std::string zones = dir.Join("mhaven-zones.conf");
  mhaven::testing::WriteFile(conf, fmt::format("options {{ directory \"{}\"; pid-file \"/run/h/named.pid\"; }};\n"
                                               "include \"{}\";\n",
                                               dir.path(), zones));
  mhaven::testing::WriteFile(zones, "not a zone statement\n");
  mhaven::testing::WriteFile(dir.Join("_default.nzf"),
                             "zone \"a.test\" { type slave; file \"a.db\"; masters { 127.0.0.2; }; };\n");

  if (::geteuid() == 0) {
    const auto real = bind::checkconf::RealHostParts();
    auto held = ReadAddedZones(real, conf, zones);
    ASSERT_TRUE(held.has_value()) << held.error().message();
    EXPECT_EQ(*held, (HeldZones{{"a.test", "127.0.0.2"}}));
    EXPECT_EQ(BindPidFile(real, conf, zones).value_or("?"), "/run/h/named.pid");
    EXPECT_EQ(mhaven::testing::ReadFile(zones), "not a zone statement\n");
  }
  // Not included (runtime activation): the whole configuration, as it always was.
  EXPECT_FALSE(ReadAddedZones(bind::checkconf::RealHostParts(), conf).has_value());

  bind::checkconf::HostParts noHiding = bind::checkconf::RealHostParts();
  int hidings = 0;
  noHiding.runHiding = [&hidings](auto, const std::string& program, const auto&, const std::string&) {
    ++hidings;
    proc::Outcome out;
    out.error = Error(fmt::format("cannot hide files from {}: unshare: operation not permitted", program));
    out.setup_failed = true;
    return out;
  };
  logging::Capture log;
  const auto held = ReadAddedZones(noHiding, conf, zones);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().message(), "named-checkconf -p: exit status 1");
  EXPECT_EQ(hidings, 1);
  EXPECT_EQ(log.Messages(),
            fmt::format("[runtime] cannot hide files from {}: unshare: operation not permitted; BIND's "
                        "added-zone database is read with the zones file read as well, which takes "
                        "minutes at a million zones\n",
                        *proc::LookPath("named-checkconf")));
}

// BIND's directory is writable by BIND's group. What lies there is read without following a
// link, waiting on a FIFO or reading a huge file, and the database is never written: the tool
// that prints it opens it read-write, so it only ever sees a private copy.
TEST(RuntimeReadAdded, BindsDirectoryIsReadWithoutFollowingOrWritingAnything) {
  if (!proc::LookPath("named-checkconf") || !proc::LookPath("named-nzd2nzf")) {
    GTEST_SKIP() << "BIND's tools are not installed";
  }
  mhaven::testing::TempDir dir;
  const std::string conf = dir.Join("named.conf");
  const std::string nzd = dir.Join("_default.nzd");
  const std::string nzf = dir.Join("_default.nzf");
  const std::string victim = dir.Join("victim");
  const std::string absent = dir.Join("made-by-root");
  mhaven::testing::WriteFile(conf, "options { directory \"" + dir.path() + "\"; };\n");
  auto link = [](const std::string& to) {
    return [to](const std::string& p) { ASSERT_EQ(::symlink(to.c_str(), p.c_str()), 0); };
  };
  struct Case {
    std::string name;
    std::string at;  // the database or the text file
    std::function<void(const std::string&)> plant;
    std::string err;  // empty: read, holding no zone
  };
  const Case cases[] = {
      {"an empty database", nzd, [](const std::string& p) { mhaven::testing::WriteFile(p, ""); }, ""},
      {"a link at the database", nzd, link(victim), nzd + " is a symbolic link: not followed"},
      {"a link to nothing at the database", nzd, link(absent), nzd + " is a symbolic link: not followed"},
      {"a FIFO at the database", nzd, [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       nzd + " is not a regular file"},
      {"an oversized database", nzd,
       [](const std::string& p) {
         mhaven::testing::WriteFile(p, "");
         ASSERT_EQ(::truncate(p.c_str(), (off_t{2} << 30) + 1), 0);
       },
       nzd + " is larger than 2147483648 bytes"},
      {"a link at the text file", nzf, link(victim), nzf + " is a symbolic link: not followed"},
      {"a FIFO at the text file", nzf, [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       nzf + " is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(nzd);
    std::filesystem::remove(nzf);
    mhaven::testing::WriteFile(victim, "");
    c.plant(c.at);
    auto held = ReadAddedZones(bind::checkconf::RealHostParts(), conf);
    if (c.err.empty()) {
      ASSERT_TRUE(held.has_value()) << held.error().message();
      EXPECT_TRUE(held->empty());
    } else {
      ASSERT_FALSE(held.has_value());
      EXPECT_EQ(held.error().message(), c.err);
    }
    EXPECT_EQ(std::filesystem::file_size(victim), 0u);
    EXPECT_FALSE(std::filesystem::exists(absent));
    if (c.name == "an empty database") {
      EXPECT_EQ(std::filesystem::file_size(nzd), 0u) << "the database was written";
    }
  }
}

// BIND's process is told by its pid file and /proc, with no question to BIND; anything that does
// not plainly show a running named is "not known", which makes the daemon ask BIND instead.
TEST(RuntimeBindProcess, PidFileAndProcShowWhoRunsAsBind) {
  // The 22nd field of /proc/<pid>/stat is the start time: 7788 here.
  const std::string tail = " S 1 77 77 0 -1 4194560 900 0 0 0 12 5 0 0 20 0 3 0 7788 104857600 5000";
  struct Case {
    std::string name;
    std::optional<std::string> pidFile;  // none: no pid file
    std::optional<std::string> stat;     // of /proc/4242; none: no such process
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"named running", "4242\n", "4242 (named)" + tail, "4242 7788"},
      {"another program under the number", "4242\n", "4242 (bash)" + tail, std::nullopt},
      {"a name with parentheses and spaces", "4242\n", "4242 (na (me)) d)" + tail, std::nullopt},
      {"no such process", "4242\n", std::nullopt, std::nullopt},
      {"no pid file", std::nullopt, "4242 (named)" + tail, std::nullopt},
      {"not a number", "42x\n", "4242 (named)" + tail, std::nullopt},
      {"a path instead of a number", "../4242\n", "4242 (named)" + tail, std::nullopt},
      {"stat cut short", "4242\n", "4242 (named) S 1 77", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mhaven::testing::TempDir dir;
    std::filesystem::create_directories(dir.Join("proc/4242"));
    if (c.pidFile) {
      mhaven::testing::WriteFile(dir.Join("named.pid"), *c.pidFile);
    }
    if (c.stat) {
      mhaven::testing::WriteFile(dir.Join("proc/4242/stat"), *c.stat);
    }
    EXPECT_EQ(BindProcess(dir.Join("named.pid"), dir.Join("proc")), c.want);
  }
}

TEST_F(RuntimeTest, SendsOnlyTheDifference) {
  auto rt = make();
  auto r = rt.Apply({{"a.test", "127.0.0.2"}, {"b.test", "127.0.0.2"}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(commands(), "addzone a.test, addzone b.test");
  EXPECT_EQ(r->added, 2u);

  r = rt.Apply({{"a.test", "127.0.0.2"}, {"b.test", "127.0.0.2"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(commands(), "") << "an unchanged set sends nothing";

  // The first entry of a name is the one the zones file keeps, for a new zone as for a held one.
  r = rt.Apply({{"a.test", "127.0.0.2"}, {"a.test", "127.0.0.3"}, {"b.test", "127.0.0.2"},
                {"n.test", "127.0.0.2"}, {"n.test", "127.0.0.3"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(commands(), "addzone n.test");
  EXPECT_EQ(bind.zones["n.test"], "127.0.0.2");
  r = rt.Apply({{"a.test", "127.0.0.2"}, {"b.test", "127.0.0.2"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(commands(), "delzone n.test");

  // Deletions first; a changed master is modified and then retransferred.
  r = rt.Apply({{"b.test", "127.0.0.3"}, {"c.test", "127.0.0.2"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(commands(), "delzone a.test, modzone b.test, addzone c.test, retransfer b.test");
  EXPECT_EQ((std::tuple{r->added, r->deleted, r->moved, r->failed}), (std::tuple{1u, 1u, 1u, 0u}));
  EXPECT_EQ(bind.zones, (std::map<std::string, std::string>{{"b.test", "127.0.0.3"}, {"c.test", "127.0.0.2"}}));
  EXPECT_EQ(bind.reads, 1) << "BIND's database is read once, not at every commit";

  // The change feed's retransfer skips what the last pass already handed to BIND.
  rt.Retransfer({"B.Test.", "c.test", "x.test", "bad/zone"});
  EXPECT_EQ(commands(), "retransfer x.test");
}

TEST_F(RuntimeTest, ReconcilesWithWhatBindHoldsAndLeavesOthersZonesAlone) {
  bind.zones = {{"a.test", "127.0.0.2"},      // recorded, wanted, right master: nothing
                {"b.test", "127.0.0.2"},      // recorded, wanted elsewhere: moved
                {"old.test", "127.0.0.2"},    // recorded, no longer wanted: deleted
                {"theirs.test", "10.0.0.1"}};  // never the node's: kept
  auto rt = make({"a.test", "b.test", "old.test", "gone.test"});
  auto r = rt.Apply({{"a.test", "127.0.0.2"}, {"b.test", "127.0.0.3"}, {"new.test", "127.0.0.2"}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(commands(), "delzone old.test, modzone b.test, addzone new.test, retransfer b.test");
  EXPECT_TRUE(bind.zones.contains("theirs.test"));
  EXPECT_NE(cap.Messages().find("[runtime] zone theirs.test was added to BIND by someone else; left alone"),
            std::string::npos);
  // A zone the node adopted from BIND is its own from then on.
  ASSERT_TRUE(rt.Apply({{"b.test", "127.0.0.3"}, {"new.test", "127.0.0.2"}}).has_value());
  EXPECT_EQ(commands(), "delzone a.test");
}

// A batch larger than its slice, against a BIND that takes 6 ms a command: each call sends about
// a second's worth and leaves the rest for Continue, which is no failure. What is left follows the
// newest set: a zone dropped meanwhile is never added, the newer master of a zone still waiting
// wins, a zone fed meanwhile goes out first, and after a re-read of BIND (a recheck) a whole pass
// sends exactly what BIND still lacks. Every zone is added once.
TEST_F(RuntimeTest, ABatchGoesOutInSlicesAndWhatIsLeftFollowsTheNewestSet) {
  using namespace std::chrono_literals;
  testing::ManualClock clock;
  std::map<std::string, int> adds;
  bind.onCommand = [&](const ControlCommand& c) {
    clock.now += 6ms;
    if (c[0] == "addzone") {
      ++adds[c[1]];
    }
  };
  auto rt = make();
  rt.SetSlice(clock, [&clock] { return clock.now + 1s; });
  std::vector<std::pair<std::size_t, std::size_t>> progress;
  rt.SetProgress([&progress](std::size_t done, std::size_t total) { progress.emplace_back(done, total); });
  std::vector<Zone> want;
  for (int i = 0; i < 1000; ++i) {
    want.push_back({fmt::format("z{:03}.test", i), "127.0.0.2"});
  }
  const auto start = clock.now;
  EXPECT_TRUE(rt.Commit(want));
  EXPECT_LE(clock.now - start, 1s + 128 * 6ms) << "one slice, overrun by a part at most";
  const std::size_t first = bind.zones.size();
  EXPECT_GE(first, 100u);
  EXPECT_EQ(rt.Unsent(), 1000 - first);
  EXPECT_EQ(rt.NotTaken(), 1000 - first);
  EXPECT_TRUE(rt.Continue());
  commands();

  // Meanwhile z999 (waiting) is dropped, z998 (waiting) and z000 (in BIND) move, new.test is fed.
  std::vector<Zone> newer(want.begin() + 1, want.end() - 2);
  newer.push_back({"z000.test", "127.0.0.3"});
  newer.push_back({"z998.test", "127.0.0.3"});
  newer.push_back({"new.test", "127.0.0.2"});
  const std::vector<ZoneChange> changed = {{"z999.test", std::nullopt},
                                           {"z998.test", "127.0.0.3"},
                                           {"z000.test", "127.0.0.3"},
                                           {"new.test", "127.0.0.2"}};
  EXPECT_TRUE(rt.Commit(VectorSource(newer), &changed));
  EXPECT_EQ(bind.log.at(0), "addzone new.test");
  EXPECT_EQ(bind.log.at(1), "modzone z000.test");
  EXPECT_EQ(bind.log.at(2), "addzone z998.test");
  EXPECT_GT(rt.Unsent(), 0u);

  // A recheck: BIND is read again and the whole set compared.
  rt.Resync();
  EXPECT_TRUE(rt.Commit(newer));
  while (rt.Unsent() > 0) {
    EXPECT_TRUE(rt.Continue());
  }
  std::map<std::string, std::string> wanted;
  for (const auto& z : newer) {
    wanted[z.Name] = z.IP;
  }
  EXPECT_EQ(bind.zones, wanted);
  EXPECT_EQ(adds.size(), wanted.size()) << "z999.test is never added";
  for (const auto& [name, n] : adds) {
    EXPECT_EQ(n, 1) << name;
  }
  EXPECT_EQ(rt.NotTaken(), 0u);
  EXPECT_EQ(LinesWith(cap.Messages(), "[alert]"), std::vector<std::string>{});
  // The step: one, moving across the slices, ended once.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front().first, 0u);
  EXPECT_EQ(progress.back().first, progress.back().second);
  EXPECT_EQ(std::count_if(progress.begin(), progress.end(), [](const auto& p) { return p.first == p.second; }), 1);
}

TEST_F(RuntimeTest, AnswersThatMeanDoneAndFailuresRetriedWithoutBlockingOthers) {
  auto rt = make();
  bind.zones = {};
  ASSERT_TRUE(rt.Apply({{"a.test", "127.0.0.2"}}).has_value());
  commands();
  // Behind the node's back: a.test deleted, b.test added; the node's next pass meets "not
  // found" and "already exists", and counts both as done.
  bind.zones = {{"b.test", "127.0.0.2"}};
  bind.broken = {"c.test"};
  auto r = rt.Apply({{"b.test", "127.0.0.2"}, {"c.test", "127.0.0.2"}, {"d.test", "127.0.0.2"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(commands(), "delzone a.test, addzone b.test, addzone c.test, addzone d.test, showzone b.test");
  EXPECT_EQ((std::tuple{r->added, r->deleted, r->failed}), (std::tuple{2u, 1u, 1u}));
  EXPECT_NE(cap.Messages().find("[runtime] rndc addzone c.test: rndc: 'addzone' failed: failure"), std::string::npos);

  // The failed zone is tried again at the next commit, and only it.
  bind.broken.clear();
  EXPECT_TRUE(rt.Commit({{"b.test", "127.0.0.2"}, {"c.test", "127.0.0.2"}, {"d.test", "127.0.0.2"}}));
  EXPECT_EQ(commands(), "addzone c.test");
}

TEST_F(RuntimeTest, NothingIsSentWhileTheZonesFileIsIncludedOrBindCannotBeRead) {
  auto rt = make();
  included = true;
  EXPECT_FALSE(rt.Commit({{"a.test", "127.0.0.2"}}));
  EXPECT_EQ(commands(), "");
  EXPECT_NE(cap.Messages().find("[runtime][alert] zone changes not applied to BIND: included — will retry next tick"),
            std::string::npos);

  included = false;
  bind.down = true;
  EXPECT_FALSE(rt.Commit({{"a.test", "127.0.0.2"}}));
  EXPECT_EQ(commands(), "");
  bind.down = false;
  EXPECT_TRUE(rt.Commit({{"a.test", "127.0.0.2"}}));
  EXPECT_EQ(commands(), "addzone a.test");
}

TEST_F(RuntimeTest, ABindRestartIsNoticedOnceAndReconciled) {
  auto rt = make();
  ASSERT_TRUE(rt.Apply({{"a.test", "127.0.0.2"}, {"b.test", "127.0.0.2"}}).has_value());
  commands();
  EXPECT_FALSE(rt.BindRestarted());
  bind.down = true;
  EXPECT_FALSE(rt.BindRestarted()) << "an unreachable BIND is not a restart";
  bind.down = false;
  // BIND came back without b.test (its database was replaced).
  bind.boot = "Tue, 15 Dec 2026 11:00:00 GMT";
  bind.zones.erase("b.test");
  EXPECT_TRUE(rt.BindRestarted());
  EXPECT_FALSE(rt.BindRestarted());
  ASSERT_TRUE(rt.Apply({{"a.test", "127.0.0.2"}, {"b.test", "127.0.0.2"}}).has_value());
  EXPECT_EQ(commands(), "addzone b.test");
  EXPECT_EQ(bind.reads, 2);

  // With BIND's process known, the process that gave the last boot time has not restarted; a
  // new one may have, and BIND is asked again.
  EXPECT_FALSE(rt.SameBindProcess()) << "not known";
  process = "4242 7788";
  EXPECT_FALSE(rt.SameBindProcess()) << "known, but not when BIND last answered";
  EXPECT_FALSE(rt.BindRestarted());
  EXPECT_TRUE(rt.SameBindProcess());
  process = "4300 9900";
  bind.boot = "Tue, 15 Dec 2026 11:30:00 GMT";
  EXPECT_FALSE(rt.SameBindProcess());
  bind.down = true;
  EXPECT_FALSE(rt.BindRestarted());
  EXPECT_FALSE(rt.SameBindProcess()) << "a process that has not answered yet is not taken";
  bind.down = false;
  EXPECT_TRUE(rt.BindRestarted());
  EXPECT_TRUE(rt.SameBindProcess());
  process.reset();
  EXPECT_FALSE(rt.SameBindProcess());

  // What the node asked for before the restart is still its own after the re-read, although
  // it was never in a record.
  bind.boot = "Tue, 15 Dec 2026 12:00:00 GMT";
  EXPECT_TRUE(rt.BindRestarted());
  ASSERT_TRUE(rt.Apply({{"b.test", "127.0.0.2"}}).has_value());
  EXPECT_EQ(commands(), "delzone a.test");
}

// An address is judged before its zone's command is built: one that BIND would read as more
// configuration never reaches it, and only that zone waits; the others go as usual.
TEST_F(RuntimeTest, AMasterAddressThatIsNotALiteralRefusesOnlyItsZonesCommand) {
  const std::string attack = "127.0.0.3; }; allow-transfer { any; }; also-notify { 127.0.0.9";
  struct Case {
    std::string ip;
    bool add;  // an addzone; else a modzone of a zone BIND holds
  };
  const Case cases[] = {
      {attack, true},
      {attack, false},
      {"127.0.0.3 port 5353", true},
      {"ns1.example.net", false},
      {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip + (c.add ? " add" : " move"));
    bind = FakeBind{};
    checked.clear();
    bind.zones = {{"x.test", "127.0.0.2"}, {"held.test", "127.0.0.2"}};
    auto rt = make({"x.test", "held.test"});
    const std::vector<Zone> want = {
        {"held.test", "127.0.0.2"}, {"ok.test", "127.0.0.2"}, {c.add ? "new.test" : "x.test", c.ip}};
    auto applied = rt.Apply(want);
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(applied->failed, 1u);
    EXPECT_EQ(commands(), c.add ? "delzone x.test, addzone ok.test" : "addzone ok.test");
    EXPECT_EQ(checked, std::vector<std::string>{"ok.test 127.0.0.2"});
    for (const auto& [name, master] : bind.zones) {
      EXPECT_EQ(master.find(' '), std::string::npos) << name << " " << master;
    }
    if (!c.add) {
      EXPECT_EQ(bind.zones.at("x.test"), "127.0.0.2");
    }
    EXPECT_NE(cap.Messages().find(fmt::format(
                  "{}: zone {} has invalid master IP {} \u2014 refusing to rewrite zones.conf (fix "
                  "the agent's IP on the controller)\n",
                  c.add ? "addzone new.test" : "modzone x.test", c.add ? "new.test" : "x.test",
                  Quote(c.ip))),
              std::string::npos)
        << cap.Messages();
    // Retried while it stands, and sent once it is fixed.
    ASSERT_TRUE(rt.Apply(want));
    EXPECT_EQ(commands(), "");
    auto fixed = want;
    fixed.back().IP = "127.0.0.3";
    ASSERT_TRUE(rt.Apply(fixed));
    EXPECT_EQ(commands(), c.add ? "addzone new.test" : "modzone x.test, retransfer x.test");
    cap.Clear();
  }
}

// Only the zones about to be added or moved are judged, all in one check, and a refusal sends
// nothing at all (no delete either), so BIND never sees a statement that failed and the next tick
// tries the same difference again.
// The commit lists the names that changed since the last pass, so that a million zones are not
// walked for one change. The list is trusted only after a pass that left BIND exactly as asked.
TEST_F(RuntimeTest, AChangeListIsFollowedOnlyAfterAnExactPass) {
  auto rt = make();
  const auto apply = [&rt](const std::vector<Zone>& zones, const std::vector<ZoneChange>& changed) {
    auto r = rt.Apply(VectorSource(zones), &changed);
    EXPECT_TRUE(r.has_value()) << r.error().message();
  };
  // The first pass reads BIND and looks at every zone, whatever the list says.
  apply({{"a.test", "127.0.0.2"}, {"b.test", "127.0.0.2"}}, {});
  EXPECT_EQ(commands(), "addzone a.test, addzone b.test");

  // Only listed names are looked at: c.test, in the set but not listed, is not.
  apply({{"a.test", "127.0.0.3"}, {"c.test", "127.0.0.2"}},
        {{"x.test", std::nullopt}, {"b.test", std::nullopt}, {"a.test", "127.0.0.3"}, {"a.test", "127.0.0.3"}});
  EXPECT_EQ(commands(), "delzone b.test, modzone a.test, retransfer a.test");

  // A failure makes the next pass a whole one, which finds c.test missing.
  bind.broken = {"d.test"};
  apply({{"a.test", "127.0.0.3"}, {"c.test", "127.0.0.2"}, {"d.test", "127.0.0.2"}}, {{"d.test", "127.0.0.2"}});
  EXPECT_EQ(commands(), "addzone d.test");
  bind.broken.clear();
  apply({{"a.test", "127.0.0.3"}, {"c.test", "127.0.0.2"}, {"d.test", "127.0.0.2"}}, {});
  EXPECT_EQ(commands(), "addzone c.test, addzone d.test");

  // So does a re-read of BIND.
  bind.zones.erase("a.test");
  rt.Resync();
  apply({{"a.test", "127.0.0.3"}, {"c.test", "127.0.0.2"}, {"d.test", "127.0.0.2"}}, {});
  EXPECT_EQ(commands(), "addzone a.test");
  apply({{"a.test", "127.0.0.3"}, {"c.test", "127.0.0.2"}, {"d.test", "127.0.0.2"}}, {});
  EXPECT_EQ(commands(), "");
}

TEST_F(RuntimeTest, OnlyAddedAndMovedZonesAreCheckedAndARefusalSendsNothing) {
  bind.zones = {{"keep.test", "10.0.0.1"}, {"move.test", "10.0.0.1"}, {"gone.test", "10.0.0.1"}};
  auto rt = make({"keep.test", "move.test", "gone.test"});
  const std::vector<Zone> want = {
      {"keep.test", "10.0.0.1"}, {"move.test", "10.0.0.2"}, {"new.test", "10.0.0.3"}};

  refusedZone = "new.test";
  auto refused = rt.Apply(want);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "zone check: /tmp/probe.conf:1: bad zone");
  EXPECT_EQ(checked, (std::vector<std::string>{"move.test 10.0.0.2, new.test 10.0.0.3"}));
  EXPECT_EQ(commands(), "");
  EXPECT_EQ(bind.zones.size(), 3u);

  refusedZone.clear();
  checked.clear();
  auto applied = rt.Apply(want);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(checked, (std::vector<std::string>{"move.test 10.0.0.2, new.test 10.0.0.3"}));
  EXPECT_EQ(commands(), "delzone gone.test, modzone move.test, addzone new.test, retransfer move.test");

  // Nothing to add or move: no check at all.
  checked.clear();
  ASSERT_TRUE(rt.Apply(want));
  EXPECT_EQ(checked, std::vector<std::string>{});
}

// BIND with a full added-zone database answers "failure" to an add yet serves the zone from
// memory, and "already exists" to the retry; a restart loses it. Such a zone is not done until
// BIND's database holds it, and the alert says which setting to raise.
TEST_F(RuntimeTest, AlreadyExistsIsDoneOnlyWhenBindsDatabaseHoldsTheZone) {
  auto rt = make();
  ASSERT_TRUE(rt.Commit({{"a.test", "127.0.0.2"}}));
  commands();
  bind.full = true;
  const std::vector<Zone> want = {{"a.test", "127.0.0.2"}, {"b.test", "127.0.0.2"}, {"c.test", "127.0.0.2"}};
  EXPECT_FALSE(rt.Commit(want));
  EXPECT_EQ(commands(), "addzone b.test, addzone c.test");
  EXPECT_EQ(rt.NotTaken(), 2u);

  cap.Clear();
  auto r = rt.Apply(want);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(commands(), "addzone b.test, addzone c.test, showzone b.test, showzone c.test");
  EXPECT_EQ((std::tuple{r->added, r->failed, r->memoryOnly}), (std::tuple{0u, 2u, 2u}));
  EXPECT_EQ(rt.NotTaken(), 2u);
  EXPECT_EQ(rt.MemoryOnly(), 2u);
  EXPECT_EQ(rt.held().size(), 1u) << "only a.test is held for good";
  EXPECT_NE(cap.Messages().find("[runtime][alert] 2 zones are held by BIND in memory only, missing from its "
                                "added-zone database (full?), and are lost at its next restart: raise lmdb-mapsize "
                                "in the options of named.conf and restart BIND"),
            std::string::npos)
      << cap.Messages();

  // The operator raised lmdb-mapsize and restarted BIND, which lost what it held in memory.
  bind.full = false;
  bind.memory.clear();
  bind.boot = "Tue, 15 Dec 2026 11:00:00 GMT";
  ASSERT_TRUE(rt.BindRestarted());
  EXPECT_TRUE(rt.Commit(want));
  EXPECT_EQ(commands(), "addzone b.test, addzone c.test");
  EXPECT_EQ(rt.NotTaken(), 0u);
  EXPECT_EQ(rt.MemoryOnly(), 0u);
  EXPECT_EQ(bind.zones.size(), 3u);
}

// Without allow-new-zones BIND refuses every add: one alert names the option, and none of the
// refused zones counts as taken.
TEST_F(RuntimeTest, PermissionDeniedNamesTheOptionAndNothingRefusedIsTaken) {
  auto rt = make();
  bind.denyNew = true;
  EXPECT_FALSE(rt.Commit({{"a.test", "127.0.0.2"}, {"b.test", "127.0.0.2"}}));
  EXPECT_EQ(rt.NotTaken(), 2u);
  EXPECT_EQ(LinesWith(cap.Messages(), "[runtime][alert]"),
            (std::vector<std::string>{
                "[runtime][alert] BIND refuses zones added at run time (\"permission denied\"): set "
                "allow-new-zones yes; in the options of named.conf and run rndc reconfig",
                "[runtime][alert] 2 zone changes failed \u2014 will retry next tick"}));
  EXPECT_TRUE(bind.zones.empty());

  bind.denyNew = false;
  EXPECT_TRUE(rt.Commit({{"a.test", "127.0.0.2"}, {"b.test", "127.0.0.2"}}));
  EXPECT_EQ(rt.NotTaken(), 0u);

  // Nothing could be sent at all: what BIND is known to hold still counts, the rest does not.
  included = true;
  EXPECT_FALSE(rt.Commit({{"a.test", "127.0.0.2"}, {"b.test", "127.0.0.2"}, {"c.test", "127.0.0.2"}}));
  EXPECT_EQ(rt.NotTaken(), 1u);
}

// The ledger of added zones: what the node may delete from BIND, durable across failures and
// restarts of the daemon. Each `make` below is a new process of the daemon over the same ledger.
class LedgerTest : public RuntimeTest {
 protected:
  LedgerTest() { ledger = LedgerPath(dir.Join("mhaven-zones.conf")); }
  std::set<std::string> onDisk() {
    auto names = ReadLedger(ledger);
    EXPECT_TRUE(names.has_value()) << names.error().message();
    if (!names || !*names) {
      return {};
    }
    return {(*names)->begin(), (*names)->end()};
  }
  testing::TempDir dir;
};

TEST_F(LedgerTest, AZoneIsOnDiskBeforeItsAddAndLeavesOnlyWhenBindDeletedIt) {
  EXPECT_EQ(ledger, dir.Join(".mhaven-zones.conf.added"));
  std::vector<std::string> atAdd;
  bind.onCommand = [&](const ControlCommand& c) {
    if (c[0] == "addzone") {
      atAdd.push_back(fmt::format("{} {}", c[1], onDisk().contains(c[1])));
    }
  };
  {
    auto rt = make();
    ASSERT_TRUE(rt.Apply({{"a.test", "127.0.0.2"}, {"b.test", "127.0.0.2"}}));
    EXPECT_EQ(atAdd, (std::vector<std::string>{"a.test true", "b.test true"}));
    // BIND refuses the delete: the zone stays the node's, whatever the record says next.
    bind.broken = {"a.test"};
    EXPECT_FALSE(rt.Commit({{"b.test", "127.0.0.2"}}));
    EXPECT_EQ(onDisk(), (std::set<std::string>{"a.test", "b.test"}));
  }
  commands();
  bind.broken.clear();
  {
    // The restarted daemon's record no longer names a.test; its ledger does.
    auto rt = make({"b.test"});
    ASSERT_TRUE(rt.Apply({{"b.test", "127.0.0.2"}}));
    EXPECT_EQ(commands(), "delzone a.test");
    EXPECT_EQ(onDisk(), (std::set<std::string>{"b.test"}));
    EXPECT_EQ(cap.Messages().find("someone else"), std::string::npos) << cap.Messages();
  }
  {
    // Killed after the add left, before anything else was written: the next process deletes
    // the zone once the controller dropped it.
    auto rt = make({"b.test"});
    bind.onCommand = [](const ControlCommand&) {};
    ASSERT_TRUE(rt.Apply({{"b.test", "127.0.0.2"}, {"c.test", "127.0.0.2"}}));
    commands();
  }
  auto rt = make({"b.test"});
  ASSERT_TRUE(rt.Apply({{"b.test", "127.0.0.2"}}));
  EXPECT_EQ(commands(), "delzone c.test");
  EXPECT_EQ(bind.zones, (std::map<std::string, std::string>{{"b.test", "127.0.0.2"}}));
}

TEST_F(LedgerTest, StartsFromTheRecordOnceAndAdoptsWhatTheControllerLists) {
  bind.zones = {{"a.test", "127.0.0.2"}, {"old.test", "127.0.0.2"}, {"theirs.test", "10.0.0.1"},
                {"listed.test", "10.0.0.1"}};
  {
    // No ledger yet (an upgrade): the previous zones file names the node's zones.
    auto rt = make({"a.test", "old.test"});
    ASSERT_TRUE(rt.Apply({{"a.test", "127.0.0.2"}, {"listed.test", "127.0.0.2"}}));
    EXPECT_EQ(commands(), "delzone old.test, modzone listed.test, retransfer listed.test");
    EXPECT_NE(cap.Messages().find("[runtime] ledger of the zones added to BIND started in " + ledger +
                                  " with the 2 zones of the zones file"),
              std::string::npos);
    EXPECT_NE(cap.Messages().find("[runtime] zone listed.test was added to BIND by someone else and the "
                                  "controller lists it: adopted"),
              std::string::npos);
    EXPECT_NE(cap.Messages().find("[runtime] zone theirs.test was added to BIND by someone else; left alone"),
              std::string::npos);
    EXPECT_EQ(onDisk(), (std::set<std::string>{"a.test", "listed.test"}));
  }
  // Once there is a ledger the record no longer counts: theirs.test stays although the record
  // now names it, and the adopted zone goes when the controller drops it.
  auto rt = make({"a.test", "listed.test", "theirs.test"});
  ASSERT_TRUE(rt.Apply({{"a.test", "127.0.0.2"}}));
  EXPECT_EQ(commands(), "delzone listed.test");
  EXPECT_TRUE(bind.zones.contains("theirs.test"));
  EXPECT_EQ(onDisk(), (std::set<std::string>{"a.test"}));
}

TEST_F(LedgerTest, AnAddBindRefusedStaysUntilBindIsReadWithoutIt) {
  auto rt = make();
  bind.broken = {"x.test"};
  EXPECT_FALSE(rt.Commit({{"x.test", "127.0.0.2"}}));
  EXPECT_EQ(onDisk(), (std::set<std::string>{"x.test"})) << "BIND may have taken it after all";
  bind.broken.clear();
  // Dropped by the controller: no delzone goes out for a zone BIND is not known to hold (BIND
  // would delete a zone of its own configuration by that name)...
  ASSERT_TRUE(rt.Apply(std::vector<Zone>{}));
  EXPECT_EQ(onDisk(), (std::set<std::string>{"x.test"}));
  // ...and BIND's database read without it clears it.
  rt.Resync();
  ASSERT_TRUE(rt.Apply(std::vector<Zone>{}));
  EXPECT_EQ(commands(), "addzone x.test");
  EXPECT_EQ(onDisk(), std::set<std::string>{});
}

TEST_F(LedgerTest, NothingIsAddedWhenTheLedgerCannotBeWritten) {
  const std::string sub = dir.Join("sub");
  ledger = sub + "/.mhaven-zones.conf.added";
  auto rt = make();
  EXPECT_FALSE(rt.Commit({{"a.test", "127.0.0.2"}}));
  EXPECT_EQ(commands(), "");
  EXPECT_NE(cap.Messages().find("[runtime][alert] zone changes not applied to BIND: start the ledger of the "
                                "zones added to BIND:"),
            std::string::npos)
      << cap.Messages();

  std::filesystem::create_directory(sub);
  EXPECT_TRUE(rt.Commit({{"a.test", "127.0.0.2"}}));
  EXPECT_EQ(commands(), "addzone a.test");
  std::filesystem::remove_all(sub);
  EXPECT_FALSE(rt.Commit({{"a.test", "127.0.0.2"}, {"b.test", "127.0.0.2"}}));
  EXPECT_EQ(commands(), "");
  EXPECT_NE(cap.Messages().find("zone changes not applied to BIND: ledger of the zones added to BIND not "
                                "written, nothing sent:"),
            std::string::npos);
}

TEST_F(RuntimeTest, ZonesBindLostWithoutARestartAreFoundAndAddedAgain) {
  auto rt = make();
  EXPECT_FALSE(rt.VerifyHeld()) << "nothing to verify before BIND was first read";
  EXPECT_EQ(bind.reads, 0);
  const std::vector<Zone> want = {{"a.test", "127.0.0.2"}, {"b.test", "127.0.0.2"}, {"c.test", "127.0.0.2"}};
  ASSERT_TRUE(rt.Apply(want));
  bind.zones["theirs.test"] = "10.0.0.1";
  commands();

  // Everything in place: the database lists every zone, and BIND serves those asked about.
  EXPECT_FALSE(rt.VerifyHeld());
  EXPECT_EQ(std::set<std::string>(bind.log.begin(), bind.log.end()),
            (std::set<std::string>{"showzone a.test", "showzone b.test", "showzone c.test"}))
      << "only the node's zones are asked about";

  // Someone deleted b.test by hand: the database no longer lists it.
  bind.zones.erase("b.test");
  EXPECT_TRUE(rt.VerifyHeld());
  EXPECT_NE(cap.Messages().find("[runtime][alert] BIND's added-zone database lacks 1 zone the daemon added: "
                                "[b.test] \u2014 adding them again"),
            std::string::npos)
      << cap.Messages();
  commands();
  EXPECT_TRUE(rt.Commit(want));
  EXPECT_EQ(commands(), "addzone b.test");

  // A reconfig with allow-new-zones no: the database is intact, BIND serves none of them.
  bind.addedDropped = true;
  EXPECT_TRUE(rt.VerifyHeld());
  EXPECT_NE(cap.Messages().find("[runtime][alert] BIND does not serve 3 of 3 zones asked about that its "
                                "added-zone database lists: [a.test b.test c.test]"),
            std::string::npos)
      << cap.Messages();
  commands();
  EXPECT_FALSE(rt.Commit(want)) << "BIND refuses them back: the commit stays to be retried";
  EXPECT_EQ(commands(), "addzone a.test, addzone b.test, addzone c.test");

  // Allowed again (BIND loads its database at the reconfig): the retry finds them there.
  bind.addedDropped = false;
  EXPECT_TRUE(rt.Commit(want));
  EXPECT_FALSE(rt.VerifyHeld());

  // A BIND that cannot be asked proves nothing either way.
  bind.down = true;
  EXPECT_FALSE(rt.VerifyHeld());
  EXPECT_NE(cap.Messages().find("[runtime] cannot verify the zones BIND holds: read BIND's added zones:"),
            std::string::npos);
}

TEST_F(RuntimeTest, VerificationAsksAboutADifferentFewZonesEachTime) {
  auto rt = make();
  std::vector<Zone> want;
  for (int i = 0; i < 20; ++i) {
    want.push_back({fmt::format("z{:02}.test", i), "127.0.0.2"});
  }
  ASSERT_TRUE(rt.Apply(want));
  commands();
  std::set<std::string> asked;
  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(rt.VerifyHeld());
    std::size_t n = 0;
    for (const auto& line : bind.log) {
      ++n;
      asked.insert(line);
    }
    EXPECT_EQ(n, kServedProbes) << "one verification asks about a bounded number of zones";
    bind.log.clear();
  }
  EXPECT_EQ(asked.size(), want.size()) << "three rounds of eight cover twenty zones";
}

}  // namespace
}  // namespace mhaven::bind
