#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "bind/checkconf.h"
#include "bind/namedconf.h"
#include "bind/runtime.h"

// Drift between the zones file and what BIND has: zones of the file that BIND does not hold or
// has never transferred, and data files that no zone of the file owns any more (left by
// deletes). Only looked at, never repaired: an orphaned file is reported, not removed.
namespace mhaven::bind {

struct Drift {
  std::int64_t fileZones = 0;
  // Hybrid mode: the zones of the ledger the base does not hold, added at run time; BIND counts
  // them too.
  std::int64_t addedZones = 0;
  // The directory of the zones' data files; "" when the template names no data file per zone,
  // and then neither list below is looked for.
  std::string dataDir;
  // Zones of the file whose data file is missing: never transferred (or lost), in file order.
  std::vector<std::string> neverTransferred;
  // Files in `dataDir` that are no zone's data file (nor its journal), sorted.
  std::vector<std::string> orphanFiles;
  // The zones BIND has configured, from `rndc status` (its zone count less the automatic ones;
  // BIND's own zones, such as localhost, are in it too); unset with `bindError` when unknown.
  std::optional<std::int64_t> bindZones;
  std::string bindError;

  // Zones of the file BIND cannot hold, going by the counts alone: a lower bound, as BIND's own
  // zones (and its built-in ones, such as the managed keys) are in its count.
  std::int64_t bindMissing() const {
    const std::int64_t wanted = fileZones + addedZones;
    return bindZones && *bindZones < wanted ? wanted - *bindZones : 0;
  }
  // The report for an operator: counts, and the first `maxNames` names of each list.
  std::string String(std::size_t maxNames = 20) const;
};

// "number of zones: 103 (97 automatic)" in `rndc status` output, as 103 - 97.
std::optional<std::int64_t> ConfiguredZoneCount(std::string_view rndcStatus);

// `rndc status` through the program's runner, its output or its failure; an empty path is the
// usual /usr/sbin/rndc.
Result<std::string> RndcStatus(const std::string& rndcPath);

// Reads the zones file named by `cfg`, its zones' data files and the data directory (looked for
// among `bind`'s places), and asks BIND for its zone count through `rndcStatus`. Fails only when
// the zones file cannot be read.
Result<Drift> MeasureDrift(const BindPaths& bind, const config::Config& cfg,
                           const std::function<Result<std::string>()>& rndcStatus);

// MeasureDrift against the BIND of this host, through the configured rndc.
Result<Drift> MeasureNodeDrift(const BindPaths& bind, const config::Config& cfg);

// Runtime activation: the zones the daemon added to BIND (its ledger; the zones file where it has
// none yet) that the zones file still lists and BIND lacks, as one problem line each kind: not in
// BIND's added-zone database (`readAdded`), or in it but unknown to BIND itself (`showzone` over
// `control` for the first few). No lines: BIND holds them all.
std::vector<std::string> CheckAddedZones(const config::Config& cfg,
                                         const std::function<Result<HeldZones>()>& readAdded,
                                         BindControl& control);

// CheckAddedZones against the BIND of this host.
std::vector<std::string> CheckNodeAddedZones(const checkconf::HostParts& checker,
                                             const config::Config& cfg);

}  // namespace mhaven::bind
