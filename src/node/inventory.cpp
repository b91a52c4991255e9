/*
 * Stores each distinct zone name once, as a length-prefixed string in a NameRec found through the
 * open-addressing NameIndex, and keeps per-agent lists of compact entries that refer to names by
 * number. All entries of one name are threaded on a chain of Links (list slot, index), so Add
 * pushes onto the chain head and Remove walks only that chain. A name whose last entry goes leaves
 * the index but keeps its text until Recycle, and every claim change is logged in touched_ for
 * TakeTouched.
 */
#include "node/inventory.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace mhaven::node {

namespace {
// Zone names reach the inventory only after validation (at most 253 bytes); the length prefix
// has room for far more.
constexpr std::size_t kMaxNameBytes = 0xFFFF;
// Compaction waits for enough holes that the rewrite pays for itself.
constexpr std::size_t kMinHolesToCompact = 32;
// Past this many touched names (or a quarter of all names, when that is more) a rebuild of the
// unique set costs about as much as following the changes, so the record stops growing.
constexpr std::size_t kMinTouchedBound = 65536;
}  // namespace

// Folds the 64-bit std::hash into the 32 bits a slot stores, so both halves affect the result.
std::uint32_t ZoneInventory::NameIndex::hashOf(std::string_view s) noexcept {
  const std::size_t h = std::hash<std::string_view>{}(s);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

void ZoneInventory::NameIndex::insert(std::uint32_t id, std::uint32_t h) {
  // Kept at most 70% full: linear probing degrades quickly beyond that.
  if ((size_ + 1) * 10 > slots_.size() * 7) {
    // An empty table grows to 16 on the first insert; at 16 slots the twelfth insert sees
    // (11+1)*10 = 120 > 112 and doubles to 32, so at most 11 of 16 slots are used.
    grow();
  }
  std::size_t i = home(h);
  // No duplicate check here: intern looks the name up before it inserts.
  while (slots_[i].id != kNone) {
    i = (i + 1) & mask_;
  }
  slots_[i] = Slot{id, h};
  ++size_;
}

void ZoneInventory::NameIndex::erase(std::uint32_t id, std::uint32_t h) {
  if (slots_.empty()) {
    return;
  }
  std::size_t i = home(h);
  while (slots_[i].id != id) {
    // Reaching an empty slot before `id` means it is absent, and nothing changes.
    if (slots_[i].id == kNone) {
      return;
    }
    i = (i + 1) & mask_;
  }
  // Shift later members of the run back into the hole unless that would move one before its
  // home slot.
  for (std::size_t j = (i + 1) & mask_; slots_[j].id != kNone; j = (j + 1) & mask_) {
    const std::size_t k = home(slots_[j].hash);
    // An entry whose home k lies cyclically in (i, j] stays, since moving it to i would put it
    // before its home. With 16 slots, hole i = 14 and j = 1: home 15 stays, while home 13 moves
    // into 14 and slot 1 becomes the hole.
    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (!stays) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = Slot{};
  --size_;
}

void ZoneInventory::NameIndex::clear() {
  slots_.clear();
  slots_.shrink_to_fit();
  mask_ = 0;
  // Every caller checks for an empty table or grows first, so home() is never evaluated with
  // shift_ at 64.
  shift_ = 64;
  size_ = 0;
}

void ZoneInventory::NameIndex::grow() {
  const std::size_t cap = slots_.empty() ? 16 : slots_.size() * 2;
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.assign(cap, Slot{});
  mask_ = cap - 1;
  // Keeps the top log2(cap) bits of the product: 16 slots give shift 60 and a home in 0..15.
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(cap));
  for (const Slot& s : old) {
    if (s.id != kNone) {
      std::size_t i = home(s.hash);
      while (slots_[i].id != kNone) {
        i = (i + 1) & mask_;
      }
      slots_[i] = s;
    }
  }
}

ZoneInventory::ZoneInventory() = default;

std::string_view ZoneInventory::NameOf(NameId id) const {
  const char* p = names_[id].text.get();
  std::uint16_t len = 0;
  // memcpy reads the two-byte length at any alignment; a released name still answers until Recycle
  // frees its text.
  std::memcpy(&len, p, sizeof len);
  return {p + sizeof len, len};
}

std::optional<ZoneInventory::NameId> ZoneInventory::Find(std::string_view name) const {
  const NameId id = index_.find(name, NameIndex::hashOf(name),
                                [this](NameId i) { return NameOf(i); });
  if (id == kNone) {
    return std::nullopt;
  }
  return id;
}

bool ZoneInventory::Exists(std::string_view name) const { return Find(name).has_value(); }

ZoneInventory::NameId ZoneInventory::intern(std::string_view name) {
  const std::uint32_t h = NameIndex::hashOf(name);
  if (const NameId found = index_.find(name, h, [this](NameId i) { return NameOf(i); });
      found != kNone) {
    return found;
  }
  // A released name awaiting Recycle is no longer in the index, so adding it again gives it a new
  // number while the old one stays in released_.
  NameId id;
  if (!freeNames_.empty()) {
    id = freeNames_.back();
    freeNames_.pop_back();
  } else {
    id = static_cast<NameId>(names_.size());
    names_.emplace_back();
  }
  NameRec& r = names_[id];
  // Fits in 16 bits because Add drops names longer than kMaxNameBytes before interning.
  const auto len = static_cast<std::uint16_t>(name.size());
  r.text = std::make_unique_for_overwrite<char[]>(sizeof len + name.size());
  std::memcpy(r.text.get(), &len, sizeof len);
  std::memcpy(r.text.get() + sizeof len, name.data(), name.size());
  r.claims = 0;
  r.head = {};
  index_.insert(id, h);
  return id;
}

void ZoneInventory::release(NameId id) {
  // Leaves the index so Find and Exists stop seeing it; its claims are already zero.
  index_.erase(id, NameIndex::hashOf(NameOf(id)));
  names_[id].head = {};
  released_.push_back(id);
}

void ZoneInventory::Recycle() {
  for (NameId id : released_) {
    names_[id].text.reset();
    freeNames_.push_back(id);
  }
  released_.clear();
}

std::uint32_t ZoneInventory::slotFor(std::string_view key) {
  if (auto it = slotOf_.find(key); it != slotOf_.end()) {
    return it->second;
  }
  // Nothing here removes a single list, so a slot keeps its number until Clear() drops them all.
  const auto slot = static_cast<std::uint32_t>(lists_.size());
  lists_.push_back(ZoneList{std::string(key), {}, 0});
  slotOf_.emplace(std::string(key), slot);
  return slot;
}

void ZoneInventory::touch(NameId id) {
  if (touched_.all) {
    return;
  }
  // The bound grows with the name records: 1,000,000 records allow 250,000 ids, while 100,000
  // records still allow 65,536. Reaching it switches the record to "all".
  if (touched_.ids.size() >= std::max(kMinTouchedBound, names_.size() / 4)) {
    TouchAll();
    return;
  }
  touched_.ids.push_back(id);
}

void ZoneInventory::TouchAll() {
  touched_.all = true;
  // Swapping with an empty vector frees the capacity, which clear() would keep.
  std::vector<NameId>().swap(touched_.ids);
}

void ZoneInventory::Touch(std::string_view name) {
  if (auto id = Find(name)) {
    touch(*id);
  }
}

ZoneInventory::Touched ZoneInventory::TakeTouched() {
  Touched out = std::move(touched_);
  // Sets all to false explicitly: a default Touched says "all", which is what a new inventory
  // reports on its first take.
  touched_ = Touched{false, {}};
  return out;
}

std::optional<std::uint32_t> ZoneInventory::SlotOf(std::string_view key) const {
  if (auto it = slotOf_.find(key); it != slotOf_.end()) {
    return it->second;
  }
  return std::nullopt;
}

void ZoneInventory::Clear() {
  // Every name is dropped, so everything is touched first.
  TouchAll();
  index_.clear();
  names_.clear();
  freeNames_.clear();
  released_.clear();
  lists_.clear();
  slotOf_.clear();
  entries_ = 0;
}

void ZoneInventory::ResetList(std::string_view key, std::size_t reserve) {
  const std::uint32_t slot = slotFor(key);
  // Unlinks the old entries from their name chains, touching and releasing names, before the
  // storage is discarded below.
  dropEntries(slot);
  ZoneList& l = lists_[slot];
  std::vector<Entry>().swap(l.entries);
  l.entries.reserve(reserve);
  l.live = 0;
}

void ZoneInventory::Add(std::string_view key, std::string_view name, std::int64_t insertUnix) {
  // Checked before intern, which stores the length in 16 bits.
  if (name.size() > kMaxNameBytes) {
    return;
  }
  const std::uint32_t slot = slotFor(key);
  const NameId id = intern(name);
  ZoneList& l = lists_[slot];
  NameRec& r = names_[id];
  // The new entry's index is the list size before push_back; it becomes the head of the name's
  // chain and points at the previous head.
  const Link here{slot, static_cast<std::uint32_t>(l.entries.size())};
  l.entries.push_back(Entry(insertUnix, id, r.head));
  r.head = here;
  touch(id);
  ++r.claims;
  ++l.live;
  ++entries_;
}

void ZoneInventory::Remove(std::string_view key, std::string_view name) {
  auto sit = slotOf_.find(key);
  if (sit == slotOf_.end()) {
    return;
  }
  auto id = Find(name);
  if (!id) {
    return;
  }
  unlinkAll(sit->second, *id);
  compact(sit->second);
}

void ZoneInventory::unlinkAll(std::uint32_t slot, NameId id) {
  NameRec& r = names_[id];
  // prev points at the link that leads to cur, either the head or an earlier entry's next, so a
  // matching entry is spliced out there.
  Link* prev = &r.head;
  Link cur = r.head;
  std::uint32_t removed = 0;
  while (!cur.none()) {
    Entry& e = at(cur);
    const Link next = e.next;
    if (cur.slot == slot) {
      *prev = next;
      // The entry stays in the vector as a hole marked kDead.
      e.name = kDead;
      e.next = {};
      ++removed;
    } else {
      prev = &e.next;
    }
    cur = next;
  }
  if (removed == 0) {
    return;
  }
  touch(id);
  lists_[slot].live -= removed;
  entries_ -= removed;
  r.claims -= removed;
  // A chain through lists 0, 2 and 0 unlinked for slot 0 removes 2 entries and takes claims from 3
  // to 1; at 0 the name is released.
  if (r.claims == 0) {
    release(id);
  }
}

void ZoneInventory::dropEntries(std::uint32_t slot) {
  // Entries are unlinked name by name; each call clears every entry of that name in this list.
  for (std::size_t i = 0; i < lists_[slot].entries.size(); ++i) {
    const NameId id = lists_[slot].entries[i].name;
    // Later entries of the same name are already kDead by the time they are reached.
    if (id != kDead) {
      unlinkAll(slot, id);
    }
  }
}

void ZoneInventory::compact(std::uint32_t slot) {
  ZoneList& l = lists_[slot];
  const std::size_t holes = l.entries.size() - l.live;
  // Runs only with at least 32 holes and at least as many holes as live entries: 100 entries with
  // 40 live compact (60 holes), 100 with 70 live do not (30 holes).
  if (holes < kMinHolesToCompact || holes < l.live) {
    return;
  }
  std::vector<std::uint32_t> newIndex(l.entries.size(), kNone);
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < l.entries.size(); ++i) {
    if (l.entries[i].name != kDead) {
      newIndex[i] = n++;
    }
  }
  // Every link into this list sits on the chain of the entry's name. Each chain is rewritten
  // once (the mark), while the entries are still at their old places; a link is read before
  // it is rewritten, so the walk never follows a new index into old storage.
  if (++markGen_ == 0) {
    for (NameRec& r : names_) {
      r.mark = 0;
    }
    markGen_ = 1;
  }
  for (const Entry& e : l.entries) {
    if (e.name == kDead || names_[e.name].mark == markGen_) {
      continue;
    }
    NameRec& r = names_[e.name];
    r.mark = markGen_;
    Link* p = &r.head;
    while (!p->none()) {
      const Link cur = *p;
      Entry& target = at(cur);
      if (cur.slot == slot) {
        p->index = newIndex[cur.index];
      }
      p = &target.next;
    }
  }
  for (std::size_t i = 0; i < l.entries.size(); ++i) {
    // newIndex[i] is never above i, so moving in ascending order reads each entry before it can be
    // overwritten.
    if (newIndex[i] != kNone && newIndex[i] != i) {
      l.entries[newIndex[i]] = l.entries[i];
    }
  }
  l.entries.resize(l.live);
  // 100 entries compacted to 30 live keep a capacity of at least 100, which exceeds 2*30+32 = 92,
  // so memory is returned.
  if (l.entries.capacity() > 2 * l.entries.size() + kMinHolesToCompact) {
    l.entries.shrink_to_fit();
  }
}

bool ZoneInventory::HasList(std::string_view key) const { return slotOf_.contains(key); }

std::vector<controller::Zone> ZoneInventory::List(std::string_view key) const {
  std::vector<controller::Zone> out;
  ForEach(key, [&](NameId id, std::int64_t t) { out.push_back({std::string(NameOf(id)), t}); });
  return out;
}

std::vector<std::string> ZoneInventory::Keys() const {
  std::vector<std::string> out;
  out.reserve(slotOf_.size());
  for (const auto& [k, slot] : slotOf_) {
    out.push_back(k);
  }
  return out;
}

}  // namespace mhaven::node
