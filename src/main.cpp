#include <cstdio>

#include "common/build_info.h"

int main() {
  std::printf("mhavennode %s (built %s, commit %s)\n", mhaven::kVersion, mhaven::kBuildTime, mhaven::kCommit);
  return 0;
}
