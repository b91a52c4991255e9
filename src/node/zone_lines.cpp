/*
 * Writes one log line per zone that an accepted commit added, removed or moved, and per zone that
 * BIND is asked to retransfer. Committed sorts the master differences into those three kinds. It
 * measures against the StartFrom baseline, else against the set's own baseline after a rebuild,
 * else against the set's pending changes. Only that last path fills masters_, which Retransfer
 * looks in before it scans the set. Each kind is cut to max_ lines, which firstByName picks in
 * name order.
 */
#include "node/zone_lines.h"

#include <algorithm>
#include <optional>

#include "logging/logging.h"

namespace mhaven::node {

namespace {

// One zone's change, used only within one Committed call; `was` and `now` are master addresses,
// and null means the zone was not in BIND at that time.
struct Diff {
  std::string_view name;
  const std::string* was;
  const std::string* now;
};

// The first `max` of `items` in name order, in that order; `items` keeps the rest behind them.
template <class T, class Name>
std::size_t firstByName(std::vector<T>& items, std::size_t max, Name name) {
  const auto less = [&name](const T& a, const T& b) { return name(a) < name(b); };
  // With 1,000,000 items and max 10,000, nth_element moves the 10,000 smallest names to the front
  // in linear time, and only those are sorted; when max is at least the size, everything is
  // sorted.
  const std::size_t shown = std::min(items.size(), max);
  // A selection first: a million added zones are not sorted for the ten thousand shown.
  if (shown < items.size()) {
    std::nth_element(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(shown), items.end(), less);
  }
  std::sort(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(shown), less);
  return shown;
}

// Logs the first max lines in name order, then counts the rest: 12,000 added zones with max 10,000
// give 10,000 lines and one "... and 2000 more zones added".
template <class Line>
void logKind(std::vector<Diff>& items, std::size_t max, std::string_view kind, Line line) {
  const std::size_t shown = firstByName(items, max, [](const Diff& d) { return d.name; });
  for (std::size_t i = 0; i < shown; ++i) {
    logging::Print(line(items[i]));
  }
  if (items.size() > shown) {
    logging::Printf("[zone] ... and {} more zones {}", items.size() - shown, kind);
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

void ZoneLines::StartFrom(const bind::ZonesFileContent& before) {
  Baseline b;
  for (const auto& z : before.zones) {
    b.add(z.Name, &z.IP);
  }
  // Master-less zone statements in the file carry an empty address; with this flag set, they are
  // not reported as moved against the set.
  b.setEmptyUnknown(true);
  b.seal();
  start_ = std::move(b);
}

void ZoneLines::Committed(const UniqueSet& set, const ZoneInventory& inv,
                          const std::vector<controller::Server>& agents, const StringSet& leftOut) {
  // Emptied first, because masters_ holds only what this commit names one by one. It stays empty
  // when the commit is measured against a whole baseline, so Retransfer then scans the set.
  masters_.clear();
  std::vector<Diff> added;
  std::vector<Diff> removed;
  std::vector<Diff> moved;
  const auto note = [&](std::string_view name, const std::string* was, const std::string* now) {
    // A zone that the previous accepted commit left out was not in BIND then, and one that this
    // commit leaves out is not in BIND now, so both read as absent. leftOut_ must still hold the
    // previous commit's zones here, which is why it is replaced only at the end.
    if (was != nullptr && !leftOut_.empty() && leftOut_.contains(name)) {
      was = nullptr;
    }
    if (now != nullptr && !leftOut.empty() && leftOut.contains(name)) {
      now = nullptr;
    }
    // A zone absent both times, or with the same address both times, gets no line.
    if (was == nullptr && now != nullptr) {
      added.push_back({name, was, now});
    } else if (was != nullptr && now == nullptr) {
      removed.push_back({name, was, now});
    } else if (was != nullptr && now != nullptr && *was != *now) {
      moved.push_back({name, was, now});
    }
  };
  // start_ wins over the set's baseline, so the first commit after StartFrom is measured against
  // the file the previous process left.
  if (const Baseline* base = start_ ? &*start_ : set.baseline()) {
    // Retransfers after it find their masters in the set, one pass for all of them.
    set.forEachDifference(inv, *base, note);
  } else {
    set.forEachChangeSince([&](std::string_view name, const std::string* was, const std::string* now) {
      // Only zones BIND now serves get a recorded master; unchanged names that forEachChangeSince
      // also yields are recorded but produce no line.
      if (now != nullptr && !leftOut.contains(name)) {
        masters_.emplace(std::string(name), *now);
      }
      note(name, was, now);
    });
  }
  // Old masters are named by the agents of the last accepted commit; before any such commit, by
  // the current agents.
  const std::vector<controller::Server>& before = agents_ ? *agents_ : agents;
  logKind(added, max_, "added", [&](const Diff& d) {
    return fmt::format("[zone] added {}: master {}", d.name, AgentAt(agents, *d.now));
  });
  logKind(moved, max_, "moved", [&](const Diff& d) {
    return fmt::format("[zone] moved {}: master {} -> {}", d.name, AgentAt(before, *d.was),
                       AgentAt(agents, *d.now));
  });
  logKind(removed, max_, "removed", [&](const Diff& d) {
    // An empty old address, from a master-less statement in the starting file, prints as unknown.
    return fmt::format("[zone] removed {}: master was {}", d.name,
                       d.was->empty() ? "unknown" : AgentAt(before, *d.was));
  });
  // Moves are collected only when the commit was measured against start_, so TakeMovedSinceStart
  // covers the first accepted commit alone.
  if (start_) {
    for (const Diff& d : moved) {
      movedSinceStart_.emplace_back(d.name);
    }
  }
  leftOut_ = leftOut;
  agents_ = agents;
  // Reset last, so the next commit is measured against the set's own changes.
  start_.reset();
}

void ZoneLines::Retransfer(const std::vector<std::string>& zones, const UniqueSet& set,
                           const ZoneInventory& inv, const std::vector<controller::Server>& agents) {
  // Views into `zones`; only this copy is reordered.
  std::vector<std::string_view> names(zones.begin(), zones.end());
  const std::size_t shown = firstByName(names, max_, [](std::string_view n) { return n; });
  // Zones beyond max_ get no line and so need no master looked up.
  names.resize(shown);
  StringMap<std::string> found;
  StringSet wanted;
  for (std::string_view z : names) {
    if (!masters_.contains(z)) {
      wanted.emplace(z);
    }
  }
  // After a full load the commit named no zone: their masters come from the set itself, one
  // pass over it for all of them.
  const auto& order = set.order();
  const auto& starts = set.rankStart();
  // rankStart() has one more entry than there are addresses, and every name between starts[r] and
  // starts[r + 1] has ips()[r] as its master. The walk ends once every wanted zone is found; a
  // wanted zone absent from the set keeps the walk going to the end.
  for (std::size_t r = 0; !wanted.empty() && r + 1 < starts.size(); ++r) {
    for (std::size_t i = starts[r]; i < starts[r + 1] && !wanted.empty(); ++i) {
      const std::string_view name = inv.NameOf(order[i]);
      if (auto it = wanted.find(name); it != wanted.end()) {
        found.emplace(std::string(name), set.ips()[r]);
        wanted.erase(it);
      }
    }
  }
  for (std::string_view z : names) {
    const auto m = masters_.find(z);
    const std::string* ip = m != masters_.end() ? &m->second : nullptr;
    if (ip == nullptr) {
      if (auto f = found.find(z); f != found.end()) {
        ip = &f->second;
      }
    }
    // A zone found neither in masters_ nor in the set is logged without a master.
    logging::Print(ip == nullptr ? fmt::format("[zone] retransfer {}", z)
                                 : fmt::format("[zone] retransfer {} from {}", z, AgentAt(agents, *ip)));
  }
  if (zones.size() > shown) {
    logging::Printf("[zone] ... and {} more zones retransferred", zones.size() - shown);
  }
}

}  // namespace mhaven::node
