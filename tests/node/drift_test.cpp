#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <set>
#include <stop_token>

#include "common/process.h"
#include "logging/logging.h"
#include "bind/drift.h"
#include "node/harness.h"
#include "bind/writer.h"
#include "status/metrics_file.h"
#include "support/temp_dir.h"

namespace mhaven::node {
namespace {

TEST(DriftTest, ZoneCountFromRndcStatus) {
  struct Case {
    std::string_view out;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"version: BIND 9.18.49\nnumber of zones: 103 (97 automatic)\ndebug level: 0\n", 6},
      {"number of zones: 5\n", 5},
      {"number of zones: 0 (0 automatic)", 0},
      {"server is up and running\n", std::nullopt},
      {"number of zones: many\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(bind::ConfiguredZoneCount(c.out), c.want);
  }
}

class DriftFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slaves = tmp.Join("slaves");
    ASSERT_EQ(::mkdir(slaves.c_str(), 0755), 0);
    cfg.ZoneFile = tmp.Join("zones.conf");
    cfg.ZoneTemplate = "zone \"[%DOMAIN_NAME%]\" { type slave; file \"" + slaves +
                       "/[%DOMAIN_NAME%].db\"; masters { [%SERVER_IP%]; }; };";
  }

  void zonesFile(const std::vector<std::string>& names) {
    std::string file;
    for (const auto& n : names) {
      file += bind::render(cfg.ZoneTemplate, n, "10.0.0.1") + "\n";
    }
    mhaven::testing::WriteFile(cfg.ZoneFile, file);
  }
  void dataFile(const std::string& name) { mhaven::testing::WriteFile(slaves + "/" + name, "x"); }

  mhaven::testing::TempDir tmp;
  std::string slaves;
  config::Config cfg;
};

TEST_F(DriftFilesTest, NeverTransferredZonesAndOrphanedFiles) {
  zonesFile({"a.test", "b.test", "c.test"});
  dataFile("a.test.db");
  dataFile("b.test.db");
  dataFile("b.test.db.jnl");    // b's journal
  dataFile("gone.test.db");     // left by a delete
  dataFile("gone.test.db.jnl");
  dataFile("tmp-Xy12AbCd");     // a transfer in progress
  // BIND's added-zone database, its lock and the text forms of it, in a data directory that is
  // also BIND's working directory.
  for (const char* f : {"_default.nzd", "_default.nzd-lock", "_default.nzf", "_default.nzf~", "internal.nzd"}) {
    dataFile(f);
  }
  ASSERT_EQ(::mkdir((slaves + "/sub").c_str(), 0755), 0);

  auto d = bind::MeasureDrift(bind::RealBindPaths(), cfg,
                        [] { return Result<std::string>("number of zones: 4 (2 automatic)\n"); });
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->fileZones, 3);
  EXPECT_EQ(d->dataDir, slaves);
  EXPECT_EQ(d->neverTransferred, std::vector<std::string>{"c.test"});
  EXPECT_EQ(d->orphanFiles, (std::vector<std::string>{"gone.test.db", "gone.test.db.jnl"}));
  EXPECT_EQ(d->bindZones, 2);
  EXPECT_EQ(d->bindMissing(), 1);
  EXPECT_EQ(d->String(),
            "Drift: zones file holds 3 zones\n"
            "  BIND has 2 zones configured (its own zones included): at least 1 zone of the file missing\n"
            "  never transferred (no data file in " + slaves + "): 1\n"
            "    c.test\n"
            "  orphaned data files in " + slaves + " (no zone of the file; not removed): 2\n"
            "    gone.test.db\n"
            "    gone.test.db.jnl\n");
  EXPECT_EQ(mhaven::testing::ReadFile(slaves + "/gone.test.db"), "x") << "reported, never removed";
}

TEST_F(DriftFilesTest, ListsTheFirstTwentyNamesAndSaysWhatIsUnknown) {
  std::vector<std::string> names;
  for (int i = 0; i < 25; ++i) {
    names.push_back(fmt::format("z{:02}.test", i));
  }
  zonesFile(names);
  auto d = bind::MeasureDrift(bind::RealBindPaths(), cfg,
                        [] { return Result<std::string>(Fail("rndc status: exit status 1")); });
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->neverTransferred.size(), 25u);
  const std::string s = d->String();
  EXPECT_NE(s.find("  BIND zone count unknown: rndc status: exit status 1\n"), std::string::npos) << s;
  EXPECT_NE(s.find("    z19.test\n    ... and 5 more\n"), std::string::npos) << s;
  EXPECT_EQ(s.find("z20.test"), std::string::npos) << s;

  // A template without a data file per zone leaves the files alone.
  cfg.ZoneTemplate = "zone \"[%DOMAIN_NAME%]\" { type slave; masters { [%SERVER_IP%]; }; };";
  zonesFile({"a.test"});
  auto none = bind::MeasureDrift(bind::RealBindPaths(), cfg,
                           [] { return Result<std::string>("number of zones: 1\n"); });
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->dataDir, "");
  EXPECT_TRUE(none->neverTransferred.empty());
  EXPECT_EQ(none->bindMissing(), 0);
}

