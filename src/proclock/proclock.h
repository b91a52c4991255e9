#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/fd.h"

// One daemon per host: an exclusive advisory lock on <dir>/<name>.lock, held for the daemon's
// life. The lock belongs to the open file, so the system drops it however the process ends.
namespace mhaven::proclock {

// A held lock. Move-only; Release() (or destruction) unlocks and closes the file, which itself
// stays in place with the holder's process id in it.
class Lock {
 public:
  Lock() = default;
  explicit Lock(Fd fd) : fd_(std::move(fd)) {}
  Lock(Lock&&) noexcept = default;
  Lock& operator=(Lock&& o) noexcept {
    if (this != &o) {
      Release();
      fd_ = std::move(o.fd_);
    }
    return *this;
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { Release(); }

  // Unlocks and closes, ignoring errors. Safe to call more than once.
  void Release();

 private:
  Fd fd_;
};

// The program's directories, tried in order: "/run", then $TMPDIR (when set and non-empty) or
// "/tmp".
std::vector<std::string> DefaultDirs();

// Takes the lock named `name` in the first of `dirs` that will hold it. Fails at once when another process holds it ("another instance
// is already running (lock held on ...)"); a directory where the lock file cannot be opened or
// is refused passes the turn to the next one.
Result<Lock> Acquire(const std::string& name, const std::vector<std::string>& dirs);

}  // namespace mhaven::proclock
