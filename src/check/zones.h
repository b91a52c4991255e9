#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "config/config.h"
#include "controller/api.h"
#include "zonestate/assess.h"
#include "zonestate/soa.h"
#include "zonestate/sweep.h"

// `mhavennode --zones`: which of the node's zones BIND does not serve, or serves stale, and why,
// read from BIND at once; the refresh history the daemon gathered is taken from its file.
namespace mhaven::check {

struct ZonesOptions {
  bool all = false;         // every zone, not only the unhealthy ones
  bool askMasters = false;  // ask each zone's master for its serial
};

struct ZonesEnv {
  // The zones file's zones and masters.
  std::function<Result<std::vector<std::pair<std::string, std::string>>>(const config::Config&)> zones;
  // Master address to agent name; empty when the controller cannot say.
  std::function<std::unordered_map<std::string, std::string>(const config::Config&)> agents;
  std::function<Result<std::string>(const std::string& channel)> readZoneList;
  // BIND's control channel, for nodes too large for the statistics channel's list; and the clock
  // that paces the commands.
  std::function<zonestate::AskBind()> openControl;
  Clock* clock = nullptr;
  std::function<std::vector<zonestate::SoaAnswer>(std::span<const zonestate::SoaQuestion>)> askSerials;
  // The daemon's last findings file's text; an error when there is none.
  std::function<Result<std::string>()> savedFindings;
  // The end of BIND's log; an error when there is none.
  std::function<Result<std::string>(const std::string& path)> logTail;
  std::function<std::int64_t()> now;
};

// The program's: the zones file, the controller, BIND's statistics channel, SOA queries on port
// 53, the daemon's file in `statusDir`.
ZonesEnv DefaultZonesEnv(std::function<std::unique_ptr<controller::Api>(const config::Config&)> newClient,
                         std::string statusDir);

// Prints the report to `out` (problems reading to `err`); 0 when every zone is healthy, 1
// otherwise.
int RunZones(const config::Config& cfg, const ZonesOptions& opts, const ZonesEnv& env, std::ostream& out,
             std::ostream& err);

}  // namespace mhaven::check
