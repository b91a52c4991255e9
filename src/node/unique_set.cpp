#include "node/unique_set.h"

#include <algorithm>
#include <tuple>

namespace mhaven::node {

namespace {

using NameId = ZoneInventory::NameId;

// The first sixteen bytes of each name, big-endian, ride along in the sort: most names differ
// within them, so most comparisons never touch the names themselves, whose scattered reads
// would otherwise bound the sort at a million zones.
struct Item {
  std::uint64_t head0;
  std::uint64_t head1;
  std::uint32_t rank;
  NameId id;
};

std::uint64_t bytesAt(std::string_view n, std::size_t from) {
  std::uint64_t h = 0;
  for (std::size_t i = from; i < from + 8; ++i) {
    h = (h << 8) | (i < n.size() ? static_cast<unsigned char>(n[i]) : 0U);
  }
  return h;
}

Item itemOf(const ZoneInventory& inv, NameId id, std::uint32_t rank) {
  const std::string_view name = inv.NameOf(id);
  return Item{bytesAt(name, 0), bytesAt(name, 8), rank, id};
}

void sortItems(const ZoneInventory& inv, std::vector<Item>& items) {
  std::sort(items.begin(), items.end(), [&inv](const Item& a, const Item& b) {
    if (a.rank != b.rank) {
      return a.rank < b.rank;
    }
    if (a.head0 != b.head0) {
      return a.head0 < b.head0;
    }
    if (a.head1 != b.head1) {
      return a.head1 < b.head1;
    }
    return inv.NameOf(a.id) < inv.NameOf(b.id);
  });
}

}  // namespace

void Baseline::add(std::string_view name, const std::string* ip) {
  std::uint32_t index = kAbsent;
  if (ip != nullptr) {
    // Names arrive address by address, so the last address found is nearly always the one.
    if (lastIp_ >= ips_.size() || ips_[lastIp_] != *ip) {
      lastIp_ = static_cast<std::size_t>(std::find(ips_.begin(), ips_.end(), *ip) - ips_.begin());
      if (lastIp_ == ips_.size()) {
        ips_.push_back(*ip);
      }
    }
    index = static_cast<std::uint32_t>(lastIp_);
  }
  entries_.push_back(Entry{Hash(name), names_.size(), static_cast<std::uint32_t>(name.size()), index});
  names_.append(name);
}

void Baseline::seal() {
  std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) {
    if (a.hash != b.hash) {
      return a.hash < b.hash;
    }
    const int c = name(a).compare(name(b));
    return c != 0 ? c < 0 : a.at < b.at;
  });
  entries_.erase(std::unique(entries_.begin(), entries_.end(),
                             [this](const Entry& a, const Entry& b) {
                               return a.hash == b.hash && name(a) == name(b);
                             }),
                 entries_.end());
  entries_.shrink_to_fit();
}

const Baseline::Entry* Baseline::find(std::string_view n) const {
  const std::uint64_t h = Hash(n);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), h,
                             [](const Entry& e, std::uint64_t v) { return e.hash < v; });
  for (; it != entries_.end() && it->hash == h; ++it) {
    if (name(*it) == n) {
      return &*it;
    }
  }
  return nullptr;
}

void UniqueSet::clear(const ZoneInventory& inv) {
  captureAll(inv);
  built_ = false;
  order_.clear();
  order_.shrink_to_fit();
  conflicted_.clear();
  rankStart_.clear();
}

void UniqueSet::bind(const ZoneInventory& inv, const CommitAgents& agents,
                     const ExcludedIds& excluded) {
  excluded_ = &excluded;
  agentsOfSlot_.clear();
  rankOf_.assign(agents.keys.size(), 0);
  for (std::uint32_t i = 0; i < agents.keys.size(); ++i) {
    if (auto slot = inv.SlotOf(agents.keys[i])) {
      if (*slot >= agentsOfSlot_.size()) {
        agentsOfSlot_.resize(*slot + 1);
      }
      agentsOfSlot_[*slot].push_back(i);
    }
    rankOf_[i] = static_cast<std::uint32_t>(
        std::lower_bound(ips_.begin(), ips_.end(), agents.ips[i]) - ips_.begin());
  }
}

void UniqueSet::refresh(const ZoneInventory& inv, const ZoneInventory::Touched& touched,
                        const CommitAgents& agents, const ExcludedIds& excluded) {
  rebuilt_ = !built_ || touched.all || agents != agents_;
  if (rebuilt_) {
    captureAll(inv);
    agents_ = agents;
    ips_ = agents.ips;
    std::sort(ips_.begin(), ips_.end());
    ips_.erase(std::unique(ips_.begin(), ips_.end()), ips_.end());
  }
  bind(inv, agents_, excluded);
  if (rebuilt_) {
    rebuild(inv);
    built_ = true;
  } else {
    follow(inv, touched.ids);
  }
}

