// Benchmarks of the node engine at operator scale: the commit of 10k, 100k and 1M zones over 25
// agents (unique set, render, atomic write with fsync; validator and rndc stubbed), applying 10k
// changes to a small and to a large inventory, and the memory a loaded node holds.
//
// Run through bench/run_node_bench.sh, which also measures the reference figures. With
// "--commit-checked DIR" it commits one changed zone of a 1M-zone node with the real
// named-checkconf (log in DIR/commit.log). With "--dump DIR" the program instead commits 1M zones into DIR/zones.conf and writes the same
// (zone, master) list to DIR/zones.list and the template to DIR/template.txt, so the reference
// renderer can produce the very same bytes.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "controller/api.h"
#include "logging/logging.h"
#include "node/change_feed.h"
#include "node/commit.h"
#include "node/node.h"
#include "bind/hybrid.h"
#include "bind/runtime.h"
#include "bind/writer.h"
#include "node/zone_lines.h"
#include "bind/zones_file.h"

namespace {

using mhaven::Result;
using mhaven::Status;
namespace controller = mhaven::controller;
namespace node = mhaven::node;
namespace bind = mhaven::bind;

constexpr int kAgents = 25;
constexpr std::string_view kTemplate =
    "zone \"[%DOMAIN_NAME%]\" { type slave; masters { [%SERVER_IP%]; }; file "
    "\"/var/cache/bind/slaves/[%DOMAIN_NAME%].db\"; };";

// Names of a realistic spread of lengths (10 to 22 bytes, about 15 on average).
std::string zoneName(std::int64_t i) {
  static constexpr std::string_view words[] = {"shop", "mail",  "cloud", "web",  "my",
                                               "kanzlei", "hotel", "dev", "praxis", "blog",
                                               "ab", "store", "news", "it", "bau", "team"};
  static constexpr std::string_view tlds[] = {"com", "net", "de", "org", "eu", "io"};
  return fmt::format("{}{}.{}", words[i % 16], i, tlds[i % 6]);
}

// A controller serving `zones` zones spread over 25 agents; every 20th zone is also claimed by
// the next agent, later, so the commit has conflicts to settle.
class BenchApi : public controller::Api {
 public:
  explicit BenchApi(std::int64_t zones) : zones_(zones) {}

