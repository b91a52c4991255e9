#include "node/metrics.h"

#include <map>
#include <memory>
#include <mutex>

namespace mhaven::node {
namespace {

struct Registry {
  std::mutex mu;
  // std::map keeps node addresses stable, so references handed out stay valid.
  std::map<std::string, std::unique_ptr<Int>, std::less<>> vars;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: counters may be read during exit
  return *r;
}

}  // namespace

Int& Publish(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.vars.find(name);
  if (it == r.vars.end()) {
    it = r.vars.emplace(std::string(name), std::make_unique<Int>()).first;
  }
  return *it->second;
}

Int* LookupMetric(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.vars.find(name);
  return it == r.vars.end() ? nullptr : it->second.get();
}

const NodeMetrics& Metrics() {
  static const NodeMetrics m{
      Publish(kRejectedZonesTotal),       Publish(kRejectedZonesChangeTotal),
      Publish(kRejectedZonesCommitTotal), Publish(kInsertQueueSize),
      Publish(kInsertQueuePressureTotal), Publish(kInsertQueueDroppedTotal),
  };
  return m;
}

namespace {
// Registers the six names before main runs, so a reader sees them (at 0) even before the node
// exists.
[[maybe_unused]] const NodeMetrics& registeredAtStart = Metrics();
}  // namespace

}  // namespace mhaven::node
