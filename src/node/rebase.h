#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "config/config.h"

// The operator's `--rebase` and the running daemon meet in the status directory, as the removal
// approval does: the command leaves a request there (root only), the daemon takes it at its next
// tick, folds the zones added at run time into the zones file, and leaves the outcome for the
// command that waits for it.
namespace mhaven::node {

inline constexpr std::string_view kRebaseRequestName = "mhavennode-rebase-request";
inline constexpr std::string_view kRebaseResultName = "mhavennode-rebase-result";

// Writes the request `id` (mode 0600).
Status WriteRebaseRequest(const std::string& dir, std::string_view id);
// Takes the request waiting in `dir`, if any (see TakeOperatorFile).
std::optional<std::string> TakeRebaseRequest(const std::string& dir, std::string* refused);

struct RebaseResult {
  std::string id;
  bool ok = false;
  std::string text;
};
// Leaves the outcome of the request `id`.
Status WriteRebaseResult(const std::string& dir, const RebaseResult& result);
// The outcome left in `dir`, if any.
std::optional<RebaseResult> ReadRebaseResult(const std::string& dir);

// How long the command waits for the running daemon to take its request: the daemon takes it at
// the start of a tick, and the tick before may be a bulk load of minutes. Once taken, the command
// waits for the outcome as long as the daemon runs, for a fold takes one reconfig per part.
std::chrono::seconds RebaseTakeLimit(std::int64_t intervalSeconds);

enum class RebaseWaitEnd {
  kAnswered,       // the daemon's outcome is in `result`
  kNotTaken,       // not taken within the limit: withdrawn (unless `notWithdrawn` says otherwise)
  kDaemonStopped,  // the daemon stopped before it answered; a request not taken is withdrawn
                   // (unless `notWithdrawn` says otherwise)
};
struct RebaseWait {
  RebaseWaitEnd end = RebaseWaitEnd::kNotTaken;
  RebaseResult result;
  // Why a request not taken could not be withdrawn: its file is still there, and a daemon may
  // take it and fold later, unasked.
  std::optional<Error> notWithdrawn;
};
// Waits in `dir` for the outcome of the request `id`, looking every 200 ms of `clock`, while
// `daemonRuns`. A request still untaken after `takeLimit` is withdrawn by removing it: whoever
// removes the file owns the request, so a daemon that opened it a moment before leaves it be
// (see TakeOperatorFile), and one that removed it first has taken it and is waited for.
// `unlinkFile` removes the request (::unlink when unset; tests make it fail).
RebaseWait AwaitRebase(const std::string& dir, const std::string& id, Clock& clock,
                       Clock::duration takeLimit, const std::function<bool()>& daemonRuns,
                       const std::function<int(const char*)>& unlinkFile = {});

// How long `window` has been open at `timeOfDay` (local time after midnight); nothing outside it.
std::optional<std::chrono::seconds> OpenFor(const config::DailyWindow& window, std::chrono::seconds timeOfDay);

}  // namespace mhaven::node
