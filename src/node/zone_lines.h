#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/strings.h"
#include "controller/records.h"
#include "node/inventory.h"
#include "node/unique_set.h"
#include "bind/zones_file.h"

// One log line per zone a commit added, removed or moved to another master, and per zone BIND is
// asked to retransfer, naming the agents by name and address: what an operator greps for when one
// zone is asked about.
namespace mhaven::node {

// "alpha (10.0.0.1)"; agents that share the address are all named ("alpha/beta (10.0.0.1)"), and
// an address no listed agent has says so ("10.0.0.9 (no agent listed)").
std::string AgentAt(const std::vector<controller::Server>& agents, std::string_view ip);

class ZoneLines {
 public:
  // Lines of one kind (added, removed, moved, retransferred) beyond this many for one commit are
  // counted in one line: a first synchronisation or a lost database must not write a million
  // lines. The ones shown are the first in name order.
  static constexpr std::size_t kMaxLinesPerKind = 10'000;

  explicit ZoneLines(std::size_t maxPerKind = kMaxLinesPerKind) : max_(maxPerKind) {}

  // The zones BIND was given before this process started (the zones file as the last one left
  // it): the first commit BIND accepts is measured against them instead of against nothing.
  void StartFrom(const bind::ZonesFileContent& before);
  bool HasStart() const { return start_.has_value(); }

  // At a commit BIND accepted, before the set forgets its changes: the zones added, removed and
  // moved since the last accepted commit (or since what StartFrom gave), each kind in name
  // order. After a full load the set was rebuilt and the difference is taken from what it
  // remembers of the last accepted commit. `leftOut` are zones the set holds but the commit did
  // not give BIND.
  void Committed(const UniqueSet& set, const ZoneInventory& inv,
                 const std::vector<controller::Server>& agents, const StringSet& leftOut);
  // The zones the first accepted commit found on another master than the previous process left
  // them: the set itself cannot tell, for it was built after the start. Once.
  std::vector<std::string> TakeMovedSinceStart() { return std::exchange(movedSinceStart_, {}); }
  // At a commit whose file came out as the one in place: BIND has the set, less `leftOut`.
  void Unchanged(const std::vector<controller::Server>& agents, const StringSet& leftOut) {
    start_.reset();
    leftOut_ = leftOut;
    agents_ = agents;
  }
  // Before BIND is asked to retransfer `zones`: one line each, with the master the set gives it.
  void Retransfer(const std::vector<std::string>& zones, const UniqueSet& set,
                  const ZoneInventory& inv, const std::vector<controller::Server>& agents);

 private:
  std::size_t max_;
  // The master address of each zone the last commit named one by one, for its retransfers.
  StringMap<std::string> masters_;
  std::optional<Baseline> start_;
  std::vector<std::string> movedSinceStart_;
  // What the last accepted commit left out of BIND's zones though the set held them.
  StringSet leftOut_;
  // The agents at the last accepted commit, who name the masters zones had then: an agent
  // that moved or left is still named.
  std::optional<std::vector<controller::Server>> agents_;
};

}  // namespace mhaven::node
