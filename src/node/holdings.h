#pragma once

#include <functional>
#include <cstdint>
#include <string>
#include <string_view>

#include "controller/api.h"
#include "node/inventory.h"
#include "node/rejections.h"
#include "node/server_index.h"
#include "common/strings.h"
#include "node/unique_set.h"

namespace mhaven::node {

// The key of an (agent, zone) pair in the exclusions and the insert queue.
std::string PairKey(std::string_view serverKey, std::string_view zone);

// Which agent holds which zone: each agent's zone list (the inventory) and the (agent, zone)
// pairs the controller excludes. Every agent reference (an id or a name, as the controller
// writes it) goes through the server index, and a reference to an unknown agent changes
// nothing; zone names are normalised on the way in, and a bad one is rejected.
class Holdings {
 public:
  Holdings(ServerIndex& servers, Rejections& rejections)
      : servers_(servers), rejections_(rejections) {}
  Holdings(const Holdings&) = delete;
  Holdings& operator=(const Holdings&) = delete;

  // The full load: the agent list into the server index, then every agent's zone list in place
  // of the inventory. `set` is forgotten first, while the inventory still holds its names, so
  // that a zone whose master the load changes is still retransferred. What was loaded before a
  // failure stays until a retry replaces it.
  // `onAgent`, when set, is told (0, agents) once the agents are known and (n, agents) after the
  // zones of the n-th have come: a controller with many agents takes minutes.
  bool Load(controller::Api& api, UniqueSet& set,
            const std::function<void(std::size_t done, std::size_t total)>& onAgent = {});
  // Replaces the exclusions with the controller's list; a failed fetch keeps them.
  bool FetchExcluded(controller::Api& api);

  void Add(std::string_view serverRef, std::string_view zone, std::int64_t insertUnix);
  void Remove(std::string_view serverRef, std::string_view zone);
  bool Exists(std::string_view zone) const { return zones_.Exists(zone); }
  // True when some agent holds the zone through a pair that is not excluded, so that the zone
  // has a master in the next commit.
  bool Held(std::string_view zone) const;

  bool IsExcluded(std::string_view zone, std::string_view serverRef) const;
  void Exclude(std::string_view zone, std::string_view serverRef);
  void Unexclude(std::string_view zone, std::string_view serverRef);

  const ZoneInventory& zones() const { return zones_; }
  // For the commit, which takes the names touched since it last looked.
  ZoneInventory& zones() { return zones_; }
  // "server key|zone" pairs.
  const StringSet& excluded() const { return excluded_; }

 private:
  ServerIndex& servers_;
  Rejections& rejections_;
  ZoneInventory zones_;
  StringSet excluded_;
};

}  // namespace mhaven::node
