// The daemon in hybrid activation killed with SIGKILL at random points while it applies changes
// and bulk loads to a real secondary BIND. After every kill: `named-checkconf` passes, BIND
// restarts from its files and loads them (a zone both in the zones file and in BIND's added-zone
// database would make it refuse to start), and once the daemon runs again BIND holds exactly the
// controller's zones, each with the controller's master.
//
// Real named, the test controller and the built daemon, so it runs only inside the private
// namespaces of tests/e2e/in_private_ns.sh: `bash scripts/reliability.sh hybrid-kill` (as root).
// MHAVEN_HYBRID_KILL_ROUNDS (default 20) and MHAVEN_HYBRID_KILL_ZONES (default 4000, the
// controller's zones at the start) size it; the figures go to standard output.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <sys/wait.h>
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
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kConfigPath = "/etc/mhavennode.conf";
constexpr const char* kLogPath = "/var/log/mhavennode.log";

std::size_t envNumber(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10))
                                    : fallback;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Every zone's data as a transfer would have left it, so that BIND loads a zone the moment it
// is given one and no primary has to serve thousands of zones. The SOA's day-long refresh keeps
// BIND from asking any primary meanwhile.
constexpr std::string_view kSeedZone =
    "$TTL 300\n@ IN SOA ns hostmaster ( 1 86400 86400 2419200 300 )\n@ IN NS ns\n"
    "ns IN A 127.0.0.2\n@ IN TXT \"seed\"\n";

