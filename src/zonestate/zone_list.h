#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// BIND's own account of the zones it holds, from its statistics channel's zone list: one HTTP
// read over loopback that BIND answers from memory, where asking zone by zone costs a round trip
// (and with rndc a process) per zone.
namespace mhaven::zonestate {

// One zone of the list. Times are Unix seconds; 0 where BIND has none (it writes the epoch for
// a zone never loaded).
struct BindZone {
  std::string name;  // lower case, no trailing dot
  std::optional<std::uint32_t> serial;  // absent while BIND serves no data for it
  std::int64_t loaded = 0;   // last load: the start-up load or the last transfer
  std::int64_t expires = 0;  // when the data expires unless a refresh succeeds first
  std::int64_t refresh = 0;  // when BIND next asks the master for its serial
};

// The zones of a /json/v1/zones answer, in the order given; BIND's built-in zones (the _bind view,
// type builtin) and zones of other classes are left out.
Result<std::vector<BindZone>> ParseZoneList(std::string_view json);

// A zone name as the node keys it: lower case, no trailing dot. BIND's list and the node's
// names meet through it.
std::string ZoneKey(std::string_view name);

// Where the statistics channel listens: "host:port" as in the `statistics-channels` statement.
inline constexpr std::string_view kDefaultStatisticsChannel = "127.0.0.1:8053";

// How long one read may take. BIND renders the whole list before it sends a byte of it, so the
// wait grows with the zone count.
inline constexpr std::chrono::seconds kReadTimeout{300};

// The answer of http://<channel>/json/v1/zones; never through a proxy.
Result<std::string> FetchZoneList(const std::string& channel,
                                  std::chrono::milliseconds timeout = kReadTimeout);

// "2026-12-16T01:02:51Z" as Unix seconds; nothing when the text is not such a time.
std::optional<std::int64_t> ParseTimestamp(std::string_view text);

}  // namespace mhaven::zonestate
