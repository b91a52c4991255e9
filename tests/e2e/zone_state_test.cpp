// What BIND really serves of the node's zones, seen by the daemon and by `mhavennode --zones`
// against a real BIND secondary whose masters fail in the usual ways: one refuses transfers, one
// is down, one's zone expires, one has moved on while its NOTIFY never came. Read both ways: from
// the statistics channel's zone list and zone by zone over the control channel.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "support/background_process.h"
#include "support/bind_harness.h"
#include "support/private_ns.h"
#include "support/temp_dir.h"
#include "support/test_controller.h"

namespace mhaven::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kConfigPath = "/etc/mhavennode.conf";
constexpr const char* kLogPath = "/var/log/mhavennode.log";
constexpr const char* kStatusPath = "/run/marlhaven/mhavennode-status.json";
constexpr const char* kMetricsPath = "/run/mhavennode.prom";
// No server listens there: connections to it are refused at once.
constexpr const char* kDownMaster = "127.0.0.9";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

json agent(int id, std::string_view name, std::string_view ip) { return {{"id", id}, {"name", name}, {"IP", ip}}; }
json zone(std::string_view name) { return {{"zone", name}, {"insert_date", 100}}; }

struct Soa {
  std::uint32_t serial;
  int refresh, retry, expire;
};

class ZoneStateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InPrivateNamespaces()) {
      GTEST_SKIP() << "needs root for private namespaces";
    }
    for (const char* p : {kConfigPath, kLogPath, kStatusPath, kMetricsPath}) {
      ::unlink(p);
    }
    // Short SOA timers must be honoured for a zone to expire within a test.
    ::setenv("BH_SECONDARY_OPTIONS", "min-refresh-time 1; min-retry-time 1; max-retry-time 2;", 1);
    auto bind = BindHarness::Start(tmp_.path(), {"ok.test"});
    ::unsetenv("BH_SECONDARY_OPTIONS");
    ASSERT_TRUE(bind.has_value()) << bind.error().message();
    bind_.emplace(std::move(*bind));
    {
      std::ofstream conf("/etc/bind/named.conf", std::ios::app);
      conf << "statistics-channels { inet 127.0.0.1 port 8053 allow { 127.0.0.1; }; };\n";
    }
    ASSERT_TRUE(Rndc({"reconfig"}).has_value());
    ctl_.emplace();
    auto trust = proc::Run({.program = "bash",
                            .args = {std::string(MHAVEN_SOURCE_DIR) + "/tests/e2e/trust_cert.sh", ctl_->certFile()},
                            .timeout = 30s});
    ASSERT_TRUE(trust.ok()) << trust.output;
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "---- daemon log\n" << readFile(kLogPath) << "---- daemon's zone findings\n"
                << readFile("/run/marlhaven/mhavennode-zones.json") << "---- daemon output\n"
                << readFile(tmp_.Join("daemon.out"));
      if (bind_) {
        std::cerr << "---- secondary log\n" << bind_->SecondaryLog();
      }
    }
    daemon_.reset();
    ctl_.reset();
    bind_.reset();
  }

  std::string primaryDir(std::string_view ip) const {
    return bind_->dir() + "/primary" + std::string(ip.substr(ip.rfind('.') + 1));
  }

  // Serves `name` from the primary at `ip` (or changes it), and makes that primary load it.
  void serve(std::string_view ip, const std::string& name, Soa soa, bool refuseTransfers = false) {
    const std::string dir = primaryDir(ip);
    WriteFile(dir + "/" + name + ".db",
              fmt::format("$TTL 300\n@ IN SOA ns.{0}. hostmaster.{0}. ( {1} {2} {3} {4} 300 )\n"
                          "@ IN NS ns.{0}.\nns IN A {5}\n",
                          name, soa.serial, soa.refresh, soa.retry, soa.expire, ip));
    // The stanza is the zone's last line in the file: a later call replaces it.
    std::string conf = readFile(dir + "/named.conf");
    const std::string key = fmt::format("zone \"{}\" ", name);
    if (const auto at = conf.find(key); at != std::string::npos) {
      conf.erase(at, conf.find('\n', at) + 1 - at);
    }
    conf += fmt::format("zone \"{}\" {{ type primary; file \"{}/{}.db\";{} }};\n", name, dir, name,
                        refuseTransfers ? " allow-transfer { none; };" : "");
    WriteFile(dir + "/named.conf", conf);
    reloadPrimary(ip);
    ASSERT_TRUE(WaitUntil([&] { return Dig(ip, "SOA", name).find(fmt::format(" {} ", soa.serial)) != std::string::npos; },
                          10s))
        << ip << " does not serve " << name << " serial " << soa.serial;
  }

  pid_t primaryPid(std::string_view ip) const {
    return static_cast<pid_t>(std::stol(readFile(primaryDir(ip) + "/named.pid")));
  }
  void reloadPrimary(std::string_view ip) const { ::kill(primaryPid(ip), SIGHUP); }
  void stopPrimary(std::string_view ip) const {
    const pid_t pid = primaryPid(ip);
    ::kill(pid, SIGTERM);
    WaitUntil([&] { return ::kill(pid, 0) != 0; }, 10s);
  }

  // `source`: a zone_state_source value; empty leaves the key out.
  void startDaemon(std::string_view source = "") {
    WriteFile(kConfigPath,
              fmt::format("controller_url={}\ntoken={}\ninterval=1\nzone_file={}\nzone_template={}\n"
                          "rndc_path=/usr/sbin/rndc\nmetrics_file={}\nzone_state_interval=1\n"
                          "bind_statistics_channel=127.0.0.1:8053\nbind_log_file={}/secondary/named.log\n{}",
                          ctl_->host(), ctl_->token(), kZonesFile, bind_->TemplateConfigValue(), kMetricsPath,
                          bind_->dir(), source.empty() ? "" : fmt::format("zone_state_source={}\n", source)),
              0600);
    auto d = BackgroundProcess::Start({.program = MHAVEN_BINARY,
                                       .args = {"-c", kConfigPath},
                                       .env = {{"INVOCATION_ID", "e2e"}},
                                       .output_file = tmp_.Join("daemon.out")});
    ASSERT_TRUE(d.has_value()) << d.error().message();
    daemon_.emplace(std::move(*d));
    ASSERT_TRUE(WaitUntil([&] { return readFile(kLogPath).find("[write] wrote ") != std::string::npos; }, 60s));
  }

  // Waits until the secondary serves `name` with `serial`.
  static bool servesSerial(const std::string& name, std::uint32_t serial) {
    return WaitUntil(
        [&] { return Dig(kSecondary, "SOA", name).find(fmt::format(" {} ", serial)) != std::string::npos; }, 30s);
  }

  json status() const {
    auto j = json::parse(readFile(kStatusPath), nullptr, false);
    return j.is_discarded() ? json::object() : j;
  }

  // `mhavennode --zones` and its options: the output and the exit status.
  std::pair<std::string, int> zones(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-c", kConfigPath});
    auto out = proc::Run({.program = MHAVEN_BINARY, .args = args, .timeout = 60s});
    return {out.output, out.exit_code};
  }

  TempDir tmp_;
  std::optional<BindHarness> bind_;
  std::optional<TestController> ctl_;
  std::optional<BackgroundProcess> daemon_;
};

