#pragma once

#include <vector>

#include "common/fd.h"

namespace mhaven::testing {

// A loopback port that nothing listens on: connecting to it is refused at once.
int ClosedPort();

// A loopback listener whose accept queue is full: the kernel drops further SYNs, so a connect
// to it hangs until the connecting side gives up.
struct FullListener {
  FullListener();
  Fd fd;
  std::vector<Fd> fillers;
  int port = 0;
};

}  // namespace mhaven::testing
