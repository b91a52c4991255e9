/*
 * Applies the controller's change feed to the holdings and keeps the inserts that must wait for
 * their zone. Apply normalises each change's zone, resolves its agent (refreshing the server index
 * when needed) and then adds, queues, removes or excludes. ProcessQueue later hands a waiting zone
 * to its agent once the zone is free. InsertQueue keeps its entries in a vector in arrival order,
 * plus a set of their PairKeys that rejects duplicates and lets Remove skip absent pairs; the two
 * must stay in step.
 */
#include "node/change_feed.h"

#include <algorithm>
#include <utility>

#include "common/format.h"
#include "logging/logging.h"
#include "node/metrics.h"
#include "zonevalidate/zonevalidate.h"

namespace mhaven::node {

namespace {
constexpr std::string_view kStageChange = "change";
constexpr std::string_view kReasonInvalidZone = "invalid-zone";
}  // namespace

// ---------------------------------------------------------------------------------------------
// Insert queue

void InsertQueue::Add(std::string_view serverKey, std::string_view zone, std::int64_t timestamp) {
  // The key is built server first; Remove and Process build it in the same order, so the lookups
  // match.
  std::string key = PairKey(serverKey, zone);
  if (keys_.contains(key)) {
    return;
  }
  // A dropped insert adds no key, so the same pair can be queued later once there is room.
  if (queue_.size() >= kInsertQueueCap) {
    Metrics().insertQueueDroppedTotal.Add(1);
    logging::Printf("[insert-queue] cap reached ({}); dropping queued insert for zone={} server={}",
                    kInsertQueueCap, zone, serverKey);
  } else {
    queue_.push_back(queuedZone{std::string(zone), std::string(serverKey), timestamp});
    keys_.insert(std::move(key));
  }
  observePressure();
}

void InsertQueue::observePressure() {
  const NodeMetrics& m = Metrics();
  m.insertQueueSize.Set(static_cast<std::int64_t>(queue_.size()));
  // While the queue stays above the threshold, every Add logs and counts again.
  if (queue_.size() > kInsertQueuePressure) {
    m.insertQueuePressureTotal.Add(1);
    logging::Printf(
        "[insert-queue] size={} exceeds threshold={}; unresolved zone conflicts may be "
        "accumulating",
        queue_.size(), kInsertQueuePressure);
  }
}

void InsertQueue::Remove(std::string_view zone, std::string_view serverKey) {
  // The key set holds exactly the keys of the queue's entries, so a pair it lacks has nothing
  // to remove and the walk over the queue is skipped.
  auto it = keys_.find(PairKey(serverKey, zone));
  if (it == keys_.end()) {
    return;
  }
  const std::size_t before = queue_.size();
  // Removes every entry of the pair, although Add keeps at most one.
  std::erase_if(queue_, [&](const queuedZone& q) {
    return q.name == zone && q.server == serverKey;
  });
  keys_.erase(it);
  if (queue_.size() != before) {
    Metrics().insertQueueSize.Set(static_cast<std::int64_t>(queue_.size()));
  }
}

std::size_t InsertQueue::Process(Holdings& holdings) {
  if (queue_.empty()) {
    return 0;
  }
  std::vector<queuedZone> kept;
  kept.reserve(queue_.size());
  std::size_t added = 0;
  // Entries still held or excluded move to `kept` in their order; the moved-from originals are
  // discarded when `queue_` is replaced.
  for (queuedZone& q : queue_) {
    if (holdings.Held(q.name) || holdings.IsExcluded(q.name, q.server)) {
      kept.push_back(std::move(q));
      continue;
    }
    // The key leaves together with its entry, so a later Add of the pair is accepted.
    keys_.erase(PairKey(q.server, q.name));
    holdings.Add(q.server, q.name, q.timestamp);
    ++added;
  }
  queue_ = std::move(kept);
  // If the set no longer holds exactly the kept entries' keys, it is rebuilt from them, because
  // Add and Remove rely on that match.
  if (keys_.size() != queue_.size()) {
    keys_.clear();
    for (const queuedZone& q : queue_) {
      keys_.insert(PairKey(q.server, q.name));
    }
  }
  Metrics().insertQueueSize.Set(static_cast<std::int64_t>(queue_.size()));
  return added;
}

// ---------------------------------------------------------------------------------------------
// Change feed

std::optional<std::string> ChangeFeed::normalizedZone(const controller::Change& c) {
  auto name = zonevalidate::Normalize(c.Zone);
  if (!name) {
    rejections_.Record(kStageChange, c.ServerName, c.Zone, kReasonInvalidZone, name.error());
    return std::nullopt;
  }
  return std::move(*name);
}

std::vector<std::string> ChangeFeed::Apply(controller::Api& api,
                                           const std::vector<controller::Change>& changes) {
  const Rejections::Batch batch(rejections_, "changes");
  std::vector<std::string> retransfer;
  bool refreshed = false;
  int refreshFailures = 0;
  for (const controller::Change& c : changes) {
    auto zone = normalizedZone(c);
    if (!zone) {
      continue;
    }
    logging::Printf("[changes] action: {} zone: {} server: {}", c.Action, *zone, c.ServerName);
    auto key = servers_.Resolve(c.ServerName);
    // A refresh is tried only until one succeeds in this call and after fewer than two failures.
    // For example, if unknown agents A and B each fail a refresh, a third unknown agent C is
    // skipped without another refresh.
    if (!key && !refreshed && refreshFailures < 2) {
      logging::Printf("[changes] server {} unknown \u2014 refreshing agents list from controller",
                      Quote(c.ServerName));
      if (servers_.Refresh(api)) {
        refreshed = true;
        key = servers_.Resolve(c.ServerName);
      } else {
        ++refreshFailures;
      }
    }
    // A name that resolves to a key the index no longer lists is skipped as well.
    if (!key || !servers_.Exists(*key)) {
      logging::Printf("[changes] SKIP: server {} not in known agents list (zone={} action={})",
                      Quote(c.ServerName), *zone, c.Action);
      continue;
    }
    // The pair's own exclusion is lifted first, so it no longer blocks the pair when the queue is
    // processed.
    if (c.Action == "insert" || c.Action == "remove exclude") {
      holdings_.Unexclude(*zone, *key);
      // A zone whose every holder is excluded has no master: queueing the insert would leave
      // it unserved until one of those holders gives it up.
      if (holdings_.Held(*zone)) {
        queue_.Add(*key, *zone, c.Timestamp);
      } else {
        holdings_.Add(*key, *zone, c.Timestamp);
        retransfer.push_back(std::move(*zone));
      }
    } else if (c.Action == "delete") {
      // A delete clears the pair from the queue, the exclusions and the holdings, and the zone
      // becomes a retransfer candidate.
      queue_.Remove(*zone, *key);
      holdings_.Unexclude(*zone, *key);
      holdings_.Remove(*key, *zone);
      retransfer.push_back(std::move(*zone));
    } else if (c.Action == "exclude") {
      // The exclusion is recorded before the holding is removed. Any other action is logged above
      // but otherwise ignored.
      holdings_.Exclude(*zone, *key);
      queue_.Remove(*zone, *key);
      holdings_.Remove(*key, *zone);
      retransfer.push_back(std::move(*zone));
    }
  }
  return retransfer;
}

}  // namespace mhaven::node
