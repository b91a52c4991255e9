#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "controller/api.h"
#include "controller/records.h"
#include "common/strings.h"

namespace mhaven::node {

// The controller's agents as the node knows them, and how a reference to one (an id, or a name
// in any case and spacing, as the controller's lists and feed write them) finds its server key:
// the trimmed id, or the normalised name of an agent without one.
class ServerIndex {
 public:
  // The name as keys and name lookups use it: trimmed and lower-cased.
  static std::string NormalizeName(std::string_view name);
  // The server key of `s`.
  static std::string KeyOf(const controller::Server& s);

  // Replaces the agent list and rebuilds the lookups. On failure the list stays replaced and
  // the lookups are incomplete: the caller must not use them until a later Replace succeeds.
  Status Replace(std::vector<controller::Server> servers);
  // Asks the controller for its agents and adds those not known yet (by server key), in the
  // controller's order; known agents are left as they are. Logs what it learned or why it
  // failed; an index the new agents would break is put back as it was.
  bool Refresh(controller::Api& api);

  // The server key that `ref` refers to: an id first, then a name; none for an unknown or blank
  // reference.
  std::optional<std::string> Resolve(std::string_view ref) const;
  bool Exists(std::string_view ref) const { return Resolve(ref).has_value(); }
  // The agents in list order.
  const std::vector<controller::Server>& servers() const { return servers_; }

 private:
  Status rebuild();

  std::vector<controller::Server> servers_;
  StringMap<std::size_t> byID_;        // index into servers_
  StringMap<std::size_t> byNormName_;  // index into servers_
};

}  // namespace mhaven::node
