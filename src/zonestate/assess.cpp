/*
 * Judges each wanted zone against one read of BIND's zone list, either alone (Assess) or with what
 * a Tracker remembers from its previous read. Both paths sort BIND's zones by a case-insensitive
 * name hash and find each wanted zone by binary search, so a wanted zone and a BIND zone match
 * when their hashes do. judge gives the verdict one read supports; Tracker::Update then marks a
 * served zone overdue or behind its master from the saved Seen entries and Trouble map, and
 * replaces both at the end of each call. NoteMasterSerial, used on an Update result, can raise a
 * finding to kBehindMaster and records that for the next Update.
 */
#include "zonestate/assess.h"

#include "zonestate/zone_list.h"

#include <algorithm>
#include <cctype>

namespace mhaven::zonestate {
namespace {

// Indexed by the State's value, so this order must follow the enum; StateName and StateFromName
// both rely on it.
constexpr std::string_view kStateNames[kStateCount] = {
    "healthy", "not-in-bind", "never-loaded", "expired", "refresh-overdue", "behind-master",
};

// BIND's zones by name hash, for looking up each wanted zone.
std::vector<std::pair<std::uint64_t, std::uint32_t>> indexByHash(const std::vector<BindZone>& bind) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> idx;
  idx.reserve(bind.size());
  for (std::size_t i = 0; i < bind.size(); ++i) {
    idx.emplace_back(NameHash(bind[i].name), static_cast<std::uint32_t>(i));
  }
  // Pairs sort by hash, then by position, so equal hashes keep BIND's list order.
  std::sort(idx.begin(), idx.end());
  return idx;
}

const BindZone* lookup(const std::vector<std::pair<std::uint64_t, std::uint32_t>>& idx,
                       const std::vector<BindZone>& bind, std::uint64_t h) {
  // Searching with position 0 lands on the first entry with hash h, since no position is smaller;
  // of two BIND zones with one hash, the earlier in BIND's list wins.
  auto it = std::lower_bound(idx.begin(), idx.end(), std::pair<std::uint64_t, std::uint32_t>{h, 0});
  return it != idx.end() && it->first == h ? &bind[it->second] : nullptr;
}

// What one read alone says of a zone.
State judge(const BindZone* z, std::int64_t now) {
  if (z == nullptr) {
    return State::kNotInBind;
  }
  // A zero load time means BIND lists the zone but has never had its data, so the expiry checks
  // below are not reached.
  if (z->loaded == 0) {
    return State::kNeverLoaded;
  }
  // BIND drops an expired zone's data (the list then has no serial); one past its expiry that
  // BIND has not got to yet is no better.
  if (!z->serial || (z->expires != 0 && z->expires <= now)) {
    return State::kExpired;
  }
  return State::kHealthy;
}

// BIND's serial and times are copied only when the zone was found; a not-in-bind finding keeps the
// zero and empty defaults, which the report shows as unknown.
Finding finding(const Want& w, const BindZone* z, State s, std::int64_t since) {
  Finding f;
  f.name = std::string(w.name);
  f.master = std::string(w.master);
  f.state = s;
  f.since = since;
  if (z != nullptr) {
    f.serial = z->serial;
    f.loaded = z->loaded;
    f.expires = z->expires;
    f.refresh = z->refresh;
  }
  return f;
}

}  // namespace

std::string_view StateName(State s) { return kStateNames[static_cast<std::size_t>(s)]; }

// A linear search over the six names; an unknown name gives nothing, which ParseFindingsJSON uses
// to skip that entry.
std::optional<State> StateFromName(std::string_view name) {
  for (std::size_t i = 0; i < kStateCount; ++i) {
    if (kStateNames[i] == name) {
      return static_cast<State>(i);
    }
  }
  return std::nullopt;
}

bool SerialBehind(std::uint32_t a, std::uint32_t b) {
  // Unsigned subtraction wraps, so d is how far b is ahead of a modulo 2^32: a=4294967290, b=5
  // gives d=11, behind; a=5, b=4294967290 gives d=4294967285, past half the range, so not behind.
  // Equal serials are never behind.
  const std::uint32_t d = b - a;
  return d != 0 && d < 0x80000000u;
}

std::uint64_t NameHash(std::string_view name) {
  // FNV-1a over the lower-cased name; 64 bits make a collision among a million names unlikely,
  // and one would only lend a zone another's refresh history.
  std::uint64_t h = 14695981039346656037ull;
  for (char c : name) {
    // Casting to unsigned char before tolower keeps bytes above 127 in the range tolower accepts,
    // so "Example.TEST" and "example.test" hash alike.
    h ^= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
    h *= 1099511628211ull;
  }
  return h;
}

Assessment Assess(std::span<const Want> wanted, const std::vector<BindZone>& bind, std::int64_t now,
                  bool all) {
  const auto idx = indexByHash(bind);
  Assessment a;
  for (const Want& w : wanted) {
    // The wanted name goes through ZoneKey before hashing; BIND's names are hashed as they stand.
    const BindZone* z = lookup(idx, bind, NameHash(ZoneKey(w.name)));
    const State s = judge(z, now);
    ++a.counts[s];
    if (s != State::kHealthy || all) {
      // Only an expired zone BIND still lists gets a since, its expiry time; every other finding
      // has 0, since one read cannot tell when its state began.
      a.findings.push_back(finding(w, z, s, s == State::kExpired && z != nullptr ? z->expires : 0));
    }
  }
  return a;
}

