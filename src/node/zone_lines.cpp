#include "node/zone_lines.h"

#include <algorithm>
#include <optional>

#include "logging/logging.h"

namespace mhaven::node {

namespace {

void logCapped(std::vector<std::string>& lines) {
  std::sort(lines.begin(), lines.end());
  const std::size_t shown = std::min(lines.size(), ZoneLines::kMaxLines);
  for (std::size_t i = 0; i < shown; ++i) {
    logging::Print(lines[i]);
  }
  if (lines.size() > shown) {
    logging::Printf("[zone] {} more zone lines of this commit not logged one by one",
                    lines.size() - shown);
  }
}

}  // namespace

std::string AgentAt(const std::vector<controller::Server>& agents, std::string_view ip) {
  std::string names;
  for (const auto& a : agents) {
    if (a.IP == ip) {
      names += (names.empty() ? "" : "/") + a.Name;
    }
  }
  if (names.empty()) {
    return std::string(ip) + " (no agent listed)";
  }
  return names + " (" + std::string(ip) + ")";
}

void ZoneLines::Committed(const UniqueSet& set, const std::vector<controller::Server>& agents,
                          const StringSet& leftOut) {
  masters_.clear();
  if (!set.changesKnown()) {
    return;
  }
  std::vector<std::string> lines;
  set.forEachChangeSince([&](std::string_view name, const std::string* was, const std::string* now) {
    if (now != nullptr && leftOut.contains(name)) {
      now = nullptr;
    }
    if (now != nullptr) {
      masters_.emplace(std::string(name), *now);
    }
    if (was == nullptr && now != nullptr) {
      lines.push_back(fmt::format("[zone] added {}: master {}", name, AgentAt(agents, *now)));
    } else if (was != nullptr && now == nullptr) {
      lines.push_back(fmt::format("[zone] removed {}: master was {}", name, AgentAt(agents, *was)));
    } else if (was != nullptr && now != nullptr && *was != *now) {
      lines.push_back(fmt::format("[zone] moved {}: master {} -> {}", name, AgentAt(agents, *was),
                                  AgentAt(agents, *now)));
    }
  });
  logCapped(lines);
}

void ZoneLines::Retransfer(const std::vector<std::string>& zones, const UniqueSet& set,
                           const ZoneInventory& inv, const std::vector<controller::Server>& agents) {
  StringMap<std::string> found;
  StringSet wanted;
  for (const auto& z : zones) {
    if (!masters_.contains(z)) {
      wanted.insert(z);
    }
  }
  // After a full load the commit named no zone: their masters come from the set itself, one
  // pass over it for all of them.
  const auto& order = set.order();
  const auto& starts = set.rankStart();
  for (std::size_t r = 0; !wanted.empty() && r + 1 < starts.size(); ++r) {
    for (std::size_t i = starts[r]; i < starts[r + 1] && !wanted.empty(); ++i) {
      const std::string_view name = inv.NameOf(order[i]);
      if (auto it = wanted.find(name); it != wanted.end()) {
        found.emplace(std::string(name), set.ips()[r]);
        wanted.erase(it);
      }
    }
  }
  std::vector<std::string> lines;
  for (const auto& z : zones) {
    const auto m = masters_.find(z);
    const std::string* ip = m != masters_.end() ? &m->second : nullptr;
    if (ip == nullptr) {
      if (auto f = found.find(z); f != found.end()) {
        ip = &f->second;
      }
    }
    lines.push_back(ip == nullptr ? fmt::format("[zone] retransfer {}", z)
                                  : fmt::format("[zone] retransfer {} from {}", z, AgentAt(agents, *ip)));
  }
  logCapped(lines);
}

}  // namespace mhaven::node
