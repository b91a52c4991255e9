#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zonestate/zone_list.h"

// Which of the node's zones BIND is not serving, or serving stale, and why: the zones the node
// asked BIND to hold, held against BIND's zone list.
namespace mhaven::zonestate {

enum class State : std::uint8_t {
  kHealthy,
  kNotInBind,      // unserved: BIND holds no such zone (its configuration lost or refused it)
  kNeverLoaded,    // unserved: never transferred
  kExpired,        // unserved: its data expired before a refresh succeeded
  kRefreshOverdue, // served, but BIND's refreshes fail: the data may be stale
  kBehindMaster,   // served, but the master has a later serial
};
inline constexpr std::size_t kStateCount = 6;

// "healthy", "not-in-bind", "never-loaded", "expired", "refresh-overdue", "behind-master".
std::string_view StateName(State s);
std::optional<State> StateFromName(std::string_view name);
// The unserved states, which BIND answers REFUSED or SERVFAIL for.
inline bool Unserved(State s) {
  return s == State::kNotInBind || s == State::kNeverLoaded || s == State::kExpired;
}

// A zone the node asked BIND to hold, with the master it named.
struct Want {
  std::string_view name;
  std::string_view master;
};

// One zone's verdict. Times are Unix seconds, 0 when unknown.
struct Finding {
  std::string name;
  std::string master;
  State state = State::kHealthy;
  std::int64_t since = 0;  // when the zone entered this state, as far as can be told
  std::optional<std::uint32_t> serial;        // BIND's
  std::optional<std::uint32_t> masterSerial;  // the master's, where it was asked
  std::int64_t loaded = 0;
  std::int64_t expires = 0;
  std::int64_t refresh = 0;
};

struct Counts {
  std::array<std::int64_t, kStateCount> byState{};
  std::int64_t& operator[](State s) { return byState[static_cast<std::size_t>(s)]; }
  std::int64_t operator[](State s) const { return byState[static_cast<std::size_t>(s)]; }
  std::int64_t unserved() const {
    return (*this)[State::kNotInBind] + (*this)[State::kNeverLoaded] + (*this)[State::kExpired];
  }
  std::int64_t total() const {
    std::int64_t t = 0;
    for (auto v : byState) {
      t += v;
    }
    return t;
  }
};

// True when serial `a` is behind `b` in serial number arithmetic (a wrapped serial is ahead).
bool SerialBehind(std::uint32_t a, std::uint32_t b);

// The verdicts of one read, without history: a zone is unserved or healthy; whether its refreshes
// fail needs two reads (see Tracker). `all` keeps the healthy zones too.
struct Assessment {
  Counts counts;
  std::vector<Finding> findings;  // in the order of the wanted zones
};

// Holds the wanted zones against one read of BIND's zone list at `now`.
Assessment Assess(std::span<const Want> wanted, const std::vector<BindZone>& bind, std::int64_t now,
                  bool all);

// Remembers each zone's refresh and expiry times between reads. BIND moves a zone's expiry
// forward at every successful refresh and its next refresh time at every attempt, so a zone whose
// refresh time moved while its expiry did not has had a refresh fail since the last read, and it
// stays overdue until its expiry moves again. The memory is a few dozen bytes a zone, keyed by a
// hash of the name.
class Tracker {
 public:
  // The verdicts of this read, history applied; unhealthy zones only.
  Assessment Update(std::span<const Want> wanted, const std::vector<BindZone>& bind, std::int64_t now);

  // Records what the master answered for the finding `index` of `a` (its serial): a served zone
  // behind it becomes kBehindMaster, in `a` and until BIND's serial catches up.
  void NoteMasterSerial(Assessment& a, std::size_t index, std::uint32_t masterSerial);

 private:
  struct Seen {
    std::uint64_t hash = 0;
    std::int64_t expires = 0;
    std::int64_t refresh = 0;
    std::uint32_t serial = 0;
    bool hasSerial = false;
  };
  struct Trouble {
    State state = State::kHealthy;
    std::int64_t since = 0;
    std::optional<std::uint32_t> masterSerial;
  };
  std::vector<Seen> seen_;  // sorted by hash
  bool first_ = true;
  // The zones that were not healthy at the last read, and since when.
  std::unordered_map<std::uint64_t, Trouble> trouble_;
};

std::uint64_t NameHash(std::string_view name);

}  // namespace mhaven::zonestate
