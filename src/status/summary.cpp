/*
 * Turns a daemon's status file text, and optionally its metrics text, into the report and exit
 * code that an operator sees. Summarize parses the JSON without exceptions, judges staleness from
 * "updated_at" against kStaleTicks intervals and a stuck commit from "dirty" and "dirty_since",
 * then either hands back the raw text for JSON output or builds aligned rows. The small readers
 * fall back to zero, false or an empty string when a member is missing or has another type, so a
 * partial file still renders. StatusPid reads only the pid.
 */
#include "status/summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace mhaven::status {

namespace {

using Json = nlohmann::json;

// "2026-01-31T12:00:00Z", as UTCStamp writes it.
std::optional<std::chrono::system_clock::time_point> parseStamp(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) {
    return std::nullopt;
  }
  std::tm tm{};
  const std::string text = it->get<std::string>();
  char z = 0;
  // All seven conversions must succeed and the character after the seconds must be 'Z';
  // "2026-01-31T12:00:00" without it converts six fields and is rejected.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &z) != 7 ||
      z != 'Z') {
    return std::nullopt;
  }
  // struct tm counts years from 1900 and months from 0, so "2026-01" becomes 126 and 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, the inverse of the gmtime_r in UTCStamp.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

std::int64_t integer(const Json& doc, const char* key, std::int64_t otherwise = 0) {
  const auto it = doc.find(key);
  // Only JSON integers count: a pid written as 12.0 or "12" gives `otherwise`.
  return it != doc.end() && it->is_number_integer() ? it->get<std::int64_t>() : otherwise;
}