UniqueSet::Verdict UniqueSet::judge(const ZoneInventory& inv, NameId id) const {
  // The master is the claim that a walk of the lists in agent order, each in list order, keeps
  // when it replaces its pick only by an older claim or an equally old one from an earlier tie
  // position: the least (time, tie position, agent, list index).
  using Key = std::tuple<std::int64_t, std::uint32_t, std::uint32_t, std::uint32_t>;
  Verdict v;
  Key best{};
  inv.ForEachClaim(id, [&](std::uint32_t slot, std::uint32_t index, std::int64_t t) {
    for (std::uint32_t agent : agentsOf(slot)) {
      if (excludedFor(agent, id)) {
        continue;
      }
      const Key k{t, agents_.tiePosition[agent], agent, index};
      if (v.claims++ == 0 || k < best) {
        best = k;
        v.winner = agent;
      }
    }
  });
  return v;
}

void UniqueSet::rebuild(const ZoneInventory& inv) {
  // The winner per name: candidates arrive in agent order, the first stays unless a later one
  // is older, or equally old from an earlier position.
  struct Win {
    std::int64_t insertUnix = 0;
    std::uint32_t agent = 0;
    std::uint32_t count = 0;
  };
  std::vector<Win> win(inv.NameIdLimit());
  const std::vector<std::uint32_t>& pos = agents_.tiePosition;
  for (std::uint32_t i = 0; i < agents_.keys.size(); ++i) {
    inv.ForEach(agents_.keys[i], [&](NameId id, std::int64_t t) {
      if (excludedFor(i, id)) {
        return;
      }
      Win& w = win[id];
      if (w.count == 0) {
        w = Win{t, i, 1};
        return;
      }
      if (t < w.insertUnix || (t == w.insertUnix && pos[i] < pos[w.agent])) {
        w.insertUnix = t;
        w.agent = i;
      }
      ++w.count;
    });
  }

  std::vector<Item> items;
  items.reserve(inv.NameIdLimit());
  conflicted_.clear();
  for (std::size_t id = 0; id < win.size(); ++id) {
    if (win[id].count == 0) {
      continue;
    }
    if (win[id].count >= 2) {
      conflicted_.push_back(static_cast<NameId>(id));
    }
    items.push_back(itemOf(inv, static_cast<NameId>(id), rankOf_[win[id].agent]));
  }
  std::vector<Win>().swap(win);
  conflicted_.shrink_to_fit();
  sortItems(inv, items);

  order_.clear();
  order_.reserve(items.size());
  order_.shrink_to_fit();
  rankStart_.assign(ips_.size() + 1, 0);
  for (const Item& it : items) {
    order_.push_back(it.id);
    ++rankStart_[it.rank + 1];
  }
  for (std::size_t r = 1; r < rankStart_.size(); ++r) {
    rankStart_[r] += rankStart_[r - 1];
  }
}

void UniqueSet::follow(const ZoneInventory& inv, std::vector<NameId> touched) {
  if (touched.empty()) {
    return;
  }
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());

  // Every touched name leaves the set and comes back if it still has a master: its place may
  // have moved, and its number may now belong to another name.
  std::vector<bool> isTouched(inv.NameIdLimit(), false);
  for (NameId id : touched) {
    isTouched[id] = true;
  }
  const auto gone = [&isTouched](NameId id) { return id < isTouched.size() && isTouched[id]; };
  std::size_t out = 0;
  for (std::size_t r = 0; r + 1 < rankStart_.size(); ++r) {
    const std::size_t from = rankStart_[r];
    const std::size_t to = rankStart_[r + 1];
    rankStart_[r] = out;
    for (std::size_t i = from; i < to; ++i) {
      if (!gone(order_[i])) {
        order_[out++] = order_[i];
      } else {
        notePrevious(inv.NameOf(order_[i]), ips_[r]);
      }
    }
  }
  rankStart_.back() = out;
  order_.resize(out);
  std::erase_if(conflicted_, gone);

  std::vector<Item> items;
  for (NameId id : touched) {
    if (!inv.Live(id)) {
      continue;
    }
    const Verdict v = judge(inv, id);
    noteCurrent(inv.NameOf(id), v.claims == 0 ? nullptr : &ips_[rankOf_[v.winner]]);
    if (v.claims == 0) {
      continue;
    }
    if (v.claims >= 2) {
      conflicted_.push_back(id);
    }
    items.push_back(itemOf(inv, id, rankOf_[v.winner]));
  }
  if (items.empty()) {
    return;
  }
  sortItems(inv, items);

  // Each newcomer's place among the kept names of its rank, then one merge from the back, so
  // only the names next to a newcomer's place are ever read.
  std::vector<std::size_t> at(items.size());
  for (std::size_t j = 0; j < items.size(); ++j) {
    const std::string_view name = inv.NameOf(items[j].id);
    const auto first = order_.begin() + static_cast<std::ptrdiff_t>(rankStart_[items[j].rank]);
    const auto last = order_.begin() + static_cast<std::ptrdiff_t>(rankStart_[items[j].rank + 1]);
    at[j] = static_cast<std::size_t>(
        std::lower_bound(first, last, name,
                         [&inv](NameId a, std::string_view b) { return inv.NameOf(a) < b; }) -
        order_.begin());
  }
  std::size_t src = order_.size();
  order_.resize(order_.size() + items.size());
  for (std::size_t j = items.size(); j-- > 0;) {
    while (src > at[j]) {
      --src;
      order_[src + j + 1] = order_[src];
    }
    order_[at[j] + j] = items[j].id;
  }
  std::vector<std::size_t> added(rankStart_.size(), 0);
  for (const Item& it : items) {
    ++added[it.rank + 1];
  }
  std::size_t shift = 0;
  for (std::size_t r = 0; r < rankStart_.size(); ++r) {
    shift += added[r];
    rankStart_[r] += shift;
  }
}

