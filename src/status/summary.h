#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// `mhavennode --status`: the daemon's status file (and metrics file, when readable) told to a
// person, with an exit status a monitor can use.
namespace mhaven::status {

// Exit statuses, as `systemctl status` has them.
inline constexpr int kStatusFresh = 0;
inline constexpr int kStatusStale = 1;  // stale, or a failed commit not retried away for a while
inline constexpr int kStatusNotRunning = 3;

struct SummaryInput {
  // The status file's text; none when it could not be read (`statusError` says why).
  std::optional<std::string> status;
  std::string statusPath;
  std::string statusError;
  // The metrics file's text; none when not configured or not readable.
  std::optional<std::string> metrics;
  // Whether the process the status file names is a running mhavennode.
  bool running = false;
  std::chrono::system_clock::time_point now;
  // The configured tick interval: a status older than a few of them is stale.
  std::chrono::seconds interval{60};
  // Standard output is a terminal: the running step gets a bar.
  bool terminal = false;
};

struct Summary {
  std::string text;
  int exitCode = kStatusNotRunning;
};

// The process id the status file names; none when it names none.
std::optional<std::int64_t> StatusPid(const std::string& statusText);

// The summary, or with `json` the status file as it stands; the exit status either way.
Summary Summarize(const SummaryInput& in, bool json);

// How many intervals a status may be old before it counts as stale, and a commit dirty before it
// counts as failing.
inline constexpr int kStaleTicks = 3;

}  // namespace mhaven::status
