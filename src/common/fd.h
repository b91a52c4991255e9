#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <sys/types.h>

#include "common/error.h"

namespace mhaven {

// Owns one file descriptor; closes it on destruction. Non-copyable.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset(o.release());
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // Closes now and reports the close error, for writers that must know the data landed.
  Status close(std::string_view what);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC always added and EINTR retried. An error names the operation and the
// path ("open /path: ...").
Result<Fd> OpenFile(const std::string& path, int flags, unsigned mode = 0);

// Reads the whole file at `path` (opened with O_RDONLY, `extraFlags` and O_CLOEXEC).
Result<std::string> ReadFile(const std::string& path, int extraFlags = 0);

// Opens for reading a file that a less trusted user (BIND's, say) may have placed or replaced: a
// link at its last component is not followed, a FIFO or device cannot block the open, and
// anything but a regular file of at most `maxBytes` is refused. `st`, when given, receives the
// file's status as opened.
Result<Fd> OpenPlainFile(const std::string& path, std::uint64_t maxBytes,
                         struct stat* st = nullptr);
// The whole of such a file, never more than `maxBytes` even when it grows while read.
Result<std::string> ReadPlainFile(const std::string& path, std::uint64_t maxBytes);

// Creates `dir` and any missing parents with `mode`; an existing directory is left as it is, and
// anything else in its place is an error (ENOTDIR).
Status MkdirAll(const std::string& dir, mode_t mode);

// Writes all of `data`, retrying short writes and EINTR; returns the errno on failure.
int WriteAll(int fd, std::string_view data);

}  // namespace mhaven
