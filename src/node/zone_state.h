#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "status/metrics_file.h"
#include "status/status.h"
#include "zonestate/assess.h"
#include "zonestate/soa.h"

// The daemon's periodic look at what BIND serves of the node's zones (zone_state_interval): one
// read of BIND's zone list, the verdicts with their refresh history, the masters asked about the
// zones whose refreshes fail, and the counts for the metrics and the status files.
namespace mhaven::node {

struct ZoneWatchDeps {
  // The body of BIND's zone list at the statistics channel `channel`.
  std::function<Result<std::string>(const std::string& channel)> readZoneList;
  std::function<std::vector<zonestate::SoaAnswer>(std::span<const zonestate::SoaQuestion>)> askSerials;
  // Keeps the unhealthy zones for `mhavennode --zones`; unset: not kept.
  std::function<void(const std::string& json)> saveFindings;
};

class ZoneWatch {
 public:
  // Masters asked per read, at most: enough to follow the zones that go wrong, never a flood when
  // a master that serves a million of them goes down.
  static constexpr std::size_t kAskPerRead = 50;

  ZoneWatch(std::chrono::seconds interval, std::string channel, ZoneWatchDeps deps)
      : interval_(interval), channel_(std::move(channel)), deps_(std::move(deps)) {}

  // Reads BIND when the last read is at least one interval old. `wanted` is the node's zones,
  // `now` the clock's time and `wall` Unix seconds.
  void ReadIfDue(std::span<const zonestate::Want> wanted, Clock::time_point now, std::int64_t wall);
  // Whether a read is due at `now` (the caller can then skip gathering the zones).
  bool Due(Clock::time_point now) const { return !readAt_ || now - *readAt_ >= interval_; }

  // The figures of the last good read; none before the first.
  void AddMetrics(std::vector<status::Metric>& out) const;
  void AddStatus(status::Fields& out) const;
  const std::optional<zonestate::Counts>& counts() const { return counts_; }

 private:
  std::chrono::seconds interval_;
  std::string channel_;
  ZoneWatchDeps deps_;
  zonestate::Tracker tracker_;
  std::optional<Clock::time_point> readAt_;
  std::optional<zonestate::Counts> counts_;
  std::int64_t wanted_ = 0;
  std::int64_t lastReadWall_ = 0;
  double lastReadSeconds_ = 0;
  std::int64_t failures_ = 0;
  std::string lastError_;
  std::size_t askFrom_ = 0;  // where the next read starts asking among the failing zones
};

}  // namespace mhaven::node