std::string lineOf(const std::string& text, std::string_view start) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(start)) {
      return line;
    }
  }
  return "";
}

// The zone_state_source of the daemon and of `--zones`.
class ZoneStateSourcesE2E : public ZoneStateE2E, public ::testing::WithParamInterface<std::string_view> {};

TEST_P(ZoneStateSourcesE2E, EachFailingMasterShowsInZonesTheMetricsAndTheStatus) {
  const std::string p2(kPrimary2), p3(kPrimary3);
  // alpha: a healthy zone, one it refuses to transfer, one whose later serial no NOTIFY
  // announces, one it moves on and then refuses. beta: two zones it stops serving, one expiring.
  serve(p2, "refused.test", {5, 86400, 3600, 1209600}, true);
  serve(p2, "behind.test", {5, 86400, 3600, 1209600});
  serve(p2, "moved.test", {5, 2, 1, 3600});
  serve(p3, "stale.test", {5, 2, 1, 3600});
  serve(p3, "expiring.test", {5, 2, 1, 8});
  ctl_->SetState({{"agents", {agent(1, "alpha", kPrimary2), agent(2, "beta", kPrimary3), agent(3, "gamma", kDownMaster)}},
                  {"zones",
                   {{"alpha", {zone("ok.test"), zone("refused.test"), zone("behind.test"), zone("moved.test")}},
                    {"beta", {zone("stale.test"), zone("expiring.test")}},
                    {"gamma", {zone("down1.test"), zone("down2.test"), zone("down3.test")}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon(GetParam()));
  for (const char* z : {"behind.test", "moved.test", "stale.test", "expiring.test"}) {
    ASSERT_TRUE(servesSerial(z, 5)) << z << " never loaded";
  }

  // The masters move on behind the secondary's back.
  serve(p2, "behind.test", {9, 86400, 3600, 1209600});
  serve(p2, "moved.test", {9, 2, 1, 3600}, true);
  stopPrimary(p3);

  ASSERT_TRUE(WaitUntil(
      [&] {
        const json s = status();
        return s.value("zones_never_loaded", -1) == 4 && s.value("zones_expired", -1) == 1 &&
               s.value("zones_refresh_overdue", -1) == 1 && s.value("zones_behind_master", -1) == 1;
      },
      60s))
      << status().dump(1);
  EXPECT_EQ(status().value("zones_unserved", -1), 5);
  EXPECT_EQ(status().value("zones_not_in_bind", -1), 0);

  const std::string metrics = readFile(kMetricsPath);
  for (const char* sample : {"mhavennode_zone_state_zones 9\n", "mhavennode_zone_state_unserved 5\n",
                             "mhavennode_zone_state_never_loaded 4\n", "mhavennode_zone_state_expired 1\n",
                             "mhavennode_zone_state_refresh_overdue 1\n", "mhavennode_zone_state_behind_master 1\n",
                             "mhavennode_zone_state_not_in_bind 0\n"}) {
    EXPECT_NE(metrics.find(sample), std::string::npos) << sample << metrics;
  }

  const auto [report, code] = zones({"--zones"});
  EXPECT_EQ(code, 1) << report;
  // The refusing master, with BIND's own words for it.
  const std::string refused = lineOf(report, "refused.test ");
  EXPECT_NE(refused.find("127.0.0.2 (alpha)  never-loaded"), std::string::npos) << report;
  EXPECT_NE(refused.find("refused.test/IN"), std::string::npos) << report;
  // The master that is down, once with its count.
  const std::string down = lineOf(report, "master 127.0.0.9 (gamma)");
  EXPECT_NE(down.find("3 zones never-loaded"), std::string::npos) << report;
  EXPECT_EQ(report.find("down1.test  "), std::string::npos) << report;
  EXPECT_NE(lineOf(report, "expiring.test ").find("127.0.0.3 (beta)  expired"), std::string::npos) << report;
  // Refresh history and the master's answer come from the daemon's reads.
  EXPECT_NE(lineOf(report, "stale.test ").find("refresh-overdue"), std::string::npos) << report;
  EXPECT_NE(lineOf(report, "moved.test ").find("behind-master  since"), std::string::npos) << report;
  EXPECT_NE(lineOf(report, "moved.test ").find("serial 5 (master 9)"), std::string::npos) << report;
  EXPECT_EQ(lineOf(report, "ok.test "), "") << report;
  // The zone whose NOTIFY never came looks healthy until its master is asked.
  EXPECT_EQ(lineOf(report, "behind.test "), "") << report;
  EXPECT_NE(report.find("zones: 2 of 9 healthy; unserved 5 (not in BIND 0, never loaded 4, expired 1), "
                        "refresh overdue 1, behind master 1"),
            std::string::npos)
      << report;

  const auto [asked, askedCode] = zones({"--zones", "--ask-masters"});
  EXPECT_EQ(askedCode, 1);
  EXPECT_NE(lineOf(asked, "behind.test ").find("127.0.0.2 (alpha)  behind-master"), std::string::npos) << asked;
  EXPECT_NE(lineOf(asked, "behind.test ").find("serial 5 (master 9)"), std::string::npos) << asked;

  const auto [all, allCode] = zones({"--zones=all"});
  EXPECT_EQ(allCode, 1);
  EXPECT_NE(lineOf(all, "ok.test ").find("127.0.0.2 (alpha)  healthy"), std::string::npos) << all;
  EXPECT_NE(lineOf(all, "down2.test ").find("127.0.0.9 (gamma)  never-loaded"), std::string::npos) << all;

  if (GetParam() != "sweep") {
    return;
  }
  // Every command went over the daemon's own connection: BIND logs no rndc process per zone, and
  // a pass asks each zone once.
  EXPECT_EQ(readFile(kLogPath).find("rndc zonestatus"), std::string::npos);
  // A BIND that stops answering: said once, however many zones and attempts follow.
  ASSERT_TRUE(Rndc({"stop"}).has_value());
  const std::string said = "[zones] cannot read BIND's zone states: ";
  ASSERT_TRUE(WaitUntil([&] { return readFile(kLogPath).find(said) != std::string::npos; }, 20s)) << readFile(kLogPath);
  std::this_thread::sleep_for(5s);
  const std::string log = readFile(kLogPath);
  const auto first = log.find(said);
  EXPECT_EQ(log.find(said, first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("the sweep waits 1s and asks again, each wait twice the last, at most 5m0s", first), std::string::npos)
      << log;
}

INSTANTIATE_TEST_SUITE_P(ZoneStateE2E, ZoneStateSourcesE2E, ::testing::Values("statistics-channel", "sweep"),
                         [](const auto& p) {
                           return p.param == "sweep" ? std::string("sweep") : std::string("statistics_channel");
                         });

TEST_F(ZoneStateE2E, AllHealthyExitsZeroAndAChannelThatIsNotThereSaysSo) {
  ctl_->SetState({{"agents", {agent(1, "alpha", kPrimary2)}}, {"zones", {{"alpha", {zone("ok.test")}}}}});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_TRUE(servesSerial("ok.test", 2));
  const auto [report, code] = zones({"--zones"});
  EXPECT_EQ(code, 0) << report;
  EXPECT_NE(report.find("zones: 1 of 1 healthy"), std::string::npos) << report;
  ASSERT_TRUE(WaitUntil([&] { return status().value("zones_unserved", -1) == 0; }, 20s)) << status().dump(1);

  // A statistics channel that is not where the configuration says: a plain message and exit 1.
  std::string conf = readFile(kConfigPath);
  conf.replace(conf.find("127.0.0.1:8053"), 14, "127.0.0.1:8054");
  WriteFile(kConfigPath, conf, 0600);
  const auto [failed, failedCode] = zones({"--zones"});
  EXPECT_EQ(failedCode, 1);
  EXPECT_NE(failed.find("zones: cannot read BIND's zone states: read http://127.0.0.1:8054/json/v1/zones"),
            std::string::npos)
      << failed;
}

}  // namespace
}  // namespace mhaven::testing
