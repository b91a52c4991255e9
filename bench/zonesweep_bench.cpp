// One pass of the daemon's zone-by-zone read (`zonestatus` over BIND's control channel, with the
// daemon's own client and pacing) against the BIND of this host, for zones z0.bench .. z<N-1>.bench:
// how long the pass takes, what each command costs and what it found. The queries BIND holds
// meanwhile are measured around it by `MODELS=sweep bash bench/activation_bench.sh`.
//
//   zonesweep_bench N [SPREAD_SECONDS [LIMIT [FROM [SECONDS]]]]
// SPREAD_SECONDS 0 (the default) asks as fast as the pacing allows (`mhavennode --zones`); LIMIT
// stops after that many zones (a sample of a very large BIND); FROM starts at z<FROM>.bench, at the
// pace a pass over all N would have; SECONDS stops after that long (a window of a longer
// measurement). Before the summary come "window START END", when the commands went out, and
// "slow START END" for each command that took over 20 ms (Unix seconds), so that slow queries can be
// laid beside slow commands.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/clock.h"
#include "node/zone_state.h"
#include "zonestate/assess.h"
#include "zonestate/sweep.h"

int main(int argc, char** argv) {
  using namespace mhaven;
  using namespace std::chrono;
  if (argc < 2) {
    std::fprintf(stderr, "usage: zonesweep_bench N [SPREAD_SECONDS [LIMIT [FROM [SECONDS]]]]\n");
    return 2;
  }
  const std::size_t n = std::stoul(argv[1]);
  const seconds spread(argc > 2 ? std::stol(argv[2]) : 0);
  const std::size_t limit = argc > 3 ? std::stoul(argv[3]) : n;
  const std::size_t from = std::min(argc > 4 ? std::stoul(argv[4]) : 0, n);
  const duration<double> window(argc > 5 ? std::stod(argv[5]) : 0.0);
  std::vector<std::string> names;
  names.reserve(n - from);
  for (std::size_t i = from; i < n; ++i) {
    names.push_back(fmt::format("z{}.bench", i));
  }
  std::vector<zonestate::Want> wanted;
  for (const auto& name : names) {
    wanted.push_back({name, "127.0.0.2"});
  }
  Clock& clock = RealClock();
  zonestate::Sweep sweep(clock);
  // The gap between commands is the one of a pass over all N zones.
  sweep.Begin(wanted, duration_cast<milliseconds>(spread) * static_cast<long long>(wanted.size()) /
                          static_cast<long long>(std::max<std::size_t>(n, 1)));
  std::vector<double> costs;
  costs.reserve(std::min(limit, wanted.size()));
  struct Slow {
    double start, end;
  };
  std::vector<Slow> slow;
  const auto wallNow = [] { return duration<double>(system_clock::now().time_since_epoch()).count(); };
  const zonestate::AskBind channel = node::OpenControlChannel();
  const zonestate::AskBind ask = [&](std::string_view command) {
    const auto t = steady_clock::now();
    const double wallStart = wallNow();
    auto r = channel(command);
    const double ms = duration<double, std::milli>(steady_clock::now() - t).count();
    costs.push_back(ms);
    if (ms > 20) {
      slow.push_back({wallStart, wallStart + ms / 1000});
    }
    return r;
  };
  const auto start = steady_clock::now();
  std::size_t asked = 0;
  while (sweep.Running() && asked < limit && (window.count() <= 0 || steady_clock::now() - start < window)) {
    clock.WaitUntil(sweep.NextAt(), {});
    const auto note = sweep.Step(ask);
    if (note.kind == zonestate::Sweep::Note::Kind::kFailing) {
      std::fprintf(stderr, "BIND does not answer: %s\n", note.error.c_str());
      return 1;
    }
    ++asked;
  }
  const double took = duration<double>(steady_clock::now() - start).count();
  const double wallEnd = wallNow();
  std::printf("window %.3f %.3f\n", wallEnd - took, wallEnd);
  for (const Slow& s : slow) {
    std::printf("slow %.3f %.3f\n", s.start, s.end);
  }
  const auto zones = sweep.TakePass();
  const auto a = zonestate::Assess(std::span(wanted).first(asked), zones, 0, false);
  std::sort(costs.begin(), costs.end());
  auto at = [&](double q) { return costs.empty() ? 0.0 : costs[static_cast<std::size_t>(q * (costs.size() - 1))]; };
  std::printf("%zu zones asked in %.1f s (%.0f a second; spread %lld s): command median %.2f ms, p99 %.2f ms, max %.1f ms; "
              "%lld healthy, %lld unhealthy\n",
              asked, took, static_cast<double>(asked) / took, static_cast<long long>(spread.count()), at(0.5), at(0.99),
              costs.empty() ? 0.0 : costs.back(), static_cast<long long>(a.counts[zonestate::State::kHealthy]),
              static_cast<long long>(a.counts.total() - a.counts[zonestate::State::kHealthy]));
  return 0;
}
