/*
 * Assembles the real machine's parts once; the network layer shares the same random source, and
 * the status writer uses the real clock.
 */
#include "host/host.h"

#include "proclock/proclock.h"

namespace mhaven::host {

Host Real() {
  Host h;
  h.clock = &RealClock();
  h.random = &SystemRandom();
  h.lockDirs = proclock::DefaultDirs();
  h.net.random = h.random;
  h.dns = bind::RealHostParts();
  h.config = config::RealHostParts();
  h.status = std::make_shared<status::Writer>(std::string(status::kDir), *h.clock);
  return h;
}

}  // namespace mhaven::host