// --check in runtime mode: zones the daemon added and BIND lacks are problems, from its ledger (or
// the zones file before there is one) against BIND's database and, for a few, BIND itself.
TEST_F(DriftFilesTest, ZonesTheDaemonAddedThatBindLacks) {
  class Control : public bind::BindControl {
   public:
    std::set<std::string> served;
    bool down = false;
    std::vector<bind::ControlReply> Send(const std::vector<bind::ControlCommand>& commands) override {
      std::vector<bind::ControlReply> out;
      for (const auto& c : commands) {
        if (down) {
          out.push_back({false, "connection refused"});
        } else if (served.contains(c.at(1))) {
          out.push_back({true, "zone \"" + c[1] + "\" { };"});
        } else {
          out.push_back({false, "rndc: 'showzone' failed: not found"});
        }
      }
      return out;
    }
  };
  struct Case {
    std::string name;
    std::optional<std::string> ledger;  // none: no ledger yet
    bind::HeldZones database;
    std::set<std::string> served;
    bool down;
    std::vector<std::string> want;
  };
  const bind::HeldZones all = {{"a.test", "10.0.0.1"}, {"b.test", "10.0.0.1"}};
  const Case cases[] = {
      {"all there, no ledger yet", std::nullopt, all, {"a.test", "b.test"}, false, {}},
      {"all there; a zone of the ledger no longer wanted is none of the check's business", "a.test\nb.test\nold.test\n",
       all, {"a.test", "b.test"}, false, {}},
      {"deleted by hand", "# head\na.test\nb.test\n", {{"a.test", "10.0.0.1"}}, {"a.test"}, false,
       {"[runtime] BIND lacks 1 zone the daemon added (not in its added-zone database): [b.test] \u2014 the "
        "running daemon adds them again"}},
      {"only in the zones file, not the daemon's", "a.test\n", {{"a.test", "10.0.0.1"}}, {"a.test"}, false, {}},
      {"dropped by BIND's configuration", "a.test\nb.test\n", all, {}, false,
       {"[runtime] BIND does not serve 2 of 2 zones asked about that the daemon added and its added-zone database "
        "lists: [a.test b.test] \u2014 BIND's configuration dropped its added zones; set allow-new-zones yes; and "
        "run rndc reconfig"}},
      {"BIND not reachable", "a.test\n", all, {}, true,
       {"[runtime] cannot ask BIND which zones it serves: rndc showzone a.test: connection refused"}},
  };
  zonesFile({"a.test", "b.test"});
  const std::string ledger = bind::LedgerPath(cfg.ZoneFile);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(ledger.c_str());
    if (c.ledger) {
      mhaven::testing::WriteFile(ledger, *c.ledger, 0600);
    }
    Control control;
    control.served = c.served;
    control.down = c.down;
    auto got = bind::CheckAddedZones(cfg, [&] { return Result<bind::HeldZones>(c.database); }, control);
    EXPECT_EQ(got, c.want);
  }
  auto unreadable = bind::CheckAddedZones(
      cfg, [] { return Result<bind::HeldZones>(Fail("named-nzd2nzf: exit status 1")); }, *bind::NewRndcControl(""));
  EXPECT_EQ(unreadable, std::vector<std::string>{"[runtime] cannot read BIND's added zones: named-nzd2nzf: exit status 1"});
}

// Hybrid mode: the zones file is the base, compared as include mode's file is; the zones added at
// run time are the ledger's (less those the base took since), compared with BIND's database, and
// their data files are not orphans.
TEST_F(DriftFilesTest, HybridBaseAndTheZonesAddedAtRunTime) {
  class Control : public bind::BindControl {
   public:
    std::vector<bind::ControlReply> Send(const std::vector<bind::ControlCommand>& commands) override {
      std::vector<bind::ControlReply> out;
      for (const auto& c : commands) {
        asked.push_back(c.at(1));
        out.push_back({true, "zone \"" + c[1] + "\" { };"});
      }
      return out;
    }
    std::vector<std::string> asked;
  };
  cfg.BindActivation = "hybrid";
  zonesFile({"a.test", "n.test"});
  for (const char* f : {"a.test.db", "b.test.db", "c.test.db.jnl", "gone.test.db"}) {
    dataFile(f);
  }
  const std::string ledger = bind::LedgerPath(cfg.ZoneFile);
  // a.test went into the base with a rebase; the ledger forgets it at the next commit.
  mhaven::testing::WriteFile(ledger, "# zones added\nb.test\nc.test\na.test\n", 0600);

  auto d = bind::MeasureDrift(bind::RealBindPaths(), cfg,
                              [] { return Result<std::string>("number of zones: 5 (2 automatic)\n"); });
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->fileZones, 2);
  EXPECT_EQ(d->neverTransferred, std::vector<std::string>{"n.test"});
  EXPECT_EQ(d->orphanFiles, std::vector<std::string>{"gone.test.db"});
  // BIND's count holds the zones added at run time too: three configured for two of the base and
  // two added is one missing, which the base's count alone would hide.
  EXPECT_EQ(d->bindMissing(), 1);
  EXPECT_TRUE(d->String().starts_with(
      "Drift: zones file holds 2 zones, and 2 were added at run time\n"
      "  BIND has 3 zones configured (its own zones included): at least 1 zone missing\n"))
      << d->String();

  struct Case {
    std::string name;
    bool ledger;
    bind::HeldZones database;
    std::vector<std::string> want;
    std::vector<std::string> asked;  // showzone
  };
  const Case cases[] = {
      {"BIND holds every zone added", true, {{"b.test", "10.0.0.1"}, {"c.test", "10.0.0.2"}}, {},
       {"b.test", "c.test"}},
      {"one lost", true, {{"b.test", "10.0.0.1"}},
       {"[hybrid] BIND lacks 1 zone the daemon added (not in its added-zone database): [c.test] \u2014 the "
        "running daemon adds them again"},
       {"b.test"}},
      // The base's zones are never added at run time, whatever the database says of them.
      {"no ledger: nothing added", false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.ledger) {
      ::unlink(ledger.c_str());
    }
    Control control;
    int reads = 0;
    auto got = bind::CheckAddedZones(cfg, [&] {
      ++reads;
      return Result<bind::HeldZones>(c.database);
    }, control);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(control.asked, c.asked);
    EXPECT_EQ(reads, c.ledger ? 1 : 0);
  }
}

