#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "bind/checkconf.h"
#include "bind/namedconf.h"
#include "bind/probes.h"
#include "bind/report.h"

namespace mhaven::bind {

// What the health check takes from the machine: its commands and probes, where BIND's files
// are, and how BIND's checker is found and run.
struct HostParts {
  Probes probes;
  BindPaths bind;
  checkconf::HostParts checker;
};

// This machine's.
HostParts RealHostParts();

// BIND's added-zone database may grow to lmdb-mapsize, 32M unless its options say otherwise.
inline constexpr std::uint64_t kDefaultLmdbMapsize = std::uint64_t{32} << 20;
// How many bytes of that database a zone needs for each byte of its statement in the zones file.
// Measured with BIND 9.18 by filling a 1M database: 274 bytes a zone for statements of 135
// bytes, about 2 to 1 (LMDB's pages are half full after splits); 3 leaves room for half as many
// zones again before BIND's database is full.
inline constexpr std::uint64_t kLmdbBytesPerRecordByte = 3;

// Examines the local BIND set-up and probes each master address. Never fails: every problem is a
// result entry.
HealthReport RunNodeHealthCheck(const HostParts& host, const std::vector<std::string>& nodeIPs,
                                const config::Config& cfg);

}  // namespace mhaven::bind
