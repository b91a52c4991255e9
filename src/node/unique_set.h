#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "node/inventory.h"
#include "bind/writer.h"

namespace mhaven::node {

// The agents as one commit sees them, by position in the agent list.
struct CommitAgents {
  std::vector<std::string> keys;  // server key
  // The position that breaks ties between equally old claims: an agent listed twice under one
  // key takes the last position of that key.
  std::vector<std::uint32_t> tiePosition;
  // The server key that the agent's exclusion pairs are filed under; empty when it resolves to
  // none.
  std::vector<std::string> exclusionKey;
  std::vector<std::string> ips;

  bool operator==(const CommitAgents&) const = default;
};

// Exclusions as name numbers per agent position; a null entry excludes nothing.
using ExcludedIds = std::vector<const std::unordered_set<ZoneInventory::NameId>*>;

// The masters of a set of zones by name, kept to tell what a rebuilt set changed against the set
// BIND was last given. About 40 bytes a zone with its name, and only until the next accepted
// commit.
class Baseline {
 public:
  struct Entry {
    std::uint64_t hash;
    std::uint64_t at;  // of the name in the names' text, which also keeps the order of adds
    std::uint32_t len;
    std::uint32_t ip;  // kAbsent: the name was not in the set
  };
  static constexpr std::uint32_t kAbsent = UINT32_MAX;

  // `ip` null: the name was not in the set. A name added again keeps its first master.
  void add(std::string_view name, const std::string* ip);
  // Sorts by name hash and keeps the first add of each name; call it once all are added.
  void seal();
  // A zones file can hold a zone statement without a master: with this set, an empty address
  // is not known, and the zone does not count as moved.
  void setEmptyUnknown(bool unknown) { emptyUnknown_ = unknown; }
  bool unknown(const std::string& ip) const { return emptyUnknown_ && ip.empty(); }

  const std::vector<Entry>& entries() const { return entries_; }
  std::string_view name(const Entry& e) const {
    return std::string_view(names_).substr(e.at, e.len);
  }
  // Null when the name was not in the set.
  const std::string* ip(const Entry& e) const { return e.ip == kAbsent ? nullptr : &ips_[e.ip]; }
  // The entry of `name`, null when it has none.
  const Entry* find(std::string_view name) const;
  static std::uint64_t Hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

 private:
  std::vector<Entry> entries_;
  std::string names_;
  std::vector<std::string> ips_;
  std::size_t lastIp_ = 0;
  bool emptyUnknown_ = false;
};

// The commit's unique zone set (one master per zone, in file order), kept up to date between
// commits. A commit with a handful of changes looks again only at the names those changes
// touched, where a rebuild would walk and sort a million entries; anything it cannot follow
// (a new agent list, reloaded exclusions, a load, too many changes at once) makes it rebuild.
class UniqueSet {
 public:
  using NameId = ZoneInventory::NameId;

  // Who holds one name: its master among the claims left after exclusions, and how many
  // claims are left.
  struct Verdict {
    std::uint32_t winner = 0;  // agent position
    std::uint32_t claims = 0;
  };

  // Brings the set up to date. `touched` comes from the inventory's TakeTouched(); `excluded`
  // must reflect every exclusion, and every change of one must have touched its name.
  void refresh(const ZoneInventory& inv, const ZoneInventory::Touched& touched,
               const CommitAgents& agents, const ExcludedIds& excluded);
  // Forgets the set, so the next refresh rebuilds; call it while the inventory still holds the
  // names of the last refresh (before a Clear()), so that master changes survive.
  void clear(const ZoneInventory& inv);
  // The zones whose master address changed since the last call, in file order: those in the
  // set then and now, with another address now. Call it after each commit that BIND accepted,
  // before the inventory changes again.
  std::vector<std::string> takeMasterChanges(const ZoneInventory& inv);
  // Whether forEachChange names every zone whose master may differ from the set at the last
  // takeMasterChanges(): false after a rebuild, which cannot say what changed, until the next.
  bool changesKnown() const { return built_ && !baselineAll_; }
  // Calls f(name, master now or null when not in the set) for each name the refreshes since the
  // last takeMasterChanges() looked at again; most of them may in fact be unchanged.
  template <class F>
  void forEachChange(F&& f) const {
    for (const auto& [name, p] : pending_) {
      f(std::string_view(name), p.now ? &*p.now : nullptr);
    }
  }

  // Calls f(name, master at the last takeMasterChanges() or null when not in the set then, master
  // now or null) for each name the refreshes since then looked at again; complete only while
  // changesKnown().
  template <class F>
  void forEachChangeSince(F&& f) const {
    for (const auto& [name, p] : pending_) {
      f(std::string_view(name), p.was ? &*p.was : nullptr, p.now ? &*p.now : nullptr);
    }
  }

