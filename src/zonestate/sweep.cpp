/*
 * Reads BIND's state zone by zone with `zonestatus` commands and gathers it into passes. Begin
 * copies the wanted zones and sets the pace. The caller waits until NextAt and then calls Step,
 * which sends one command through the given AskBind, parses the reply with ParseZoneStatus and
 * stores it in that zone's slot. A failed ask keeps the position and pushes NextAt back by a
 * doubling wait. Once Running is false, TakePass hands over the filled slots and keeps the load
 * and expiry times of served zones for the next pass.
 */
#include "zonestate/sweep.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "common/strings.h"

namespace mhaven::zonestate {
namespace {

// Strips ASCII whitespace from both ends without copying, so the result still points into the
// caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
    s.remove_prefix(1);
  }
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
    s.remove_suffix(1);
  }
  return s;
}

// With no newline, find gives npos and substr keeps the whole text.
std::string_view firstLine(std::string_view text) {
  return trim(text.substr(0, text.find('\n')));
}

// Accepts only 1 to 10 plain digits, with no sign or spaces. Ten digits cannot overflow 64 bits
// but can exceed 32, so the range is checked last: "4294967295" passes and "4294967296" gives
// nothing.
std::optional<std::uint32_t> parseSerial(std::string_view s) {
  if (s.empty() || s.size() > 10) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<std::int64_t> ParseHTTPDate(std::string_view text) {
  // "Wed, 16 Dec 2026 03:58:29 GMT"; the day's name is not checked.
  text = trim(text);
  const auto comma = text.find(", ");
  if (comma == std::string_view::npos) {
    return std::nullopt;
  }
  // After the comma the text must be exactly "16 Dec 2026 03:58:29 GMT": day at 0, month name at
  // 3, year at 7, hour at 12, minute at 15 and second at 18.
  text.remove_prefix(comma + 2);
  if (text.size() != 24 || text[2] != ' ' || text[6] != ' ' || text[11] != ' ' || text[14] != ':' ||
      text[17] != ':' || text.substr(20) != " GMT") {
    return std::nullopt;
  }
  auto num = [&text](std::size_t at, std::size_t len) { return FixedDigits(text, at, len); };
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto month = std::find(std::begin(kMonths), std::end(kMonths), text.substr(3, 3));
  const auto d = num(0, 2), y = num(7, 4), h = num(12, 2), mi = num(15, 2), s = num(18, 2);
  // A second of 60 is let through for a leap second.
  if (month == std::end(kMonths) || !d || !y || !h || !mi || !s || *d < 1 || *d > 31 || *h > 23 || *mi > 59 ||
      *s > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = *y - 1900;
  tm.tm_mon = static_cast<int>(month - std::begin(kMonths));
  tm.tm_mday = *d;
  tm.tm_hour = *h;
  tm.tm_min = *mi;
  tm.tm_sec = *s;
  // timegm reads the fields as UTC, so the local time zone plays no part.
  return static_cast<std::int64_t>(::timegm(&tm));
}

Result<std::optional<BindZone>> ParseZoneStatus(std::string_view zone, const StatusReply& reply) {
  if (!reply.ok) {
    // Only the first line of a failed reply decides its meaning and goes into the error.
    const std::string_view error = firstLine(reply.text);
    if (error == "not found") {
      return std::optional<BindZone>();
    }
    if (error == "zone not loaded") {
      BindZone z;
      z.name = ZoneKey(zone);
      return std::optional<BindZone>(std::move(z));
    }
    return Fail("zonestatus " + std::string(zone) + ": " + std::string(error));
  }
  BindZone z;
  z.name = ZoneKey(zone);
  // This is set only by a name line whose ZoneKey equals the requested zone's, so case and a
  // trailing dot do not matter. A later name line for another zone clears it again.
  bool named = false;
  std::string_view rest = reply.text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // The last line may lack a newline; npos then empties rest and ends the loop after it.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    const std::string_view key = trim(line.substr(0, colon));
    // The split is at the first colon only, so a time's own colons (03:58:29) stay in the value.
    const std::string_view value = trim(line.substr(colon + 1));
    if (key == "name") {
      named = ZoneKey(value) == z.name;
    } else if (key == "serial") {
      z.serial = parseSerial(value);
    } else if (key == "last loaded") {
      // An unreadable time becomes 0, the same as no time at all.
      z.loaded = ParseHTTPDate(value).value_or(0);
    } else if (key == "next refresh") {
      z.refresh = ParseHTTPDate(value).value_or(0);
    } else if (key == "expires") {
      z.expires = ParseHTTPDate(value).value_or(0);
    }
  }
  // An answer about another zone, or no zone's status at all, is not this zone's state.
  if (!named) {
    return Fail("zonestatus " + std::string(zone) + ": not a zone's status: " + std::string(firstLine(reply.text)));
  }
  return std::optional<BindZone>(std::move(z));
}

void Sweep::Begin(std::vector<Want> zones, std::chrono::milliseconds spread) {
  names_.clear();
  masters_.clear();
  names_.reserve(zones.size());
  masters_.reserve(zones.size());
  for (const Want& w : zones) {
    names_.emplace_back(w.name);
    masters_.emplace_back(w.master);
  }
  // Only now that the strings stay where they are can views point into them.
  zones_.clear();
  zones_.reserve(zones.size());
  for (std::size_t i = 0; i < names_.size(); ++i) {
    zones_.push_back({names_[i], masters_[i]});
  }
  // There is one slot per zone in Begin's order, filled only by Step. A slot stays empty for "not
  // found" or an odd answer, and TakePass skips it.
  got_.assign(zones_.size(), std::nullopt);
  next_ = 0;
  // For example, 10 zones over 60000 ms give a 6000 ms gap. With no zones the gap is 0, so nothing
  // is divided by zero.
  gap_ = zones_.empty() ? std::chrono::milliseconds(0) : spread / static_cast<std::int64_t>(zones_.size());
  nextAt_ = clock_.Now();
  // odd_ and firstOdd_ start again with each pass; failedTotal_ and seen_ carry over.
  odd_ = 0;
  firstOdd_.clear();
}

Sweep::Note Sweep::Step(const AskBind& ask) {
  Note note;
  // Once every zone has been asked, Step sends nothing and returns an empty note.
  if (!Running()) {
    return note;
  }
  const Want& w = zones_[next_];
  const Clock::time_point start = clock_.Now();
  auto reply = ask("zonestatus " + std::string(w.name));
  const Clock::time_point end = clock_.Now();
  if (!reply) {
    // The same zone is asked again once the wait is over: nothing of the pass is lost.
    ++failedTotal_;
    // Only the first failure of a run makes a note. Later failures only lengthen the wait: 1 s, 2
    // s, 4 s and so on, until 256 s doubles to 512 and is held at 300.
    if (++failing_ == 1) {
      backoff_ = kBackoffFirst;
      note.kind = Note::Kind::kFailing;
      note.error = reply.error().message();
      note.retryIn = backoff_;
    } else {
      backoff_ = std::min(backoff_ * 2, std::chrono::seconds(kBackoffMax));
    }
    // The wait counts from the end of the failed ask. next_ is not advanced, so the same zone is
    // asked next.
    nextAt_ = end + backoff_;
    return note;
  }
  if (failing_ > 0) {
    note.kind = Note::Kind::kRecovered;
    note.failures = failing_;
    failing_ = 0;
  }
  auto z = ParseZoneStatus(w.name, *reply);
  if (!z) {
    // The count is kept per pass, and only the first message is kept.
    if (odd_++ == 0) {
      firstOdd_ = z.error().message();
    }
  } else if (*z) {
    // No serial and no load time means BIND answered "zone not loaded". If seen_ holds the zone
    // from an earlier pass, its old load and expiry are copied in, so it reads as expired rather
    // than never loaded.
    if (!(*z)->serial && (*z)->loaded == 0) {
      const std::uint64_t h = NameHash((*z)->name);
      // seen_ is sorted by hash, so a binary search finds the entry.
      const auto it = std::lower_bound(seen_.begin(), seen_.end(), h,
                                       [](const Seen& s, std::uint64_t v) { return s.hash < v; });
      if (it != seen_.end() && it->hash == h) {
        (*z)->loaded = it->loaded;
        (*z)->expires = it->expires;
      }
    }
    got_[next_] = std::move(*z);
  }
  ++next_;
  // A slow answer means a busy BIND: it gets at least as long again to itself.
  nextAt_ = std::max(start + gap_, end + (end - start));
  return note;
}

std::vector<BindZone> Sweep::TakePass() {
  std::vector<Seen> seen;
  std::vector<BindZone> out;
  out.reserve(got_.size());
  for (auto& z : got_) {
    if (!z) {
      continue;
    }
    // A zone still not loaded keeps the times it had when last served, so it stays expired.
    if (z->loaded != 0) {
      // seen_ is rebuilt from this pass alone, so a zone that is now absent or has no load time
      // drops out of it.
      seen.push_back({NameHash(z->name), z->loaded, z->expires});
    }
    out.push_back(std::move(*z));
  }
  // The sort makes seen_ fit for the lower_bound in Step.
  std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.hash < b.hash; });
  seen_ = std::move(seen);
  got_.clear();
  // Frees the slots. zones_ and next_ are kept, so Running stays false.
  got_.shrink_to_fit();
  return out;
}

}  // namespace mhaven::zonestate
