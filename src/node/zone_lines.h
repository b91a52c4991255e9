#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/strings.h"
#include "controller/records.h"
#include "node/inventory.h"
#include "node/unique_set.h"

// One log line per zone a commit added, removed or moved to another master, and per zone BIND is
// asked to retransfer, naming the agents by name and address: what an operator greps for when one
// zone is asked about.
namespace mhaven::node {

// "alpha (10.0.0.1)"; agents that share the address are all named ("alpha/beta (10.0.0.1)"), and
// an address no listed agent has says so ("10.0.0.9 (no agent listed)").
std::string AgentAt(const std::vector<controller::Server>& agents, std::string_view ip);

class ZoneLines {
 public:
  // Lines beyond this many for one commit are counted in one line: a first synchronisation or a
  // lost database must not write a million lines.
  static constexpr std::size_t kMaxLines = 1000;

  // At a commit BIND accepted, before the set forgets its changes: the zones added, removed and
  // moved since the last accepted commit, in name order. Nothing when the set cannot say (after
  // a full load it was rebuilt, and the `[write]` line gives the count). `leftOut` are zones the
  // set holds but the commit did not give BIND.
  void Committed(const UniqueSet& set, const std::vector<controller::Server>& agents,
                 const StringSet& leftOut);
  // Before BIND is asked to retransfer `zones`: one line each, with the master the set gives it.
  void Retransfer(const std::vector<std::string>& zones, const UniqueSet& set,
                  const ZoneInventory& inv, const std::vector<controller::Server>& agents);

 private:
  // The master address of each zone the last commit named, for its retransfers.
  StringMap<std::string> masters_;
};

}  // namespace mhaven::node
