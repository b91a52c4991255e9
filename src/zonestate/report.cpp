/*
 * Turns findings into text and JSON for the operator and reads BIND's log for each zone's last
 * complaint. ReadLogTail takes the end of the log from a line start, LastErrors keeps for each
 * wanted zone the last complaining line that names it, and ZoneLines joins those errors and agent
 * names to the findings, folding a master's many same-state failures into one line. FindingsJSON
 * writes the findings for the daemon's file and ParseFindingsJSON reads them back, skipping any
 * entry it cannot take.
 */
#include "zonestate/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fd.h"

namespace mhaven::zonestate {
namespace {

// An address with a known, nonempty agent name shows as "ip (agent)"; an empty address shows as
// "-".
std::string masterText(const std::string& ip, const std::unordered_map<std::string, std::string>& agents) {
  const auto it = agents.find(ip);
  if (it == agents.end() || it->second.empty()) {
    return ip.empty() ? "-" : ip;
  }
  return fmt::format("{} ({})", ip.empty() ? "-" : ip, it->second);
}

std::string serialText(const std::optional<std::uint32_t>& s) { return s ? std::to_string(*s) : "-"; }

std::string zoneLine(const Finding& f, const std::unordered_map<std::string, std::string>& agents,
                     const std::unordered_map<std::string, std::string>& errors) {
  // Fields are separated by two spaces; an unknown since or serial shows as "-" through Stamp and
  // serialText.
  std::string line = fmt::format("{}  {}  {}  since {}  serial {}", f.name, masterText(f.master, agents),
                                 StateName(f.state), Stamp(f.since), serialText(f.serial));
  if (f.masterSerial) {
    line += fmt::format(" (master {})", *f.masterSerial);
  }
  // An expiry is shown only for served states, where it says how long BIND keeps the data without
  // a successful refresh.
  if (f.expires != 0 && !Unserved(f.state)) {
    line += fmt::format("  expires {}", Stamp(f.expires));
  }
  // A logged error is added only to an unhealthy zone, looked up by the finding's name as it
  // stands.
  if (const auto e = errors.find(f.name); e != errors.end() && f.state != State::kHealthy) {
    line += "  " + e->second;
  }
  return line;
}

// The zone name a BIND log line is about: "zone NAME/IN: ..." or "'NAME/IN'".
std::string_view lineZone(std::string_view line) {
  // take returns the text from start up to "/IN", or nothing when that text holds a space or
  // quote, so a match that runs past the name is rejected; "zone a.test/IN: refresh" gives
  // "a.test".
  auto take = [&](std::size_t start) -> std::string_view {
    const auto slash = line.find("/IN", start);
    if (slash == std::string_view::npos) {
      return {};
    }
    const std::string_view name = line.substr(start, slash - start);
    return name.find_first_of(" '") == std::string_view::npos ? name : std::string_view{};
  };
  // The "zone " form is tried first; when it yields no name, the "of '" form of transfer lines is
  // tried.
  if (const auto z = line.find("zone "); z != std::string_view::npos) {
    if (auto n = take(z + 5); !n.empty()) {
      return n;
    }
  }
  if (const auto q = line.find("of '"); q != std::string_view::npos) {
    return take(q + 4);
  }
  return {};
}

bool complains(std::string_view line) {
  // A substring search: any of these words anywhere in the text after the zone name makes the line
  // a complaint; matching is case-sensitive, hence both "refused" and "REFUSED".
  static constexpr std::string_view kWords[] = {
      "fail", "refused", "REFUSED", "NOTAUTH", "expired", "timed out", "denied", "error",
      "not authoritative", "unreachable", "SERVFAIL", "bad ", "lame",
  };
  return std::any_of(std::begin(kWords), std::end(kWords),
                     [&](std::string_view w) { return line.find(w) != std::string_view::npos; });
}

// Drops BIND's "16-Dec-2026 01:02:51.564 general: " prefix: the time is in the line's own since.
std::string_view withoutPrefix(std::string_view line) {
  // The first marker found, in this order, wins; a line with neither is kept whole.
  for (std::string_view marker : {"zone ", "transfer of '"}) {
    if (const auto at = line.find(marker); at != std::string_view::npos) {
      return line.substr(at);
    }
  }
  return line;
}

}  // namespace

std::string Stamp(std::int64_t t) {
  // 0 means unknown throughout the findings, so it prints as "-" rather than as the epoch.
  if (t == 0) {
    return "-";
  }
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::vector<std::string> ZoneLines(const std::vector<Finding>& findings,
                                   const std::unordered_map<std::string, std::string>& agents,
                                   const std::unordered_map<std::string, std::string>& errors,
                                   bool group) {
  std::vector<std::string> lines;
  // (master, state) -> positions of its unhealthy zones
  std::map<std::pair<std::string, State>, std::vector<std::size_t>> groups;
  // Without group, groups stays empty and every finding gets its own line below.
  if (group) {
    for (std::size_t i = 0; i < findings.size(); ++i) {
      if (findings[i].state != State::kHealthy) {
        groups[{findings[i].master, findings[i].state}].push_back(i);
      }
    }
  }
  std::vector<bool> grouped(findings.size(), false);
  // std::map iterates by master and then state, so group lines come out in that order, ahead of
  // all per-zone lines.
  for (const auto& [key, members] : groups) {
    // A group under kGroupAt zones is left to per-zone lines: two zones of one master in one state
    // stay two lines.
    if (members.size() < kGroupAt) {
      continue;
    }
    // The group's since is the earliest nonzero since of its members; names holds the first three
    // in findings order, and the first member with a logged error lends its error.
    std::int64_t since = 0;
    std::string names;
    std::string error;
    for (std::size_t k = 0; k < members.size(); ++k) {
      const Finding& f = findings[members[k]];
      grouped[members[k]] = true;
      if (f.since != 0 && (since == 0 || f.since < since)) {
        since = f.since;
      }
      if (k < 3) {
        names += (k == 0 ? "" : ", ") + f.name;
      }
      if (error.empty()) {
        if (const auto e = errors.find(f.name); e != errors.end()) {
          error = e->second;
        }
      }
    }
    std::string line = fmt::format("master {}  {} zones {}  since {}  e.g. {}{}", masterText(key.first, agents),
                                   members.size(), StateName(key.second), Stamp(since), names,
                                   members.size() > 3 ? ", ..." : "");
    if (!error.empty()) {
      line += "  " + error;
    }
    lines.push_back(std::move(line));
  }
  for (std::size_t i = 0; i < findings.size(); ++i) {
    if (!grouped[i]) {
      lines.push_back(zoneLine(findings[i], agents, errors));
    }
  }
  return lines;
}

std::unordered_map<std::string, std::string> LastErrors(std::string_view text,
                                                        const std::unordered_set<std::string>& zones) {
  std::unordered_map<std::string, std::string> out;
  std::string name;
  while (!text.empty()) {
    // Splits on newlines without copying; a last line with no newline is still read.
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const std::string_view zone = lineZone(line);
    // Judged by what follows the zone's name: a zone may well be called "refused.test".
    if (zone.empty() || !complains(line.substr(static_cast<std::size_t>(zone.data() - line.data()) + zone.size()))) {
      continue;
    }
    // The name is lower-cased before the lookup, so zones must hold lower-case names to match.
    name.assign(zone);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (zones.contains(name)) {
      // A later line for a zone overwrites an earlier one, leaving its last error.
      out[name] = std::string(withoutPrefix(line));
    }
  }
  return out;
}

Result<std::string> ReadLogTail(const std::string& path, std::size_t bytes) {
  // O_NOFOLLOW refuses a symbolic link at the path, and O_NONBLOCK keeps open from waiting on a
  // FIFO, which the regular-file check then rejects.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    return Fail(Error::Sys("open", path, errno));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail("read " + path + ": not a regular file");
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // A 20 MiB log with bytes at 16 MiB is read from offset 4 MiB; a smaller file is read whole.
  const std::size_t from = size > bytes ? size - bytes : 0;
  std::string out(size - from, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    // Reads at an explicit offset; EINTR retries, and 0 or another error stops early, so a file
    // that shrank gives what was read.
    const ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  // When reading began mid-file the first line may be partial, so everything up to its newline is
  // dropped; with no newline at all the result is empty.
  if (from > 0) {
    const auto nl = out.find('\n');
    out.erase(0, nl == std::string::npos ? out.size() : nl + 1);
  }
  return out;
}

std::string FindingsJSON(const std::vector<Finding>& findings, std::int64_t readAt) {
  // ordered_json keeps keys in insertion order, so each zone lists zone, master, state, since,
  // then serial and master_serial.
  nlohmann::ordered_json zones = nlohmann::ordered_json::array();
  for (const Finding& f : findings) {
    nlohmann::ordered_json z{{"zone", f.name}, {"master", f.master}, {"state", StateName(f.state)},
                             {"since", f.since}};
    // An absent serial is left out rather than written as null; ParseFindingsJSON reads a missing
    // member as none.
    if (f.serial) {
      z["serial"] = *f.serial;
    }
    if (f.masterSerial) {
      z["master_serial"] = *f.masterSerial;
    }
    zones.push_back(std::move(z));
  }
  nlohmann::ordered_json doc{{"read_at", readAt}, {"zones", std::move(zones)}};
  // Names come from the controller: a byte that is not UTF-8 must not stop the file.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Result<SavedFindings> ParseFindingsJSON(std::string_view text) {
  // Parsing with exceptions off returns a discarded value on bad text instead of throwing.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("zones") || !doc["zones"].is_array()) {
    return Fail("not a zone state file");
  }
  SavedFindings out;
  // A missing read_at reads as 0, unknown.
  out.readAt = doc.value("read_at", std::int64_t{0});
  for (const auto& z : doc["zones"]) {
    if (!z.is_object() || !z.contains("zone") || !z["zone"].is_string()) {
      continue;
    }
    // A member of another type than this program writes is no finding.
    try {
      // value() throws a type error when the member exists with another type; the catch below
      // turns that into a skipped entry.
      const auto state = StateFromName(z.value("state", std::string()));
      if (!state) {
        continue;
      }
      Finding f;
      f.name = z["zone"].get<std::string>();
      f.master = z.value("master", std::string());
      f.state = *state;
      f.since = z.value("since", std::int64_t{0});
      // is_number_unsigned rejects negative and fractional numbers, which then leave the serial
      // unknown.
      if (z.contains("serial") && z["serial"].is_number_unsigned()) {
        f.serial = z["serial"].get<std::uint32_t>();
      }
      if (z.contains("master_serial") && z["master_serial"].is_number_unsigned()) {
        f.masterSerial = z["master_serial"].get<std::uint32_t>();
      }
      out.findings.push_back(std::move(f));
    } catch (const nlohmann::json::exception&) {
      continue;
    }
  }
  return out;
}

}  // namespace mhaven::zonestate
