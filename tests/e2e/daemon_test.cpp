// The built daemon, started the way systemd starts it, against real BIND servers and the local
// HTTPS controller, all inside private namespaces. What is checked is what an operator sees: the
// answers of the secondary, the log, the status file and the exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <stop_token>
#include <map>
#include <csignal>
#include <ctime>
#include <iostream>
#include <set>
#include <fstream>
#include <thread>
#include <filesystem>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "common/build_info.h"
#include "common/fd.h"
#include "common/process.h"
#include "common/unicode.h"
#include "config/config.h"
#include "bind/checkconf.h"
#include "bind/drift.h"
#include "bind/runtime.h"
#include "support/background_process.h"
#include "support/bind_harness.h"
#include "support/test_controller.h"
#include "support/private_ns.h"
#include "support/temp_dir.h"

namespace mhaven::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kConfigPath = "/etc/mhavennode.conf";
constexpr const char* kLogPath = "/var/log/mhavennode.log";
constexpr const char* kStatusPath = "/run/marlhaven/mhavennode-status.json";
constexpr const char* kLockPath = "/run/mhavennode.lock";

using nlohmann::json;

json agent(int id, std::string_view name, std::string_view ip) { return {{"id", id}, {"name", name}, {"IP", ip}}; }
// Agents of the controller: "alpha" masters from primary 2, "beta" from primary 3.
const json kAlpha = agent(1, "alpha", kPrimary2);
const json kBeta = agent(2, "beta", kPrimary3);

json zone(std::string_view name, std::int64_t inserted) { return {{"zone", name}, {"insert_date", inserted}}; }
json excluded(std::string_view server, std::string_view zoneName) {
  return {{"name", server}, {"zone", zoneName}, {"insert_date", 1}};
}
json change(std::string_view server, std::string_view action, std::string_view zoneName) {
  static int id = 0;
  return {{"id", ++id}, {"server_name", server}, {"action", action}, {"zone", zoneName}, {"timestamp", 1000 + id}};
}

// Every endpoint the daemon calls.
const char* const kApiPaths[] = {"/api/servers/agents", "/api/zones/agent", "/api/zones/list_excluded",
                                  "/api/logs/changes",   "/api/last_seen",   "/api/version",
                                  "/api/zones/count"};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// How long the soak runs: MHAVEN_SOAK_SECONDS, 0 when unset.
long soakSeconds() {
  const char* v = std::getenv("MHAVEN_SOAK_SECONDS");
  return v != nullptr ? std::strtol(v, nullptr, 10) : 0;
}

class DaemonE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InPrivateNamespaces()) {
      GTEST_SKIP() << "needs root for private namespaces";
    }
    // Before BIND and the controller start: the soak is only run on request.
    if (std::string_view(::testing::UnitTest::GetInstance()->current_test_info()->name())
            .starts_with("Soak") &&
        soakSeconds() == 0) {
      GTEST_SKIP() << "set MHAVEN_SOAK_SECONDS to run the soak";
    }
    // Tests of one program run share its namespaces; each starts from a machine that never ran
    // the daemon.
    for (const char* p : {kConfigPath, kLogPath, kStatusPath, kLockPath}) {
      ::unlink(p);
    }
    auto bind = BindHarness::Start(tmp_.path(), primaryZones_);
    ASSERT_TRUE(bind.has_value()) << bind.error().message();
    bind_.emplace(std::move(*bind));
    ctl_.emplace();
    // The daemon verifies the controller's certificate against the system's trusted roots, as
    // it would a real one; in the namespace those roots include the test controller's.
    auto trust = proc::Run({.program = "bash",
                            .args = {std::string(MHAVEN_SOURCE_DIR) + "/tests/e2e/trust_cert.sh", ctl_->certFile()},
                            .timeout = 30s});
    ASSERT_TRUE(trust.ok()) << trust.output;
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "---- daemon log\n" << readFile(kLogPath) << "---- daemon output\n"
                << readFile(tmp_.Join("daemon.out"));
      if (bind_) {
        std::cerr << "---- secondary log\n" << bind_->SecondaryLog();
      }
      if (ctl_) {
        std::cerr << "---- controller requests\n" << ctl_->Requests().dump(1) << "\n";
      }
    }
    daemon_.reset();
    ctl_.reset();
    bind_.reset();
  }

  std::string config() const {
    return fmt::format(
        "controller_url={}\n"
        "token={}\n"
        "interval=1\n"
        "zone_file={}\n"
        "zone_template={}\n"
        "rndc_path=/usr/sbin/rndc\n{}",
        ctl_->host(), ctl_->token(), kZonesFile, bind_->TemplateConfigValue(), extraConfig_);
  }

  // Starts the daemon as the unit does: in the foreground, with -c, under a systemd invocation
  // id (so the log goes to the file only). Waits until its first commit is done (or, given, until
  // `firstLine` is logged).
  void startDaemon(std::string_view firstLine = "[write] wrote ") {
    WriteFile(kConfigPath, config(), 0600);
    auto d = BackgroundProcess::Start({.program = MHAVEN_BINARY,
                                       .args = {"-c", kConfigPath},
                                       .env = {{"INVOCATION_ID", "e2e"}},
                                       .output_file = tmp_.Join("daemon.out")});
    ASSERT_TRUE(d.has_value()) << d.error().message();
    // A restarted daemon appends to the same log: only a line logged after this start counts.
    const std::size_t before = countInLog(firstLine);
    daemon_.emplace(std::move(*d));
    ASSERT_TRUE(WaitUntil([&] { return countInLog(firstLine) > before; }, 60s)) << "no first commit";
  }

  // SIGTERM, and the clean exit that must follow.
  void stopDaemon() {
    daemon_->Signal(SIGTERM);
    const auto st = daemon_->Wait(30s);
    ASSERT_TRUE(st.has_value()) << "daemon did not stop within 30s of SIGTERM";
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << DescribeWaitStatus(*st);
    daemon_.reset();
  }

  std::string log() const { return readFile(kLogPath); }

  bool waitForLog(std::string_view text, std::chrono::milliseconds timeout) {
    return WaitUntil([&] { return log().find(text) != std::string::npos; }, timeout);
  }

  std::size_t countInLog(std::string_view text) const { return countOf(log(), text); }

  static std::size_t countOf(const std::string& hay, std::string_view text) {
    std::size_t n = 0;
    for (auto pos = hay.find(text); pos != std::string::npos; pos = hay.find(text, pos + 1)) {
      ++n;
    }
    return n;
  }

  std::optional<json> status() const {
    auto j = json::parse(readFile(kStatusPath), nullptr, false);
    if (j.is_discarded()) {
      return std::nullopt;
    }
    return j;
  }

  // Every controller endpoint answers 503 until restore(), as when the controller behind its
  // proxy is down. What the controller holds (its pending changes too) is kept.
  void takeDown() {
    for (const char* path : kApiPaths) {
      ctl_->Fault({{"path", path}, {"count", -1}, {"status", 503}, {"body", "Service Unavailable"}});
    }
  }
  void restore() { ctl_->Reset(); }

  // As when the controller's service has stopped: its open connections end and new ones fail
  // at once. A routing rule of the private network namespace, placed before the local table,
  // refuses the controller's port; the daemon's pooled connections to it are aborted.
  void setUnreachable(bool on) { setPortUnreachable(ctl_->port(), on); }
  void setPortUnreachable(int portNumber, bool on) {
    const std::string port = std::to_string(portNumber);
    std::vector<std::vector<std::string>> steps;
    if (on) {
      steps = {{"ip", "rule", "add", "pref", "100", "lookup", "local"},
               {"ip", "rule", "del", "pref", "0"},
               {"ip", "rule", "add", "pref", "10", "to", "127.0.0.1", "ipproto", "tcp", "dport", port, "prohibit"},
               {"ss", "-K", "dst", "127.0.0.1", "dport", "=", port}};
    } else {
      steps = {{"ip", "rule", "del", "pref", "10"}};
    }
    for (const auto& args : steps) {
      auto out = proc::Run({.program = args[0],
                            .args = std::vector<std::string>(args.begin() + 1, args.end()),
                            .timeout = 10s});
      ASSERT_TRUE(out.ok()) << fmt::format("{}", fmt::join(args, " ")) << ": " << out.output;
    }
  }

  // The zones the primaries serve, and configuration lines added to the daemon's.
  std::vector<std::string> primaryZones_ = {"a.test", "b.test", "c.test", "d.test", "e.test"};
  std::string extraConfig_;
  TempDir tmp_;
  std::optional<BindHarness> bind_;
  std::optional<TestController> ctl_;
  std::optional<BackgroundProcess> daemon_;
};

const std::string kTxt2 = PrimaryTxt(kPrimary2);
const std::string kTxt3 = PrimaryTxt(kPrimary3);

TEST_F(DaemonE2E, StartupServesEveryZoneFromTheMasterTheRulesChoose) {
  ctl_->SetState({{"agents", {kAlpha, kBeta}},
                  {"zones",
                   {// b.test: beta's claim is older and wins. d.test: alpha's older claim is excluded.
                    {"alpha", {zone("a.test", 100), zone("b.test", 300), zone("d.test", 10)}},
                    {"beta", {zone("b.test", 200), zone("c.test", 50), zone("d.test", 20)}}}},
                  {"excluded", {excluded("alpha", "d.test")}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());

  EXPECT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 20s), kTxt2);
  EXPECT_EQ(WaitForAnswer("b.test", "TXT", kTxt3, 20s), kTxt3);
  EXPECT_EQ(WaitForAnswer("c.test", "TXT", kTxt3, 20s), kTxt3);
  EXPECT_EQ(WaitForAnswer("d.test", "TXT", kTxt3, 20s), kTxt3);
  EXPECT_EQ(Dig(kSecondary, "SOA", "e.test"), "") << "a zone no agent claims is not served";

  const auto l = log();
  EXPECT_NE(l.find("[health] Node configuration: all checks passed"), std::string::npos);
  EXPECT_NE(l.find("[conflict] zone b.test present on [1]; kept 2 (oldest insert_date; add exclusion to switch)"),
            std::string::npos);
  EXPECT_NE(l.find("[write] wrote 4 zone entries to /etc/bind/mhaven-zones.conf"), std::string::npos);
  // No zones file before: every zone is new to BIND, each on its line.
  EXPECT_NE(l.find("[zone] added b.test: master beta (127.0.0.3)\n"), std::string::npos);
  EXPECT_EQ(countInLog("[zone] added "), 4u);

  // The daemon reports its version and zone count, and names itself on every request.
  ASSERT_TRUE(WaitUntil([&] { return !ctl_->Recorded()["counts"].empty(); }, 10s));
  const auto rec = ctl_->Recorded();
  EXPECT_EQ(rec["counts"].back(), "4");
  EXPECT_EQ(rec["versions"], json::array({kVersion}));
  std::set<std::string> agents;
  for (const auto& r : ctl_->Requests()) {
    agents.insert(r["headers"].value("user-agent", ""));
  }
  EXPECT_EQ(agents, std::set<std::string>{std::string("mhavennode/") + kVersion});
}

