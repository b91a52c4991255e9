#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "controller/records.h"

namespace mhaven::controller {

// The controller operations the node engine uses. `Client` implements them over HTTPS; tests of
// the engine may put a fake in its place.
class Api {
 public:
  virtual ~Api() = default;
  virtual Result<std::vector<Server>> FetchAgents() = 0;
  virtual Result<std::vector<Zone>> FetchAgentZones(const std::string& serverName) = 0;
  virtual Result<std::vector<Change>> FetchChanges() = 0;
  virtual Result<std::vector<Excluded>> FetchExcluded() = 0;
  virtual Status SendZonesCount(std::int64_t count) = 0;
  virtual Status SendVersion(const std::string& version) = 0;
  // The heartbeat; returns the answer's "message", trimmed and lower-cased (possibly empty).
  virtual Result<std::string> SendLastSeenMsg() = 0;
};

}  // namespace mhaven::controller
