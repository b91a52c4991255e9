// The daemon's own part of one read of BIND's zone states: parsing the statistics channel's zone
// list and holding the node's zones against it (with the refresh history), at 10k, 100k and 1M
// zones. BIND's part (building the list, and the queries it holds meanwhile) is measured against a
// real named by `MODELS=zonelist bash bench/activation_bench.sh`.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "zonestate/assess.h"
#include "zonestate/zone_list.h"

namespace {

using namespace mhaven::zonestate;

// As BIND 9.18 writes it, indentation included: about 260 bytes a zone.
std::string zoneList(std::size_t n) {
  std::string s = "{\n  \"json-stats-version\":\"1.7\",\n  \"views\":{\n    \"_default\":{\n      \"zones\":[\n";
  for (std::size_t i = 0; i < n; ++i) {
    s += fmt::format(
        "        {{\n          \"name\":\"z{}.bench\",\n          \"class\":\"IN\",\n          \"serial\":2,\n"
        "          \"type\":\"secondary\",\n          \"loaded\":\"2026-12-16T01:02:51Z\",\n"
        "          \"expires\":\"2027-01-13T01:02:51Z\",\n          \"refresh\":\"2026-12-16T19:23:17Z\"\n        }}{}\n",
        i, i + 1 < n ? "," : "");
  }
  return s + "      ]\n    }\n  }\n}\n";
}

void BM_ZoneStateRead(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string text = zoneList(n);
  std::vector<std::string> names;
  names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    names.push_back(fmt::format("z{}.bench", i));
  }
  std::vector<Want> wanted;
  for (const auto& name : names) {
    wanted.push_back({name, "127.0.0.2"});
  }
  Tracker tracker;
  std::int64_t now = 1'797'400'000;
  for (auto _ : state) {
    auto zones = ParseZoneList(text);
    auto a = tracker.Update(wanted, *zones, now);
    benchmark::DoNotOptimize(a);
    now += 600;
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ZoneStateRead)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
