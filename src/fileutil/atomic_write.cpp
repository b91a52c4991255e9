#include "fileutil/atomic_write.h"

#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd.h"
#include "common/path.h"
#include "common/random.h"
#include "common/scope_exit.h"

namespace mhaven::fileutil {

namespace {

constexpr std::string_view kTempPrefix = ".tmp-";
// createTemp appends a 32-bit number in decimal.
constexpr std::size_t kMaxTempDigits = 10;

bool isTempName(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) {
    return false;
  }
  const std::string_view digits = name.substr(kTempPrefix.size());
  if (digits.empty() || digits.size() > kMaxTempDigits) {
    return false;
  }
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

struct TempFile {
  Fd fd;
  std::string path;
};

// Exclusive create, never following a link: a name that exists (file or planted link) is just
// a collision and another number is tried.
Result<TempFile> createTemp(const std::string& dir) {
  const std::string prefix = (dir.ends_with('/') ? dir : dir + "/") + std::string(kTempPrefix);
  int lastErr = EEXIST;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    // The number fills at most kMaxTempDigits digits: RemoveTempLeftovers recognises it so.
    std::string name =
        prefix + std::to_string(static_cast<std::uint32_t>(SystemRandom().Uint64()));
    auto fd = OpenFile(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd) {
      return TempFile{std::move(*fd), std::move(name)};
    }
    lastErr = fd.error().sys_errno();
    if (lastErr != EEXIST) {
      break;
    }
  }
  return Fail(Error::Sys("createtemp", prefix + "*", lastErr));
}

constexpr off_t kWritebackStep = off_t{8} << 20;

int syncFd(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace

Status AtomicWriteWith(const std::string& path, std::string_view data, mode_t perm,
                       Ownership owner, uid_t uid, gid_t gid, const Validator& validate) {
  return AtomicWriteStreamWith(
      path, [data](const ChunkSink& write) { return write(data); }, perm, owner, uid, gid,
      validate);
}

Status AtomicWriteStreamWith(const std::string& path, const Producer& produce, mode_t perm,
                             Ownership owner, uid_t uid, gid_t gid, const Validator& validate) {
  auto created = createTemp(path::DirOf(path));
  if (!created) {
    return Fail(created.error());
  }
  TempFile tmp = std::move(*created);
  // The temporary file goes on every way out, unless the rename has already given it away.
  ScopeExit removeTemp([&tmp] {
    tmp.fd.reset();
    ::unlink(tmp.path.c_str());
  });

  struct stat st{};
  if (::lstat(tmp.path.c_str(), &st) != 0) {
    return Fail(Error::Wrap("lstat temp file", Error::Sys("lstat", tmp.path, errno)));
  }
  if (S_ISLNK(st.st_mode)) {
    return Failf("refusing to rename symlink temp file: {}", tmp.path);
  }
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return Fail(Error::Wrap("lstat destination path", Error::Sys("lstat", path, errno)));
    }
  } else if (S_ISLNK(st.st_mode)) {
    return Failf("destination path is a symlink: {}", path);
  }

  // Write-back of what is already written starts while the rest is produced, so the flush
  // below finds most of a large file on its way to the disk already.
  off_t written = 0;
  off_t kicked = 0;
  const ChunkSink write = [&](std::string_view chunk) -> Status {
    if (int err = WriteAll(tmp.fd.get(), chunk); err != 0) {
      return Fail(Error::Sys("write", tmp.path, err));
    }
    written += static_cast<off_t>(chunk.size());
    if (written - kicked >= kWritebackStep) {
      // Only a hint: the flush below is what makes the data safe, so a failure is ignored.
      (void)::sync_file_range(tmp.fd.get(), kicked, written - kicked, SYNC_FILE_RANGE_WRITE);
      kicked = written;
    }
    return {};
  };
  if (auto produced = produce(write); !produced) {
    return produced;
  }
  // Through the descriptor, so the umask has no say and nobody can swap the name underneath.
  if (::fchmod(tmp.fd.get(), perm & 07777) != 0) {
    return Fail(Error::Sys("chmod", tmp.path, errno));
  }
  if (owner == Ownership::kSet && ::fchown(tmp.fd.get(), uid, gid) != 0) {
    return Fail(Error::FromErrno(errno));
  }
  if (int err = syncFd(tmp.fd.get()); err != 0) {
    return Fail(Error::Sys("sync", tmp.path, err));
  }
  if (auto closed = tmp.fd.close(tmp.path); !closed) {
    return closed;
  }
  if (validate) {
    if (auto ok = validate(tmp.path); !ok) {
      return ok;
    }
  }
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) {
    return Fail(Error::Sys("rename", tmp.path + " " + path, errno));
  }
  removeTemp.Release();
  return {};
}

Result<Leftovers> RemoveTempLeftovers(const std::string& path) {
  const std::string dir = path::DirOf(path);
  auto dirFd = OpenFile(dir, O_RDONLY | O_DIRECTORY);
  if (!dirFd) {
    return Fail(dirFd.error());
  }
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> list(::fdopendir(dirFd->get()));
  if (!list) {
    return Fail(Error::Sys("opendir", dir, errno));
  }
  // The checks and removals below stay relative to the directory that was opened, whatever
  // happens to its name meanwhile.
  const int at = dirFd->release();

  const uid_t self = ::geteuid();
  Leftovers out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(list.get());
    if (e == nullptr) {
      if (errno != 0) {
        return Fail(Error::Sys("readdir", dir, errno));
      }
      break;
    }
    const std::string name = e->d_name;
    if (!isTempName(name)) {
      continue;
    }
    // Whoever can write this directory (BIND's group, often) can plant entries with this name.
    // Only an unshared regular file of our own is ours: a link is never followed, and a file
    // with a second name is somebody's data even if it was our temporary once.
    struct stat st{};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != self || st.st_nlink != 1) {
      continue;
    }
    if (::unlinkat(at, name.c_str(), 0) != 0) {
      if (errno != ENOENT) {
        out.failures.push_back(Error::Sys("remove", dir + "/" + name, errno));
      }
      continue;
    }
    out.removed.push_back(name);
  }
  return out;
}

Status ChownChmodNoFollow(const std::string& path, Ownership owner, uid_t uid, gid_t gid,
                          FileMode mode, mode_t perm) {
  // O_NONBLOCK: a named pipe planted at the path must be refused below, not hang the open.
  auto fd = OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    return Fail(fd.error());
  }
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) {
    return Fail(Error::Sys("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Failf("refusing non-regular file: {}", path);
  }
  if (owner == Ownership::kSet && ::fchown(fd->get(), uid, gid) != 0) {
    return Fail(Error::Sys("chown", path, errno));
  }
  if (mode == FileMode::kSet && ::fchmod(fd->get(), perm & 0777) != 0) {
    return Fail(Error::Sys("chmod", path, errno));
  }
  return {};
}

}  // namespace mhaven::fileutil