  Result<std::vector<controller::Server>> FetchAgents() override {
    std::vector<controller::Server> out;
    for (int a = 0; a < kAgents; ++a) {
      out.push_back({std::to_string(a + 1), fmt::format("ns{}", a + 1), fmt::format("10.0.{}.1", a)});
    }
    return out;
  }
  Result<std::vector<controller::Zone>> FetchAgentZones(const std::string& serverName) override {
    const int a = std::stoi(serverName.substr(2)) - 1;
    std::vector<controller::Zone> out;
    out.reserve(static_cast<std::size_t>(zones_ / kAgents + zones_ / 400 + 1));
    for (std::int64_t i = a; i < zones_; i += kAgents) {
      out.push_back({zoneName(i), 1'600'000'000 + i});
    }
    const int prev = (a + kAgents - 1) % kAgents;
    for (std::int64_t i = prev; i < zones_; i += kAgents * 20) {
      out.push_back({zoneName(i), 1'700'000'000 + i});
    }
    return out;
  }
  Result<std::vector<controller::Change>> FetchChanges() override { return std::vector<controller::Change>{}; }
  Result<std::vector<controller::Excluded>> FetchExcluded() override {
    return std::vector<controller::Excluded>{{"ns3", zoneName(2), 1}, {"4", zoneName(28), 1}};
  }
  Status SendZonesCount(std::int64_t) override { return {}; }
  Status SendVersion(const std::string&) override { return {}; }
  Result<std::string> SendLastSeenMsg() override { return std::string(); }

 private:
  std::int64_t zones_;
};

std::string benchDir() {
  static const std::string dir = [] {
    const char* base = std::getenv("MHAVEN_BENCH_DIR");
    std::string tmpl = std::string(base != nullptr ? base : "/var/tmp") + "/mhaven-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    const std::string rndc = tmpl + "/rndc";
    std::ofstream(rndc) << "#!/bin/sh\nexit 0\n";
    ::chmod(rndc.c_str(), 0755);
    return tmpl;
  }();
  return dir;
}

// The benchmarks' validator: named-checkconf is measured on its own by the script.
Status acceptAll(const std::string&, std::size_t) { return {}; }

// A loaded node's units: the commit and the feed over the holdings of a full load.
struct Loaded {
  explicit Loaded(std::int64_t zones) : api(zones) {
    cfg.ZoneFile = benchDir() + "/zones.conf";
    cfg.ZoneTemplate = std::string(kTemplate);
    cfg.RndcPath = benchDir() + "/rndc";
    cfg.Interval = 60;
    env.activation = std::make_shared<bind::IncludeActivation>(
        [this, state = std::make_shared<bind::State>()](const bind::Target& t,
                                                        const bind::ZoneSource& source) {
          return bind::WriteZonesFrom(validate, state.get(), t.zonesFile, t.tmpl, t.rndcPath,
                                      source);
        },
        [](const bind::Target&, const std::vector<std::string>&, std::stop_token) {});
    env.wallNow = [] { return std::chrono::system_clock::now(); };
    if (!holdings.Load(api, set) || !holdings.FetchExcluded(api)) {
      std::fprintf(stderr, "load failed\n");
      std::exit(1);
    }
  }
  // The set in file order, brought up to date as a commit does.
  std::vector<bind::Zone> uniqueZones() {
    commit.RefreshSet();
    return node::UniqueZones(set, holdings.zones());
  }
  BenchApi api;
  // What the node's writes are judged by.
  bind::Validator validate = acceptAll;
  mhaven::config::Config cfg;
  node::Env env;
  node::ServerIndex servers;
  node::Rejections rejections;
  node::Holdings holdings{servers, rejections};
  node::UniqueSet set;
  node::ChangeFeed feed{servers, rejections, holdings};
  node::Committer commit{cfg, env, servers, holdings, rejections, set};
};

// One change that a commit has to follow: the first zone of agent 1 leaves and comes back on
// alternate calls (and with it its place in the file).
void oneChange(Loaded& l, std::int64_t& step) {
  const std::string zone = zoneName(0);
  const char* action = step++ % 2 == 0 ? "delete" : "insert";
  l.feed.Apply(l.api, {{step, "1", action, zone, 1'600'000'000}});
}

// The set built from nothing, as after a load or a re-initialisation.
void BM_UniqueSetRebuild(benchmark::State& state) {
  Loaded l(state.range(0));
  for (auto _ : state) {
    l.set.clear(l.holdings.zones());
    l.commit.RefreshSet();
  }
  state.counters["zones"] = static_cast<double>(l.set.size());
}

// The set following one changed zone, as at a commit after a tick with one change.
void BM_UniqueSetOneChange(benchmark::State& state) {
  Loaded l(state.range(0));
  l.commit.RefreshSet();
  std::int64_t step = 0;
  for (auto _ : state) {
    oneChange(l, step);
    l.commit.RefreshSet();
  }
}

void BM_WriteZones(benchmark::State& state) {
  Loaded l(state.range(0));
  l.commit.RefreshSet();
  const node::UniqueSetSource source(l.set, l.holdings.zones());
  for (auto _ : state) {
    auto r = bind::WriteZonesFrom(acceptAll, nullptr, l.cfg.ZoneFile, l.cfg.ZoneTemplate,
                                    l.cfg.RndcPath, source);
    if (!r || r->reloadError) {
      state.SkipWithError("write failed");
    }
  }
  struct stat st {};
  ::stat(l.cfg.ZoneFile.c_str(), &st);
  state.counters["file_bytes"] = static_cast<double>(st.st_size);
}

// A commit after one change: the set follows it, the whole file is rendered and written.
void BM_Commit(benchmark::State& state) {
  Loaded l(state.range(0));
  l.commit.Commit();
  std::int64_t step = 0;
  for (auto _ : state) {
    oneChange(l, step);
    auto c = l.commit.Commit();
    if (!c.written || l.commit.dirty()) {
      state.SkipWithError("commit failed");
    }
  }
}

// A commit whose file comes out as BIND last accepted it: rendered and compared with the file
// in place, and nothing checked, written or reconfigured.
void BM_CommitUnchanged(benchmark::State& state) {
  Loaded l(state.range(0));
  l.commit.Commit();
  struct stat before {};
  ::stat(l.cfg.ZoneFile.c_str(), &before);
  for (auto _ : state) {
    auto c = l.commit.Commit();
    if (!c.written || l.commit.dirty()) {
      state.SkipWithError("commit failed");
    }
  }
  struct stat after {};
  ::stat(l.cfg.ZoneFile.c_str(), &after);
  if (after.st_ino != before.st_ino) {
    state.SkipWithError("the unchanged file was replaced");
  }
}

// The commit after a full load, which rebuilds the set: everything a re-initialisation's commit
// does once the lists are fetched, with one changed zone so that the file is written.
void BM_CommitAfterReload(benchmark::State& state) {
  Loaded l(state.range(0));
  l.commit.Commit();
  std::int64_t step = 0;
  mhaven::logging::Capture cap;
  for (auto _ : state) {
    oneChange(l, step);
    l.set.clear(l.holdings.zones());
    auto c = l.commit.Commit();
    if (!c.written || l.commit.dirty()) {
      state.SkipWithError("commit failed");
    }
    cap.Clear();
  }
}

// The `[zone]` lines of the first commit after a full load: the rebuilt set against the masters
// of the last accepted commit. Arg 1: every zone the same (the pass alone); arg 0: nothing
// before it, as at a first synchronisation (a million added zones, 10,000 lines and the count).
void BM_ZoneLinesAfterReload(benchmark::State& state) {
  Loaded l(state.range(0));
  l.commit.Commit();
  l.set.clear(l.holdings.zones());
  l.commit.RefreshSet();
  const bool same = state.range(1) != 0;
  mhaven::logging::Capture cap;
  std::size_t lines = 0;
  for (auto _ : state) {
    node::ZoneLines zl;
    if (!same) {
      zl.StartFrom(bind::ZonesFileContent{});
    }
    zl.Committed(l.set, l.holdings.zones(), l.servers.servers(), {});
    state.PauseTiming();
    const std::string text = cap.Text();
    lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    cap.Clear();
    state.ResumeTiming();
  }
  state.counters["lines"] = static_cast<double>(lines);
}

// At start-up: the zones file the previous run left, read and kept for the first commit's lines
// (arg 1), or only read (arg 0, what the removal brake's first commit reads too).
void BM_ZoneLinesStartUpRead(benchmark::State& state) {
  Loaded l(state.range(0));
  l.commit.Commit();
  for (auto _ : state) {
    auto before = bind::ReadZonesFile(l.cfg.ZoneFile, l.cfg.ZoneTemplate);
    if (!before || before->zones.size() != l.set.size()) {
      state.SkipWithError("read failed");
      break;
    }
    if (state.range(1) != 0) {
      node::ZoneLines zl;
      zl.StartFrom(*before);
      benchmark::DoNotOptimize(zl.HasStart());
    }
  }
}

// 10k changes that leave the inventory as they found it: fresh zones inserted and deleted
// again, and held zones deleted and inserted back, by all 25 agents.
std::vector<controller::Change> changeMix(std::int64_t held) {
  std::vector<controller::Change> out;
  out.reserve(10'000);
  for (std::int64_t i = 0; i < 2'500; ++i) {
    out.push_back({i, fmt::format("ns{}", i % kAgents + 1), "insert", zoneName(held + i), 1});
  }
  for (std::int64_t i = 0; i < 2'500; ++i) {
    // zone i*k lives on agent (i*k) % 25 as its first claim
    const std::int64_t z = (i * 397) % held;
    out.push_back({i, std::to_string(z % kAgents + 1), "delete", zoneName(z), 1});
    out.push_back({i, std::to_string(z % kAgents + 1), "insert", zoneName(z), 1'600'000'000 + z});
  }
  for (std::int64_t i = 0; i < 2'500; ++i) {
    out.push_back({i, fmt::format("NS{}", i % kAgents + 1), "delete", zoneName(held + i), 1});
  }
  return out;
}

void BM_ApplyChanges(benchmark::State& state) {
  Loaded l(state.range(0));
  const auto changes = changeMix(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(l.feed.Apply(l.api, changes));
    l.feed.ProcessQueue();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(changes.size()));
}

// BIND as far as the run-time commands see it: every command answered at once, and the time the
// first command of a commit left kept, so that a benchmark can tell the node's part of a change
// (up to BIND) from the base's rewrite after it.
class InstantBind : public bind::BindControl {
 public:
  std::vector<bind::ControlReply> Send(const std::vector<bind::ControlCommand>& commands) override {
    if (!first) {
      first = std::chrono::steady_clock::now();
    }
    std::vector<bind::ControlReply> out(commands.size(), bind::ControlReply{true, ""});
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (commands[i][0] == "status") {
        out[i].text = "boot time: Tue, 15 Dec 2026 10:00:00 GMT\n";
      }
    }
    return out;
  }
  std::optional<std::chrono::steady_clock::time_point> first;
};

// A loaded node in hybrid mode whose first commit put every zone into the base (a stand-in
// reconfig), so that what follows is a run-time change against a base of `zones`.
struct LoadedHybrid : Loaded {
  explicit LoadedHybrid(std::int64_t zones) : Loaded(zones) {
    const std::string dir = benchDir();
    std::filesystem::remove(bind::LedgerPath(cfg.ZoneFile));
    std::filesystem::remove(cfg.ZoneFile);
    auto engineBind = std::make_unique<InstantBind>();
    engineSeen = engineBind.get();
    bind::RuntimeActivation::Deps engine{
        .control = std::move(engineBind),
        .readAdded = []() -> mhaven::Result<bind::HeldZones> { return bind::HeldZones{}; },
        .refuse = nullptr,
        .check = nullptr,
        .process = nullptr,
        .ledger = bind::LedgerPath(cfg.ZoneFile),
    };
    auto baseBind = std::make_shared<InstantBind>();
    baseSeen = baseBind.get();
    env.activation = std::make_shared<bind::HybridActivation>(bind::HybridActivation::Deps{
        .engine = std::make_shared<bind::RuntimeActivation>(std::string(kTemplate), std::move(engine),
                                                            std::vector<std::string>{}),
        .control = baseBind,
        .refuse = nullptr,
        .validate = nullptr,
        .writeBase =
            [](const bind::Target& t, const bind::ZoneSource& source) {
              return bind::WriteBaseFrom(t.zonesFile, t.tmpl, source);
            },
        .loadBase =
            [](const bind::Target& t, const bind::ZoneSource& source, std::size_t,
               bool) -> mhaven::Result<bind::Written> {
              auto w = bind::WriteBaseFrom(t.zonesFile, t.tmpl, source);
              if (w) {
                bind::KeepAsAccepted(t.zonesFile);
              }
              return w;
            },
        .clock = &mhaven::RealClock(),
        .costs = {},
    });
    mhaven::logging::Capture quiet;
    if (!commit.Commit().written) {
      std::fprintf(stderr, "hybrid load failed\n");
      std::exit(1);
    }
  }
  // When BIND got the first command of the last commit, if it got one.
  std::optional<std::chrono::steady_clock::time_point> firstCommand() {
    auto a = std::exchange(engineSeen->first, std::nullopt);
    auto b = std::exchange(baseSeen->first, std::nullopt);
    if (a && b) {
      return std::min(*a, *b);
    }
    return a ? a : b;
  }
  InstantBind* engineSeen = nullptr;
  InstantBind* baseSeen = nullptr;
};

// One run-time change of a hybrid node holding `zones` in its base, from the feed's change to the
// commit's end. Arg 1: 0 a new zone inserted and deleted again in turns (addzone / delzone of an
// added zone); 1 a different zone of the base deleted each time (delzone, then the base rewritten);
// 2 a different zone of the base moved to another master each time (modzone + retransfer, then
// the base rewritten). "to_bind_ms" is the mean time from the change to BIND's first command.
void BM_HybridChange(benchmark::State& state) {
  LoadedHybrid l(state.range(0));
  const int kind = static_cast<int>(state.range(1));
  std::int64_t step = 0;
  std::int64_t k = 0;
  double toBind = 0;
  std::int64_t sent = 0;
  mhaven::logging::Capture cap;
  for (auto _ : state) {
    l.firstCommand();
    const auto began = std::chrono::steady_clock::now();
    ++step;
    if (kind == 0) {
      const char* action = step % 2 == 1 ? "insert" : "delete";
      l.feed.Apply(l.api, {{step, "1", action, zoneName(state.range(0) + 1), 1'600'000'000}});
    } else {
      // Zones of agent 1 ("1"); every 20th of them is claimed by agent 2 as well, so deleting it
      // from agent 1 moves it to agent 2's master.
      ++k;
      const std::int64_t z = kind == 1 ? (k % 20 == 0 ? ++k : k) * kAgents : k * kAgents * 20;
      l.feed.Apply(l.api, {{step, "1", "delete", zoneName(z), 1'600'000'000 + z}});
    }
    auto c = l.commit.Commit();
    if (!c.written || l.commit.dirty()) {
      state.SkipWithError("commit failed");
      break;
    }
    if (auto first = l.firstCommand()) {
      toBind += std::chrono::duration<double, std::milli>(*first - began).count();
      ++sent;
    }
    cap.Clear();
  }
  state.counters["to_bind_ms"] = sent > 0 ? toBind / static_cast<double>(sent) : 0.0;
}

std::int64_t statusKB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(field)) {
      return std::strtoll(line.c_str() + std::strlen(field), nullptr, 10);
    }
  }
  return -1;
}

// Resident memory a loaded node keeps: measured alone in its process (see the script).
void BM_NodeMemory(benchmark::State& state) {
  for (auto _ : state) {
    ::malloc_trim(0);
    const std::int64_t before = statusKB("VmRSS:");
    Loaded l(state.range(0));
    ::malloc_trim(0);
    const std::int64_t after = statusKB("VmRSS:");
    state.counters["entries"] = static_cast<double>(l.holdings.zones().EntryCount());
    state.counters["rss_bytes_per_zone"] =
        static_cast<double>(after - before) * 1024.0 / static_cast<double>(state.range(0));
    state.counters["peak_rss_load_MiB"] = static_cast<double>(statusKB("VmHWM:")) / 1024.0;
    // The first commit builds the unique set, which the node keeps (one number per zone); a
    // commit's own working set comes on top, briefly.
    l.commit.Commit();
    state.counters["peak_rss_commit_MiB"] = static_cast<double>(statusKB("VmHWM:")) / 1024.0;
    ::malloc_trim(0);
    state.counters["rss_bytes_per_zone_after_commit"] =
        static_cast<double>(statusKB("VmRSS:") - before) * 1024.0 /
        static_cast<double>(state.range(0));
  }
}

BENCHMARK(BM_UniqueSetRebuild)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UniqueSetOneChange)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteZones)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Commit)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitUnchanged)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitAfterReload)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZoneLinesAfterReload)->Args({1'000'000, 1})->Args({1'000'000, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZoneLinesStartUpRead)->Args({1'000'000, 0})->Args({1'000'000, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyChanges)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HybridChange)->ArgsProduct({{1'000'000}, {0, 1, 2}})->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeMemory)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

int dump(const std::string& dir) {
  Loaded l(1'000'000);
  const auto set = l.uniqueZones();
  auto r = bind::WriteZonesFrom(acceptAll, nullptr, dir + "/zones.conf", std::string(kTemplate),
                                  l.cfg.RndcPath, node::UniqueSetSource(l.set, l.holdings.zones()));
  if (!r) {
    std::fprintf(stderr, "write: %s\n", r.error().message().c_str());
    return 1;
  }
  std::string list;
  for (const auto& z : set) {
    list.append(z.Name).append(" ").append(z.IP).append("\n");
  }
  std::ofstream(dir + "/zones.list") << list;
  std::ofstream(dir + "/template.txt") << kTemplate;
  return 0;
}

// A 1M-zone node committing one changed zone with the real named-checkconf as validator (rndc
// is still the script that exits 0): the first commit is unchecked, to start from a written
// file; the timed one is checked. Prints the outcome and the seconds it took.
int commitChecked() {
  Loaded l(1'000'000);
  l.commit.Commit();
  l.validate = bind::CheckconfValidator(bind::checkconf::RealHostParts());
  std::int64_t step = 0;
  oneChange(l, step);
  const auto start = std::chrono::steady_clock::now();
  const auto c = l.commit.Commit();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("one-zone commit at 1M zones with named-checkconf: %s in %.1f s (%zu entries)\n",
              c.written && !l.commit.dirty() ? "written and reconfigured" : "REFUSED", secs,
              c.count);
  std::fflush(stdout);
  return c.written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The validator is named-checkconf, measured on its own by the script; rndc is a script that
  // exits 0. Log lines go nowhere, so the figures show the engine and not the terminal.
  if (argc == 3 && std::strcmp(argv[1], "--commit-checked") == 0) {
    ::setenv("INVOCATION_ID", "bench", 1);
    auto logFile = mhaven::logging::SetupOutput(std::string(argv[2]) + "/commit.log");
    const int rc = commitChecked();
    std::error_code ec;
    std::filesystem::remove_all(benchDir(), ec);
    return rc;
  }
  ::setenv("INVOCATION_ID", "bench", 1);
  auto logFile = mhaven::logging::SetupOutput("/dev/null");
  std::error_code ec;
  if (argc == 3 && std::strcmp(argv[1], "--dump") == 0) {
    const int rc = dump(argv[2]);
    std::filesystem::remove_all(benchDir(), ec);
    return rc;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(benchDir(), ec);
  return 0;
}
