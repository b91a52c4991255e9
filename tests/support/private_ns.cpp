#include "support/private_ns.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace mhaven::testing {

bool InPrivateNamespaces() {
  const char* marker = std::getenv("MHAVEN_PRIVATE_NS");
  if (marker == nullptr || *marker == '\0') {
    return false;
  }
  // The marker names the mount namespace the script made; an inherited or forged variable does
  // not match the namespace this process actually runs in.
  std::error_code ec;
  const auto own = std::filesystem::read_symlink("/proc/self/ns/mnt", ec);
  return !ec && own.string() == marker;
}

void ReexecInPrivateNamespaces(int argc, char** argv) {
  if (InPrivateNamespaces() || ::geteuid() != 0) {
    return;
  }
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) {
      return;
    }
  }
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) {
    std::fprintf(stderr, "private namespaces: cannot find own executable: %s\n", ec.message().c_str());
    std::exit(1);
  }
  const std::string script = std::string(MHAVEN_SOURCE_DIR) + "/tests/e2e/in_private_ns.sh";
  // The daemon under test may be built outside the checkout and the test program's directory;
  // the script keeps its directory visible when it lies under a directory it hides.
  const std::string daemonDir = std::filesystem::path(MHAVEN_BINARY).parent_path().string();
  ::setenv("MHAVEN_NS_KEEP", daemonDir.c_str(), 1);
  std::vector<std::string> store = {"bash", script, self};
  for (int i = 1; i < argc; ++i) {
    store.emplace_back(argv[i]);
  }
  std::vector<char*> args;
  for (auto& s : store) {
    args.push_back(s.data());
  }
  args.push_back(nullptr);
  std::fflush(nullptr);
  ::execvp("bash", args.data());
  std::fprintf(stderr, "private namespaces: exec bash %s: %s\n", script.c_str(), std::strerror(errno));
  std::exit(1);
}

}  // namespace mhaven::testing
