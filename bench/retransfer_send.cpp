// Asks BIND to re-transfer the zones named on standard input, one a line, the way the daemon
// does after a commit: through its one command runner (BIND's control channel with rndc's key
// where it can, one rndc process per zone otherwise). For bench/retransfer_bench.sh.
//
//   retransfer_send [rndc path] < names
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bind/runtime.h"

int main(int argc, char** argv) {
  const std::string rndcPath = argc > 1 ? argv[1] : std::string(mhaven::bind::kPackagedRndc);
  std::vector<std::string> zones;
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty()) {
      zones.push_back(line);
    }
  }
  const auto start = std::chrono::steady_clock::now();
  auto control = mhaven::bind::NewBindControl(rndcPath, "writer");
  mhaven::bind::Retransfer(*control, zones);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  fmt::print(stderr, "{} retransfers sent in {:.2f} s\n", zones.size(), took.count());
  return 0;
}