// "name master" of each `zone "name" { ... masters { ip; }; ... };` in a configuration text, in
// the rendered template's multi-line form or named-nzd2nzf's one-line form.
std::map<std::string, std::string> zonesIn(const std::string& text) {
  std::map<std::string, std::string> out;
  for (std::size_t pos = 0; (pos = text.find("zone \"", pos)) != std::string::npos;) {
    const std::size_t nameStart = pos + 6;
    const std::size_t nameEnd = text.find('"', nameStart);
    const std::size_t m = text.find("masters {", nameEnd);
    const std::size_t next = text.find("zone \"", nameEnd);
    std::string master;
    if (m != std::string::npos && (next == std::string::npos || m < next)) {
      const std::size_t ipStart = text.find_first_not_of(' ', m + 9);
      master = text.substr(ipStart, text.find(';', ipStart) - ipStart);
    }
    out[text.substr(nameStart, nameEnd - nameStart)] = master;
    pos = nameEnd;
  }
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class HybridKill : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InPrivateNamespaces()) {
      GTEST_SKIP() << "real named in private namespaces: run bash scripts/reliability.sh hybrid-kill";
    }
    for (const char* p : {kConfigPath, kLogPath, "/run/marlhaven/mhavennode-status.json", "/run/mhavennode.lock"}) {
      ::unlink(p);
    }
    // The seeded zone files are text, as the bench seeds them.
    ::setenv("BH_SECONDARY_OPTIONS", "masterfile-format text;", 1);
    auto bind = BindHarness::Start(tmp_.path());
    ASSERT_TRUE(bind.has_value()) << bind.error().message();
    bind_.emplace(std::move(*bind));
    mode_ = std::getenv("MHAVEN_KILL_MODE") != nullptr ? std::getenv("MHAVEN_KILL_MODE") : "hybrid";
    if (mode_ == "runtime") {
      // The harness's check of the tool against runtime mode, whose zones file is never included.
      ASSERT_TRUE(bind_->SetZonesFileIncluded(false).has_value());
      ASSERT_TRUE(bind_->RestartSecondary().has_value());
    }
    ctl_.emplace();
    auto trust = proc::Run({.program = "bash",
                            .args = {std::string(MHAVEN_SOURCE_DIR) + "/tests/e2e/trust_cert.sh", ctl_->certFile()},
                            .timeout = 30s});
    ASSERT_TRUE(trust.ok()) << trust.output;
    slaves_ = tmp_.path() + "/secondary/slaves";
    WriteFile(tmp_.Join("seed.db"), kSeedZone);
  }

  void TearDown() override {
    if (HasFailure()) {
      const std::string l = readFile(kLogPath);
      std::cerr << "---- daemon log (end)\n" << l.substr(l.size() > 20000 ? l.size() - 20000 : 0)
                << "---- daemon output\n" << readFile(tmp_.Join("daemon.out"));
    }
    daemon_.reset();
    ctl_.reset();
    bind_.reset();
  }

  // A name not used before, with its data on disk.
  std::string newZone() {
    std::string name = fmt::format("k{}.kill", nextZone_++);
    // Links to one file: thousands of zones cost directory entries, not inodes.
    const std::string seed = tmp_.Join(fmt::format("seed{}.db", nextZone_ / 60000));
    if (!fs::exists(seed)) {
      fs::copy_file(tmp_.Join("seed.db"), seed);
    }
    fs::create_hard_link(seed, slaves_ + "/" + name + ".db");
    return name;
  }

  static std::string masterOf(const std::string& agent) {
    return std::string(agent == "alpha" ? kPrimary2 : kPrimary3);
  }

  json change(const std::string& server, const std::string& action, const std::string& zone) {
    ++changeId_;
    return {{"id", changeId_}, {"server_name", server}, {"action", action}, {"zone", zone},
            {"timestamp", 1000 + changeId_}};
  }

  // The controller's lists as the model holds them; a daemon that starts reads these.
  void publishState() {
    json alpha = json::array(), beta = json::array();
    for (const auto& [name, agent] : zones_) {
      (agent == "alpha" ? alpha : beta).push_back({{"zone", name}, {"insert_date", 100}});
    }
    ctl_->SetState({{"agents",
                     {{{"id", 1}, {"name", "alpha"}, {"IP", kPrimary2}},
                      {{"id", 2}, {"name", "beta"}, {"IP", kPrimary3}}}},
                    {"zones", {{"alpha", alpha}, {"beta", beta}}},
                    {"excluded", json::array()}});
  }

  // Changes of the controller: the lists first (a daemon killed meanwhile reads them at its
  // start), then the same changes in the feed for the running daemon.
  void apply(const json& feed) {
    publishState();
    ctl_->PushChanges(feed);
  }

  json inserts(std::size_t n) {
    json feed = json::array();
    for (std::size_t i = 0; i < n; ++i) {
      const std::string name = newZone();
      const std::string agent = rng_() % 10 == 0 ? "beta" : "alpha";
      zones_[name] = agent;
      feed.push_back(change(agent, "insert", name));
    }
    return feed;
  }

  std::string anyZone() {
    auto it = zones_.begin();
    std::advance(it, static_cast<long>(rng_() % zones_.size()));
    return it->first;
  }

  // A few of every kind the feed carries: new zones, deletes, and zones whose master moves (the
  // delete of one agent's claim and the insert of the other's in one answer), one of them a zone
  // re-inserted after its delete.
  json smallChanges() {
    json feed = inserts(5);
    for (int i = 0; i < 5; ++i) {
      const std::string z = anyZone();
      feed.push_back(change(zones_[z], "delete", z));
      zones_.erase(z);
      deleted_.push_back(z);
    }
    for (int i = 0; i < 5; ++i) {
      const std::string z = anyZone();
      const std::string to = zones_[z] == "alpha" ? "beta" : "alpha";
      feed.push_back(change(zones_[z], "delete", z));
      feed.push_back(change(to, "insert", z));
      zones_[z] = to;
    }
    if (!deleted_.empty()) {
      const std::string z = deleted_.front();
      deleted_.erase(deleted_.begin());
      if (!zones_.contains(z)) {
        zones_[z] = "alpha";
        feed.push_back(change("alpha", "insert", z));
      }
    }
    return feed;
  }

  void startDaemon() {
    WriteFile(kConfigPath,
              fmt::format("controller_url={}\ntoken={}\ninterval=1\nzone_file={}\nzone_template={}\n"
                          "rndc_path=/usr/sbin/rndc\nbind_activation={}\n",
                          ctl_->host(), ctl_->token(), kZonesFile, bind_->TemplateConfigValue(), mode_),
              0600);
    auto d = BackgroundProcess::Start({.program = MHAVEN_BINARY,
                                       .args = {"-c", kConfigPath},
                                       .env = {{"INVOCATION_ID", "kill"}},
                                       .output_file = tmp_.Join("daemon.out")});
    ASSERT_TRUE(d.has_value()) << d.error().message();
    daemon_.emplace(std::move(*d));
  }

  void killDaemon() {
    daemon_->Signal(SIGKILL);
    const auto st = daemon_->Wait(30s);
    ASSERT_TRUE(st.has_value() && WIFSIGNALED(*st)) << "the daemon did not die of SIGKILL";
    daemon_.reset();
  }

  // What BIND loads at its next start: the zones file it includes (the base) and its added-zone
  // database. Empty when they agree with the controller and share no zone, else what is wrong.
  std::string holdingsDiffer(bool* overlap = nullptr) const {
    std::map<std::string, std::string> held;
    if (mode_ != "runtime") {
      held = zonesIn(readFile(std::string(kZonesFile)));
    }
    std::vector<std::string> both;
    for (const auto& line : bind_->AddedZones()) {
      const auto sp = line.find(' ');
      const std::string name = line.substr(0, sp);
      if (held.contains(name)) {
        both.push_back(name);
      }
      held[name] = line.substr(sp + 1);
    }
    if (overlap != nullptr) {
      *overlap = !both.empty();
    }
    if (!both.empty()) {
      return fmt::format("{} zones both in the zones file and the added-zone database, first {}",
                         both.size(), both.front());
    }
    std::size_t missing = 0, extra = 0, wrongMaster = 0;
    std::string first;
    for (const auto& [name, agent] : zones_) {
      auto it = held.find(name);
      if (it == held.end()) {
        ++missing;
        first = first.empty() ? "missing " + name : first;
      } else if (it->second != masterOf(agent)) {
        ++wrongMaster;
        first = first.empty() ? fmt::format("{} master {} not {}", name, it->second, masterOf(agent)) : first;
      }
    }
    for (const auto& [name, master] : held) {
      if (!zones_.contains(name)) {
        ++extra;
        first = first.empty() ? "extra " + name : first;
      }
    }
    if (missing + extra + wrongMaster == 0) {
      return "";
    }
    return fmt::format("{} missing, {} not the controller's, {} with another master (first: {})", missing,
                       extra, wrongMaster, first);
  }

  // Waits until BIND's files hold exactly the controller's zones; returns how long it took.
  std::optional<Clock::duration> waitConverged(std::chrono::seconds limit) {
    const auto start = Clock::now();
    if (WaitUntil([&] { return holdingsDiffer().empty(); }, limit, 250ms)) {
      return Clock::now() - start;
    }
    return std::nullopt;
  }

  std::string mode_;
  TempDir tmp_;
  std::optional<BindHarness> bind_;
  std::optional<TestController> ctl_;
  std::optional<BackgroundProcess> daemon_;
  std::string slaves_;
  std::map<std::string, std::string> zones_;  // the controller's zones: name -> agent
  std::vector<std::string> deleted_;
  std::size_t nextZone_ = 0;
  int changeId_ = 0;
  std::mt19937 rng_{std::random_device{}()};
};

