// The memory of loading one agent of 1,000,000 zones the way the daemon does it: the real client
// over HTTPS (gzip, as the test controller answers) from a real controller on loopback, the
// streamed decoding, and the node's full load. Prints the resident memory before the load, after
// it (the loaded node) and the peak during it, and the peak above the loaded node per zone.
//
//   cmake --build build --target load_memory && build/bench/load_memory [zones]
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "controller/client.h"
#include "logging/logging.h"
#include "netx/netx.h"
#include "node/node.h"
#include "support/temp_dir.h"
#include "support/test_controller.h"

namespace {

namespace controller = mhaven::controller;
namespace node = mhaven::node;

// Names of a realistic spread of lengths (10 to 22 bytes, about 15 on average), as node_bench.
std::string zoneName(std::int64_t i) {
  static constexpr std::string_view words[] = {"shop", "mail",  "cloud", "web",  "my",
                                               "kanzlei", "hotel", "dev", "praxis", "blog",
                                               "ab", "store", "news", "it", "bau", "team"};
  static constexpr std::string_view tlds[] = {"com", "net", "de", "org", "eu", "io"};
  return fmt::format("{}{}.{}", words[i % 16], i, tlds[i % 6]);
}

std::int64_t statusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) {
      return std::strtoll(line.c_str() + std::strlen(field), nullptr, 10);
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t zones = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  ::setenv("INVOCATION_ID", "bench", 1);
  mhaven::testing::TempDir dir;
  auto logFile = mhaven::logging::SetupOutput(dir.Join("log"));
  const std::string answer = dir.Join("zones.json");
  std::int64_t answerBytes = 0;
  {
    std::string body = "[";
    for (std::int64_t i = 0; i < zones; ++i) {
      body += fmt::format(R"({}{{"zone":"{}","insert_date":{}}})", i == 0 ? "" : ",", zoneName(i),
                          1'600'000'000 + i);
    }
    body += "]";
    answerBytes = static_cast<std::int64_t>(body.size());
    std::ofstream(answer) << body;
  }

  mhaven::testing::TestController ctl;
  ctl.SetState({{"agents", {{{"id", 1}, {"name", "ns1"}, {"IP", "192.0.2.1"}}}},
                {"rawFile", {{"/api/zones/agent", answer}}}});
  mhaven::netx::HostParts net;
  net.trustedRoots = ctl.certFile();
  mhaven::config::Config cfg;
  cfg.Controller = ctl.host();
  cfg.Token = ctl.token();
  cfg.ZoneFile = dir.Join("zones.conf");
  cfg.Interval = 60;
  auto client = controller::NewFromConfig(
      cfg, {&mhaven::RealClock(), &mhaven::SystemRandom(), controller::PhasedHTTPClients(net)});

  // What a loaded node holds: the agents, the inventory and the (still empty) unique set.
  node::ServerIndex servers;
  node::Rejections rejections;
  node::Holdings holdings(servers, rejections);
  node::UniqueSet set;

  ::malloc_trim(0);
  const std::int64_t before = statusKB("VmRSS:");
  // Start the peak from here: the answer built above is gone.
  std::ofstream("/proc/self/clear_refs") << "5";
  if (!holdings.Load(*client, set)) {
    std::fprintf(stderr, "load failed:\n%s", mhaven::testing::ReadFile(dir.Join("log")).c_str());
    return 1;
  }
  const std::int64_t peak = statusKB("VmHWM:");
  ::malloc_trim(0);
  const std::int64_t loaded = statusKB("VmRSS:");

  const double perZone = 1024.0 / static_cast<double>(zones);
  std::printf("zones                         %lld (answer %lld bytes, %.1f bytes a record)\n",
              static_cast<long long>(holdings.zones().EntryCount()),
              static_cast<long long>(answerBytes),
              static_cast<double>(answerBytes) / static_cast<double>(zones));
  std::printf("RSS before the load           %.1f MiB\n", static_cast<double>(before) / 1024);
  std::printf("RSS of the loaded node        %.1f MiB (%.0f bytes a zone above the start)\n",
              static_cast<double>(loaded) / 1024, static_cast<double>(loaded - before) * perZone);
  std::printf("peak RSS during the load      %.1f MiB\n", static_cast<double>(peak) / 1024);
  std::printf("peak above the loaded node    %.1f MiB (%.0f bytes a zone)\n",
              static_cast<double>(peak - loaded) / 1024, static_cast<double>(peak - loaded) * perZone);
  return 0;
}
