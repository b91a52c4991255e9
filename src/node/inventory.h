#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/strings.h"
#include "controller/records.h"

namespace mhaven::node {

// The per-agent zone lists of the node, keyed by server key, built for nodes that hold hundreds
// of thousands of zones.
//
// Each distinct zone name is stored once and known by a small number; every list entry of an
// agent is threaded onto a chain of all entries of the same name. That makes "does any agent
// hold this zone" a single hash lookup, and removing a name from one agent's list costs only
// the length of that name's chain (the number of agents claiming it), instead of a walk over
// every list. Lists keep the order in which zones were added: removal leaves a hole that a later
// compaction closes, so the cost stays amortised constant.
class ZoneInventory {
 public:
  using NameId = std::uint32_t;

  ZoneInventory();
  ZoneInventory(const ZoneInventory&) = delete;
  ZoneInventory& operator=(const ZoneInventory&) = delete;

  // Drops every list.
  void Clear();
  // Gives `key` a new empty list with room for `reserve` entries; its previous list is dropped.
  void ResetList(std::string_view key, std::size_t reserve);
  // Appends the zone to the end of `key`'s list, creating the list when `key` has none. The same
  // name may occur twice in one list.
  void Add(std::string_view key, std::string_view name, std::int64_t insertUnix);
  // Removes every entry named exactly `name` from `key`'s list, keeping the others in order.
  void Remove(std::string_view key, std::string_view name);
  // True when any list holds an entry named exactly `name`.
  bool Exists(std::string_view name) const;

  bool HasList(std::string_view key) const;
  // The entries of `key`'s list in order; empty when it has none.
  std::vector<controller::Zone> List(std::string_view key) const;
  // Keys that have a list, in no particular order.
  std::vector<std::string> Keys() const;
  // Entries over all lists.
  std::size_t EntryCount() const { return entries_; }

  // Calls f(key) for each entry named exactly `name`, with the key of the list holding it.
  template <class F>
  void ForEachHolder(std::string_view name, F&& f) const {
    auto id = Find(name);
    if (!id) {
      return;
    }
    for (Link l = names_[*id].head; !l.none(); l = lists_[l.slot].entries[l.index].next) {
      f(std::string_view(lists_[l.slot].key));
    }
  }

  // For the commit, which walks lists by number instead of by string: every NameId handed out
  // is below NameIdLimit().
  std::optional<NameId> Find(std::string_view name) const;
  std::string_view NameOf(NameId id) const;
  // Start loading what NameOf(id) reads, in two steps that each hide one cache miss: the
  // record first, its text once the record has arrived. For walks in an order that is not the
  // order names were added in.
  void PrefetchRecord(NameId id) const { __builtin_prefetch(&names_[id]); }
  void PrefetchText(NameId id) const { __builtin_prefetch(names_[id].text.get()); }
  std::size_t NameIdLimit() const { return names_.size(); }

  // Calls f(NameId, insertUnix) for each entry of `key`'s list, in order.
  template <class F>
  void ForEach(std::string_view key, F&& f) const {
    auto it = slotOf_.find(key);
    if (it == slotOf_.end()) {
      return;
    }
    for (const Entry& e : lists_[it->second].entries) {
      if (e.name != kDead) {
        f(e.name, e.insertUnix());
      }
    }
  }

  // --- For the commit's unique set, which follows changes instead of rebuilding ---------------
  // Every name whose claims changed since the last TakeTouched(): added to or removed from a
  // list, or named by Touch(). The record is bounded; past the bound, or after Clear() or
  // TouchAll(), it only says "everything".
  struct Touched {
    bool all = true;
    std::vector<NameId> ids;  // may repeat; ids of names released since may be among them
  };
  Touched TakeTouched();
  // A name that no list holds any more keeps its number and its text (NameOf still answers)
  // until Recycle(): the unique set reads the names it held when it next follows the changes.
  void Recycle();
  // Records `name` as touched when some list holds it (an exclusion of it came or went).
  void Touch(std::string_view name);
  // Records that everything must be looked at again.
  void TouchAll();
  // The list slot of `key`, the same for as long as the list exists.
  std::optional<std::uint32_t> SlotOf(std::string_view key) const;
  // True while some list holds the name numbered `id`.
  bool Live(NameId id) const { return id < names_.size() && names_[id].claims > 0; }
  // Calls f(slot, index, insertUnix) for each live entry named `id`, over all lists, in no
  // particular order; `index` orders the entries of one list.
  template <class F>
  void ForEachClaim(NameId id, F&& f) const {
    for (Link l = names_[id].head; !l.none();) {
      const Entry& e = lists_[l.slot].entries[l.index];
      f(l.slot, l.index, e.insertUnix());
      l = e.next;
    }
  }