  // After a rebuild: calls f(name, master in `base` or null when not there, master now or null)
  // for every zone whose master differs between `base` and the set, in no particular order. One
  // sort of the set's name hashes and one pass over both.
  void forEachDifference(
      const ZoneInventory& inv, const Baseline& base,
      const std::function<void(std::string_view, const std::string*, const std::string*)>& f) const;
  // The masters at the last accepted commit while changesKnown() is false; null otherwise.
  const Baseline* baseline() const { return baselineAll_ ? &baseline_ : nullptr; }

  // Zones in file order: by master address, then by name, both as bytes.
  std::size_t size() const { return order_.size(); }
  const std::vector<NameId>& order() const { return order_; }
  // Where the zones of master address rank r start in order(); rankStart()[r + 1] ends them.
  const std::vector<std::size_t>& rankStart() const { return rankStart_; }
  // The distinct master addresses, sorted; a rank indexes this.
  const std::vector<std::string>& ips() const { return ips_; }
  // Names held by more than one claim after exclusions, in no particular order.
  const std::vector<NameId>& conflicted() const { return conflicted_; }
  // True when the last refresh rebuilt everything.
  bool rebuilt() const { return rebuilt_; }

  // The master of `id` and its claims, from the claims the inventory holds now.
  Verdict judge(const ZoneInventory& inv, NameId id) const;
  // Calls f(agent position) for each claim on `id` left after exclusions, in agent order.
  template <class F>
  void forEachHolder(const ZoneInventory& inv, NameId id, F&& f) const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> holders;  // agent, index
    inv.ForEachClaim(id, [&](std::uint32_t slot, std::uint32_t index, std::int64_t) {
      for (std::uint32_t agent : agentsOf(slot)) {
        if (!excludedFor(agent, id)) {
          holders.emplace_back(agent, index);
        }
      }
    });
    std::sort(holders.begin(), holders.end());
    for (const auto& h : holders) {
      f(h.first);
    }
  }

 private:
  void rebuild(const ZoneInventory& inv);
  void captureAll(const ZoneInventory& inv);
  void notePrevious(std::string_view name, const std::string& ip);
  void noteCurrent(std::string_view name, const std::string* ip);
  void follow(const ZoneInventory& inv, std::vector<NameId> touched);
  void bind(const ZoneInventory& inv, const CommitAgents& agents, const ExcludedIds& excluded);
  const std::vector<std::uint32_t>& agentsOf(std::uint32_t slot) const {
    static const std::vector<std::uint32_t> none;
    return slot < agentsOfSlot_.size() ? agentsOfSlot_[slot] : none;
  }
  bool excludedFor(std::uint32_t agent, NameId id) const {
    return (*excluded_)[agent] != nullptr && (*excluded_)[agent]->contains(id);
  }

  // What the set was built from; a different agent list makes the next refresh rebuild.
  CommitAgents agents_;
  bool built_ = false;
  bool rebuilt_ = false;
  std::vector<std::string> ips_;
  std::vector<std::uint32_t> rankOf_;  // agent position -> rank of its address
  std::vector<NameId> order_;
  std::vector<std::size_t> rankStart_;
  std::vector<NameId> conflicted_;

  // Masters at the last accepted commit, for the names that changed since: `was` then (none:
  // not in the set), `now` at the last refresh.
  struct Pending {
    std::optional<std::string> was;
    std::optional<std::string> now;
  };
  std::unordered_map<std::string, Pending> pending_;
  // After a rebuild, which cannot say what changed, every master at the last accepted commit;
  // it ranks above pending_.
  Baseline baseline_;
  bool baselineAll_ = false;

  // Bound for one refresh only.
  std::vector<std::vector<std::uint32_t>> agentsOfSlot_;
  const ExcludedIds* excluded_ = nullptr;
};

// The unique set as the zones file writer reads it: names straight from the inventory, less the
// positions in `skip` (ascending, each in the set).
class UniqueSetSource : public bind::ZoneSource {
 public:
  UniqueSetSource(const UniqueSet& set, const ZoneInventory& inv, std::vector<std::size_t> skip = {})
      : set_(set), inv_(inv), skip_(std::move(skip)) {}
  std::size_t size() const override { return set_.size() - skip_.size(); }
  std::size_t read(std::size_t from, std::span<bind::ZoneRef> out) const override;
  // One entry per name number, and the inventory stores each name once.
  bool namesUnique() const override { return true; }

 private:
  std::size_t readSet(std::size_t from, std::span<bind::ZoneRef> out) const;

  const UniqueSet& set_;
  const ZoneInventory& inv_;
  std::vector<std::size_t> skip_;
};

}  // namespace mhaven::node
