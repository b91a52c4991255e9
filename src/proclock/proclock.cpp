#include "proclock/proclock.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/path.h"

namespace mhaven::proclock {

std::vector<std::string> DefaultDirs() {
  const char* tmp = std::getenv("TMPDIR");
  return {"/run", tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp")};
}

namespace {

// The fallback directory is usually world-writable, so whatever sits at the lock path may have
// been planted: only a plain file of ours with no other names is good enough to truncate and
// write into.
Status checkLockFile(int fd, const std::string& lockPath) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    return Fail(Error::Sys("stat", lockPath, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Failf("refusing lock file {}: not a regular file", lockPath);
  }
  if (st.st_uid != ::geteuid()) {
    return Failf("refusing lock file {}: owned by uid {}, not by the running user (uid {})",
                 lockPath, st.st_uid, ::geteuid());
  }
  if (st.st_nlink > 1) {
    return Failf("refusing lock file {}: it has {} hard links", lockPath, st.st_nlink);
  }
  return {};
}

}  // namespace

void Lock::Release() {
  if (!fd_.valid()) {
    return;
  }
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

Result<Lock> Acquire(const std::string& name, const std::vector<std::string>& dirs) {
  Error last("no lock directory");
  for (const auto& dir : dirs) {
    const std::string lockPath = path::Clean(dir + "/" + name + ".lock");
    // No O_TRUNC: the file may be someone else's lock, and it is only rewritten once it is ours.
    auto fd = OpenFile(lockPath, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (!fd) {
      last = fd.error();
      continue;
    }
    if (auto ok = checkLockFile(fd->get(), lockPath); !ok) {
      last = ok.error();
      continue;
    }
    int rc;
    do {
      rc = ::flock(fd->get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EWOULDBLOCK) {
        return Failf("another instance is already running (lock held on {})", lockPath);
      }
      last = Error::Wrap(fmt::format("flock {}", lockPath), Error::FromErrno(errno));
      continue;
    }
    // The content is only informational, so failures here do not matter.
    if (::ftruncate(fd->get(), 0) != 0) {
    }
    (void)WriteAll(fd->get(), std::to_string(::getpid()) + "\n");
    if (::fsync(fd->get()) != 0) {
    }
    return Lock(std::move(*fd));
  }
  return Fail(Error::Wrap("cannot create lock file", last));
}

}  // namespace mhaven::proclock