 private:
  static constexpr NameId kDead = UINT32_MAX;
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // Where one list entry sits: list slot and index in it.
  struct Link {
    std::uint32_t slot = kNone;
    std::uint32_t index = kNone;
    bool none() const { return slot == kNone; }
    bool operator==(const Link&) const = default;
  };
  // 20 bytes: the time is kept as two halves so that the entry needs no 8-byte alignment,
  // which at a million entries is 4 MB less.
  struct Entry {
    NameId name = kDead;  // kDead once removed
    Link next;            // next entry of the same name, in any list
    std::uint32_t timeLow = 0;
    std::uint32_t timeHigh = 0;

    Entry() = default;
    Entry(std::int64_t t, NameId n, Link nx)
        : name(n),
          next(nx),
          timeLow(static_cast<std::uint32_t>(static_cast<std::uint64_t>(t))),
          timeHigh(static_cast<std::uint32_t>(static_cast<std::uint64_t>(t) >> 32)) {}
    std::int64_t insertUnix() const {
      return static_cast<std::int64_t>((static_cast<std::uint64_t>(timeHigh) << 32) | timeLow);
    }
  };
  struct NameRec {
    // One allocation per distinct name: a two-byte length, then the bytes.
    std::unique_ptr<char[]> text;
    std::uint32_t claims = 0;  // live entries of this name over all lists
    std::uint32_t mark = 0;    // visit stamp used by compaction
    Link head;
  };
  struct ZoneList {
    std::string key;
    std::vector<Entry> entries;
    std::size_t live = 0;
  };
  // The set of live names, by number: open addressing with linear probing over 8-byte slots
  // that keep 32 bits of each name's hash. A lookup touches one run of slots and, when the bits
  // match, the one name; a node-based set would chase three or four pointers per lookup and
  // spend five times the memory. Deletion shifts the run back, so no tombstones accumulate.
  class NameIndex {
   public:
    static std::uint32_t hashOf(std::string_view s) noexcept;
    // The number of the name `s` (whose hash is `h`), or kNone; `nameOf` maps numbers to names.
    template <class NameOfFn>
    std::uint32_t find(std::string_view s, std::uint32_t h, const NameOfFn& nameOf) const {
      if (slots_.empty()) {
        return kNone;
      }
      for (std::size_t i = home(h);; i = (i + 1) & mask_) {
        const Slot& slot = slots_[i];
        if (slot.id == kNone) {
          return kNone;
        }
        if (slot.hash == h && nameOf(slot.id) == s) {
          return slot.id;
        }
      }
    }
    // Adds `id` whose name hashes to `h`; the name must not be present.
    void insert(std::uint32_t id, std::uint32_t h);
    // Removes `id` whose name hashes to `h`.
    void erase(std::uint32_t id, std::uint32_t h);
    void clear();
    std::size_t size() const { return size_; }

   private:
    struct Slot {
      std::uint32_t id = kNone;
      std::uint32_t hash = 0;
    };
    std::size_t home(std::uint32_t h) const {
      // Fibonacci hashing spreads all 32 bits over the table, so the stored bits both place
      // and tell apart the names of one run.
      return static_cast<std::size_t>((static_cast<std::uint64_t>(h) * 0x9E3779B97F4A7C15ULL) >>
                                      shift_);
    }
    void grow();

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
    std::size_t size_ = 0;
  };

  Entry& at(Link l) { return lists_[l.slot].entries[l.index]; }
  NameId intern(std::string_view name);
  void release(NameId id);
  std::uint32_t slotFor(std::string_view key);
  void dropEntries(std::uint32_t slot);
  void unlinkAll(std::uint32_t slot, NameId id);
  void compact(std::uint32_t slot);
  void touch(NameId id);

  std::vector<NameRec> names_;
  std::vector<NameId> freeNames_;
  std::vector<NameId> released_;  // no longer held; number and text kept until Recycle()
  NameIndex index_;
  std::vector<ZoneList> lists_;
  std::vector<std::uint32_t> freeSlots_;
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> slotOf_;
  std::size_t entries_ = 0;
  std::uint32_t markGen_ = 0;
  Touched touched_;
};

}  // namespace mhaven::node
