/*
 * Out-of-line parts of Fd and the file helpers built on it. Every open goes through OpenFile,
 * which adds O_CLOEXEC and retries EINTR, and both readers share readRest, which reads in 64 KiB
 * chunks under a byte cap. OpenPlainFile adds the checks for files another user may control, and
 * ReadPlainFile reads through it. WriteAll and MkdirAll stand apart and report failure their own
 * ways, as an errno and as a Status.
 */
#include "common/fd.h"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/path.h"

namespace mhaven {

void Fd::reset(int fd) {
  // The old descriptor is closed before the new one is taken, so a move-assignment never leaks,
  // and reset() with no argument just leaves the Fd empty.
  if (fd_ >= 0) {
    // A close interrupted by a signal has still released the descriptor on Linux: never retry.
    ::close(fd_);
  }
  fd_ = fd;
}

Status Fd::close(std::string_view what) {
  if (fd_ < 0) {
    return {};
  }
  // fd_ is cleared before the result is looked at, so the destructor never closes it a second
  // time; EINTR counts as success for the same reason as in reset.
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) {
    return Fail(Error::Sys("close", what, errno));
  }
  return {};
}

Result<Fd> OpenFile(const std::string& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return Fail(Error::Sys("open", path, errno));
  }
  return Fd(fd);
}

namespace {

// Reads `fd` to its end after `data`, failing once more than `maxBytes` would be held.
Result<std::string> readRest(int fd, const std::string& path, std::string data,
                             std::uint64_t maxBytes) {
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(Error::Sys("read", path, errno));
    }
    if (n == 0) {
      return data;
    }
    // Checked before appending, so the string never holds more than maxBytes; with ReadFile's cap
    // of the largest uint64 this never fires.
    if (data.size() + static_cast<std::size_t>(n) > maxBytes) {
      return Fail(fmt::format("{} is larger than {} bytes", path, maxBytes));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, int extraFlags) {
  auto fd = OpenFile(path, O_RDONLY | extraFlags);
  if (!fd) {
    return Fail(fd.error());
  }
  return readRest(fd->get(), path, std::string(), std::numeric_limits<std::uint64_t>::max());
}

Result<Fd> OpenPlainFile(const std::string& path, std::uint64_t maxBytes, struct stat* st) {
  // O_NOFOLLOW makes a link at the last component fail the open, and O_NONBLOCK keeps a FIFO with
  // no writer from blocking it.
  auto fd = OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    struct stat lst {};
    // ELOOP can also come from too many links earlier in the path, so lstat confirms the last
    // component itself is a link before the message says so.
    if (fd.error().sys_errno() == ELOOP && ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      return Fail(fmt::format("{} is a symbolic link: not followed", path));
    }
    return Fail(fd.error());
  }
  struct stat own {};
  // Fills the caller's stat when one is given and a local one otherwise, so the checks below work
  // either way.
  struct stat& s = st != nullptr ? *st : own;
  if (::fstat(fd->get(), &s) != 0) {
    return Fail(Error::Sys("fstat", path, errno));
  }
  if (!S_ISREG(s.st_mode)) {
    return Fail(fmt::format("{} is not a regular file", path));
  }
  if (static_cast<std::uint64_t>(s.st_size) > maxBytes) {
    return Fail(fmt::format("{} is larger than {} bytes", path, maxBytes));
  }
  return fd;
}

Result<std::string> ReadPlainFile(const std::string& path, std::uint64_t maxBytes) {
  struct stat st {};
  auto fd = OpenPlainFile(path, maxBytes, &st);
  if (!fd) {
    return Fail(fd.error());
  }
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  // The file may grow after fstat: the cap holds for what is read, not for what was stat'ed.
  return readRest(fd->get(), path, std::move(data), maxBytes);
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return Fail(Error::Sys("mkdir", dir, ENOTDIR));
  }
  const std::string parent = path::DirOf(dir);
  // Recursion ends at "." and "/", which DirOf returns for "a" and "/a", and at a path that is its
  // own parent.
  if (parent != dir && parent != "." && parent != "/") {
    if (auto made = MkdirAll(parent, mode); !made) {
      return made;
    }
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it in between; only a directory will do.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return {};
    }
    return Fail(Error::Sys("mkdir", dir, err));
  }
  return {};
}

}  // namespace mhaven
