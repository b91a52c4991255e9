#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/strings.h"
#include "controller/api.h"
#include "controller/records.h"
#include "node/holdings.h"
#include "node/rejections.h"
#include "node/server_index.h"

namespace mhaven::node {

// A queued insert: the zone goes to `server` once no agent holds it.
struct queuedZone {
  std::string name;
  std::string server;
  std::int64_t timestamp = 0;
};

inline constexpr std::size_t kInsertQueueCap = 2000;
inline constexpr std::size_t kInsertQueuePressure = 250;

// The inserts that wait for their zone: an agent that asks for a zone another agent still holds
// gets it once that agent lets it go. At most one entry per (agent, zone) pair, in the order
// they came; the size goes to the node's metrics whenever it may have changed.
class InsertQueue {
 public:
  // Queues the insert unless the pair already waits; one beyond the cap is dropped and counted.
  // A queued or dropped insert publishes the size and logs a queue above the pressure threshold.
  void Add(std::string_view serverKey, std::string_view zone, std::int64_t timestamp);
  void Remove(std::string_view zone, std::string_view serverKey);
  // Gives every waiting zone that has come free (no agent holds it, and the waiting pair is not
  // excluded) to its agent with the insert's time; returns how many got theirs.
  std::size_t Process(Holdings& holdings);

  const std::vector<queuedZone>& entries() const { return queue_; }
  // The PairKey of each entry.
  const StringSet& keys() const { return keys_; }

 private:
  void observePressure();

  std::vector<queuedZone> queue_;
  StringSet keys_;
};

// The controller's change feed, applied to the holdings: inserts, deletes, exclusions and lifted
// exclusions, each naming its agent by any reference the server index resolves. An insert of a
// zone that another agent serves waits in the insert queue.
class ChangeFeed {
 public:
  ChangeFeed(ServerIndex& servers, Rejections& rejections, Holdings& holdings)
      : servers_(servers), rejections_(rejections), holdings_(holdings) {}
  ChangeFeed(const ChangeFeed&) = delete;
  ChangeFeed& operator=(const ChangeFeed&) = delete;

  // Applies the feed in order and returns the retransfer candidates (in order, repeats kept).
  // An agent the index does not know is asked of `api` once per feed, and not after two failed
  // refreshes.
  std::vector<std::string> Apply(controller::Api& api,
                                 const std::vector<controller::Change>& changes);
  // The queue pass; returns the number of queued inserts that got their zone.
  std::size_t ProcessQueue() { return queue_.Process(holdings_); }

  const InsertQueue& queue() const { return queue_; }

 private:
  // The change's zone, normalised; none (and the rejection recorded) for a bad name.
  std::optional<std::string> normalizedZone(const controller::Change& c);

  ServerIndex& servers_;
  Rejections& rejections_;
  Holdings& holdings_;
  InsertQueue queue_;
};

}  // namespace mhaven::node
