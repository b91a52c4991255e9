#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The node's published counters: a small process-wide registry of named 64-bit integers. Nothing
// serves it over the network; the status file and tests read it. Values change only by atomic
// operations because readers may sit on other threads.
namespace mhaven::node {

class Int {
 public:
  void Add(std::int64_t delta) { v_.fetch_add(delta, std::memory_order_relaxed); }
  void Set(std::int64_t v) { v_.store(v, std::memory_order_relaxed); }
  std::int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> v_{0};
};

// Registers `name` (or returns the variable already registered under it). The returned variable
// lives until the process ends.
Int& Publish(std::string_view name);
// The variable registered under `name`, or nullptr.
Int* LookupMetric(std::string_view name);

inline constexpr std::string_view kRejectedZonesTotal = "node_rejected_zones_total";
inline constexpr std::string_view kRejectedZonesChangeTotal = "node_rejected_zones_change_total";
inline constexpr std::string_view kRejectedZonesCommitTotal = "node_rejected_zones_commit_total";
inline constexpr std::string_view kInsertQueueSize = "node_insert_queue_size";
inline constexpr std::string_view kInsertQueuePressureTotal = "node_insert_queue_pressure_total";
inline constexpr std::string_view kInsertQueueDroppedTotal = "node_insert_queue_dropped_total";

// The node's six variables, registered during static initialisation of the program.
struct NodeMetrics {
  Int& rejectedZonesTotal;
  Int& rejectedZonesChangeTotal;
  Int& rejectedZonesCommitTotal;
  Int& insertQueueSize;
  Int& insertQueuePressureTotal;
  Int& insertQueueDroppedTotal;
};
const NodeMetrics& Metrics();

}  // namespace mhaven::node
