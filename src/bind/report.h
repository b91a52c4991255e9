#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the health check found, item by item and master by master.
namespace mhaven::bind {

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

}  // namespace mhaven::bind
