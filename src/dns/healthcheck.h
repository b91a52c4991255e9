#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "dns/checkconf/checkconf.h"
#include "dns/namedconf.h"
#include "dns/probes.h"
#include "dns/report.h"

namespace mhaven::dns {

// What the health check takes from the machine: its commands and probes, where BIND's files
// are, and how BIND's checker is found and run.
struct HostParts {
  Probes probes;
  BindPaths bind;
  checkconf::HostParts checker;
};

// This machine's.
HostParts RealHostParts();

// Examines the local BIND set-up and probes each master address. Never fails: every problem is a
// result entry.
HealthReport RunNodeHealthCheck(const HostParts& host, const std::vector<std::string>& nodeIPs,
                                const config::Config& cfg);

}  // namespace mhaven::dns