void UniqueSet::notePrevious(std::string_view name, const std::string& ip) {
  auto [it, fresh] = pending_.try_emplace(std::string(name));
  if (fresh) {
    it->second.was = ip;
  }
  // Left the set for now; a live name is judged again right after.
  it->second.now.reset();
}

void UniqueSet::noteCurrent(std::string_view name, const std::string* ip) {
  // A name met here for the first time was not in the set before this refresh.
  Pending& p = pending_.try_emplace(std::string(name)).first->second;
  if (ip != nullptr) {
    p.now = *ip;
  } else {
    p.now.reset();
  }
}

void UniqueSet::captureAll(const ZoneInventory& inv) {
  // One baseline is enough: it already holds every master of the last accepted commit.
  if (!built_ || baselineAll_) {
    return;
  }
  baseline_ = Baseline{};
  // What pending_ remembers is older than the set, so it is added first and wins.
  for (const auto& [name, p] : pending_) {
    baseline_.add(name, p.was ? &*p.was : nullptr);
  }
  for (std::size_t r = 0; r + 1 < rankStart_.size(); ++r) {
    for (std::size_t i = rankStart_[r]; i < rankStart_[r + 1]; ++i) {
      baseline_.add(inv.NameOf(order_[i]), &ips_[r]);
    }
  }
  baseline_.seal();
  pending_.clear();
  baselineAll_ = true;
}

void UniqueSet::forEachDifference(
    const ZoneInventory& inv, const Baseline& base,
    const std::function<void(std::string_view, const std::string*, const std::string*)>& f) const {
  // The set's names by the baseline's hash, so the two meet in one merge rather than a search
  // of the baseline per zone.
  struct Now {
    std::uint64_t hash;
    std::uint32_t rank;
    NameId id;
  };
  std::vector<Now> now;
  now.reserve(order_.size());
  // File order is not the order the names were stored in: asked for ahead, as the writer does.
  constexpr std::size_t kRecordAhead = 16;
  constexpr std::size_t kTextAhead = 8;
  for (std::size_t r = 0; r + 1 < rankStart_.size(); ++r) {
    for (std::size_t i = rankStart_[r]; i < rankStart_[r + 1]; ++i) {
      if (i + kRecordAhead < order_.size()) {
        inv.PrefetchRecord(order_[i + kRecordAhead]);
      }
      if (i + kTextAhead < order_.size()) {
        inv.PrefetchText(order_[i + kTextAhead]);
      }
      now.push_back(Now{Baseline::Hash(inv.NameOf(order_[i])), static_cast<std::uint32_t>(r), order_[i]});
    }
  }
  std::sort(now.begin(), now.end(), [](const Now& a, const Now& b) { return a.hash < b.hash; });

  const auto& was = base.entries();
  std::vector<bool> met(was.size(), false);
  std::size_t w = 0;
  for (std::size_t n = 0; n < now.size();) {
    const std::uint64_t h = now[n].hash;
    while (w < was.size() && was[w].hash < h) {
      ++w;
    }
    std::size_t nEnd = n;
    while (nEnd < now.size() && now[nEnd].hash == h) {
      ++nEnd;
    }
    std::size_t wEnd = w;
    while (wEnd < was.size() && was[wEnd].hash == h) {
      ++wEnd;
    }
    // Names of one hash: nearly always one on each side, taken for the same name without reading
    // either (a collision of 64 bits between a zone that left and one that came is not worth a
    // read of every name); the names are read only for what is logged.
    const bool single = nEnd == n + 1 && wEnd <= w + 1;
    for (; n < nEnd; ++n) {
      const std::string& ip = ips_[now[n].rank];
      const std::string* before = nullptr;
      for (std::size_t k = w; k < wEnd; ++k) {
        if (single || base.name(was[k]) == inv.NameOf(now[n].id)) {
          met[k] = true;
          before = base.ip(was[k]);
          break;
        }
      }
      if (before == nullptr) {
        f(inv.NameOf(now[n].id), nullptr, &ip);
      } else if (*before != ip && !base.unknown(*before)) {
        f(inv.NameOf(now[n].id), before, &ip);
      }
    }
  }
  for (std::size_t k = 0; k < was.size(); ++k) {
    if (!met[k] && was[k].ip != Baseline::kAbsent) {
      f(base.name(was[k]), base.ip(was[k]), nullptr);
    }
  }
}

