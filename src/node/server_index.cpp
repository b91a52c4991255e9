/*
 * Keeps the node's list of controller agents with two lookups, one by trimmed id and one by
 * normalised name, each pointing at a position in the list. Replace and Refresh change the list
 * and then call rebuild, which refills both maps from scratch. rebuild refuses empty names,
 * repeated ids, and a shared name where either agent lacks an id. Resolve tries the id map, then
 * the name map, and answers with the found agent's server key.
 */
#include "node/server_index.h"

#include <utility>

#include "common/format.h"
#include "common/unicode.h"
#include "logging/logging.h"

namespace mhaven::node {

std::string ServerIndex::NormalizeName(std::string_view name) {
  return unicode::Lower(unicode::TrimSpace(name));
}

std::string ServerIndex::KeyOf(const controller::Server& s) {
  const std::string_view id = unicode::TrimSpace(s.ID);
  if (!id.empty()) {
    return std::string(id);
  }
  return NormalizeName(s.Name);
}

std::optional<std::string> ServerIndex::Resolve(std::string_view ref) const {
  const std::string_view t = unicode::TrimSpace(ref);
  if (t.empty()) {
    return std::nullopt;
  }
  if (auto it = byID_.find(t); it != byID_.end()) {
    return KeyOf(servers_[it->second]);
  }
  // A name match still answers with KeyOf, so a named agent that has an id is reported by its id:
  // a ref of " Alpha " finds the name alpha and returns that agent's id.
  if (auto it = byNormName_.find(NormalizeName(t)); it != byNormName_.end()) {
    return KeyOf(servers_[it->second]);
  }
  return std::nullopt;
}

Status ServerIndex::Replace(std::vector<controller::Server> servers) {
  servers_ = std::move(servers);
  return rebuild();
}

Status ServerIndex::rebuild() {
  byID_.clear();
  byNormName_.clear();
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    const controller::Server& s = servers_[i];
    const std::string_view id = unicode::TrimSpace(s.ID);
    std::string norm = NormalizeName(s.Name);
    if (norm.empty()) {
      return Failf("invalid server record with empty name (id={})", Quote(id));
    }
    if (!id.empty()) {
      if (auto it = byID_.find(id); it != byID_.end()) {
        return Failf("duplicate controller server id {} for {} and {}", Quote(id),
                     Quote(servers_[it->second].Name), Quote(s.Name));
      }
      byID_.emplace(std::string(id), i);
    }
    if (auto it = byNormName_.find(norm); it != byNormName_.end()) {
      const controller::Server& earlier = servers_[it->second];
      const std::string_view earlierID = unicode::TrimSpace(earlier.ID);
      // Two agents with ids may share a name because their keys differ, but an agent without an id
      // uses the shared name as its key, so the load fails.
      if (earlierID.empty() || id.empty()) {
        return Failf(
            "server fallback key collision on normalized name {}: {} (id={}) conflicts with {} "
            "(id={})",
            Quote(norm), Quote(earlier.Name), Quote(earlierID), Quote(s.Name), Quote(id));
      }
      logging::Printf(
          "[load] duplicate normalized server name {} with ids {} and {}; retaining first entry "
          "for name fallback",
          Quote(norm), Quote(earlierID), Quote(id));
      // The later agent gets no name entry, so only the first one is reachable by name.
      continue;
    }
    byNormName_.emplace(std::move(norm), i);
  }
  return {};
}

bool ServerIndex::Refresh(controller::Api& api) {
  auto fetched = api.FetchAgents();
  if (!fetched) {
    logging::Printf("[agents] refresh: {}", fetched.error());
    return false;
  }
  // Fetched agents whose key is already known are skipped, even if their other fields differ.
  StringSet known;
  for (const auto& s : servers_) {
    known.insert(KeyOf(s));
  }
  std::vector<controller::Server> added;
  for (auto& s : *fetched) {
    if (!known.contains(KeyOf(s))) {
      added.push_back(std::move(s));
    }
  }
  if (added.empty()) {
    return true;
  }
  // A copy is kept because a failing rebuild stops partway and leaves the lookups half-filled.
  std::vector<controller::Server> previous = servers_;
  servers_.insert(servers_.end(), added.begin(), added.end());
  if (auto st = rebuild(); !st) {
    logging::Printf("[agents] refresh index: {}", st.error());
    servers_ = std::move(previous);
    // Rebuilding the restored list refills the lookups that the failed rebuild cleared.
    if (auto again = rebuild(); !again) {
      logging::Printf("[agents] restoring previous index failed: {}", again.error());
    }
    return false;
  }
  for (const auto& s : added) {
    logging::Printf("[agents] learned new agent {} ({})", Quote(s.Name), s.IP);
  }
  return true;
}

}  // namespace mhaven::node
