#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "status/metrics_file.h"
#include "status/status.h"
#include "zonestate/assess.h"
#include "zonestate/soa.h"
#include "zonestate/sweep.h"

// The daemon's periodic look at what BIND serves of the node's zones (zone_state_interval): one
// read of BIND's zone list, or one paced pass of `zonestatus` commands over its control channel,
// the verdicts with their refresh history, the masters asked about the zones whose refreshes
// fail, and the counts for the metrics and the status files.
namespace mhaven::node {

// Where the zone states come from (zone_state_source).
enum class ZoneStateSource {
  kAuto,               // the statistics channel up to kStatisticsChannelUpTo zones, the sweep above
  kSweep,              // `zonestatus` zone by zone over the control channel
  kStatisticsChannel,  // the statistics channel's zone list, whatever the size
};

// The statistics channel's zone list holds every query behind it on one of BIND's network
// threads while BIND builds it, about 35-45 µs a zone: up to here that stays under about 45 ms.
inline constexpr std::size_t kStatisticsChannelUpTo = 1000;

// The source a zone_state_source value names; "auto" for anything else.
inline ZoneStateSource ZoneStateSourceFromName(std::string_view name) {
  return name == "sweep"                ? ZoneStateSource::kSweep
         : name == "statistics-channel" ? ZoneStateSource::kStatisticsChannel
                                        : ZoneStateSource::kAuto;
}

// Whether a node of `zones` zones reads the statistics channel under `source`.
inline bool UseStatisticsChannel(ZoneStateSource source, std::size_t zones) {
  return source == ZoneStateSource::kStatisticsChannel ||
         (source == ZoneStateSource::kAuto && zones <= kStatisticsChannelUpTo);
}

struct ZoneWatchDeps {
  // The body of BIND's zone list at the statistics channel `channel`.
  std::function<Result<std::string>(const std::string& channel)> readZoneList;
  std::function<std::vector<zonestate::SoaAnswer>(std::span<const zonestate::SoaQuestion>)> askSerials;
  // Keeps the unhealthy zones for `mhavennode --zones`; unset: not kept.
  std::function<void(const std::string& json)> saveFindings;
  // A connection to BIND's control channel for one pass of the sweep, closed when the function
  // is dropped; unset: the sweep is not available and the statistics channel is read.
  std::function<zonestate::AskBind()> openControl;
};

// One connection to BIND's control channel, found and keyed as rndc would (rndc.conf, rndc.key),
// as a function that sends one command; the connection closes when the function is dropped.
// Where rndc's key cannot be read, every command fails with the reason.
zonestate::AskBind OpenControlChannel(std::chrono::milliseconds timeout = std::chrono::seconds(10));

class ZoneWatch {
 public:
  // Masters asked per read, at most: enough to follow the zones that go wrong, never a flood when
  // a master that serves a million of them goes down.
  static constexpr std::size_t kAskPerRead = 50;

  ZoneWatch(std::chrono::seconds interval, std::string channel, ZoneWatchDeps deps,
            ZoneStateSource source = ZoneStateSource::kStatisticsChannel, Clock* clock = nullptr)
      : interval_(interval), channel_(std::move(channel)), deps_(std::move(deps)), source_(source),
        clock_(clock) {}
  ~ZoneWatch();
  ZoneWatch(const ZoneWatch&) = delete;
  ZoneWatch& operator=(const ZoneWatch&) = delete;

  // Reads BIND when the last read is at least one interval old. `wanted` is the node's zones,
  // `now` the clock's time and `wall` Unix seconds. With the sweep, a read starts a pass in the
  // background, and the call after it has ended takes its verdicts.
  void ReadIfDue(std::span<const zonestate::Want> wanted, Clock::time_point now, std::int64_t wall);
  // Whether a read is due at `now` (the caller can then skip gathering the zones).
  bool Due(Clock::time_point now) const {
    if (worker_.joinable()) {
      return passDone_.load();
    }
    return !readAt_ || now - *readAt_ >= interval_;
  }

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

  // The sweep: one pass at a time on its own thread, which alone touches sweep_ until it ends.
  void startPass(std::span<const zonestate::Want> wanted);
  void sweepPass(std::stop_token stop);
  void takePass(std::int64_t wall);
  void judge(std::span<const zonestate::Want> wanted, std::vector<zonestate::BindZone>& zones, std::int64_t judgeAt,
             std::int64_t wall);
  ZoneStateSource source_;
  Clock* clock_;
  std::optional<zonestate::Sweep> sweep_;
  std::jthread worker_;
  std::atomic<bool> passDone_{false};
  std::atomic<std::int64_t> sweepFailures_{0};
  Clock::time_point passStart_{};
  std::int64_t passStartWall_ = 0;
  Clock::time_point passEnd_{};
};

}  // namespace mhaven::node
