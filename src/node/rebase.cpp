/*
 * Passes a rebase request from the command to the daemon, and its result back, as two files in one
 * directory, each written whole by an atomic write. The command writes the request and then polls
 * in AwaitRebase. It counts the request as taken once the file is gone, and it withdraws an
 * untaken request by unlinking it. The result file carries the request id, so a waiter ignores the
 * outcome of any other request. The take limit and the daily window test are computed here too.
 */
#include "node/rebase.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "common/fd.h"
#include "common/unicode.h"
#include "fileutil/atomic_write.h"
#include "node/brake.h"

namespace mhaven::node {

namespace {

std::string pathIn(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

}  // namespace

Status WriteRebaseRequest(const std::string& dir, std::string_view id) {
  return fileutil::AtomicWriteWith(pathIn(dir, kRebaseRequestName), std::string(id) + "\n", 0600,
                                   fileutil::Ownership::kKeep, 0, 0, nullptr);
}

std::optional<std::string> TakeRebaseRequest(const std::string& dir, std::string* refused) {
  return TakeOperatorFile(pathIn(dir, kRebaseRequestName), refused);
}

Status WriteRebaseResult(const std::string& dir, const RebaseResult& result) {
  // Three lines: the id, then "ok" or "failed", then the text. The text may span further lines,
  // since the reader keeps everything after the second newline.
  return fileutil::AtomicWriteWith(pathIn(dir, kRebaseResultName),
                                   result.id + "\n" + (result.ok ? "ok" : "failed") + "\n" + result.text + "\n",
                                   0600, fileutil::Ownership::kKeep, 0, 0, nullptr);
}

std::optional<RebaseResult> ReadRebaseResult(const std::string& dir) {
  // O_NOFOLLOW refuses a symlink at that path, and O_NONBLOCK keeps the open of a FIFO from
  // blocking.
  auto text = ReadFile(pathIn(dir, kRebaseResultName), O_NOFOLLOW | O_NONBLOCK);
  if (!text) {
    return std::nullopt;
  }
  const std::string_view all = *text;
  const auto first = all.find('\n');
  const auto second = first == std::string_view::npos ? first : all.find('\n', first + 1);
  // A file with fewer than two newlines counts as no result.
  if (second == std::string_view::npos) {
    return std::nullopt;
  }
  // Anything but exactly "ok" on the second line reads as failed. The text is trimmed, which drops
  // the newline the writer appends.
  return RebaseResult{std::string(all.substr(0, first)), all.substr(first + 1, second - first - 1) == "ok",
                      std::string(unicode::TrimSpace(all.substr(second + 1)))};
}

std::chrono::seconds RebaseTakeLimit(std::int64_t intervalSeconds) {
  constexpr std::int64_t kFallback = 30;
  constexpr std::int64_t kLongest = 7 * 24 * 3600;
  // An interval of 60 s gives 2 × 60 s + 5 min = 420 s. An interval of 0 or below uses 30 s,
  // giving 360 s. Any interval is capped at a week.
  const std::int64_t interval = intervalSeconds > 0 ? std::min(intervalSeconds, kLongest) : kFallback;
  return std::chrono::seconds(2 * interval) + std::chrono::minutes(5);
}

RebaseWait AwaitRebase(const std::string& dir, const std::string& id, Clock& clock,
                       Clock::duration takeLimit, const std::function<bool()>& daemonRuns,
                       const std::function<int(const char*)>& unlinkFile) {
  const std::string request = pathIn(dir, kRebaseRequestName);
  const Clock::time_point deadline = clock.Now() + takeLimit;
  bool taken = false;
  // The request is gone once taken or withdrawn; the one who removes it says which. 0: withdrawn
  // here; ENOENT: the daemon took it first; anything else: it is still there for a daemon to take.
  const auto withdraw = [&request, &unlinkFile] {
    const int rc = unlinkFile ? unlinkFile(request.c_str()) : ::unlink(request.c_str());
    return rc == 0 ? 0 : errno;
  };
  for (;;) {
    // Sleeps before the first look, so even an answer already there is read after 200 ms.
    clock.Sleep(std::chrono::milliseconds(200));
    if (auto result = ReadRebaseResult(dir); result && result->id == id) {
      return {RebaseWaitEnd::kAnswered, std::move(*result), std::nullopt};
    }
    if (!daemonRuns()) {
      RebaseWait stopped{RebaseWaitEnd::kDaemonStopped, {}, std::nullopt};
      // Not left for a daemon started later, which would fold unasked.
      if (!taken) {
        // An ENOENT here means the daemon took the request just now. The result is still
        // kDaemonStopped, with no error.
        if (const int err = withdraw(); err != 0 && err != ENOENT) {
          stopped.notWithdrawn = Error::Sys("unlink", request, err);
        }
      }
      return stopped;
    }
    // Once the request file is gone the deadline no longer applies, and the wait lasts as long as
    // the daemon runs.
    if (!taken && ::access(request.c_str(), F_OK) != 0 && errno == ENOENT) {
      taken = true;
    }
    if (!taken && clock.Now() >= deadline) {
      const int err = withdraw();
      // ENOENT means the daemon removed the file first, so the request is treated as taken and
      // waited for. A return of 0 means it was withdrawn here.
      if (err != ENOENT) {
        RebaseWait notTaken{RebaseWaitEnd::kNotTaken, {}, std::nullopt};
        if (err != 0) {
          notTaken.notWithdrawn = Error::Sys("unlink", request, err);
        }
        return notTaken;
      }
      taken = true;
    }
  }
}

std::optional<std::chrono::seconds> OpenFor(const config::DailyWindow& window, std::chrono::seconds timeOfDay) {
  constexpr std::chrono::seconds kDay = std::chrono::hours(24);
  const std::chrono::seconds from = std::chrono::minutes(window.from);
  const std::chrono::seconds to = std::chrono::minutes(window.to);
  // Folds any time of day, negative or a day or more, into 0 up to 24 h.
  const std::chrono::seconds at = ((timeOfDay % kDay) + kDay) % kDay;
  // A window across midnight is open from `from` to the day's end and from midnight to `to`.
  const std::chrono::seconds open = ((at - from) % kDay + kDay) % kDay;
  // For a window of 22:00–02:00 at 01:00, open = 3 h and the length is 4 h, so the window has been
  // open for 3 h. When from equals to, the length is 0 and the window is never open.
  if (open >= ((to - from) % kDay + kDay) % kDay) {
    return std::nullopt;
  }
  return open;
}

}  // namespace mhaven::node
