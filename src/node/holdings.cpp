/*
 * Keeps the per-agent zone lists in a ZoneInventory keyed by server key, and the excluded pairs as
 * PairKey strings. Every agent reference is resolved through the shared ServerIndex, so Load,
 * which fills that index, must come before other calls can store anything. Zone names are
 * normalised before they are stored or excluded, and a bad one is recorded in the rejections. A
 * change to the exclusions marks the zone touched so the commit's unique set sees it.
 */
#include "node/holdings.h"

#include <utility>

#include "logging/logging.h"
#include "zonevalidate/zonevalidate.h"

namespace mhaven::node {

namespace {
constexpr std::string_view kStageChange = "change";
constexpr std::string_view kReasonInvalidZone = "invalid-zone";
}  // namespace

// Builds the key with one allocation: for example key "a7" and zone "example.org" give
// "a7|example.org".
std::string PairKey(std::string_view serverKey, std::string_view zone) {
  std::string k;
  k.reserve(serverKey.size() + 1 + zone.size());
  k.append(serverKey).append("|").append(zone);
  return k;
}

bool Holdings::Load(controller::Api& api, UniqueSet& set,
                    const std::function<void(std::size_t done, std::size_t total)>& onAgent) {
  // A controller answer of a few megabytes can hold hundreds of thousands of bad names.
  const Rejections::Batch batch(rejections_, "load");
  auto fetched = api.FetchAgents();
  if (!fetched) {
    logging::Printf("[load] FetchAgents: {}", fetched.error());
    return false;
  }
  if (auto st = servers_.Replace(std::move(*fetched)); !st) {
    logging::Printf("[load] server index: {}", st.error());
    return false;
  }
  // Must come before zones_.Clear(): the set is cleared against the names the inventory still
  // holds.
  set.clear(zones_);
  zones_.Clear();
  const std::size_t agents = servers_.servers().size();
  std::size_t done = 0;
  if (onAgent) {
    onAgent(0, agents);
  }
  for (const controller::Server& s : servers_.servers()) {
    auto zs = api.FetchAgentZones(s.Name);
    if (!zs) {
      logging::Printf("[load] FetchAgentZones: {} {}", s.Name, zs.error());
      return false;
    }
    const std::string key = ServerIndex::KeyOf(s);
    // Creates the agent's list even when it has no zones, so HasList is true for every loaded
    // agent.
    zones_.ResetList(key, zs->size());
    for (const controller::Zone& z : *zs) {
      // A bad name is recorded and skipped; it does not fail the load.
      Add(key, z.Name, z.InsertUnix);
    }
    if (onAgent) {
      onAgent(++done, agents);
    }
  }
  return true;
}

bool Holdings::FetchExcluded(controller::Api& api) {
  const Rejections::Batch batch(rejections_, "excluded");
  auto fetched = api.FetchExcluded();
  if (!fetched) {
    logging::Printf("[excluded] fetch: {}", fetched.error());
    return false;
  }
  excluded_.clear();
  // After a wholesale replacement any name may change its held state, so all are touched, and the
  // Touch calls from Exclude below return at once.
  zones_.TouchAll();
  for (const controller::Excluded& e : *fetched) {
    Exclude(e.Zone, e.Server);
  }
  logging::Printf("[excluded] loaded {} excluded pairs", excluded_.size());
  return true;
}

void Holdings::Add(std::string_view serverRef, std::string_view zone, std::int64_t insertUnix) {
  auto name = zonevalidate::Normalize(zone);
  if (!name) {
    rejections_.Record(kStageChange, serverRef, zone, kReasonInvalidZone, name.error());
    return;
  }
  auto key = servers_.Resolve(serverRef);
  if (!key) {
    return;
  }
  zones_.Add(*key, *name, insertUnix);
}

void Holdings::Remove(std::string_view serverRef, std::string_view zone) {
  auto key = servers_.Resolve(serverRef);
  if (!key) {
    return;
  }
  // The zone is not normalised here, so only a name given in its stored form matches.
  zones_.Remove(*key, zone);
}

bool Holdings::Held(std::string_view zone) const {
  bool held = false;
  // With agents A and B holding the zone and only A's pair excluded, B makes the result true; a
  // zone with no holder gives false.
  zones_.ForEachHolder(zone, [&](std::string_view key) {
    held = held || !IsExcluded(zone, key);
  });
  return held;
}

bool Holdings::IsExcluded(std::string_view zone, std::string_view serverRef) const {
  auto key = servers_.Resolve(serverRef);
  if (!key) {
    return false;
  }
  return excluded_.contains(PairKey(*key, zone));
}

void Holdings::Exclude(std::string_view zone, std::string_view serverRef) {
  auto name = zonevalidate::Normalize(zone);
  if (!name) {
    rejections_.Record(kStageChange, serverRef, zone, kReasonInvalidZone, name.error());
    return;
  }
  auto key = servers_.Resolve(serverRef);
  if (!key) {
    return;
  }
  // Only a new pair touches the zone; a repeated exclusion changes nothing.
  if (excluded_.insert(PairKey(*key, *name)).second) {
    zones_.Touch(*name);
  }
}

void Holdings::Unexclude(std::string_view zone, std::string_view serverRef) {
  auto key = servers_.Resolve(serverRef);
  if (!key) {
    return;
  }
  // Touches only when the pair was present; like Remove, the zone must be given in its stored
  // form.
  if (auto it = excluded_.find(PairKey(*key, zone)); it != excluded_.end()) {
    excluded_.erase(it);
    zones_.Touch(zone);
  }
}

}  // namespace mhaven::node
