// One pass of the daemon's zone-by-zone read (`zonestatus` over BIND's control channel, with the
// daemon's own client and pacing) against the BIND of this host, for zones z0.bench .. z<N-1>.bench:
// how long the pass takes, what each command costs and what it found. The queries BIND holds
// meanwhile are measured around it by `MODELS=sweep bash bench/activation_bench.sh`.
//
//   zonesweep_bench N [SPREAD_SECONDS [LIMIT]]
// SPREAD_SECONDS 0 (the default) asks as fast as the pacing allows (`mhavennode --zones`); LIMIT
// stops after that many zones (a sample of a very large BIND).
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
    std::fprintf(stderr, "usage: zonesweep_bench N [SPREAD_SECONDS [LIMIT]]\n");
    return 2;
  }
  const std::size_t n = std::stoul(argv[1]);
  const seconds spread(argc > 2 ? std::stol(argv[2]) : 0);
  const std::size_t limit = argc > 3 ? std::stoul(argv[3]) : n;
  std::vector<std::string> names;
  names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    names.push_back(fmt::format("z{}.bench", i));
  }
  std::vector<zonestate::Want> wanted;
  for (const auto& name : names) {
    wanted.push_back({name, "127.0.0.2"});
  }
  Clock& clock = RealClock();
  zonestate::Sweep sweep(clock);
  sweep.Begin(wanted, duration_cast<milliseconds>(spread));
  std::vector<double> costs;
  costs.reserve(limit);
  const zonestate::AskBind channel = node::OpenControlChannel();
  const zonestate::AskBind ask = [&](std::string_view command) {
    const auto t = steady_clock::now();
    auto r = channel(command);
    costs.push_back(duration<double, std::milli>(steady_clock::now() - t).count());
    return r;
  };
  const auto start = steady_clock::now();
  std::size_t asked = 0;
  while (sweep.Running() && asked < limit) {
    clock.WaitUntil(sweep.NextAt(), {});
    const auto note = sweep.Step(ask);
    if (note.kind == zonestate::Sweep::Note::Kind::kFailing) {
      std::fprintf(stderr, "BIND does not answer: %s\n", note.error.c_str());
      return 1;
    }
    ++asked;
  }
  const double took = duration<double>(steady_clock::now() - start).count();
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