std::vector<std::string> UniqueSet::takeMasterChanges(const ZoneInventory& inv) {
  std::vector<std::string> changed;
  if (baselineAll_) {
    for (std::size_t r = 0; r + 1 < rankStart_.size(); ++r) {
      for (std::size_t i = rankStart_[r]; i < rankStart_[r + 1]; ++i) {
        const std::string_view name = inv.NameOf(order_[i]);
        bool moved = false;
        if (const Baseline::Entry* e = baseline_.find(name)) {
          const std::string* before = baseline_.ip(*e);
          moved = before != nullptr && *before != ips_[r];
        } else if (auto p = pending_.find(std::string(name)); p != pending_.end()) {
          moved = p->second.was && *p->second.was != ips_[r];
        }
        if (moved) {
          changed.emplace_back(name);
        }
      }
    }
    baseline_ = Baseline{};
    baselineAll_ = false;
  } else {
    std::vector<std::pair<std::string_view, std::string_view>> moved;  // address, name
    for (const auto& [name, p] : pending_) {
      if (p.was && p.now && *p.was != *p.now) {
        moved.emplace_back(*p.now, name);
      }
    }
    // File order, so the retransfers come in an order a reader of the file recognises.
    std::sort(moved.begin(), moved.end());
    for (const auto& m : moved) {
      changed.emplace_back(m.second);
    }
  }
  pending_.clear();
  return changed;
}

std::size_t UniqueSetSource::read(std::size_t from, std::span<bind::ZoneRef> out) const {
  if (skip_.empty()) {
    return readSet(from, out);
  }
  const std::size_t total = set_.size();
  // `from` counts the positions that are read; every skipped one before it moves it on by one.
  std::size_t at = from;
  for (std::size_t s : skip_) {
    if (s > at) {
      break;
    }
    ++at;
  }
  std::size_t filled = 0;
  while (filled < out.size() && at < total) {
    const auto next = std::lower_bound(skip_.begin(), skip_.end(), at);
    if (next != skip_.end() && *next == at) {
      ++at;
      continue;
    }
    const std::size_t end = next == skip_.end() ? total : *next;
    const std::size_t got =
        readSet(at, out.subspan(filled, std::min(out.size() - filled, end - at)));
    if (got == 0) {
      break;
    }
    filled += got;
    at += got;
  }
  return filled;
}

std::size_t UniqueSetSource::readSet(std::size_t from, std::span<bind::ZoneRef> out) const {
  const auto& order = set_.order();
  const auto& starts = set_.rankStart();
  const std::size_t n = std::min(out.size(), order.size() - std::min(from, order.size()));
  if (n == 0) {
    return 0;
  }
  auto rank = static_cast<std::size_t>(
      std::upper_bound(starts.begin(), starts.end(), from) - starts.begin() - 1);
  // File order is not the order in which names were stored, so each name is a cache miss or
  // two; asking for them well ahead keeps the render from waiting on every one.
  constexpr std::size_t kRecordAhead = 16;
  constexpr std::size_t kTextAhead = 8;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = from + k;
    if (i + kRecordAhead < order.size()) {
      inv_.PrefetchRecord(order[i + kRecordAhead]);
    }
    if (i + kTextAhead < order.size()) {
      inv_.PrefetchText(order[i + kTextAhead]);
    }
    while (i >= starts[rank + 1]) {
      ++rank;
    }
    out[k] = bind::ZoneRef{inv_.NameOf(order[i]), set_.ips()[rank]};
  }
  return n;
}

}  // namespace mhaven::node
