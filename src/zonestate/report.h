#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "zonestate/assess.h"

// The operator's view of the zones' states: one line per zone, a master that fails for many
// zones said once with its count, and BIND's own last complaint about a zone from its log.
namespace mhaven::zonestate {

// A master with at least this many zones in one unhealthy state is one line, not one per zone.
inline constexpr std::size_t kGroupAt = 3;

// How much of the end of BIND's log is searched for each zone's last error.
inline constexpr std::size_t kLogTail = std::size_t{16} << 20;

// "2026-12-16T01:02:51Z"; "-" for 0.
std::string Stamp(std::int64_t unixSeconds);

// The lines of `mhavennode --zones`: for each finding "zone  master (agent)  state  since ...
// serial ...  error"; with `group`, each master's unhealthy zones of one state, when there are at
// least kGroupAt of them, become one line with their count and the first names. `agents` maps a
// master address to its agent's name; `errors` a zone to BIND's last error for it.
std::vector<std::string> ZoneLines(const std::vector<Finding>& findings,
                                   const std::unordered_map<std::string, std::string>& agents,
                                   const std::unordered_map<std::string, std::string>& errors,
                                   bool group);

// BIND's last error line for each of `zones` in `logText` (the end of its log): lines such as
// "zone x.test/IN: refresh: failure trying primary ..." or "transfer of 'x.test/IN' from ...:
// failed ...", without their time stamp and category.
std::unordered_map<std::string, std::string> LastErrors(std::string_view logText,
                                                        const std::unordered_set<std::string>& zones);

// The last kLogTail bytes of the file at `path`, from a line start.
Result<std::string> ReadLogTail(const std::string& path, std::size_t bytes = kLogTail);

// The daemon's unhealthy zones as JSON, for `mhavennode --zones` to take the refresh history it
// cannot see in one read.
std::string FindingsJSON(const std::vector<Finding>& findings, std::int64_t readAt);
// The findings of a FindingsJSON text, and the time of the read they came from.
struct SavedFindings {
  std::int64_t readAt = 0;
  std::vector<Finding> findings;
};
Result<SavedFindings> ParseFindingsJSON(std::string_view text);

// The file the daemon keeps them in, in its status directory.
inline constexpr std::string_view kFindingsFile = "mhavennode-zones.json";

}  // namespace mhaven::zonestate