// The daemon's metrics file carries the drift: measured at the first tick, then at most every five
// minutes (a measure reads the whole zones file), a figure that could not be found left out.
TEST(DriftMetricsTest, MeasuredForTheMetricsFileAtMostEveryFiveMinutes) {
  using namespace std::chrono_literals;
  testing::Harness h;
  h.cfg.MetricsFile = "/var/lib/prometheus/node-exporter/mhavennode.prom";
  int measures = 0;
  Result<bind::Drift> next = bind::Drift{.fileZones = 5,
                             .dataDir = "/var/cache/bind/slaves",
                             .neverTransferred = {"a.test", "b.test"},
                             .orphanFiles = {"gone.test.db"},
                             .bindZones = 4,
                             .bindError = ""};
  h.measureDrift = [&](const config::Config& cfg) {
    EXPECT_EQ(cfg.ZoneFile, h.cfg.ZoneFile);
    ++measures;
    return next;
  };
  logging::Capture cap;
  Node& n = h.started();
  std::stop_source stop;
  const auto tick = [&](std::chrono::seconds later) {
    h.clock.now += later;
    n.tick(stop.get_token());
    std::map<std::string, double> got;
    for (const auto& m : h.metricWrites.back().second) {
      if (m.name.starts_with("drift_")) {
        got[m.name] = m.value;
      }
    }
    return got;
  };
  using Figures = std::map<std::string, double>;
  const double at = 1767268800;  // the harness's wall clock

  EXPECT_EQ(tick(0s), (Figures{{"drift_never_transferred_zones", 2},
                              {"drift_orphaned_data_files", 1},
                              {"drift_bind_missing_zones", 1},
                              {"drift_measured_timestamp_seconds", at}}));
  // The figures of the names and help texts the node really writes pass the format's checker.
  if (proc::LookPath("promtool")) {
    auto check = proc::Run({.program = "sh",
                            .args = {"-c", "printf '%s' \"$1\" | promtool check metrics", "sh",
                                     status::RenderMetrics(h.metricWrites.back().second)},
                            .timeout = 60s,
                            .capture = proc::Capture::kCombined});
    EXPECT_TRUE(check.ok()) << check.output;
    EXPECT_EQ(check.output, "");
  }

  next->neverTransferred.clear();
  EXPECT_EQ(tick(60s)["drift_never_transferred_zones"], 2) << "not measured again within 5 minutes";
  EXPECT_EQ(measures, 1);
  EXPECT_EQ(tick(300s)["drift_never_transferred_zones"], 0);
  EXPECT_EQ(measures, 2);

  // BIND's count unknown, and a template without a data file per zone: those figures are left
  // out, not shown as 0.
  next->bindZones.reset();
  next->dataDir.clear();
  EXPECT_EQ(tick(300s), (Figures{{"drift_measured_timestamp_seconds", at}}));

  // A zones file that cannot be read: logged, and no stale figures stay.
  next = std::unexpected(Error("open /etc/bind/zones.conf: Permission denied"));
  EXPECT_EQ(tick(300s), Figures{});
  EXPECT_NE(cap.Messages().find("[status] drift not measured: open /etc/bind/zones.conf: "
                                "Permission denied"),
            std::string::npos)
      << cap.Messages();

  // Without the metrics file nothing is measured.
  testing::Harness plain;
  plain.measureDrift = [&](const config::Config&) {
    ++measures;
    return next;
  };
  const int before = measures;
  plain.started().tick(stop.get_token());
  EXPECT_EQ(measures, before);
}

}  // namespace
}  // namespace mhaven::node
