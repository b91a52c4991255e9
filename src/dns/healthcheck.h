#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"

namespace mhaven::dns {

struct HealthResult {
  std::string Check;
  bool OK = false;
  std::string Message;
};

struct NodeConnResult {
  std::string IP;
  bool PingOK = false;
  std::int64_t PingMs = -1;
  bool TCP53OK = false;
  std::int64_t TCP53Ms = -1;
  std::string Summary;
};

struct HealthReport {
  std::string ServerType;
  std::string ConfPath;
  std::vector<std::string> NodeIPs;
  std::vector<HealthResult> Results;
  std::vector<NodeConnResult> NodeConns;
  bool Healthy = true;

  std::string String() const;
};

// Examines the local BIND set-up and probes each master address. Never fails: every problem is a
// result entry.
HealthReport RunNodeHealthCheck(const std::vector<std::string>& nodeIPs, const config::Config& cfg);

}  // namespace mhaven::dns