TEST_F(HybridKill, KillDuringChangesAndBulkLoadsLeavesBindLoadableAndExact) {
  const std::size_t rounds = envNumber("MHAVEN_HYBRID_KILL_ROUNDS", 20);
  const std::size_t initial = envNumber("MHAVEN_HYBRID_KILL_ZONES", 4000);
  // As many new zones as the node holds: more than commands one by one would send in the time
  // of one reconfig, so they go into the base in bulk.
  const std::size_t bulk = initial;

  // The first synchronisation, unkilled: how long a bulk load of the whole set takes here.
  (void)inserts(initial);
  publishState();
  auto t0 = Clock::now();
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  auto first = waitConverged(300s);
  ASSERT_TRUE(first.has_value()) << "first synchronisation: " << holdingsDiffer();
  const auto fill = Clock::now() - t0;

  // The kinds of work a kill lands in, in turn, each with the span its kill is drawn from.
  enum Kind { kChanges, kBulkInserts, kLostDatabase, kStartUp, kKinds };
  const char* const names[kKinds] = {"changes", "bulk inserts", "BIND lost its added zones", "daemon start-up"};
  std::map<int, std::vector<double>> killedAt;  // seconds after the work began, per kind
  std::vector<double> converge, bindRestart;
  std::size_t overlaps = 0, checkFailures = 0, restartFailures = 0;

  for (std::size_t round = 0; round < rounds; ++round) {
    const Kind kind = static_cast<Kind>(round % kKinds);
    SCOPED_TRACE(fmt::format("round {} ({})", round, names[kind]));
    // Ticks are a second apart: the work starts within a second of the feed, and a bulk load
    // lasts about as long as the first synchronisation took.
    double span = 2.0;
    auto begin = Clock::now();
    switch (kind) {
      case kChanges:
        apply(smallChanges());
        break;
      case kBulkInserts:
        apply(inserts(bulk));
        span = 1.0 + 1.5 * seconds(fill) * static_cast<double>(bulk) / static_cast<double>(initial);
        break;
      case kLostDatabase:
        // A few zones are added at run time first, so the database has something to lose.
        apply(smallChanges());
        ASSERT_TRUE(waitConverged(60s).has_value()) << holdingsDiffer();
        begin = Clock::now();
        ASSERT_TRUE(bind_->RestartSecondary(true).has_value());
        span = 1.0 + 1.5 * seconds(fill);
        break;
      case kStartUp:
        ASSERT_NO_FATAL_FAILURE(killDaemon());
        apply(inserts(bulk));
        begin = Clock::now();
        ASSERT_NO_FATAL_FAILURE(startDaemon());
        span = 1.0 + 1.5 * seconds(fill);
        break;
      default:
        break;
    }
    std::uniform_real_distribution<double> at(0.0, span);
    const auto when = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at(rng_)));
    std::this_thread::sleep_until(when);
    ASSERT_NO_FATAL_FAILURE(killDaemon());
    killedAt[kind].push_back(seconds(Clock::now() - begin));

    // What an operator's BIND would make of the files the kill left.
    auto check = proc::Run({.program = "named-checkconf", .args = {}, .timeout = 120s,
                            .capture = proc::Capture::kCombined});
    if (!check.ok()) {
      ++checkFailures;
      ADD_FAILURE() << "named-checkconf: " << check.output;
    }
    bool overlap = false;
    (void)holdingsDiffer(&overlap);
    overlaps += overlap ? 1 : 0;
    EXPECT_FALSE(overlap) << holdingsDiffer();
    const auto r0 = Clock::now();
    auto restarted = bind_->RestartSecondary();
    bindRestart.push_back(seconds(Clock::now() - r0));
    if (!restarted.has_value()) {
      ++restartFailures;
      ADD_FAILURE() << "BIND did not restart: " << restarted.error().message() << "\n"
                    << bind_->SecondaryLog().substr(bind_->SecondaryLog().size() > 3000 ? bind_->SecondaryLog().size() - 3000 : 0);
      ASSERT_TRUE(bind_->RestartSecondary(true).has_value());
    }

    // The daemon again: BIND ends with exactly the controller's zones, and serves them.
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    auto took = waitConverged(300s);
    ASSERT_TRUE(took.has_value()) << "after the daemon's restart: " << holdingsDiffer();
    converge.push_back(seconds(*took));
    const std::string sample = anyZone();
    if (WaitForAnswer(sample, "TXT", "\"seed\"", 30s) != "\"seed\"") {
      std::string lines;
      std::istringstream log(bind_->SecondaryLog());
      for (std::string line; std::getline(log, line);) {
        if (line.find(sample + "/") != std::string::npos) {
          lines += line + "\n";
        }
      }
      ADD_FAILURE() << sample << " is not served; BIND's log of it:\n" << lines;
    }
  }

  // How many bulk loads the daemon began (one reconfig of the base each), killed or not.
  std::size_t bulkLoads = 0;
  {
    const std::string l = readFile(kLogPath);
    for (auto pos = l.find("loaded into BIND with one reconfig"); pos != std::string::npos;
         pos = l.find("loaded into BIND with one reconfig", pos + 1)) {
      ++bulkLoads;
    }
  }
  std::sort(converge.begin(), converge.end());
  std::sort(bindRestart.begin(), bindRestart.end());
  std::string where;
  for (const auto& [kind, at] : killedAt) {
    where += fmt::format("; {} x{} at {:.2f}-{:.2f} s", names[kind], at.size(),
                         *std::min_element(at.begin(), at.end()), *std::max_element(at.begin(), at.end()));
  }
  std::printf(
      "hybrid kill: %zu kills, %zu zones at the end (%zu at the start; first synchronisation %.1f s)%s; "
      "bulk loads finished %zu; "
      "named-checkconf failed %zu, a zone in both the base and the database %zu, BIND refused to "
      "restart %zu; BIND restart median %.1f s max %.1f s; BIND exact again after the daemon's "
      "restart: median %.1f s max %.1f s\n",
      rounds, zones_.size(), initial, seconds(fill), where.c_str(), bulkLoads, checkFailures, overlaps,
      restartFailures, bindRestart.empty() ? 0.0 : bindRestart[bindRestart.size() / 2],
      bindRestart.empty() ? 0.0 : bindRestart.back(), converge.empty() ? 0.0 : converge[converge.size() / 2],
      converge.empty() ? 0.0 : converge.back());
}

}  // namespace
}  // namespace mhaven::testing
