#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "controller/api.h"
#include "node/brake.h"
#include "bind/runtime.h"

// `mhavennode --plan`: what a full load would change in the zones file, worked out without
// changing anything. It reads the controller as a full load does (agents, their zones, the
// exclusions) and nothing else: no version, heartbeat or zone count is sent, no file is
// written and BIND is not touched.
namespace mhaven::node {

struct Plan {
  std::string zoneFile;
  std::int64_t maxRemovalPercent = 0;
  // The file on disk did not follow the template; its masters may be unknown.
  bool fileByStatements = false;
  // The file that would be written is byte for byte the one on disk.
  bool unchanged = false;
  std::vector<std::string> added;          // "name master", by name
  std::vector<std::string> removed;        // "name master", by name
  std::vector<std::string> masterChanges;  // "name old → new", by name
  std::vector<std::string> conflicts;      // the conflict lines, as logged
  std::vector<std::string> rejected;       // the rejection lines, as logged
  // The alert of each zone whose master address a commit would refuse, by name; those zones are
  // in none of the lists above.
  std::vector<std::string> refused;
  bool runtime = false;                    // bind_activation=runtime
  // Measured against BIND's added zones rather than the zones file (runtime activation).
  bool againstBind = false;
  // Runtime activation: zones BIND added at run time that no one wants and the daemon did not
  // add, "name master" by name; the daemon never deletes them.
  std::vector<std::string> leftAlone;
  RemovalCheck removal;                    // measured against the file on disk

  // The report: one section per kind of change, then one summary line.
  std::string String() const;
};

// What BIND added at run time (see bind::ReadAddedZones).
using AddedZonesReader = std::function<Result<bind::HeldZones>()>;

// Fails when the controller cannot be read or the zones file exists but cannot be read: a plan
// made from half the data would announce removals that no commit would make.
//
// Runtime activation with `readAdded`: the changes are those BIND would see, measured against
// its added zones; only zones the daemon added (its ledger, or the zones file before there is
// one) are removed. Fails as well when BIND's added zones or the ledger cannot be read. Without
// `readAdded` (include activation) the zones file is the measure.
Result<Plan> MakePlan(controller::Api& api, const config::Config& cfg,
                      const AddedZonesReader& readAdded = {});

}  // namespace mhaven::node