Assessment Tracker::Update(std::span<const Want> wanted, const std::vector<BindZone>& bind,
                           std::int64_t now) {
  const auto idx = indexByHash(bind);
  std::vector<Seen> seen;
  seen.reserve(bind.size());
  // seen is built in idx order, so it comes out sorted by hash, which the lower_bound on seen_ at
  // the next Update needs.
  for (const auto& [h, i] : idx) {
    const BindZone& z = bind[i];
    seen.push_back({h, z.expires, z.refresh, z.serial.value_or(0), z.serial.has_value()});
  }
  // A fresh map of this read's troubles replaces trouble_ at the end, so a zone that turns healthy
  // or leaves the wanted list is forgotten.
  std::unordered_map<std::uint64_t, Trouble> trouble;
  Assessment a;
  for (const Want& w : wanted) {
    const std::uint64_t h = NameHash(ZoneKey(w.name));
    const BindZone* z = lookup(idx, bind, h);
    State s = judge(z, now);
    const auto was = trouble_.find(h);
    const Trouble* before = was == trouble_.end() ? nullptr : &was->second;
    std::optional<std::uint32_t> masterSerial;
    std::int64_t since = 0;
    // Only a zone judge calls healthy can be overdue or behind its master; both verdicts need the
    // previous read's Seen entry or Trouble record.
    if (s == State::kHealthy) {
      auto prev = std::lower_bound(seen_.begin(), seen_.end(), h,
                                   [](const Seen& e, std::uint64_t k) { return e.hash < k; });
      const Seen* p = prev != seen_.end() && prev->hash == h ? &*prev : nullptr;
      // A refresh attempt since the last read that did not move the expiry failed.
      const bool failedSince = p != nullptr && p->hasSerial && p->expires == z->expires &&
                               p->refresh != z->refresh;
      // Once overdue, a zone stays so while its expiry has not moved, even if its refresh time did
      // not change again; it keeps its first since.
      const bool stillFailing = before != nullptr && before->state == State::kRefreshOverdue &&
                                p != nullptr && p->expires == z->expires;
      if (failedSince || stillFailing) {
        s = State::kRefreshOverdue;
        // A new overdue run starts at the previous read's next-refresh time, the attempt that
        // failed, capped at now: refresh 1000 last read and now 1060 give since 1000.
        since = stillFailing ? before->since : std::min(p->refresh, now);
      }
      // What a master said stays true until BIND's serial reaches it.
      if (before != nullptr && before->masterSerial && SerialBehind(*z->serial, *before->masterSerial)) {
        // z->serial is set here because judge calls a zone without one expired; behind-master
        // overrides overdue and keeps the since recorded when the master's serial was noted.
        masterSerial = before->masterSerial;
        s = State::kBehindMaster;
        since = before->since;
      }
    } else if (before != nullptr && before->state == s) {
      // An unserved state that persists keeps its first since.
      since = before->since;
    } else {
      // A new unserved state starts at the expiry for an expired zone BIND lists with one, else at
      // now, or 0 on the first Update, when the state may have begun before this process looked.
      since = s == State::kExpired && z != nullptr && z->expires != 0 ? z->expires : (first_ ? 0 : now);
    }
    ++a.counts[s];
    // Healthy zones are counted but neither returned nor remembered.
    if (s != State::kHealthy) {
      Finding f = finding(w, z, s, since);
      f.masterSerial = masterSerial;
      a.findings.push_back(std::move(f));
      trouble.emplace(h, Trouble{s, since, masterSerial});
    }
  }
  // Both memories are replaced only after every wanted zone is judged, since the loop reads the
  // old ones.
  seen_ = std::move(seen);
  trouble_ = std::move(trouble);
  first_ = false;
  return a;
}

void Tracker::NoteMasterSerial(Assessment& a, std::size_t index, std::uint32_t masterSerial) {
  Finding& f = a.findings.at(index);
  f.masterSerial = masterSerial;
  // The master serial stays on the finding, but nothing else changes for an unserved zone, one
  // without a BIND serial, one not behind, or one already behind-master.
  if (Unserved(f.state) || !f.serial || !SerialBehind(*f.serial, masterSerial) ||
      f.state == State::kBehindMaster) {
    return;
  }
  // The counts move with the state so each wanted zone is still counted once.
  --a.counts[f.state];
  ++a.counts[State::kBehindMaster];
  f.state = State::kBehindMaster;
  // operator[] creates the Trouble record when the zone had none; keying by
  // NameHash(ZoneKey(name)) as Update does lets the next Update find it.
  auto& t = trouble_[NameHash(ZoneKey(f.name))];
  t.state = State::kBehindMaster;
  t.masterSerial = masterSerial;
  t.since = f.since;
}

}  // namespace mhaven::zonestate