bool flag(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

std::string text(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "12 s", "4 min", "3 h 5 min", "2 d 1 h": an age read at a glance.
std::string age(std::chrono::system_clock::duration d) {
  // A negative span (an estimated end already passed) shows as 0 s. Traced: 119 s gives "119 s",
  // 7199 s gives "119 min", 7260 s gives "2 h 1 min", 90000 s gives "1 d 1 h".
  const std::int64_t s = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  if (s < 120) {
    return fmt::format("{} s", s);
  }
  if (s < 2 * 3600) {
    return fmt::format("{} min", s / 60);
  }
  if (s < 2 * 86400) {
    return fmt::format("{} h {} min", s / 3600, s / 60 % 60);
  }
  return fmt::format("{} d {} h", s / 86400, s / 3600 % 24);
}

std::string stampWithAge(const std::optional<std::chrono::system_clock::time_point>& t,
                         std::chrono::system_clock::time_point now, const std::string& raw) {
  // A missing or unparsable stamp reads "never"; otherwise the file's own text is shown with its
  // age.
  if (!t) {
    return "never";
  }
  return fmt::format("{} ({} ago)", raw, age(now - *t));
}

// One sample of the metrics text, by its full name; labels are not looked at.
std::optional<double> metric(const std::string& textFile, std::string_view name) {
  std::istringstream in(textFile);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || !line.starts_with(name)) {
      continue;
    }
    const std::string_view rest = std::string_view(line).substr(name.size());
    // The name must end at a space or a label brace, so a name that merely begins with `name` is
    // skipped. Only the first matching sample is returned.
    if (rest.empty() || (rest[0] != ' ' && rest[0] != '{')) {
      continue;
    }
    // The value is whatever follows the last space on the line; text that is not a number gives
    // nullopt at once instead of moving on to later lines.
    const auto space = line.rfind(' ');
    try {
      return std::stod(line.substr(space + 1));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// "retransfer [########----------------------] 120/800 zones, 14/s, about 49 s left"
std::string progressLine(const Json& p, std::chrono::system_clock::time_point now, bool terminal) {
  const std::string step = text(p, "step");
  const std::string unit = text(p, "unit");
  const std::int64_t done = integer(p, "done");
  const std::int64_t total = integer(p, "total");
  std::string line = step;
  if (terminal) {
    constexpr int kWidth = 30;
    // The share is clamped to 0..1 and is 0 when no total is known. Traced: 120 of 800 gives 0.15,
    // 4 of 30 cells filled (4.5 truncated), and " 15%".
    const double share = total > 0 ? std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0) : 0;
    const int filled = static_cast<int>(share * kWidth);
    line += fmt::format(" [{}{}] {:3.0f}%", std::string(static_cast<std::size_t>(filled), '#'),
                        std::string(static_cast<std::size_t>(kWidth - filled), '-'), share * 100);
  } else {
    // Without a terminal there is no bar, only a colon before the counts.
    line += ":";
  }
  line += fmt::format(" {}/{} {}", done, total, unit);
  // A step counted in seconds (a check or reconfig of the whole file) has run `done` of the
  // `total` it was expected to take: no rate, and past it no end to announce.
  if (unit == "s") {
    // Traced: done 50 of an expected 40 seconds gives ", 10 s over its estimate", and the
    // estimated end is no longer shown.
    if (done > total) {
      line += fmt::format(", {} s over its estimate", done - total);
    } else if (const auto end = parseStamp(p, "estimated_end")) {
      line += fmt::format(", about {} left", age(*end - now));
    }
    return line;
  }
  const auto started = parseStamp(p, "started_at");
  if (started) {
    const double seconds = std::chrono::duration<double>(now - *started).count();
    if (done > 0 && seconds > 0) {
      const double rate = static_cast<double>(done) / seconds;
      // Traced: 120 zones in 8.5 s is 14.1/s, shown as "14/s"; 3 zones in 2 s is shown as "1.5/s".
      line += rate >= 10 ? fmt::format(", {:.0f}/s", rate) : fmt::format(", {:.1f}/s", rate);
    } else {
      line += fmt::format(", none done in {}", age(now - *started));
    }
  }
  if (const auto end = parseStamp(p, "estimated_end")) {
    line += fmt::format(", about {} left", age(*end - now));
  }
  return line;
}

}  // namespace

std::optional<std::int64_t> StatusPid(const std::string& statusText) {
  // Parsing without exceptions yields a discarded value on bad input, which is checked instead of
  // caught.
  const auto doc = Json::parse(statusText, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::nullopt;
  }
  const std::int64_t pid = integer(doc, "pid", 0);
  // A missing, zero or negative pid gives nullopt.
  return pid > 0 ? std::optional(pid) : std::nullopt;
}

Summary Summarize(const SummaryInput& in, bool json) {
  Summary out;
  // With no status text the daemon counts as not running, whatever `running` says.
  if (!in.status) {
    out.text = fmt::format("mhavennode: not running (cannot read {}: {})\n", in.statusPath, in.statusError);
    out.exitCode = kStatusNotRunning;
    return out;
  }
  const auto doc = Json::parse(*in.status, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    out.text = fmt::format("mhavennode: {} is not a status file\n", in.statusPath);
    // An unparsable file counts as stale while the process runs; in JSON mode the raw text is
    // passed through unchanged.
    out.exitCode = in.running ? kStatusStale : kStatusNotRunning;
    if (json) {
      out.text = *in.status;
    }
    return out;
  }

  const auto now = in.now;
  const auto updated = parseStamp(doc, "updated_at");
  // For example, with a 10 s interval the status is stale once it is more than kStaleTicks times
  // 10 s old.
  const auto staleAfter = kStaleTicks * in.interval;
  const bool stale = !updated || now - *updated > staleAfter;
  const bool dirty = flag(doc, "dirty");
  const auto dirtySince = parseStamp(doc, "dirty_since");
  // A commit counts as failing only once it has stayed dirty longer than the stale limit, or at
  // once when no "dirty_since" can be read.
  const bool failing = dirty && (!dirtySince || now - *dirtySince > staleAfter);
  // Not running wins over stale, and stale or failing wins over fresh.
  if (!in.running) {
    out.exitCode = kStatusNotRunning;
  } else if (stale || failing) {
    out.exitCode = kStatusStale;
  } else {
    out.exitCode = kStatusFresh;
  }
  // JSON output still carries the exit code computed above.
  if (json) {
    out.text = *in.status;
    return out;
  }

  std::string s;
  const std::string version = text(doc, "version");
  const std::int64_t pid = integer(doc, "pid");
  if (!in.running) {
    s += fmt::format("mhavennode {}: not running (the status file is from pid {}, updated {})\n", version, pid,
                     stampWithAge(updated, now, text(doc, "updated_at")));
  } else if (stale) {
    s += fmt::format("mhavennode {}: running (pid {}), but its status is stale: updated {} \u2014 more than "
                     "{} ticks ago; the daemon is stuck\n",
                     version, pid, stampWithAge(updated, now, text(doc, "updated_at")), kStaleTicks);
  } else {
    // Here "updated_at" parsed, since a missing stamp makes the status stale; value_or only guards
    // the dereference.
    s += fmt::format("mhavennode {}: running (pid {}), status updated {} ago\n", version, pid,
                     age(now - updated.value_or(now)));
  }
  const auto row = [&s](std::string_view label, const std::string& value) {
    s += fmt::format("  {:<20}{}\n", label, value);
  };
  const std::string mode = text(doc, "bind_activation");
  // Any mode other than "runtime", a missing one included, is shown as include mode.
  row("Mode:", mode == "runtime" ? "runtime (zones added to BIND with rndc addzone)"
                                 : "include (zones file and rndc reconfig)");
  row("Zones committed:", std::to_string(integer(doc, "zones_committed")));
  row("Agents:", std::to_string(integer(doc, "agents")));
  row("Last controller OK:",
      stampWithAge(parseStamp(doc, "last_controller_success"), now, text(doc, "last_controller_success")));
  row("Last commit OK:", stampWithAge(parseStamp(doc, "last_commit_success"), now, text(doc, "last_commit_success")));
  if (dirty) {
    row("Commit:", dirtySince ? fmt::format("failing since {} ({} ago), retried every tick \u2014 see the log's "
                                            "[write][alert] lines",
                                            text(doc, "dirty_since"), age(now - *dirtySince))
                              : std::string("failing, retried every tick \u2014 see the log's [write][alert] lines"));
  }
  if (flag(doc, "removal_held")) {
    row("Removal held:", fmt::format("{} ({} zones would go) \u2014 check with mhavennode --plan, then fix the "
                                     "controller or run mhavennode --approve-removal",
                                     text(doc, "removal_held_id"), integer(doc, "removal_pending")));
  }
  row("Insert queue:", fmt::format("{} waiting, {} dropped since start", integer(doc, "insert_queue"),
                                   integer(doc, "insert_queue_dropped_total")));
  row("Rejected zones:", fmt::format("{} since start", integer(doc, "rejected_zones_total")));
  // This row appears only when the member exists, so a count of 0 is still shown.
  if (doc.contains("zones_unserved")) {
    row("Zones unserved:", fmt::format("{} (mhavennode --zones names them)", integer(doc, "zones_unserved")));
  }
  if (in.metrics) {
    const auto commits = metric(*in.metrics, "mhavennode_commit_failures_total");
    const auto requests = metric(*in.metrics, "mhavennode_controller_request_failures_total");
    // The row appears when either sample is found; the missing one shows as 0.
    if (commits || requests) {
      row("Failures:", fmt::format("{} commits, {} controller requests since start",
                                   static_cast<std::int64_t>(commits.value_or(0)),
                                   static_cast<std::int64_t>(requests.value_or(0))));
    }
    if (const auto tick = metric(*in.metrics, "mhavennode_last_tick_duration_seconds")) {
      row("Last tick took:", fmt::format("{:.1f} s", *tick));
    }
  }
  // The running step shows only while "progress" is an object.
  if (const auto p = doc.find("progress"); p != doc.end() && p->is_object()) {
    row("Running:", progressLine(*p, now, in.terminal));
  }
  out.text = std::move(s);
  return out;
}

}  // namespace mhaven::status