TEST_F(DaemonE2E, ChangeFeedInsertExcludeAndDeleteReachBind) {
  ctl_->SetState({{"agents", {kAlpha, kBeta}},
                  {"zones", {{"alpha", {zone("a.test", 100), zone("b.test", 100)}}, {"beta", {zone("b.test", 200)}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 20s), kTxt2);
  ASSERT_EQ(WaitForAnswer("b.test", "TXT", kTxt2, 20s), kTxt2);

  // A new zone answers within an interval, the 2-second pause and the transfer.
  ctl_->PushChanges(json::array({change("beta", "insert", "c.test")}));
  EXPECT_EQ(WaitForAnswer("c.test", "TXT", kTxt3, 15s), kTxt3);

  // Excluding the current master moves the zone to beta. The secondary serves primary 3's data
  // at once: the SOA refresh is a day, so only the retransfer can have fetched it.
  ctl_->PushChanges(json::array({change("alpha", "exclude", "b.test")}));
  EXPECT_EQ(WaitForAnswer("b.test", "TXT", kTxt3, 15s), kTxt3);
  EXPECT_NE(readFile(std::string(kZonesFile)).find("masters { 127.0.0.3; }"), std::string::npos);

  // A delete of the zone's only claim removes it from BIND; the others stay.
  ctl_->PushChanges(json::array({change("alpha", "delete", "a.test")}));
  EXPECT_EQ(WaitForAnswer("a.test", "SOA", "", 15s), "");
  EXPECT_EQ(readFile(std::string(kZonesFile)).find("\"a.test\""), std::string::npos);
  EXPECT_EQ(Dig(kSecondary, "TXT", "c.test"), kTxt3);
  EXPECT_EQ(Dig(kSecondary, "TXT", "b.test"), kTxt3);
}

TEST_F(DaemonE2E, RecheckReinitialisesFromTheFullLists) {
  ctl_->SetState({{"agents", {kAlpha, kBeta}}, {"zones", {{"alpha", {zone("a.test", 100)}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 20s), kTxt2);

  // The lists change without a feed entry: only a full load can see it.
  ctl_->SetState({{"zones", {{"alpha", json::array()}, {"beta", {zone("e.test", 100)}}}}});
  ctl_->QueueMessage(" Recheck ");
  ASSERT_TRUE(waitForLog("[recheck] Full re-initialization complete.", 20s));
  EXPECT_EQ(WaitForAnswer("e.test", "TXT", kTxt3, 15s), kTxt3);
  EXPECT_EQ(WaitForAnswer("a.test", "SOA", "", 15s), "");
  EXPECT_EQ(countInLog("[zone] added e.test: master beta (127.0.0.3)\n"), 1u);
  EXPECT_EQ(countInLog("[zone] removed a.test: master was alpha (127.0.0.2)\n"), 1u);
}

// The operator's reload: SIGHUP re-reads the full lists at the next tick, as a "recheck" does,
// and neither it nor the user signals end the daemon.
TEST_F(DaemonE2E, SighupReinitialisesAndOperatorSignalsNeverStopTheDaemon) {
  ctl_->SetState({{"agents", {kAlpha, kBeta}}, {"zones", {{"alpha", {zone("a.test", 100)}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 20s), kTxt2);

  ctl_->SetState({{"zones", {{"alpha", json::array()}, {"beta", {zone("e.test", 100)}}}}});
  daemon_->Signal(SIGUSR1);
  daemon_->Signal(SIGUSR2);
  daemon_->Signal(SIGHUP);
  ASSERT_TRUE(waitForLog("[recheck] Full re-initialization complete.", 20s));
  EXPECT_EQ(WaitForAnswer("e.test", "TXT", kTxt3, 15s), kTxt3);
  EXPECT_EQ(WaitForAnswer("a.test", "SOA", "", 15s), "");
  EXPECT_EQ(countInLog("[signal] SIGHUP received: full re-initialization as on \"recheck\""), 1u);
  EXPECT_EQ(countInLog("[signal] SIGUSR1 received and ignored"), 1u);
  EXPECT_EQ(countInLog("[signal] SIGUSR2 received and ignored"), 1u);
  EXPECT_EQ(countInLog("[heartbeat] command: recheck"), 0u);
  ASSERT_TRUE(daemon_->Running());

  daemon_->Signal(SIGTERM);
  const auto st = daemon_->Wait(30s);
  ASSERT_TRUE(st.has_value()) << "daemon did not stop within 30s of SIGTERM";
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << DescribeWaitStatus(*st);
  EXPECT_EQ(countInLog("[shutdown] SIGTERM received; exiting"), 1u);
}

// A full load that hands a zone to another master reaches BIND at once: the primaries' SOA
// refresh is a day, so only a retransfer makes the secondary fetch from the new master now.
TEST_F(DaemonE2E, RecheckThatMovesAZoneToAnotherMasterReachesBindAtOnce) {
  ctl_->SetState({{"agents", {kAlpha, kBeta}},
                  {"zones", {{"alpha", {zone("a.test", 100)}}, {"beta", {zone("a.test", 200)}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 20s), kTxt2);

  ctl_->SetState({{"zones", {{"alpha", json::array()}, {"beta", {zone("a.test", 200)}}}}});
  ctl_->QueueMessage("recheck");
  ASSERT_TRUE(waitForLog("[recheck] Full re-initialization complete.", 20s));
  EXPECT_EQ(WaitForAnswer("a.test", "TXT", kTxt3, 15s), kTxt3);
  EXPECT_EQ(countInLog("[zone] moved a.test: master alpha (127.0.0.2) -> beta (127.0.0.3)\n"), 1u);
  ASSERT_TRUE(waitForLog("[zone] retransfer a.test from beta (127.0.0.3)", 15s));
  // The retransfer went over BIND's control channel, not through an rndc process per zone.
  EXPECT_TRUE(waitForLog("[writer] commands go over BIND's control channel at 127.0.0.1#953", 5s)) << log();
  EXPECT_EQ(log().find("[writer] rndc retransfer"), std::string::npos) << log();
}

TEST_F(DaemonE2E, InvalidMasterAddressKeepsThePreviousZonesFileAndBindServing) {
  ctl_->SetState({{"agents", {kAlpha, kBeta}},
                  {"zones", {{"alpha", {zone("a.test", 100)}}, {"beta", {zone("c.test", 100)}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_EQ(WaitForAnswer("c.test", "TXT", kTxt3, 20s), kTxt3);
  const std::string before = readFile(std::string(kZonesFile));

  ctl_->SetState({{"agents", {kAlpha, agent(2, "beta", "10.0.0.300")}}});
  ctl_->QueueMessage("recheck");
  ASSERT_TRUE(waitForLog(
      "[write][alert] zones file commit failed: zone c.test has invalid master IP \"10.0.0.300\" — refusing to "
      "rewrite zones.conf (fix the agent's IP on the controller) — will retry next tick",
      20s));
  // Retried every tick, refused every time; the file and BIND stay as they were.
  ASSERT_TRUE(WaitUntil([&] { return countInLog("[write] retrying zones.conf commit after earlier failure") >= 2; }, 15s));
  EXPECT_EQ(readFile(std::string(kZonesFile)), before);
  EXPECT_EQ(Dig(kSecondary, "TXT", "a.test"), kTxt2);
  EXPECT_EQ(Dig(kSecondary, "TXT", "c.test"), kTxt3);
  EXPECT_TRUE(WaitUntil([&] { auto s = status(); return s && (*s)["dirty"] == true; }, 10s));

  // Fixed on the controller, the next full load commits.
  ctl_->SetState({{"agents", {kAlpha, kBeta}}});
  ctl_->QueueMessage("recheck");
  EXPECT_TRUE(WaitUntil([&] { auto s = status(); return s && (*s)["dirty"] == false; }, 20s));
}

// A zone list with a bad byte, a lone surrogate escape, a name nested 100,000 levels deep and a
// non-ASCII name, on a host without any locale installed: the daemon neither crashes nor drops
// the list; it serves the good zones and rejects each bad name on its own.
TEST_F(DaemonE2E, HostileZoneNamesAreRejectedOneByOne) {
  ASSERT_EQ(::mount("tmpfs", "/usr/lib/locale", "tmpfs", 0, nullptr), 0) << "cannot hide the locales";
  struct Unmount {
    ~Unmount() { ::umount("/usr/lib/locale"); }
  } unmount;
  std::string nested;
  for (int i = 0; i < 100000; ++i) {
    nested += '[';
  }
  nested += std::string(nested.size(), ']');
  ctl_->SetState({{"agents", {kAlpha}}});
  ctl_->SetRawAnswer("/api/zones/agent",
                     R"([{"zone": "a.test", "insert_date": 100}, {"zone": "b)" "\xFF" R"(.test"},
                         {"zone": "\ud800.test"}, {"zone": )" + nested + R"(},
                         {"zone": "\u00c4.test"}, {"zone": "c.test", "insert_date": 100}])");
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  EXPECT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 20s), kTxt2);
  EXPECT_EQ(WaitForAnswer("c.test", "TXT", kTxt2, 20s), kTxt2);

  const auto l = log();
  EXPECT_NE(l.find("[write] wrote 2 zone entries to /etc/bind/mhaven-zones.conf"), std::string::npos);
  const std::string alert = "[alert] event=zone_rejected stage=change reason=invalid-zone server=\"1\" ";
  EXPECT_NE(l.find(alert + "zone=\"b\xEF\xBF\xBD.test\" err=\"zone contains invalid character '\xEF\xBF\xBD'\""),
            std::string::npos);
  EXPECT_NE(l.find(alert + "zone=\"\xEF\xBF\xBD.test\" err=\"zone contains invalid character '\xEF\xBF\xBD'\""),
            std::string::npos);
  EXPECT_NE(l.find(alert + "zone=\"[[[["), std::string::npos);
  EXPECT_NE(l.find(alert + "zone=\"\xC3\x84.test\" err=\"zone contains invalid character '\xC3\xA4'\""),
            std::string::npos);
  EXPECT_EQ(countInLog("event=zone_rejected"), 4u);
  EXPECT_TRUE(WaitUntil([&] { auto s = status(); return s && (*s)["rejected_zones_total"] == 4; }, 10s));
}

TEST_F(DaemonE2E, ControllerDownForSeveralTicksLosesNothing) {
  ctl_->SetState({{"agents", {kAlpha, kBeta}},
                  {"zones", {{"alpha", {zone("a.test", 100)}}, {"beta", {zone("b.test", 100)}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 20s), kTxt2);

  // First the controller answers 503 to everything, then it cannot be reached at all.
  takeDown();
  ASSERT_TRUE(WaitUntil([&] { return countInLog("[changes] fetch error:") >= 2; }, 60s));
  // Changes made on the controller meanwhile: a new zone, and a.test handed from alpha to beta
  // (beta's insert waits until alpha's exclusion frees it).
  ctl_->PushChanges(json::array({change("beta", "insert", "c.test"), change("beta", "insert", "a.test"),
                                 change("alpha", "exclude", "a.test")}));
  ASSERT_NO_FATAL_FAILURE(setUnreachable(true));
  ASSERT_TRUE(WaitUntil([&] { return countInLog("[changes] fetch error:") >= 4; }, 60s));
  EXPECT_GE(countInLog("[heartbeat] last_seen error:"), 4u);
  EXPECT_LT(countInLog("[heartbeat] last_seen error: controller http 503"), countInLog("[heartbeat] last_seen error:"))
      << "the unreachable controller was never tried";
  EXPECT_EQ(Dig(kSecondary, "TXT", "a.test"), kTxt2) << "BIND keeps serving";
  // Ticks that end at the failed fetch still leave the status file.
  const auto s1 = status();
  ASSERT_TRUE(s1.has_value());
  EXPECT_TRUE(WaitUntil([&] { auto s = status(); return s && (*s)["updated_at"] != (*s1)["updated_at"]; }, 10s));

  ASSERT_NO_FATAL_FAILURE(setUnreachable(false));
  restore();
  EXPECT_EQ(WaitForAnswer("c.test", "TXT", kTxt3, 30s), kTxt3);
  EXPECT_EQ(WaitForAnswer("a.test", "TXT", kTxt3, 30s), kTxt3);
  EXPECT_EQ(Dig(kSecondary, "TXT", "b.test"), kTxt3);
}

TEST_F(DaemonE2E, SigtermExitsZeroReleasesTheLockAndLeavesTheLastStatus) {
  ctl_->SetState({{"agents", {kAlpha, kBeta}}, {"zones", {{"alpha", {zone("a.test", 100), zone("b.test", 100)}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_TRUE(WaitUntil([&] { return status().has_value(); }, 15s)) << "no status file after the first tick";

  // A second instance is refused while the first holds the lock, and the first runs on.
  auto second = proc::Run({.program = MHAVEN_BINARY, .args = {"-c", kConfigPath}, .timeout = 20s});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.output.find("startup: another instance is already running (lock held on /run/mhavennode.lock)"),
            std::string::npos)
      << second.output;
  EXPECT_TRUE(daemon_->Running());

  daemon_->Signal(SIGTERM);
  const auto st = daemon_->Wait(30s);
  ASSERT_TRUE(st.has_value()) << "daemon did not stop within 30s of SIGTERM";
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << DescribeWaitStatus(*st);

  auto lock = OpenFile(kLockPath, O_RDWR);
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(::flock(lock->get(), LOCK_EX | LOCK_NB), 0) << "lock still held";

  auto s = status();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)["pid"], daemon_->pid());
  EXPECT_EQ((*s)["zones_committed"], 2);
  EXPECT_EQ((*s)["agents"], 2);
  EXPECT_EQ((*s)["dirty"], false);
  EXPECT_EQ((*s)["version"], kVersion);
  // BIND keeps what it has: stopping the daemon tears nothing down.
  EXPECT_EQ(Dig(kSecondary, "TXT", "b.test"), kTxt2);
}

// A stop request in the middle of a tick waits for the tick: the exclusion that was being applied
// still reaches BIND through its retransfer, then the daemon exits cleanly.
// The tick's commit always finishes; the retransfers it had not started yet are skipped, so a
// stop never waits for rndc zone by zone.
TEST_F(DaemonE2E, SigtermDuringATickFinishesTheCommit) {
  ctl_->SetState({{"agents", {kAlpha, kBeta}},
                  {"zones", {{"alpha", {zone("b.test", 100)}}, {"beta", {zone("b.test", 200)}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_EQ(WaitForAnswer("b.test", "TXT", kTxt2, 20s), kTxt2);

  ctl_->PushChanges(json::array({change("alpha", "exclude", "b.test")}));
  ASSERT_TRUE(waitForLog("[changes] action: exclude zone: b.test server: alpha", 15s));
  // Now inside the tick: committing, or in the pause before the retransfer.
  daemon_->Signal(SIGTERM);
  const auto st = daemon_->Wait(30s);
  ASSERT_TRUE(st.has_value()) << "daemon did not stop within 30s of SIGTERM";
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << DescribeWaitStatus(*st);
  EXPECT_NE(readFile(std::string(kZonesFile)).find("masters { 127.0.0.3; }"), std::string::npos)
      << "the commit was cut short";
  // Either the stop came before the retransfer (the usual case: the tick pauses 2 seconds
  // first) and says so, or the retransfer had started and finished.
  if (log().find("[writer] shutting down: skipped 1 retransfer(s) not yet started") ==
      std::string::npos) {
    EXPECT_EQ(WaitForAnswer("b.test", "TXT", kTxt3, 15s), kTxt3) << "the retransfer was cut";
  }
}

// The log is opened once in append mode and never reopened; logrotate's copytruncate must leave
// the daemon writing at the start of the emptied file, not past a hole of zero bytes.
TEST_F(DaemonE2E, LogrotateCopytruncateKeepsTheDaemonLogging) {
  if (!proc::LookPath("logrotate")) {
    GTEST_SKIP() << "logrotate is not installed";
  }
  ctl_->SetState({{"agents", {kAlpha}}, {"zones", {{"alpha", {zone("a.test", 100)}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const auto before = log();
  auto out = proc::Run({.program = "logrotate",
                        .args = {"--force", "--state", tmp_.Join("logrotate.state"),
                                 std::string(MHAVEN_SOURCE_DIR) + "/packaging/logrotate/mhavennode"},
                        .timeout = 30s});
  ASSERT_TRUE(out.ok()) << out.error->message() << "\n" << out.output;
  EXPECT_EQ(readFile(std::string(kLogPath) + ".1").substr(0, before.size()), before);

  ctl_->PushChanges(json::array({change("alpha", "insert", "b.test")}));
  ASSERT_TRUE(waitForLog("[changes] action: insert zone: b.test server: alpha", 15s));
  const auto after = log();
  EXPECT_EQ(after.find('\0'), std::string::npos) << "the daemon wrote past a hole";
}

// A zone the operator's own configuration defines is refused before it reaches the zones file,
// also when the operator adds one later: BIND keeps reconfiguring and still starts.
TEST_F(DaemonE2E, ZonesBindDefinesItselfNeverReachTheZonesFile) {
  const std::string opZone = tmp_.Join("localhost.db");
  WriteFile(opZone, "$TTL 300\n@ IN SOA localhost. root.localhost. ( 1 86400 3600 1209600 300 )\n"
                    "@ IN NS localhost.\n@ IN A 127.0.0.1\n");
  WriteFile(std::string(kOperatorZonesFile),
            fmt::format("zone \"localhost\" {{ type master; file \"{}\"; }};\n", opZone));
  ASSERT_TRUE(Rndc({"reconfig"}).has_value());
  ctl_->SetState({{"agents", {kAlpha, kBeta}},
                  {"zones", {{"alpha", {zone("a.test", 100), zone("localhost", 100)}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  EXPECT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 20s), kTxt2);
  EXPECT_NE(log().find("[alert] event=zone_rejected stage=commit reason=bind-own-zone server=\"1\" "
                       "zone=\"localhost\" err=\"zone localhost is already defined in BIND's own "
                       "configuration (view _default)"),
            std::string::npos);
  EXPECT_EQ(readFile(std::string(kZonesFile)), bind_->Render("a.test", kPrimary2));
  EXPECT_TRUE(WaitUntil([&] { auto s = status(); return s && (*s)["dirty"] == false; }, 10s));

  // The operator takes b.test into BIND's own configuration; the controller then hands it to
  // the node. The changed configuration is read again, and b.test stays out.
  const std::string bZone = tmp_.Join("b-operator.db");
  WriteFile(bZone, "$TTL 300\n@ IN SOA ns.b.test. root.b.test. ( 9 86400 3600 1209600 300 )\n"
                   "@ IN NS ns.b.test.\nns IN A 127.0.0.1\n@ IN TXT \"operator\"\n");
  WriteFile(std::string(kOperatorZonesFile),
            fmt::format("zone \"localhost\" {{ type master; file \"{}\"; }};\n"
                        "zone \"b.test\" {{ type master; file \"{}\"; }};\n",
                        opZone, bZone));
  ASSERT_TRUE(Rndc({"reconfig"}).has_value());
  ctl_->PushChanges(json::array({change("alpha", "insert", "b.test"), change("beta", "insert", "c.test")}));
  EXPECT_EQ(WaitForAnswer("c.test", "TXT", kTxt3, 20s), kTxt3);
  EXPECT_TRUE(waitForLog("reason=bind-own-zone server=\"1\" zone=\"b.test\"", 10s));
  EXPECT_EQ(readFile(std::string(kZonesFile)).find("\"b.test\""), std::string::npos);
  EXPECT_EQ(Dig(kSecondary, "TXT", "b.test"), "\"operator\"");
  EXPECT_EQ(countInLog("zone=\"localhost\""), 1u) << "raised once while it stays refused";
  EXPECT_EQ(countInLog("BIND did not take"), 0u);

  // What is on disk is what BIND starts from.
  ASSERT_TRUE(bind_->RestartSecondary().has_value());
  EXPECT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 20s), kTxt2);
  EXPECT_EQ(WaitForAnswer("c.test", "TXT", kTxt3, 20s), kTxt3);
}

// BIND refuses a file that passed every check (the operator added the same zone at run time):
// the file BIND accepted goes back on disk, so BIND still starts; the node retries until the
// clash is gone.
TEST_F(DaemonE2E, ZonesFileBindRefusesIsPutBackAndRetried) {
  ctl_->SetState({{"agents", {kAlpha, kBeta}}, {"zones", {{"alpha", {zone("a.test", 100)}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 20s), kTxt2);
  const std::string accepted = readFile(std::string(kZonesFile));
  ASSERT_EQ(accepted, bind_->Render("a.test", kPrimary2));

  ASSERT_TRUE(Rndc({"addzone", "e.test",
                    fmt::format("{{ type secondary; primaries {{ {}; }}; file \"e-added.db\"; }};", kPrimary3)})
                  .has_value());
  ctl_->PushChanges(json::array({change("alpha", "insert", "e.test")}));
  ASSERT_TRUE(waitForLog("[write][alert] BIND did not take the new zones file: rndc error: exit status 1 (rndc: "
                         "'reconfig' failed: already exists) \u2014 restored the file it last accepted; will "
                         "retry next tick",
                         20s));
  EXPECT_EQ(readFile(std::string(kZonesFile)), accepted);
  EXPECT_TRUE(WaitUntil([&] { auto s = status(); return s && (*s)["dirty"] == true; }, 10s));
  // Retried at the next ticks, refused and put back each time.
  ASSERT_TRUE(WaitUntil([&] { return countInLog("BIND did not take the new zones file") >= 2; }, 20s));

  // BIND restarted between two retries starts from what is on disk. (During a retry the refused
  // file is on disk until rndc has answered; the node is frozen outside that moment.)
  const auto frozen = [&] {
    std::string stat = readFile(fmt::format("/proc/{}/stat", daemon_->pid()));
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        daemon_->Signal(SIGSTOP);
        if (WaitUntil(frozen, 2s, 10ms) && readFile(std::string(kZonesFile)) == accepted) {
          return true;
        }
        daemon_->Signal(SIGCONT);
        return false;
      },
      20s, 50ms));
  auto restarted = bind_->RestartSecondary();
  daemon_->Signal(SIGCONT);
  ASSERT_TRUE(restarted.has_value()) << restarted.error().message();
  EXPECT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 20s), kTxt2);

  // The operator drops the added zone: the next retry goes through.
  ASSERT_TRUE(Rndc({"delzone", "e.test"}).has_value());
  EXPECT_TRUE(WaitUntil([&] { auto s = status(); return s && (*s)["dirty"] == false; }, 20s));
  EXPECT_EQ(readFile(std::string(kZonesFile)), accepted + bind_->Render("e.test", kPrimary2));
}

// A tick whose changes leave the file as BIND last accepted it runs no reconfig (which would
// stall BIND's answers), but still asks for the retransfers.
TEST_F(DaemonE2E, UnchangedFileRunsNoReconfig) {
  ctl_->SetState({{"agents", {kAlpha, kBeta}},
                  {"zones", {{"alpha", {zone("a.test", 100), zone("b.test", 100)}}, {"beta", {zone("b.test", 200)}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_EQ(WaitForAnswer("b.test", "TXT", kTxt2, 20s), kTxt2);
  const auto reconfigs = [&] { return countOf(bind_->SecondaryLog(), "received control channel command 'reconfig'"); };
  const auto transfers = [&] {
    return countOf(bind_->SecondaryLog(), "transfer of 'b.test/IN' from 127.0.0.2#53: Transfer completed");
  };
  ASSERT_TRUE(WaitUntil([&] { return transfers() == 1; }, 10s)) << bind_->SecondaryLog();
  ASSERT_EQ(reconfigs(), 1u) << bind_->SecondaryLog();
  const std::string before = readFile(std::string(kZonesFile));

  // beta lets go of b.test, which alpha keeps: the file stays as it is, the retransfer is asked.
  ctl_->PushChanges(json::array({change("beta", "delete", "b.test")}));
  ASSERT_TRUE(waitForLog("[write] 2 zone entries in /etc/bind/mhaven-zones.conf unchanged; BIND not reconfigured", 20s));
  EXPECT_TRUE(WaitUntil([&] { return transfers() == 2; }, 15s)) << bind_->SecondaryLog();
  EXPECT_EQ(reconfigs(), 1u);
  EXPECT_EQ(readFile(std::string(kZonesFile)), before);
  EXPECT_TRUE(WaitUntil([&] { auto s = status(); return s && (*s)["dirty"] == false; }, 10s));

  // A real change still reconfigures.
  ctl_->PushChanges(json::array({change("beta", "insert", "c.test")}));
  EXPECT_EQ(WaitForAnswer("c.test", "TXT", kTxt3, 20s), kTxt3);
  EXPECT_EQ(reconfigs(), 2u);
}

// What the operator runs before enabling the service: on this set-up every check passes, both
// masters answer ping and TCP 53, and nothing is written.
TEST_F(DaemonE2E, VersionReportShowsAHealthyNode) {
  ctl_->SetState({{"agents", {kAlpha, kBeta}}});
  WriteFile(kConfigPath, config(), 0600);
  auto out = proc::Run({.program = MHAVEN_BINARY, .args = {"-v"}, .timeout = 60s, .capture = proc::Capture::kStdout});
  ASSERT_TRUE(out.ok()) << out.error->message();
  EXPECT_TRUE(out.output.starts_with(fmt::format("mhavennode {} (built {}, commit {})\nConfig: /etc/mhavennode.conf\n",
                                                 kVersion, kBuildTime, kCommit)))
      << out.output;
  EXPECT_NE(out.output.find("  Master (agent) IPs: 127.0.0.2, 127.0.0.3\n"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("  Result: ALL CHECKS PASSED\n"), std::string::npos) << out.output;
  EXPECT_EQ(countOf(out.output, "Looking sharp — DNS port wide open"), 2u) << out.output;
  EXPECT_EQ(readFile(std::string(kZonesFile)), "") << "the report writes nothing";
}

// What a long run could pile up, read from /proc and the zones directory.
struct Footprint {
  long rssKiB = 0;
  std::size_t fds = 0;
  std::size_t children = 0;
  std::size_t tempFiles = 0;
};

Footprint footprintOf(pid_t pid) {
  Footprint f;
  std::istringstream st(readFile(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(st, line);) {
    if (line.starts_with("VmRSS:")) {
      f.rssKiB = std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    (void)e;
    ++f.fds;
  }
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string stat = readFile(e.path().string() + "/stat");
    // The parent's id is the second field after the command name in parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    f.children += ppid == pid ? 1 : 0;
  }
  for (const auto& e : std::filesystem::directory_iterator("/etc/bind", ec)) {
    f.tempFiles += e.path().filename().string().starts_with(".tmp-") ? 1 : 0;
  }
  for (const auto& e : std::filesystem::directory_iterator("/tmp", ec)) {
    f.tempFiles += e.path().filename().string().starts_with("mhaven-tplcheck-") ? 1 : 0;
  }
  return f;
}

// The soak: a 1-second interval against a feed that changes every tick, for
// MHAVEN_SOAK_SECONDS (skipped when unset; scripts/reliability.sh soak runs it for 10 minutes).
// Memory, descriptors, child processes and temporary files must not grow.
TEST_F(DaemonE2E, SoakWithAFeedThatChangesEveryTick) {
  const auto duration = std::chrono::seconds(soakSeconds());
  ctl_->SetState({{"agents", {kAlpha, kBeta}},
                  {"zones", {{"alpha", {zone("a.test", 100), zone("b.test", 100)}},
                             {"beta", {zone("c.test", 100)}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const pid_t pid = daemon_->pid();
  // Settle: the first ticks after start-up.
  std::this_thread::sleep_for(3s);
  const Footprint start = footprintOf(pid);

  // Every second one change: d.test and e.test go back and forth between the agents, so every
  // tick commits, reconfigures BIND and retransfers.
  const char* const agents[] = {"alpha", "beta"};
  const auto began = std::chrono::steady_clock::now();
  std::size_t pushed = 0;
  long maxRss = start.rssKiB;
  std::size_t maxFds = start.fds;
  while (std::chrono::steady_clock::now() - began < duration) {
    const char* from = agents[pushed % 2];
    const char* to = agents[(pushed + 1) % 2];
    const std::string z = pushed % 4 < 2 ? "d.test" : "e.test";
    ctl_->PushChanges(json::array({change(from, "delete", z), change(to, "insert", z)}));
    ++pushed;
    std::this_thread::sleep_for(1s);
    const Footprint now = footprintOf(pid);
    maxRss = std::max(maxRss, now.rssKiB);
    maxFds = std::max(maxFds, now.fds);
  }
  ASSERT_TRUE(::kill(pid, 0) == 0) << "the daemon died during the soak";
  // Let the last tick end, so nothing is caught in the middle of a commit.
  std::this_thread::sleep_for(6s);
  const Footprint end = footprintOf(pid);
  const std::size_t commits = countInLog("[write] wrote ");
  std::printf(
      "soak: %lld s, %zu feed changes, %zu commits; RSS %ld KiB -> %ld KiB (max %ld); "
      "descriptors %zu -> %zu (max %zu); child processes %zu -> %zu; temporary files %zu -> "
      "%zu; alerts %zu\n",
      static_cast<long long>(duration.count()), pushed, commits, start.rssKiB, end.rssKiB, maxRss,
      start.fds, end.fds, maxFds, start.children, end.children, start.tempFiles, end.tempFiles,
      countInLog("[alert]"));
  EXPECT_LE(end.fds, start.fds + 2);
  EXPECT_EQ(end.children, 0u);
  EXPECT_EQ(end.tempFiles, 0u);
  EXPECT_LT(end.rssKiB, start.rssKiB * 2 + 16 * 1024);
  EXPECT_GE(commits, pushed / 4) << "the feed was not applied tick after tick";
}

// --- Runtime activation (bind_activation=runtime) ---------------------------------------------

// The secondary as an operator sets it up for runtime activation: named.conf no longer includes
// the zones file, BIND reconfigured, the daemon told to add zones at run time.
class RuntimeE2E : public DaemonE2E {
 protected:
  void SetUp() override {
    DaemonE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    ASSERT_NO_FATAL_FAILURE(switchToRuntime());
  }

  void switchToRuntime() {
    auto off = bind_->SetZonesFileIncluded(false);
    ASSERT_TRUE(off.has_value()) << off.error().message();
    auto rc = Rndc({"reconfig"});
    ASSERT_TRUE(rc.has_value()) << rc.error().message();
    extraConfig_ = "bind_activation=runtime\n";
  }

  std::size_t reconfigsSeenByBind() const { return countOf(bind_->SecondaryLog(), "command 'reconfig'"); }
};

using Zones = std::vector<std::string>;

TEST_F(RuntimeE2E, InsertExclusionDeleteAndRecheckReachBindWithoutAReconfig) {
  ctl_->SetState({{"agents", {kAlpha, kBeta}},
                  {"zones", {{"alpha", {zone("a.test", 100), zone("b.test", 100)}}, {"beta", {zone("b.test", 200)}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 20s), kTxt2);
  ASSERT_EQ(WaitForAnswer("b.test", "TXT", kTxt2, 20s), kTxt2);
  EXPECT_NE(log().find("[health] Node configuration: all checks passed"), std::string::npos);
  // The packaged rndc and its key: the zone commands take the daemon's own connection.
  EXPECT_NE(log().find("[runtime] commands go over BIND's control channel at 127.0.0.1#953"),
            std::string::npos);
  const std::size_t reconfigs = reconfigsSeenByBind();

  ctl_->PushChanges(json::array({change("beta", "insert", "c.test")}));
  EXPECT_EQ(WaitForAnswer("c.test", "TXT", kTxt3, 15s), kTxt3);

  // The exclusion moves b.test to beta: modzone, then the retransfer that fetches primary 3's
  // data (the SOA refresh is a day).
  ctl_->PushChanges(json::array({change("alpha", "exclude", "b.test")}));
  EXPECT_EQ(WaitForAnswer("b.test", "TXT", kTxt3, 15s), kTxt3);

  ctl_->PushChanges(json::array({change("alpha", "delete", "a.test")}));
  EXPECT_EQ(WaitForAnswer("a.test", "SOA", "", 15s), "");
  EXPECT_EQ(bind_->AddedZones(), (Zones{"b.test 127.0.0.3", "c.test 127.0.0.3"}));
  // The zones file stays the record of what BIND holds.
  const std::string record = readFile(std::string(kZonesFile));
  EXPECT_NE(record.find("masters { 127.0.0.3; }"), std::string::npos) << record;
  EXPECT_EQ(record.find("\"a.test\""), std::string::npos) << record;

  // A recheck with lists changed behind the feed's back: only the difference is sent.
  ctl_->SetState({{"zones", {{"alpha", json::array()}, {"beta", {zone("b.test", 200), zone("e.test", 100)}}}}});
  ctl_->QueueMessage("recheck");
  ASSERT_TRUE(waitForLog("[recheck] Full re-initialization complete.", 20s));
  EXPECT_EQ(WaitForAnswer("e.test", "TXT", kTxt3, 15s), kTxt3);
  EXPECT_EQ(WaitForAnswer("c.test", "SOA", "", 15s), "");
  EXPECT_EQ(Dig(kSecondary, "TXT", "b.test"), kTxt3);
  EXPECT_EQ(bind_->AddedZones(), (Zones{"b.test 127.0.0.3", "e.test 127.0.0.3"}));
  EXPECT_NE(log().find("[runtime] applied to BIND: 1 added, 1 deleted, 0 moved to another master, 0 failed"),
            std::string::npos);

  EXPECT_EQ(reconfigsSeenByBind(), reconfigs) << "a zone change reloaded BIND's whole configuration";
  EXPECT_EQ(countInLog("[runtime][alert]"), 0u);
}

TEST_F(RuntimeE2E, RestartsOfBindAndOfTheDaemonLoseAndDoubleNothing) {
  ctl_->SetState({{"agents", {kAlpha, kBeta}},
                  {"zones", {{"alpha", {zone("a.test", 100), zone("b.test", 100)}}, {"beta", {zone("c.test", 100)}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_EQ(WaitForAnswer("c.test", "TXT", kTxt3, 20s), kTxt3);
  const Zones all = {"a.test 127.0.0.2", "b.test 127.0.0.2", "c.test 127.0.0.3"};
  ASSERT_EQ(bind_->AddedZones(), all);

  // The daemon tells BIND's process from its pid file and /proc, with no question to BIND; a
  // restart is another process.
  const auto pidFile = bind::BindPidFile(bind::checkconf::RealHostParts(), "/etc/bind/named.conf");
  ASSERT_TRUE(pidFile.has_value()) << pidFile.error().message();
  const auto before = bind::BindProcess(*pidFile);
  ASSERT_TRUE(before.has_value()) << "no running named found through " << *pidFile;

  // BIND restarts with its database: it serves every zone again by itself.
  auto restarted = bind_->RestartSecondary();
  ASSERT_TRUE(restarted.has_value()) << restarted.error().message();
  const auto after = bind::BindProcess(*pidFile);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(*after, *before);
  EXPECT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 15s), kTxt2);
  EXPECT_EQ(WaitForAnswer("c.test", "TXT", kTxt3, 15s), kTxt3);

  // BIND comes back without its database (its boot time is kept to the second, so the restart
  // waits for the next one): the daemon notices and adds every zone again.
  std::this_thread::sleep_for(1100ms);
  restarted = bind_->RestartSecondary(true);
  ASSERT_TRUE(restarted.has_value()) << restarted.error().message();
  EXPECT_TRUE(waitForLog("[runtime] BIND restarted (boot time", 15s));
  EXPECT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 15s), kTxt2);
  EXPECT_EQ(WaitForAnswer("b.test", "TXT", kTxt2, 15s), kTxt2);
  EXPECT_EQ(WaitForAnswer("c.test", "TXT", kTxt3, 15s), kTxt3);
  EXPECT_EQ(bind_->AddedZones(), all);

  // The daemon stops; changes wait on the controller; the new daemon reads what BIND holds and
  // applies only the difference.
  ASSERT_NO_FATAL_FAILURE(stopDaemon());
  ctl_->PushChanges(json::array({change("beta", "insert", "d.test"), change("alpha", "delete", "a.test")}));
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  EXPECT_EQ(WaitForAnswer("d.test", "TXT", kTxt3, 15s), kTxt3);
  EXPECT_EQ(WaitForAnswer("a.test", "SOA", "", 15s), "");
  EXPECT_EQ(bind_->AddedZones(), (Zones{"b.test 127.0.0.2", "c.test 127.0.0.3", "d.test 127.0.0.3"}));
  EXPECT_NE(log().find("[runtime] applied to BIND: 1 added, 1 deleted, 0 moved to another master, 0 failed"),
            std::string::npos);
  // Nothing is held twice: BIND's whole configuration still loads.
  auto reconfig = Rndc({"reconfig"});
  EXPECT_TRUE(reconfig.has_value()) << reconfig.error().message();
  EXPECT_EQ(countInLog("[runtime][alert]"), 0u);
}

// An agent address that BIND would read as more configuration: nothing of it reaches BIND, the
// other agent's zones are added, and the zone follows once the address is fixed.
TEST_F(RuntimeE2E, AMasterAddressThatIsNotALiteralNeverReachesBind) {
  const std::string attack = "127.0.0.3; }; allow-transfer { any; }; also-notify { 127.0.0.9";
  ctl_->SetState({{"agents", {kAlpha, agent(2, "beta", attack)}},
                  {"zones", {{"alpha", {zone("a.test", 100)}}, {"beta", {zone("c.test", 100)}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon("[runtime] applied to BIND: "));
  ASSERT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 20s), kTxt2);
  ASSERT_TRUE(waitForLog(fmt::format("[write][alert] zones file commit failed: zone c.test has invalid master IP "
                                     "\"{}\" \u2014 refusing to rewrite zones.conf (fix the agent's IP on the "
                                     "controller) \u2014 will retry next tick",
                                     attack),
                         20s));
  // Retried at every tick, and refused every time.
  ASSERT_TRUE(WaitUntil([&] { return countInLog("zone c.test has invalid master IP") >= 4; }, 15s));
  EXPECT_EQ(bind_->AddedZones(), (Zones{"a.test 127.0.0.2"}));
  auto shown = proc::Run({.program = "rndc", .args = {"showzone", "c.test"}, .timeout = 10s});
  EXPECT_FALSE(shown.ok()) << shown.output;
  EXPECT_EQ(bind_->SecondaryLog().find("allow-transfer"), std::string::npos);
  EXPECT_EQ(Dig(kSecondary, "SOA", "c.test"), "");
  EXPECT_TRUE(WaitUntil([&] { auto s = status(); return s && (*s)["dirty"] == true; }, 10s));

  ctl_->SetState({{"agents", {kAlpha, kBeta}}});
  ctl_->QueueMessage("recheck");
  EXPECT_EQ(WaitForAnswer("c.test", "TXT", kTxt3, 20s), kTxt3);
  EXPECT_EQ(bind_->AddedZones(), (Zones{"a.test 127.0.0.2", "c.test 127.0.0.3"}));
  EXPECT_TRUE(WaitUntil([&] { auto s = status(); return s && (*s)["dirty"] == false; }, 20s));
}

// The zones file included two files deep (named.conf -> named.conf.local -> a file of the
// operator's): refused at start-up, in the health report and at every commit, so no zone goes
// both into the file BIND reads and into its added-zone database.
TEST_F(RuntimeE2E, AnIncludeOfTheZonesFileAtAnyDepthIsRefused) {
  ctl_->SetState({{"agents", {kAlpha, kBeta}}, {"zones", {{"alpha", {zone("a.test", 100)}}}}});
  const std::string middle = "/etc/bind/named.conf.mhaven";
  WriteFile(middle, fmt::format("include \"{}\";\n", kZonesFile));
  WriteFile(std::string(kOperatorZonesFile), fmt::format("include \"{}\";\n", middle));
  ASSERT_TRUE(Rndc({"reconfig"}).has_value());
  WriteFile(kConfigPath, config(), 0600);
  const std::string why = fmt::format(
      "{} is included in {}, but bind_activation=runtime adds its zones at run time — BIND would hold them "
      "twice and refuse to start; remove the include line and run rndc reconfig",
      kZonesFile, middle);
  auto run = proc::Run({.program = MHAVEN_BINARY, .args = {"-c", kConfigPath}, .timeout = 30s});
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find("config: " + why), std::string::npos) << run.output;
  auto report = proc::Run({.program = MHAVEN_BINARY, .args = {"-v"}, .timeout = 60s, .capture = proc::Capture::kStdout});
  EXPECT_NE(report.output.find(fmt::format("✗  {:<24} {}", "zones-included", why)), std::string::npos) << report.output;
  EXPECT_TRUE(bind_->AddedZones().empty());

  // Taken out, the daemon starts; put back while it runs, the next commit sends nothing.
  WriteFile(std::string(kOperatorZonesFile), "");
  ASSERT_TRUE(Rndc({"reconfig"}).has_value());
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 20s), kTxt2);
  WriteFile(std::string(kOperatorZonesFile), fmt::format("include \"{}\";\n", middle));
  ctl_->PushChanges(json::array({change("beta", "insert", "c.test")}));
  ASSERT_TRUE(waitForLog("[runtime][alert] zone changes not applied to BIND: " + why + " — will retry next tick", 20s));
  EXPECT_EQ(bind_->AddedZones(), (Zones{"a.test 127.0.0.2"}));

  WriteFile(std::string(kOperatorZonesFile), "");
  EXPECT_EQ(WaitForAnswer("c.test", "TXT", kTxt3, 20s), kTxt3);
  EXPECT_EQ(bind_->AddedZones(), (Zones{"a.test 127.0.0.2", "c.test 127.0.0.3"}));
  ASSERT_TRUE(bind_->RestartSecondary().has_value());
  EXPECT_EQ(WaitForAnswer("c.test", "TXT", kTxt3, 20s), kTxt3);
}

// A zone BIND's own configuration defines is never added at run time, nor deleted when the
// controller lets it go; one the node added before the operator defined it leaves the added-zone
// database, so BIND takes its configuration again.
TEST_F(RuntimeE2E, ZonesBindDefinesItselfAreNeitherAddedNorDeleted) {
  ctl_->SetState({{"agents", {kAlpha, kBeta}},
                  {"zones", {{"alpha", {zone("a.test", 100), zone("b.test", 100)}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_EQ(WaitForAnswer("b.test", "TXT", kTxt2, 20s), kTxt2);
  ASSERT_NO_FATAL_FAILURE(stopDaemon());

  // The operator takes b.test over, from primary 3, while the daemon is stopped; its record still
  // names b.test.
  auto opZone = [&](std::string_view name) {
    return fmt::format("zone \"{0}\" {{ type slave; file \"{1}/op-{0}.db\"; masters {{ {2}; }}; }};\n", name,
                       tmp_.path(), kPrimary3);
  };
  ASSERT_TRUE(Rndc({"delzone", "b.test"}).has_value());
  WriteFile(std::string(kOperatorZonesFile), opZone("b.test"));
  ASSERT_TRUE(Rndc({"reconfig"}).has_value());
  ASSERT_EQ(WaitForAnswer("b.test", "TXT", kTxt3, 20s), kTxt3);
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  EXPECT_TRUE(waitForLog("reason=bind-own-zone server=\"1\" zone=\"b.test\"", 10s));
  EXPECT_EQ(bind_->AddedZones(), (Zones{"a.test 127.0.0.2"}));
  ctl_->PushChanges(json::array({change("alpha", "delete", "b.test"), change("beta", "insert", "c.test")}));
  EXPECT_EQ(WaitForAnswer("c.test", "TXT", kTxt3, 20s), kTxt3);
  EXPECT_EQ(Dig(kSecondary, "TXT", "b.test"), kTxt3) << "the operator's zone was deleted";

  // Now the operator defines a.test, which the node added: BIND refuses that configuration
  // until the node lets go of its copy at the next commit.
  WriteFile(std::string(kOperatorZonesFile), opZone("b.test") + opZone("a.test"));
  EXPECT_FALSE(Rndc({"reconfig"}).has_value());
  ctl_->PushChanges(json::array({change("beta", "insert", "d.test")}));
  EXPECT_EQ(WaitForAnswer("d.test", "TXT", kTxt3, 20s), kTxt3);
  EXPECT_TRUE(waitForLog("reason=bind-own-zone server=\"1\" zone=\"a.test\"", 10s));
  EXPECT_EQ(bind_->AddedZones(), (Zones{"c.test 127.0.0.3", "d.test 127.0.0.3"}));
  auto reconfig = Rndc({"reconfig"});
  EXPECT_TRUE(reconfig.has_value()) << reconfig.error().message();
  EXPECT_EQ(WaitForAnswer("a.test", "TXT", kTxt3, 20s), kTxt3);
  ASSERT_TRUE(bind_->RestartSecondary().has_value());
  EXPECT_EQ(WaitForAnswer("b.test", "TXT", kTxt3, 20s), kTxt3);
  EXPECT_EQ(WaitForAnswer("d.test", "TXT", kTxt3, 20s), kTxt3);
}

// Replaces `from` with `to` in the secondary's named.conf; BIND sees it at its next reconfig or
// start.
void editSecondaryConf(std::string_view from, std::string_view to) {
  const std::string conf = "/etc/bind/named.conf";
  std::string text = readFile(conf);
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, from.size(), to);
  WriteFile(conf, text, 0644);
}

// Without allow-new-zones BIND refuses every addzone: the check says which option is missing,
// the daemon alerts with its name, and nothing BIND refused is reported as committed.
TEST_F(RuntimeE2E, WithoutAllowNewZonesTheCheckFailsAndNoRefusedZoneCountsAsCommitted) {
  ctl_->SetState({{"agents", {kAlpha}}, {"zones", {{"alpha", {zone("a.test", 100), zone("b.test", 100)}}}}});
  ASSERT_NO_FATAL_FAILURE(editSecondaryConf("allow-new-zones yes;", ""));
  ASSERT_TRUE(Rndc({"reconfig"}).has_value());

  WriteFile(kConfigPath, config(), 0600);
  auto check = proc::Run({.program = MHAVEN_BINARY, .args = {"--check"}, .timeout = 120s,
                          .capture = proc::Capture::kStderr});
  EXPECT_EQ(check.exit_code, 1) << check.output;
  EXPECT_NE(check.output.find("[health] allow-new-zones: allow-new-zones is not yes in BIND's options — every rndc "
                              "addzone is refused (\"permission denied\"); set allow-new-zones yes; in the "
                              "options of named.conf\n"),
            std::string::npos)
      << check.output;

  ASSERT_NO_FATAL_FAILURE(startDaemon());
  EXPECT_TRUE(waitForLog("[write] wrote 0 zone entries to /etc/bind/mhaven-zones.conf (2 more recorded there that "
                         "BIND did not take)",
                         10s));
  EXPECT_NE(log().find("[runtime][alert] BIND refuses zones added at run time (\"permission denied\"): set "
                       "allow-new-zones yes; in the options of named.conf and run rndc reconfig"),
            std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { auto s = status(); return s && (*s)["zones_committed"] == 0 && (*s)["dirty"] == true; },
                        10s));
  EXPECT_TRUE(bind_->AddedZones().empty());

  // The operator sets the option: the next tick adds both, and only now are they committed.
  ASSERT_NO_FATAL_FAILURE(editSecondaryConf("recursion no;", "recursion no;\n  allow-new-zones yes;"));
  ASSERT_TRUE(Rndc({"reconfig"}).has_value());
  EXPECT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 20s), kTxt2);
  EXPECT_TRUE(WaitUntil([&] { auto s = status(); return s && (*s)["zones_committed"] == 2 && (*s)["dirty"] == false; },
                        20s));
  EXPECT_NE(log().find("[write] wrote 2 zone entries to /etc/bind/mhaven-zones.conf\n"), std::string::npos);
}

// A full added-zone database: BIND answers "failure" to an add yet serves the zone from memory,
// and "already exists" to the retry, while a restart would lose it. The daemon does not count
// such a zone as done; it alerts with the setting to raise, and the check estimates the size
// the zones need.
TEST_F(RuntimeE2E, AFullAddedZoneDatabaseIsNoticedAndTheCheckNamesLmdbMapsize) {
  // 3,951 zones fill a 1M database when BIND migrates them from a text file at its start.
  std::string filler;
  for (int i = 0; i <= 3950; ++i) {
    filler += fmt::format(
        "zone \"zone-number-{0}.example.com\" {{ type slave; file \"/var/cache/bind/slaves/zone-number-{0}.example.com.db\"; "
        "masters {{ 192.0.2.17; }}; }};\n",
        i);
  }
  WriteFile(tmp_.Join("secondary/_default.nzf"), filler);
  ASSERT_NO_FATAL_FAILURE(editSecondaryConf("allow-new-zones yes;", "allow-new-zones yes;\n  lmdb-mapsize 1M;"));
  auto restarted = bind_->RestartSecondary();
  ASSERT_TRUE(restarted.has_value()) << restarted.error().message();

  ctl_->SetState({{"agents", {kAlpha}}, {"zones", {{"alpha", {zone("a.test", 100), zone("b.test", 100)}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  EXPECT_TRUE(waitForLog("[runtime][alert] 2 zones are held by BIND in memory only, missing from its added-zone "
                         "database (full?), and are lost at its next restart: raise lmdb-mapsize in the options "
                         "of named.conf and restart BIND",
                         20s));
  EXPECT_TRUE(WaitUntil([&] { auto s = status(); return s && (*s)["zones_committed"] == 0 && (*s)["dirty"] == true; },
                        10s));
  EXPECT_EQ(countInLog("[runtime] applied to BIND: 2 added"), 0u) << "a zone in memory only counted as added";
  ASSERT_NO_FATAL_FAILURE(stopDaemon());

  // The check, with a record of 4,000 zones: about 2M needed, 1M set.
  std::string record;
  for (int i = 0; i < 4000; ++i) {
    record += bind_->Render(fmt::format("zone-{}.test", i), kPrimary2);
  }
  WriteFile(std::string(kZonesFile), record);
  auto check = proc::Run({.program = MHAVEN_BINARY, .args = {"--check"}, .timeout = 120s,
                          .capture = proc::Capture::kStderr});
  EXPECT_EQ(check.exit_code, 1) << check.output;
  EXPECT_NE(check.output.find("[health] lmdb-mapsize: lmdb-mapsize 1M is too small for 4000 zones, "),
            std::string::npos)
      << check.output;
  EXPECT_NE(check.output.find("— raise lmdb-mapsize in the options of named.conf to at least "), std::string::npos)
      << check.output;
  // BIND's default of 32M holds them.
  ASSERT_NO_FATAL_FAILURE(editSecondaryConf("lmdb-mapsize 1M;", ""));
  check = proc::Run({.program = MHAVEN_BINARY, .args = {"--check"}, .timeout = 120s,
                     .capture = proc::Capture::kStderr});
  EXPECT_EQ(check.output.find("lmdb-mapsize"), std::string::npos) << check.output;
}

// What the daemon added to BIND stays its own across a delete BIND never got and a crash between
// an add and the record: the ledger beside the zones file says so, not the record.
TEST_F(RuntimeE2E, ZonesTheDaemonAddedAreDeletedAfterAFailedDeleteOrACrash) {
  ctl_->SetState({{"agents", {kAlpha}}, {"zones", {{"alpha", {zone("a.test", 100), zone("b.test", 100)}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_EQ(WaitForAnswer("b.test", "TXT", kTxt2, 20s), kTxt2);
  const std::string ledger = "/etc/bind/.mhaven-zones.conf.added";
  EXPECT_NE(readFile(ledger).find("\nb.test\n"), std::string::npos) << readFile(ledger);

  // BIND's control channel cannot be reached while the controller drops a.test: the delete
  // fails, the record is written without the zone all the same, and the daemon stops.
  ASSERT_NO_FATAL_FAILURE(setPortUnreachable(953, true));
  ctl_->SetState({{"zones", {{"alpha", {zone("b.test", 100)}}}}});
  ctl_->PushChanges(json::array({change("alpha", "delete", "a.test")}));
  EXPECT_TRUE(waitForLog("[runtime] rndc delzone a.test: ", 20s));
  ASSERT_NO_FATAL_FAILURE(stopDaemon());
  ASSERT_NO_FATAL_FAILURE(setPortUnreachable(953, false));
  EXPECT_EQ(readFile(std::string(kZonesFile)).find("\"a.test\""), std::string::npos);
  EXPECT_EQ(Dig(kSecondary, "TXT", "a.test"), kTxt2);

  // The next daemon deletes it.
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  EXPECT_EQ(WaitForAnswer("a.test", "SOA", "", 15s), "");
  EXPECT_EQ(bind_->AddedZones(), (Zones{"b.test 127.0.0.2"}));

  // A crash after c.test's add left and before the record was written: the record of before
  // the add is what the next daemon finds, and the controller has dropped c.test meanwhile.
  const std::string before = readFile(std::string(kZonesFile));
  ctl_->PushChanges(json::array({change("alpha", "insert", "c.test")}));
  ASSERT_EQ(WaitForAnswer("c.test", "TXT", kTxt2, 15s), kTxt2);
  daemon_->Signal(SIGKILL);
  ASSERT_TRUE(daemon_->Wait(30s).has_value());
  daemon_.reset();
  WriteFile(std::string(kZonesFile), before, 0644);
  ctl_->SetState({{"zones", {{"alpha", {zone("b.test", 100)}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  EXPECT_EQ(WaitForAnswer("c.test", "SOA", "", 15s), "");
  EXPECT_EQ(bind_->AddedZones(), (Zones{"b.test 127.0.0.2"}));
  EXPECT_EQ(countInLog("by someone else"), 0u) << log();
}

// A reconfig that no longer allows added zones drops them all while BIND keeps running and its
// database still lists them: the daemon notices without a BIND restart and --check fails.
TEST_F(RuntimeE2E, ZonesBindDroppedAtAReconfigAreNoticedWithoutARestart) {
  ctl_->SetState({{"agents", {kAlpha}}, {"zones", {{"alpha", {zone("a.test", 100), zone("b.test", 100)}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_EQ(WaitForAnswer("b.test", "TXT", kTxt2, 20s), kTxt2);
  const auto check = [] {
    return proc::Run({.program = MHAVEN_BINARY, .args = {"--check", "-c", kConfigPath}, .timeout = 120s,
                      .capture = proc::Capture::kStderr});
  };
  auto healthy = check();
  EXPECT_EQ(healthy.exit_code, 0) << healthy.output;

  const std::string conf = bind_->dir() + "/etc-bind/named.conf";
  const std::string allowed = readFile(conf);
  std::string denied = allowed;
  denied.replace(denied.find("allow-new-zones yes;"), 20, "allow-new-zones no; ");
  WriteFile(conf, denied, 0644);
  ASSERT_TRUE(Rndc({"reconfig"}).has_value());
  ASSERT_EQ(WaitForAnswer("a.test", "SOA", "", 10s), "");
  // The verification waits a hundred times the length of the last one, a few seconds here.
  EXPECT_TRUE(waitForLog("[runtime][alert] BIND does not serve 2 of 2 zones asked about that its added-zone "
                         "database lists: [a.test b.test]",
                         120s));
  auto failing = check();
  EXPECT_EQ(failing.exit_code, 1) << failing.output;
  EXPECT_NE(failing.output.find("[runtime] BIND does not serve 2 of 2 zones asked about that the daemon added"),
            std::string::npos)
      << failing.output;

  // Allowed again: BIND loads its database at the reconfig, and the daemon's retries settle.
  WriteFile(conf, allowed, 0644);
  ASSERT_TRUE(Rndc({"reconfig"}).has_value());
  EXPECT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 15s), kTxt2);
  EXPECT_TRUE(WaitUntil([&] { return status() && (*status())["dirty"] == false; }, 20s));
  EXPECT_EQ(bind_->AddedZones(), (Zones{"a.test 127.0.0.2", "b.test 127.0.0.2"}));
  auto settled = check();
  EXPECT_EQ(settled.exit_code, 0) << settled.output;

  // Deleted by hand: the database no longer lists it, and the daemon adds it again.
  ASSERT_TRUE(Rndc({"delzone", "b.test"}).has_value());
  EXPECT_TRUE(waitForLog("[runtime][alert] BIND's added-zone database lacks 1 zone the daemon added: [b.test]", 120s));
  EXPECT_EQ(WaitForAnswer("b.test", "TXT", kTxt2, 15s), kTxt2);
}

// --- Hybrid activation (bind_activation=hybrid) -----------------------------------------------

// The secondary as include mode leaves it (the zones file included), the daemon told to change
// BIND at run time on top of it.
class HybridE2E : public DaemonE2E {
 protected:
  void SetUp() override {
    DaemonE2E::SetUp();
    extraConfig_ = "bind_activation=hybrid\n";
  }

  // The zones of the base (the zones file), sorted.
  Zones baseZones() const {
    Zones names = bind::RecordedZoneNames(readFile(std::string(kZonesFile)), bind_->Template());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Where BIND would find each zone after a restart: no zone in both places, BIND's whole
  // configuration passes its checker, reloads, and a restarted BIND serves `want` (name TXT).
  void expectBindLoadsExactly(const std::vector<std::pair<std::string, std::string>>& want) {
    const Zones base = baseZones();
    Zones added;
    for (const auto& line : bind_->AddedZones()) {
      added.push_back(line.substr(0, line.find(' ')));
    }
    Zones both;
    std::set_intersection(base.begin(), base.end(), added.begin(), added.end(), std::back_inserter(both));
    EXPECT_TRUE(both.empty()) << "in the base and in BIND's added-zone database: " << fmt::format("{}", fmt::join(both, " "));
    Zones all = base;
    all.insert(all.end(), added.begin(), added.end());
    std::sort(all.begin(), all.end());
    Zones wanted;
    for (const auto& [name, txt] : want) {
      wanted.push_back(name);
    }
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(all, wanted);
    auto check = proc::Run({.program = "named-checkconf", .args = {"/etc/bind/named.conf"}, .timeout = 60s});
    EXPECT_TRUE(check.ok()) << check.output;
    auto reconfig = Rndc({"reconfig"});
    EXPECT_TRUE(reconfig.has_value()) << reconfig.error().message();
    std::this_thread::sleep_for(1100ms);  // a restart shows in BIND's boot time, kept to the second
    auto restarted = bind_->RestartSecondary();
    ASSERT_TRUE(restarted.has_value()) << restarted.error().message();
    for (const auto& [name, txt] : want) {
      EXPECT_EQ(WaitForAnswer(name, "TXT", txt, 15s), txt) << name;
    }
  }

  std::size_t reconfigsSeenByBind() const { return countOf(bind_->SecondaryLog(), "command 'reconfig'"); }
};

// The first synchronisation loads the base with one reconfig; every change after it reaches BIND
// at run time: an insert is added, a delete or master change of a base zone leaves or changes the
// base and BIND's running zone, and a zone deleted from the base and inserted again is added.
TEST_F(HybridE2E, InsertDeleteAndMasterChangeReachBindWithoutAReconfig) {
  ctl_->SetState({{"agents", {kAlpha, kBeta}},
                  {"zones", {{"alpha", {zone("a.test", 100), zone("b.test", 100)}},
                             {"beta", {zone("b.test", 200), zone("c.test", 100)}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 20s), kTxt2);
  ASSERT_EQ(WaitForAnswer("c.test", "TXT", kTxt3, 20s), kTxt3);
  EXPECT_NE(log().find("[hybrid] 3 new zones loaded into BIND with one reconfig of /etc/bind/mhaven-zones.conf (3 zones) in "),
            std::string::npos);
  EXPECT_NE(log().find("[health] Node configuration: all checks passed"), std::string::npos);
  EXPECT_EQ(baseZones(), (Zones{"a.test", "b.test", "c.test"}));
  EXPECT_TRUE(bind_->AddedZones().empty());
  EXPECT_TRUE(WaitUntil([&] {
    const auto st = status();
    return st && st->value("bind_activation", "") == "hybrid";
  }, 10s));
  const std::size_t reconfigs = reconfigsSeenByBind();

  // Insert: added at run time, the base untouched.
  ctl_->PushChanges(json::array({change("beta", "insert", "d.test")}));
  EXPECT_EQ(WaitForAnswer("d.test", "TXT", kTxt3, 15s), kTxt3);
  EXPECT_EQ(bind_->AddedZones(), (Zones{"d.test 127.0.0.3"}));
  EXPECT_EQ(baseZones(), (Zones{"a.test", "b.test", "c.test"}));

  // Master change of a base zone: the base names the new master, modzone + retransfer fetch it.
  ctl_->PushChanges(json::array({change("alpha", "exclude", "b.test")}));
  EXPECT_EQ(WaitForAnswer("b.test", "TXT", kTxt3, 15s), kTxt3);
  EXPECT_NE(readFile(std::string(kZonesFile)).find(bind_->Render("b.test", kPrimary3)), std::string::npos);

  // Delete of a base zone, and of an added one.
  ctl_->PushChanges(json::array({change("alpha", "delete", "a.test"), change("beta", "delete", "d.test")}));
  EXPECT_EQ(WaitForAnswer("a.test", "SOA", "", 15s), "");
  EXPECT_EQ(WaitForAnswer("d.test", "SOA", "", 15s), "");
  EXPECT_EQ(baseZones(), (Zones{"b.test", "c.test"}));
  EXPECT_TRUE(bind_->AddedZones().empty());

  // The zone deleted from the base comes back as an added zone, never in both places.
  ctl_->PushChanges(json::array({change("alpha", "insert", "a.test")}));
  EXPECT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 15s), kTxt2);
  EXPECT_EQ(bind_->AddedZones(), (Zones{"a.test 127.0.0.2"}));

  // Master change of an added zone, through a recheck of lists changed behind the feed's back.
  ctl_->SetState({{"zones", {{"alpha", json::array()},
                             {"beta", {zone("a.test", 100), zone("b.test", 200), zone("c.test", 100)}}}}});
  ctl_->QueueMessage("recheck");
  ASSERT_TRUE(waitForLog("[recheck] Full re-initialization complete.", 20s));
  EXPECT_EQ(WaitForAnswer("a.test", "TXT", kTxt3, 15s), kTxt3);
  EXPECT_EQ(bind_->AddedZones(), (Zones{"a.test 127.0.0.3"}));

  EXPECT_EQ(reconfigsSeenByBind(), reconfigs) << "a zone change reloaded BIND's whole configuration";
  EXPECT_EQ(countInLog("[hybrid][alert]"), 0u);
  EXPECT_EQ(countInLog("[runtime][alert]"), 0u);
  EXPECT_EQ(countInLog("[write][alert]"), 0u);
  ASSERT_NO_FATAL_FAILURE(stopDaemon());
  expectBindLoadsExactly({{"a.test", kTxt3}, {"b.test", kTxt3}, {"c.test", kTxt3}});
}

// BIND restarted with its added-zone database serves everything by itself; restarted without it,
// the daemon notices and gives it the added zones again; a restarted daemon applies what changed
// meanwhile. Each time BIND holds exactly the controller's set, nothing in two places.
TEST_F(HybridE2E, RestartsOfBindWithAndWithoutItsDatabaseAndOfTheDaemon) {
  ctl_->SetState({{"agents", {kAlpha, kBeta}},
                  {"zones", {{"alpha", {zone("a.test", 100), zone("b.test", 100)}}, {"beta", {zone("c.test", 100)}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_EQ(WaitForAnswer("c.test", "TXT", kTxt3, 20s), kTxt3);
  ctl_->PushChanges(json::array({change("beta", "insert", "d.test")}));
  ASSERT_EQ(WaitForAnswer("d.test", "TXT", kTxt3, 15s), kTxt3);
  ASSERT_EQ(bind_->AddedZones(), (Zones{"d.test 127.0.0.3"}));

  auto restarted = bind_->RestartSecondary();
  ASSERT_TRUE(restarted.has_value()) << restarted.error().message();
  EXPECT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 15s), kTxt2);
  EXPECT_EQ(WaitForAnswer("d.test", "TXT", kTxt3, 15s), kTxt3);

  std::this_thread::sleep_for(1100ms);  // BIND's boot time is kept to the second
  restarted = bind_->RestartSecondary(true);
  ASSERT_TRUE(restarted.has_value()) << restarted.error().message();
  EXPECT_TRUE(waitForLog("[runtime] BIND restarted (boot time", 15s));
  EXPECT_EQ(WaitForAnswer("d.test", "TXT", kTxt3, 15s), kTxt3);
  EXPECT_EQ(WaitForAnswer("b.test", "TXT", kTxt2, 15s), kTxt2);
  EXPECT_EQ(bind_->AddedZones(), (Zones{"d.test 127.0.0.3"}));

  ASSERT_NO_FATAL_FAILURE(stopDaemon());
  ctl_->PushChanges(json::array({change("alpha", "delete", "a.test"), change("beta", "insert", "e.test")}));
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  EXPECT_EQ(WaitForAnswer("e.test", "TXT", kTxt3, 15s), kTxt3);
  EXPECT_EQ(WaitForAnswer("a.test", "SOA", "", 15s), "");
  EXPECT_EQ(countInLog("[hybrid][alert]"), 0u);
  EXPECT_EQ(countInLog("[write][alert]"), 0u);
  ASSERT_NO_FATAL_FAILURE(stopDaemon());
  // The controller's lists never named d.test (it came from the feed): the restarted daemon
  // deleted it at its full load.
  expectBindLoadsExactly({{"b.test", kTxt2}, {"c.test", kTxt3}, {"e.test", kTxt3}});
}

// --rebase folds the zones added at run time into the base with one reconfig: done by the
// command itself while no daemon runs, and by the running daemon at its next tick when one does.
TEST_F(HybridE2E, RebaseFoldsTheAddedZonesIntoTheBase) {
  ctl_->SetState({{"agents", {kAlpha, kBeta}}, {"zones", {{"alpha", {zone("a.test", 100)}}, {"beta", json::array()}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 20s), kTxt2);
  ctl_->PushChanges(json::array({change("beta", "insert", "b.test")}));
  ASSERT_EQ(WaitForAnswer("b.test", "TXT", kTxt3, 15s), kTxt3);
  ASSERT_EQ(bind_->AddedZones(), (Zones{"b.test 127.0.0.3"}));
  // The lists say so too, for the daemon's next full load.
  ctl_->SetState({{"zones", {{"alpha", {zone("a.test", 100)}}, {"beta", {zone("b.test", 100)}}}}});

  ASSERT_NO_FATAL_FAILURE(stopDaemon());
  auto rebase = proc::Run({.program = MHAVEN_BINARY, .args = {"--rebase", "-c", kConfigPath}, .timeout = 60s});
  EXPECT_EQ(rebase.exit_code, 0) << rebase.output;
  EXPECT_NE(rebase.output.find("rebase: folded 1 zones added at run time into /etc/bind/mhaven-zones.conf with 1 "
                               "reconfig; each was out of BIND for at most "),
            std::string::npos)
      << rebase.output;
  EXPECT_TRUE(bind_->AddedZones().empty());
  EXPECT_EQ(baseZones(), (Zones{"a.test", "b.test"}));
  EXPECT_EQ(Dig(kSecondary, "TXT", "b.test"), kTxt3);

  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ctl_->PushChanges(json::array({change("beta", "insert", "c.test")}));
  ASSERT_EQ(WaitForAnswer("c.test", "TXT", kTxt3, 15s), kTxt3);
  ASSERT_EQ(bind_->AddedZones(), (Zones{"c.test 127.0.0.3"}));
  rebase = proc::Run({.program = MHAVEN_BINARY, .args = {"--rebase", "-c", kConfigPath}, .timeout = 60s});
  EXPECT_EQ(rebase.exit_code, 0) << rebase.output;
  EXPECT_NE(rebase.output.find("rebase: asked the running daemon ("), std::string::npos) << rebase.output;
  EXPECT_NE(rebase.output.find("rebase: folded 1 zones added at run time"), std::string::npos) << rebase.output;
  EXPECT_TRUE(waitForLog("[hybrid] rebase asked for by the operator (", 5s));
  EXPECT_TRUE(bind_->AddedZones().empty());
  EXPECT_EQ(baseZones(), (Zones{"a.test", "b.test", "c.test"}));
  EXPECT_EQ(countInLog("[hybrid][alert]"), 0u);
  EXPECT_EQ(countInLog("[write][alert]"), 0u);
  ASSERT_NO_FATAL_FAILURE(stopDaemon());
  expectBindLoadsExactly({{"a.test", kTxt2}, {"b.test", kTxt3}, {"c.test", kTxt3}});
}

// rebase_hours: the daemon folds the zones added at run time at its first tick in the window (of
// the host's local time), and adds later zones at run time without folding them again in it.
TEST_F(HybridE2E, RebaseHoursFoldOnceInTheWindow) {
  ctl_->SetState({{"agents", {kAlpha, kBeta}}, {"zones", {{"alpha", {zone("a.test", 100)}}, {"beta", json::array()}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 20s), kTxt2);
  ctl_->PushChanges(json::array({change("beta", "insert", "b.test")}));
  ASSERT_EQ(WaitForAnswer("b.test", "TXT", kTxt3, 15s), kTxt3);
  ASSERT_EQ(bind_->AddedZones(), (Zones{"b.test 127.0.0.3"}));
  ctl_->SetState({{"zones", {{"alpha", {zone("a.test", 100)}}, {"beta", {zone("b.test", 100)}}}}});
  ASSERT_NO_FATAL_FAILURE(stopDaemon());

  // A window open from the current minute for a quarter of an hour.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ASSERT_NE(::localtime_r(&now, &local), nullptr);
  const int from = local.tm_hour * 60 + local.tm_min;
  const int to = (from + 15) % (24 * 60);
  const std::string window = fmt::format("{:02}:{:02}-{:02}:{:02}", from / 60, from % 60, to / 60, to % 60);
  extraConfig_ += "rebase_hours=" + window + "\n";
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_TRUE(waitForLog("[hybrid] rebase_hours " + window + ": rebase: folded 1 zones added at run time into "
                         "/etc/bind/mhaven-zones.conf with 1 reconfig",
                         20s));
  EXPECT_TRUE(bind_->AddedZones().empty());
  EXPECT_EQ(baseZones(), (Zones{"a.test", "b.test"}));
  EXPECT_EQ(Dig(kSecondary, "TXT", "b.test"), kTxt3);

  ctl_->PushChanges(json::array({change("beta", "insert", "c.test")}));
  ASSERT_EQ(WaitForAnswer("c.test", "TXT", kTxt3, 15s), kTxt3);
  std::this_thread::sleep_for(3s);  // a few more ticks in the window
  EXPECT_EQ(bind_->AddedZones(), (Zones{"c.test 127.0.0.3"})) << "folded twice in one window";
  EXPECT_EQ(countInLog("[hybrid] rebase_hours " + window + ": folding"), 1u);
  EXPECT_EQ(countInLog("[hybrid][alert]"), 0u);
  EXPECT_EQ(countInLog("[write][alert]"), 0u);
  ASSERT_NO_FATAL_FAILURE(stopDaemon());
  expectBindLoadsExactly({{"a.test", kTxt2}, {"b.test", kTxt3}, {"c.test", kTxt3}});
}

TEST_F(HybridE2E, RefusesToStartWhileTheZonesFileIsNotIncluded) {
  ASSERT_TRUE(bind_->SetZonesFileIncluded(false).has_value());
  ctl_->SetState({{"agents", {kAlpha}}, {"zones", {{"alpha", {zone("a.test", 100)}}}}});
  WriteFile(kConfigPath, config(), 0600);
  auto run = proc::Run({.program = MHAVEN_BINARY, .args = {"-c", kConfigPath}, .timeout = 30s});
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find("config: /etc/bind/mhaven-zones.conf is not included by any named.conf, but "
                            "bind_activation=hybrid has BIND load its zones from it — add include "
                            "\"/etc/bind/mhaven-zones.conf\"; to named.conf and run rndc reconfig"),
            std::string::npos)
      << run.output;
  EXPECT_TRUE(bind_->AddedZones().empty());
}

TEST_F(DaemonE2E, RuntimeModeRefusesToStartWhileTheZonesFileIsIncluded) {
  ctl_->SetState({{"agents", {kAlpha}}, {"zones", {{"alpha", {zone("a.test", 100)}}}}});
  extraConfig_ = "bind_activation=runtime\n";
  WriteFile(kConfigPath, config(), 0600);
  const std::string why =
      "/etc/bind/mhaven-zones.conf is included in /etc/bind/named.conf, but bind_activation=runtime adds its zones "
      "at run time — BIND would hold them twice and refuse to start; remove the include line and run rndc reconfig";

  auto run = proc::Run({.program = MHAVEN_BINARY, .args = {"-c", kConfigPath}, .timeout = 30s});
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find("config: " + why), std::string::npos) << run.output;
  EXPECT_TRUE(bind_->AddedZones().empty());
  EXPECT_EQ(Dig(kSecondary, "SOA", "a.test"), "");

  auto report = proc::Run({.program = MHAVEN_BINARY, .args = {"-v"}, .timeout = 60s, .capture = proc::Capture::kStdout});
  EXPECT_NE(report.output.find(fmt::format("✗  {:<24} {}", "zones-included", why)), std::string::npos) << report.output;
  EXPECT_NE(report.output.find("  Result: ISSUES FOUND"), std::string::npos) << report.output;
}

// The README's two migrations, step by step, with BIND serving at the end of each.
TEST_F(DaemonE2E, MigrationFromIncludeToRuntimeAndBack) {
  ctl_->SetState({{"agents", {kAlpha, kBeta}},
                  {"zones", {{"alpha", {zone("a.test", 100), zone("b.test", 100)}}, {"beta", {zone("c.test", 100)}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_EQ(WaitForAnswer("c.test", "TXT", kTxt3, 20s), kTxt3);

  // include -> runtime: stop the daemon, remove the include line, rndc reconfig, set the key,
  // start the daemon; it adds the zones BIND just dropped.
  ASSERT_NO_FATAL_FAILURE(stopDaemon());
  ASSERT_TRUE(bind_->SetZonesFileIncluded(false).has_value());
  ASSERT_TRUE(Rndc({"reconfig"}).has_value());
  extraConfig_ = "bind_activation=runtime\n";
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  EXPECT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 15s), kTxt2);
  EXPECT_EQ(WaitForAnswer("c.test", "TXT", kTxt3, 15s), kTxt3);
  EXPECT_EQ(bind_->AddedZones(), (Zones{"a.test 127.0.0.2", "b.test 127.0.0.2", "c.test 127.0.0.3"}));

  // runtime -> include: stop the daemon, delete every added zone (the README's pipeline), put
  // the include line back, rndc reconfig, unset the key, start the daemon.
  ASSERT_NO_FATAL_FAILURE(stopDaemon());
  auto del = proc::Run({.program = "bash",
                        .args = {"-c", "named-nzd2nzf \"$1\" | sed -n 's/^zone \"\\([^\"]*\\)\".*/\\1/p' | "
                                       "xargs -r -n1 rndc delzone",
                                 "-", tmp_.Join("secondary/_default.nzd")},
                        .timeout = 60s});
  ASSERT_TRUE(del.ok()) << del.output;
  EXPECT_TRUE(bind_->AddedZones().empty());
  ASSERT_TRUE(bind_->SetZonesFileIncluded(true).has_value());
  auto reconfig = Rndc({"reconfig"});
  ASSERT_TRUE(reconfig.has_value()) << reconfig.error().message();
  extraConfig_.clear();
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  EXPECT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 15s), kTxt2);
  EXPECT_EQ(WaitForAnswer("c.test", "TXT", kTxt3, 15s), kTxt3);
  ctl_->PushChanges(json::array({change("beta", "insert", "d.test")}));
  EXPECT_EQ(WaitForAnswer("d.test", "TXT", kTxt3, 15s), kTxt3);
  EXPECT_EQ(countInLog("[write][alert]"), 0u);
}

// --- Migrations to and from hybrid activation (bind_activation=hybrid) -----------------------

// Asks the secondary for the SOA of every zone of a set, one dig for all of them about every
// 50 ms, on a thread of its own, and keeps what a resolver would have seen go wrong: a zone
// answered without authority, refused or failing is out of BIND until it answers again. A query
// that gets no answer at all (BIND busy with a reconfig) is a wait, not a missing zone.
class Prober {
 public:
  explicit Prober(std::vector<std::string> zones) : zones_(std::move(zones)) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~Prober() { Stop(); }

  void Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  // Each zone found out of BIND, with the longest time it stayed out, in seconds.
  const std::map<std::string, double>& Missing() const { return longest_; }
  std::size_t Rounds() const { return rounds_; }

 private:
  void run(std::stop_token stop) {
    std::map<std::string, std::chrono::steady_clock::time_point> since;
    auto close = [&](const std::string& z, std::chrono::steady_clock::time_point now) {
      const double gap = std::chrono::duration<double>(now - since[z]).count();
      longest_[z] = std::max(longest_[z], gap);
      since.erase(z);
    };
    while (!stop.stop_requested()) {
      std::vector<std::string> args = {std::string("@") + std::string(kSecondary), "+norec", "+time=2", "+tries=1",
                                       "+noall", "+comments", "+question"};
      for (const auto& z : zones_) {
        args.push_back(z);
        args.emplace_back("SOA");
      }
      auto out = proc::Run({.program = "dig", .args = args, .timeout = 30s, .capture = proc::Capture::kStdout});
      const auto now = std::chrono::steady_clock::now();
      std::istringstream lines(out.output);
      std::string status, line;
      bool aa = false;
      while (std::getline(lines, line)) {
        if (const auto s = line.find("status: "); s != std::string::npos) {
          status = line.substr(s + 8, line.find(',', s) - s - 8);
        } else if (line.starts_with(";; flags:")) {
          aa = line.find(" aa") != std::string::npos;
        } else if (line.size() > 1 && line[0] == ';' && line[1] != ';' && line.find("\tIN\tSOA") != std::string::npos) {
          std::string z = line.substr(1, line.find('\t') - 1);
          if (!z.empty() && z.back() == '.') {
            z.pop_back();
          }
          const bool served = status == "NOERROR" && aa;
          if (!served && !since.contains(z)) {
            since[z] = now;
            longest_[z];
          } else if (served && since.contains(z)) {
            close(z, now);
          }
          status.clear();
          aa = false;
        }
      }
      ++rounds_;
      std::this_thread::sleep_for(50ms);
    }
    const auto end = std::chrono::steady_clock::now();
    while (!since.empty()) {
      close(since.begin()->first, end);
    }
  }

  std::vector<std::string> zones_;
  std::map<std::string, double> longest_;
  std::size_t rounds_ = 0;
  std::jthread thread_;
};

// include -> hybrid: the zones file BIND includes becomes the base as it is. Nothing is reloaded
// or deleted on the way, so no zone is out of BIND for a moment; the next change is added at run
// time and the base stays as it was.
TEST_F(DaemonE2E, MigrationFromIncludeToHybridKeepsEveryZoneServed) {
  ctl_->SetState({{"agents", {kAlpha, kBeta}},
                  {"zones", {{"alpha", {zone("a.test", 100), zone("b.test", 100)}}, {"beta", {zone("c.test", 100)}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 20s), kTxt2);
  ASSERT_EQ(WaitForAnswer("b.test", "TXT", kTxt2, 20s), kTxt2);
  ASSERT_EQ(WaitForAnswer("c.test", "TXT", kTxt3, 20s), kTxt3);
  const std::string base = readFile(std::string(kZonesFile));

  Prober prober({"a.test", "b.test", "c.test"});
  // The README's steps: stop the daemon, set the key, start the daemon.
  ASSERT_NO_FATAL_FAILURE(stopDaemon());
  extraConfig_ = "bind_activation=hybrid\n";
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ctl_->PushChanges(json::array({change("beta", "insert", "d.test")}));
  EXPECT_EQ(WaitForAnswer("d.test", "TXT", kTxt3, 15s), kTxt3);
  prober.Stop();

  EXPECT_GT(prober.Rounds(), 5u);
  EXPECT_TRUE(prober.Missing().empty()) << fmt::format("out of BIND: {}", prober.Missing());
  EXPECT_EQ(readFile(std::string(kZonesFile)), base) << "the base was rewritten";
  EXPECT_EQ(bind_->AddedZones(), (Zones{"d.test 127.0.0.3"}));
  ASSERT_NO_FATAL_FAILURE(stopDaemon());
  auto check = proc::Run({.program = "named-checkconf", .args = {}, .timeout = 60s, .capture = proc::Capture::kCombined});
  EXPECT_TRUE(check.ok()) << check.output;
  ASSERT_TRUE(bind_->RestartSecondary().has_value());
  for (const auto& z : {"a.test", "b.test", "c.test", "d.test"}) {
    EXPECT_TRUE(WaitUntil([&] { return !Dig(kSecondary, "SOA", z).empty(); }, 15s)) << z;
  }
}

// runtime -> hybrid: the zones BIND holds in its added-zone database stay there. The runtime
// zones file is the node's record of those same zones, so it is emptied before named.conf
// includes it: at no moment is a zone both in an included file and in the database, and no zone
// leaves BIND.
TEST_F(DaemonE2E, MigrationFromRuntimeToHybridKeepsTheAddedZonesAdded) {
  // A runtime node as most are: once in include mode (whose files stay beside the zones file),
  // moved to runtime as the README says.
  ctl_->SetState({{"agents", {kAlpha, kBeta}},
                  {"zones", {{"alpha", {zone("a.test", 100), zone("b.test", 100)}}, {"beta", {zone("c.test", 100)}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_EQ(WaitForAnswer("c.test", "TXT", kTxt3, 20s), kTxt3);
  ASSERT_NO_FATAL_FAILURE(stopDaemon());
  ASSERT_TRUE(bind_->SetZonesFileIncluded(false).has_value());
  ASSERT_TRUE(Rndc({"reconfig"}).has_value());
  extraConfig_ = "bind_activation=runtime\n";
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 20s), kTxt2);
  ASSERT_EQ(WaitForAnswer("c.test", "TXT", kTxt3, 20s), kTxt3);
  const Zones added = {"a.test 127.0.0.2", "b.test 127.0.0.2", "c.test 127.0.0.3"};
  ASSERT_EQ(bind_->AddedZones(), added);

  Prober prober({"a.test", "b.test", "c.test"});
  // The README's steps: stop the daemon, empty the zones file, include it, rndc reconfig, set the
  // key, start the daemon.
  ASSERT_NO_FATAL_FAILURE(stopDaemon());
  WriteFile(std::string(kZonesFile), "", 0644);
  ASSERT_TRUE(bind_->SetZonesFileIncluded(true).has_value());
  auto reconfig = Rndc({"reconfig"});
  ASSERT_TRUE(reconfig.has_value()) << reconfig.error().message();
  extraConfig_ = "bind_activation=hybrid\n";
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  EXPECT_EQ(bind_->AddedZones(), added);
  EXPECT_EQ(readFile(std::string(kZonesFile)), "") << "added zones went into the base";

  // Changes of added zones go on at run time: a delete, a master change, an insert.
  ctl_->PushChanges(json::array({change("alpha", "delete", "a.test"), change("alpha", "delete", "b.test"),
                                 change("beta", "insert", "b.test"), change("beta", "insert", "d.test")}));
  EXPECT_EQ(WaitForAnswer("a.test", "SOA", "", 15s), "");
  EXPECT_EQ(WaitForAnswer("b.test", "TXT", kTxt3, 15s), kTxt3);
  EXPECT_EQ(WaitForAnswer("d.test", "TXT", kTxt3, 15s), kTxt3);
  prober.Stop();
  std::map<std::string, double> missing = prober.Missing();
  // The zone deleted on purpose is the one the prober saw go.
  EXPECT_TRUE(missing.contains("a.test")) << "the prober missed a deleted zone";
  missing.erase("a.test");
  EXPECT_TRUE(missing.empty()) << fmt::format("out of BIND: {}", missing);
  EXPECT_EQ(bind_->AddedZones(), (Zones{"b.test 127.0.0.3", "c.test 127.0.0.3", "d.test 127.0.0.3"}));

  ASSERT_NO_FATAL_FAILURE(stopDaemon());
  auto check = proc::Run({.program = "named-checkconf", .args = {}, .timeout = 60s, .capture = proc::Capture::kCombined});
  EXPECT_TRUE(check.ok()) << check.output;
  ASSERT_TRUE(bind_->RestartSecondary().has_value());
  EXPECT_EQ(WaitForAnswer("c.test", "TXT", kTxt3, 15s), kTxt3);
  EXPECT_EQ(WaitForAnswer("d.test", "TXT", kTxt3, 15s), kTxt3);
}

// hybrid -> include: `--rebase` folds the zones added at run time into the base with one reconfig
// (each is out of BIND from its delzone to the reconfig's end), after which BIND's added-zone
// database is empty and the zones file alone holds every zone; then the key, and include mode
// takes over with nothing to do.
TEST_F(DaemonE2E, MigrationFromHybridToIncludeByRebase) {
  extraConfig_ = "bind_activation=hybrid\n";
  ctl_->SetState({{"agents", {kAlpha, kBeta}},
                  {"zones", {{"alpha", {zone("a.test", 100), zone("b.test", 100)}}, {"beta", {zone("c.test", 100)}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 20s), kTxt2);
  // The lists as the feed leaves them, for the daemon's start in include mode.
  ctl_->SetState({{"zones",
                   {{"alpha", {zone("a.test", 100), zone("b.test", 100), zone("e.test", 300)}},
                    {"beta", {zone("c.test", 100), zone("d.test", 300)}}}}});
  ctl_->PushChanges(json::array({change("beta", "insert", "d.test"), change("alpha", "insert", "e.test")}));
  ASSERT_EQ(WaitForAnswer("d.test", "TXT", kTxt3, 15s), kTxt3);
  ASSERT_EQ(WaitForAnswer("e.test", "TXT", kTxt2, 15s), kTxt2);
  ASSERT_FALSE(bind_->AddedZones().empty());

  Prober prober({"a.test", "b.test", "c.test", "d.test", "e.test"});
  // The README's steps: stop the daemon (nothing is added at run time any more), --rebase, the
  // key, the ledger, start the daemon.
  ASSERT_NO_FATAL_FAILURE(stopDaemon());
  auto rebase = proc::Run({.program = MHAVEN_BINARY, .args = {"--rebase", "-c", kConfigPath}, .timeout = 120s,
                           .capture = proc::Capture::kCombined});
  EXPECT_TRUE(rebase.ok()) << rebase.output;
  EXPECT_TRUE(bind_->AddedZones().empty());
  const std::string base = readFile(std::string(kZonesFile));
  for (const auto& z : {"a.test", "b.test", "c.test", "d.test", "e.test"}) {
    EXPECT_NE(base.find(fmt::format("zone \"{}\"", z)), std::string::npos) << z << " is not in the base";
  }
  auto check = proc::Run({.program = "named-checkconf", .args = {}, .timeout = 60s, .capture = proc::Capture::kCombined});
  EXPECT_TRUE(check.ok()) << check.output;
  extraConfig_.clear();
  std::filesystem::remove("/etc/bind/.mhaven-zones.conf.added");
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ctl_->PushChanges(json::array({change("beta", "insert", "b.test"), change("alpha", "delete", "b.test")}));
  EXPECT_EQ(WaitForAnswer("b.test", "TXT", kTxt3, 15s), kTxt3);
  prober.Stop();
  // Only the zones added at run time leave BIND, and only while the rebase runs.
  std::map<std::string, double> missing = prober.Missing();
  EXPECT_FALSE(missing.contains("a.test") || missing.contains("c.test")) << fmt::format("{}", missing);
  for (const auto& [z, gap] : missing) {
    EXPECT_LT(gap, 10.0) << z;
  }
  for (const auto& z : {"a.test", "c.test", "d.test", "e.test"}) {
    EXPECT_NE(Dig(kSecondary, "SOA", z), "") << z;
  }
  EXPECT_TRUE(bind_->AddedZones().empty());
  EXPECT_EQ(countInLog("[write][alert]"), 0u);
  ASSERT_TRUE(bind_->RestartSecondary().has_value());
  EXPECT_EQ(WaitForAnswer("e.test", "TXT", kTxt2, 15s), kTxt2);
}

// Drift against the real secondary: a zone no primary serves never transfers (no data file), a
// data file left by a delete belongs to no zone, and zones written to the file after BIND's last
// reconfig are not held by BIND. BIND counts zones of its own (at least the managed keys), so its
// count shows only that some zones are missing, not which.
TEST_F(DaemonE2E, DriftCountsANeverTransferredZoneAndAnOrphanedDataFile) {
  WriteFile(std::string(kZonesFile),
            bind_->Render("a.test", kPrimary2) + bind_->Render("b.test", kPrimary2) +
                bind_->Render("never.test", kPrimary2),
            0644);
  ASSERT_TRUE(Rndc({"reconfig"}).has_value());
  ASSERT_EQ(WaitForAnswer("a.test", "TXT", kTxt2, 20s), kTxt2);
  ASSERT_EQ(WaitForAnswer("b.test", "TXT", kTxt2, 20s), kTxt2);
  const std::string slaves = tmp_.Join("secondary/slaves");
  ASSERT_TRUE(WaitUntil([&] { return std::ifstream(slaves + "/b.test.db").good(); }, 20s));
  WriteFile(slaves + "/deleted.test.db", "; left by a delete\n", 0644);
  std::ofstream(std::string(kZonesFile), std::ios::app)
      << bind_->Render("late.test", kPrimary2) << bind_->Render("later.test", kPrimary2);

  config::Config cfg;
  cfg.ZoneFile = kZonesFile;
  cfg.ZoneTemplate = bind_->Template();
  cfg.RndcPath = "/usr/sbin/rndc";
  auto d = bind::MeasureNodeDrift(bind::RealBindPaths(), cfg);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->fileZones, 5);
  EXPECT_EQ(d->dataDir, slaves);
  EXPECT_EQ(d->neverTransferred, (std::vector<std::string>{"never.test", "late.test", "later.test"}));
  EXPECT_EQ(d->orphanFiles, std::vector<std::string>{"deleted.test.db"});
  ASSERT_TRUE(d->bindZones.has_value()) << d->bindError;
  EXPECT_GE(*d->bindZones, 3) << "BIND holds the three zones it was reconfigured with";
  EXPECT_GE(d->bindMissing(), 1);
  EXPECT_EQ(d->bindMissing(), 5 - *d->bindZones);

  // --check prints the same report and does not fail on a drift alone.
  ctl_->SetState({{"agents", {kAlpha, kBeta}}});
  WriteFile(kConfigPath, config(), 0600);
  auto check = proc::Run({.program = MHAVEN_BINARY, .args = {"--check", "-c", kConfigPath}, .timeout = 120s,
                          .capture = proc::Capture::kStdout});
  EXPECT_EQ(check.exit_code, 0) << check.output;
  const std::string report = fmt::format(
      "Drift: zones file holds 5 zones\n"
      "  BIND has {} zones configured (its own zones included): at least {} zone{} of the file missing\n"
      "  never transferred (no data file in {}): 3\n"
      "    never.test\n"
      "    late.test\n"
      "    later.test\n"
      "  orphaned data files in {} (no zone of the file; not removed): 1\n"
      "    deleted.test.db\n",
      *d->bindZones, d->bindMissing(), d->bindMissing() == 1 ? "" : "s", slaves, slaves);
  EXPECT_NE(check.output.find(report), std::string::npos) << check.output;

  // The daemon's metrics file: once BIND has taken all five zones, only the never transferred
  // ones and the orphan remain.
  const std::string prom = tmp_.Join("mhavennode.prom");
  extraConfig_ = "metrics_file=" + prom + "\n";
  ctl_->SetState({{"agents", {kAlpha}},
                  {"zones", {{"alpha", {zone("a.test", 100), zone("b.test", 100), zone("never.test", 100),
                                        zone("late.test", 100), zone("later.test", 100)}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const auto metricsHave = [&](const std::vector<std::string>& lines) {
    const std::string text = "\n" + readFile(prom);
    return std::all_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return text.find("\n" + l + "\n") != std::string::npos; });
  };
  EXPECT_TRUE(WaitUntil(
      [&] {
        return metricsHave({"# TYPE mhavennode_drift_never_transferred_zones gauge",
                            "mhavennode_drift_never_transferred_zones 3", "mhavennode_drift_orphaned_data_files 1",
                            "mhavennode_drift_bind_missing_zones 0"});
      },
      30s))
      << readFile(prom);
  EXPECT_TRUE(std::ifstream(slaves + "/deleted.test.db").good()) << "an orphan is never removed";
}

// The mass-removal brake on a secondary with ten zones, at 20 %.
class RemovalBrakeE2E : public DaemonE2E {
 protected:
  RemovalBrakeE2E() {
    primaryZones_.clear();
    for (int i = 0; i < 10; ++i) {
      primaryZones_.push_back(fmt::format("z{}.test", i));
      tenZones_.push_back(zone(primaryZones_.back(), 100 + i));
    }
    extraConfig_ = "max_removal_percent=20\n";
  }
  void SetUp() override {
    DaemonE2E::SetUp();
    ::unlink("/run/marlhaven/mhavennode-removal-approval");
  }

  void startServingTen() {
    ctl_->SetState({{"agents", {kAlpha}}, {"zones", {{"alpha", tenZones_}}}});
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_EQ(WaitForAnswer("z0.test", "TXT", kTxt2, 20s), kTxt2);
    ASSERT_EQ(WaitForAnswer("z9.test", "TXT", kTxt2, 20s), kTxt2);
  }

  json tenZones_ = json::array();
};

// The controller answers an empty agent list when the daemon starts: the zones file on disk is
// kept, BIND serves on, the alert repeats every tick, and --approve-removal lets it through.
TEST_F(RemovalBrakeE2E, EmptyAgentListAtStartIsHeldUntilApproved) {
  ASSERT_NO_FATAL_FAILURE(startServingTen());
  daemon_->Signal(SIGTERM);
  ASSERT_TRUE(daemon_->Wait(30s).has_value());
  const std::string before = readFile(std::string(kZonesFile));

  ctl_->SetState({{"agents", json::array()}});
  ASSERT_NO_FATAL_FAILURE(startDaemon("[write][alert] removal held"));
  const std::string alert =
      "zones now 10, after 0, removed 10, more than max_removal_percent=20 — zones file and BIND "
      "left as they are; additions and master changes wait with it";
  EXPECT_TRUE(waitForLog(alert, 5s)) << log();
  ASSERT_TRUE(WaitUntil([&] { return countInLog("[write][alert] removal held") >= 3; }, 20s))
      << "one alert per tick";
  EXPECT_EQ(readFile(std::string(kZonesFile)), before);
  EXPECT_EQ(Dig(kSecondary, "TXT", "z0.test"), kTxt2);
  EXPECT_EQ(Dig(kSecondary, "TXT", "z9.test"), kTxt2);
  ASSERT_TRUE(WaitUntil([&] { auto s = status(); return s && s->value("removal_held", false); }, 10s));
  EXPECT_EQ((*status())["removal_pending"], 10);
  EXPECT_EQ(ctl_->Recorded()["counts"].back(), "10") << "no zone count for a held commit";

  auto approve = proc::Run({.program = MHAVEN_BINARY, .args = {"--approve-removal"}, .timeout = 20s});
  ASSERT_EQ(approve.exit_code, 0) << approve.output;
  EXPECT_NE(approve.output.find("approved the held removal "), std::string::npos) << approve.output;
  EXPECT_NE(approve.output.find(" (10 zones); mhavennode applies it at its next tick"), std::string::npos)
      << approve.output;

  EXPECT_TRUE(waitForLog("approved by the operator: zones now 10, after 0, removed 10", 15s));
  EXPECT_EQ(WaitForAnswer("z0.test", "SOA", "", 15s), "");
  EXPECT_EQ(readFile(std::string(kZonesFile)), "");
  EXPECT_TRUE(WaitUntil([&] { auto s = status(); return s && !s->value("removal_held", true); }, 10s));

  // Nothing is held any more: a second approval has nothing to approve.
  auto again = proc::Run({.program = MHAVEN_BINARY, .args = {"--approve-removal"}, .timeout = 20s});
  EXPECT_EQ(again.exit_code, 1) << again.output;
  EXPECT_NE(again.output.find("no removal is held"), std::string::npos) << again.output;
}

// A running daemon: a delete of one zone in ten is within 20 % and reaches BIND at once; a
// recheck that finds the agent gone is held.
TEST_F(RemovalBrakeE2E, SmallRemovalAppliesAtOnceAndAVanishedAgentIsHeld) {
  ASSERT_NO_FATAL_FAILURE(startServingTen());
  ctl_->PushChanges(json::array({change("alpha", "delete", "z0.test")}));
  EXPECT_EQ(WaitForAnswer("z0.test", "SOA", "", 15s), "");
  EXPECT_TRUE(waitForLog("[write] wrote 9 zone entries", 5s));
  EXPECT_EQ(countInLog("[write][alert]"), 0u) << log();

  ctl_->SetState({{"zones", {{"alpha", json::array()}}}});
  ctl_->QueueMessage("recheck");
  ASSERT_TRUE(waitForLog("[write][alert] removal held", 20s));
  EXPECT_TRUE(waitForLog("zones now 9, after 0, removed 9", 1s));
  EXPECT_EQ(Dig(kSecondary, "TXT", "z1.test"), kTxt2);
}

// --plan against a zones file of three zones: an exclusion that moves a zone, an insert and a
// delete on the controller since; it prints exactly those, changes nothing and only reads.
TEST_F(DaemonE2E, PlanPrintsTheDifferenceAndChangesNothing) {
  const std::string file = bind_->Render("a.test", kPrimary2) + bind_->Render("b.test", kPrimary2) +
                           bind_->Render("c.test", kPrimary2);
  WriteFile(std::string(kZonesFile), file, 0644);
  ASSERT_TRUE(Rndc({"reconfig"}).has_value());
  ASSERT_EQ(WaitForAnswer("b.test", "TXT", kTxt2, 60s), kTxt2);
  ctl_->SetState({{"agents", {kAlpha, kBeta}},
                  {"zones", {{"alpha", {zone("a.test", 100), zone("b.test", 100)}},
                             {"beta", {zone("b.test", 200), zone("e.test", 300)}}}},
                  {"excluded", {excluded("alpha", "b.test")}}});
  extraConfig_ = "max_removal_percent=20\n";
  WriteFile(kConfigPath, config(), 0600);

  auto out = proc::Run({.program = MHAVEN_BINARY, .args = {"--plan", "-c", kConfigPath}, .timeout = 120s,
                        .capture = proc::Capture::kStdout});
  ASSERT_EQ(out.exit_code, 0) << out.output;
  EXPECT_EQ(out.output, fmt::format("Config: /etc/mhavennode.conf\n"
                                    "Plan for /etc/bind/mhaven-zones.conf:\n"
                                    "Zones added (1):\n"
                                    "  e.test 127.0.0.3\n"
                                    "Zones removed (1):\n"
                                    "  c.test 127.0.0.2\n"
                                    "Master changes (1):\n"
                                    "  b.test 127.0.0.2 → 127.0.0.3\n"
                                    "Conflicts: none\n"
                                    "Rejected names: none\n"
                                    "Summary: 1 added, 1 removed, 1 master changes, 0 conflicts, 0 "
                                    "rejected; zones now 3, after 3; the removal limit (20%) would "
                                    "hold it\n"));
  EXPECT_EQ(readFile(std::string(kZonesFile)), file);
  EXPECT_EQ(Dig(kSecondary, "TXT", "c.test"), kTxt2);
  EXPECT_EQ(Dig(kSecondary, "TXT", "b.test"), kTxt2);
  std::set<std::string> paths;
  for (const auto& r : ctl_->Requests()) {
    paths.insert(r["path"].get<std::string>());
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/api/servers/agents", "/api/zones/agent", "/api/zones/list_excluded"}));
  EXPECT_FALSE(std::ifstream(kStatusPath).good()) << "the plan writes no status file";

  // Without the controller there is no plan.
  takeDown();
  auto down = proc::Run({.program = MHAVEN_BINARY, .args = {"--plan", "-c", kConfigPath}, .timeout = 120s,
                         .capture = proc::Capture::kStdout});
  EXPECT_EQ(down.exit_code, 1) << down.output;
  EXPECT_NE(down.output.find("Plan: cannot read the agents and their zones from the controller"), std::string::npos)
      << down.output;
}

// --check gates a deployment: on the healthy node it passes with nothing on standard error; each
// fault is one line there and exit status 1; nothing is written, repaired or reloaded.
TEST_F(DaemonE2E, CheckPassesOnAHealthyNodeAndNamesEachFault) {
  ctl_->SetState({{"agents", {kAlpha, kBeta}}});
  struct Case {
    std::string name;
    std::string extra;  // appended to the configuration
    mode_t mode;
    int exitCode;
    std::vector<std::string> stderrHas;
  };
  const std::vector<Case> cases = {
      {"healthy", "", 0600, 0, {}},
      {"wrong token, unknown key, bad number, loose mode",
       "token=wrong\nintervall=5\nhttp_read_timeout=soon\n", 0644, 1,
       {"[config] /etc/mhavennode.conf has mode 0644, not 0600",
        "[config] unknown key \"intervall\"",
        "[config] invalid value for HTTP_READ_TIMEOUT: \"soon\" is not a number",
        "[controller] agents: "}},
      {"zones file not included", "zone_file=/etc/bind/other-zones.conf\n", 0600, 1,
       {"[health] zones-included: "}},
      // What the daemon would quietly replace or turn off.
      {"removal limit above 100", "max_removal_percent=150\n", 0600, 1,
       {"[config] invalid value for MAX_REMOVAL_PERCENT: 150 is not between 0 and 100 \u2014 using "
        "default 0 (no removal limit)"}},
      {"removal limit below 0", "max_removal_percent=-1\n", 0600, 1,
       {"[config] invalid value for MAX_REMOVAL_PERCENT: -1 is not between 0 and 100"}},
      {"a key given twice", "interval=60\nINTERVAL=30\n", 0600, 1,
       {"[config] key \"interval\" is given 2 times; the daemon uses the last one \u2014 keep one "
        "line for it"}},
      {"metrics directory missing", "metrics_file=/run/no-such-dir/node.prom\n", 0600, 1,
       {"[config] metrics_file /run/no-such-dir/node.prom: directory /run/no-such-dir: no such "
        "file or directory \u2014 create it or change metrics_file"}},
      {"metrics directory read-only", "metrics_file=/run/ro-textfiles/node.prom\n", 0600, 1,
       {"[config] metrics_file /run/ro-textfiles/node.prom: directory /run/ro-textfiles is not "
        "writable: read-only file system"}},
      {"every problem in one run", "max_removal_percent=150\nmetrics_file=/run/no-such-dir/n.prom\n",
       0600, 1,
       {"[config] invalid value for MAX_REMOVAL_PERCENT: 150", "[config] metrics_file /run/no-such-dir/n.prom: "}},
  };
  ASSERT_EQ(::mkdir("/run/ro-textfiles", 0755), 0);
  ASSERT_EQ(::mount("tmpfs", "/run/ro-textfiles", "tmpfs", MS_RDONLY, nullptr), 0);
  struct Unmount {
    ~Unmount() { ::umount("/run/ro-textfiles"); }
  } unmount;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra lines replace the keys they set, as an operator edits the file: only a case that
    // means to give a key twice does so.
    std::set<std::string> keys;
    for (std::size_t at = 0; at < c.extra.size();) {
      const auto nl = c.extra.find('\n', at);
      const std::string line = c.extra.substr(at, nl - at);
      keys.insert(unicode::Lower(line.substr(0, line.find('='))));
      at = nl == std::string::npos ? c.extra.size() : nl + 1;
    }
    std::string base;
    const std::string full = config();
    for (std::size_t at = 0; at < full.size();) {
      const auto nl = full.find('\n', at);
      const std::string line = full.substr(at, nl == std::string::npos ? nl : nl + 1 - at);
      at = nl == std::string::npos ? full.size() : nl + 1;
      if (!keys.contains(unicode::Lower(line.substr(0, line.find('='))))) {
        base += line;
      }
    }
    WriteFile(kConfigPath, base + c.extra, c.mode);
    const auto before = readFile(std::string(kZonesFile));
    auto err = proc::Run({.program = MHAVEN_BINARY, .args = {"--check", "-c", kConfigPath}, .timeout = 120s,
                          .capture = proc::Capture::kStderr});
    auto out = proc::Run({.program = MHAVEN_BINARY, .args = {"--check"}, .timeout = 120s,
                          .capture = proc::Capture::kStdout});
    EXPECT_EQ(err.exit_code, c.exitCode) << err.output;
    EXPECT_EQ(out.exit_code, c.exitCode) << out.output;
    if (c.exitCode == 0) {
      EXPECT_EQ(err.output, "");
      EXPECT_NE(out.output.find("check: passed (/etc/mhavennode.conf, 2 agents)\n"), std::string::npos)
          << out.output;
    }
    std::size_t lines = 0;
    for (char ch : err.output) {
      lines += ch == '\n' ? 1 : 0;
    }
    EXPECT_EQ(lines, std::max<std::size_t>(c.stderrHas.size(), c.exitCode)) << err.output;
    for (const auto& want : c.stderrHas) {
      EXPECT_NE(("\n" + err.output).find("\n" + want), std::string::npos) << want << "\n" << err.output;
    }
    struct stat st{};
    ASSERT_EQ(::stat(kConfigPath, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode) << "the check repairs nothing";
    EXPECT_EQ(readFile(std::string(kZonesFile)), before) << "the check writes nothing";
  }
  for (const auto& r : ctl_->Requests()) {
    EXPECT_EQ(r["path"], "/api/servers/agents") << "the check only reads";
  }
}

}  // namespace
}  // namespace mhaven::testing
