#include "node/inventory.h"

#include <cstring>

namespace mhaven::node {

namespace {
// Zone names reach the inventory only after validation (at most 253 bytes); the length prefix
// has room for far more.
constexpr std::size_t kMaxNameBytes = 0xFFFF;
// Compaction waits for enough holes that the rewrite pays for itself.
constexpr std::size_t kMinHolesToCompact = 32;
}  // namespace

std::size_t ZoneInventory::NameHash::operator()(std::string_view s) const noexcept {
  return std::hash<std::string_view>{}(s);
}

std::size_t ZoneInventory::NameHash::operator()(NameId id) const noexcept {
  return std::hash<std::string_view>{}(inv->NameOf(id));
}

ZoneInventory::ZoneInventory() : index_(0, NameHash{this}, NameEq{this}) {}

std::string_view ZoneInventory::NameOf(NameId id) const {
  const char* p = names_[id].text.get();
  std::uint16_t len = 0;
  std::memcpy(&len, p, sizeof len);
  return {p + sizeof len, len};
}

std::optional<ZoneInventory::NameId> ZoneInventory::Find(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) {
    return std::nullopt;
  }
  return *it;
}

bool ZoneInventory::Exists(std::string_view name) const { return index_.find(name) != index_.end(); }

ZoneInventory::NameId ZoneInventory::intern(std::string_view name) {
  if (auto it = index_.find(name); it != index_.end()) {
    return *it;
  }
  NameId id;
  if (!freeNames_.empty()) {
    id = freeNames_.back();
    freeNames_.pop_back();
  } else {
    id = static_cast<NameId>(names_.size());
    names_.emplace_back();
  }
  NameRec& r = names_[id];
  const auto len = static_cast<std::uint16_t>(name.size());
  r.text = std::make_unique_for_overwrite<char[]>(sizeof len + name.size());
  std::memcpy(r.text.get(), &len, sizeof len);
  std::memcpy(r.text.get() + sizeof len, name.data(), name.size());
  r.claims = 0;
  r.head = {};
  index_.insert(id);
  return id;
}

void ZoneInventory::release(NameId id) {
  index_.erase(id);  // hashes the text, so it goes before the text
  names_[id].text.reset();
  names_[id].head = {};
  freeNames_.push_back(id);
}

std::uint32_t ZoneInventory::slotFor(std::string_view key) {
  if (auto it = slotOf_.find(key); it != slotOf_.end()) {
    return it->second;
  }
  const auto slot = static_cast<std::uint32_t>(lists_.size());
  lists_.push_back(ZoneList{std::string(key), {}, 0});
  slotOf_.emplace(std::string(key), slot);
  return slot;
}

void ZoneInventory::Clear() {
  index_.clear();
  names_.clear();
  freeNames_.clear();
  lists_.clear();
  slotOf_.clear();
  entries_ = 0;
}

void ZoneInventory::ResetList(std::string_view key, std::size_t reserve) {
  const std::uint32_t slot = slotFor(key);
  dropEntries(slot);
  ZoneList& l = lists_[slot];
  std::vector<Entry>().swap(l.entries);
  l.entries.reserve(reserve);
  l.live = 0;
}

void ZoneInventory::Add(std::string_view key, std::string_view name, std::int64_t insertUnix) {
  if (name.size() > kMaxNameBytes) {
    return;
  }
  const std::uint32_t slot = slotFor(key);
  const NameId id = intern(name);
  ZoneList& l = lists_[slot];
  NameRec& r = names_[id];
  const Link here{slot, static_cast<std::uint32_t>(l.entries.size())};
  l.entries.push_back(Entry{insertUnix, id, r.head});
  r.head = here;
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
  Link* prev = &r.head;
  Link cur = r.head;
  std::uint32_t removed = 0;
  while (!cur.none()) {
    Entry& e = at(cur);
    const Link next = e.next;
    if (cur.slot == slot) {
      *prev = next;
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
  lists_[slot].live -= removed;
  entries_ -= removed;
  r.claims -= removed;
  if (r.claims == 0) {
    release(id);
  }
}

void ZoneInventory::dropEntries(std::uint32_t slot) {
  // Entries are unlinked name by name; each call clears every entry of that name in this list.
  for (std::size_t i = 0; i < lists_[slot].entries.size(); ++i) {
    const NameId id = lists_[slot].entries[i].name;
    if (id != kDead) {
      unlinkAll(slot, id);
    }
  }
}

void ZoneInventory::compact(std::uint32_t slot) {
  ZoneList& l = lists_[slot];
  const std::size_t holes = l.entries.size() - l.live;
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
    if (newIndex[i] != kNone && newIndex[i] != i) {
      l.entries[newIndex[i]] = l.entries[i];
    }
  }
  l.entries.resize(l.live);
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
