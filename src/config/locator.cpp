/*
 * Finds, vets and loads the configuration file. ResolvePath builds an ordered list of candidates:
 * the -c path, three environment variables, then the two role file names beside the executable, in
 * the working directory and under the host's /etc. It takes the first one stat accepts.
 * ensureStrictPerms then refuses links, non-regular files, places outside the allowed bases and,
 * for root, files another user could control, and it repairs owner and mode. LoadDefault and
 * LoadForCheck run the same sequence (RequireGivenPath, ResolvePath, ensureStrictPerms, load); the
 * check describes would-be repairs in a list instead of making them.
 */
#include "config/locator.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <optional>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/format.h"
#include "common/path.h"
#include "common/unicode.h"
#include "config/internal.h"
#include "fileutil/atomic_write.h"
#include "logging/logging.h"

namespace mhaven::config {

namespace {

constexpr std::string_view kAgentFile = "mhavenagent.conf";
constexpr std::string_view kNodeFile = "mhavennode.conf";

// readlink adds no terminator, so the buffer is cut to the byte count it returns. A failure
// carries the link path and errno.
Result<std::string> readLink(const std::string& p) {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
  if (n < 0) {
    return Fail(Error::Sys("readlink", p, errno));
  }
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// File names in role order: the node's first when the executable's name says "node".
std::vector<std::string> roleOrder(const HostParts& host) {
  // The base name is compared after lower-casing, so "/usr/sbin/MHavenNode" gives "mhavennode",
  // which contains "node", and the node file is tried first. When the executable path cannot be
  // had, the agent file leads.
  if (auto exe = host.executablePath()) {
    const std::string base = unicode::Lower(path::Base(*exe));
    if (base.find("node") != std::string::npos) {
      return {std::string(kNodeFile), std::string(kAgentFile)};
    }
  }
  return {std::string(kAgentFile), std::string(kNodeFile)};
}

// An empty candidate (no -c, or an unset variable) is never passed to stat. stat follows links, so
// a link counts only when its target exists.
bool statable(const std::string& p) {
  struct stat st{};
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

// An unset variable and one set to "" both give "", which statable then skips.
std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Cleaning keeps the joined candidate tidy: "/opt/bin/" and "mhavenagent.conf" give
// "/opt/bin/mhavenagent.conf".
std::string joinPath(const std::string& dir, const std::string& name) {
  return path::Clean(dir + "/" + name);
}

// realpath with a null buffer allocates its result, which has to be released with free. On failure
// errno is left for the caller to read.
std::optional<std::string> realPath(const std::string& p) {
  char* real = ::realpath(p.c_str(), nullptr);
  if (real == nullptr) {
    return std::nullopt;
  }
  std::string out(real);
  std::free(real);
  return out;
}

}  // namespace

// Only a failed readlink is an error. When realpath fails or gives an empty string, the unresolved
// link text is returned.
Result<std::string> selfExecutable() {
  auto exe = readLink("/proc/self/exe");
  if (!exe) {
    return exe;
  }
  if (char* real = ::realpath(exe->c_str(), nullptr); real != nullptr) {
    std::string resolved(real);
    std::free(real);
    if (!resolved.empty()) {
      return resolved;
    }
  }
  return exe;
}

Result<std::string> ResolvePath(const HostParts& host, const std::string& cliPath) {
  // The order is the priority: the first statable entry wins, so a -c path shadows every
  // environment variable. Relative entries resolve against the working directory.
  std::vector<std::string> candidates = {cliPath, envOrEmpty("MHAVENAGENT_CONFIG"),
                                         envOrEmpty("MHAVENNODE_CONFIG"),
                                         envOrEmpty("MHAVEN_CONFIG")};
  const auto names = roleOrder(host);
  if (auto exe = host.executablePath()) {
    for (const auto& n : names) {
      candidates.push_back(joinPath(path::Dir(*exe), n));
    }
  }
  // Bare names, looked up relative to the working directory.
  for (const auto& n : names) {
    candidates.push_back(n);
  }
  for (const auto& n : names) {
    candidates.push_back(joinPath(host.etcDir, n));
  }
  for (const auto& c : candidates) {
    if (statable(c)) {
      return c;
    }
  }
  return Fail(
      "no configuration file found (use -c, MHAVEN{AGENT,NODE,_}CONFIG, next to the binary, CWD, "
      "or OS default)");
}

// Type letters come first, then set-uid, set-gid, a "c" for character devices, and sticky. "-"
// stands in only when none of these applies. The nine permission bits follow, from 0400 down to
// 0001: 0100640 gives "-rw-r-----" and 041777 gives "dtrwxrwxrwx".
std::string modeString(mode_t mode) {
  std::string out;
  const auto type = mode & S_IFMT;
  if (type == S_IFDIR) out += 'd';
  if (type == S_IFLNK) out += 'L';
  if (type == S_IFBLK || type == S_IFCHR) out += 'D';
  if (type == S_IFIFO) out += 'p';
  if (type == S_IFSOCK) out += 'S';
  if ((mode & S_ISUID) != 0) out += 'u';
  if ((mode & S_ISGID) != 0) out += 'g';
  if (type == S_IFCHR) out += 'c';
  if ((mode & S_ISVTX) != 0) out += 't';
  if (out.empty()) {
    out = "-";
  }
  constexpr std::string_view rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    out += (mode & (1u << (8 - i))) != 0 ? rwx[static_cast<std::size_t>(i)] : '-';
  }
  return out;
}

Result<Allowed> isAllowedConfigPath(const HostParts& host, const std::string& p) {
  // The path is allowed when, made absolute, it equals or lies under the host's /etc, the working
  // directory, or the directory of the executable with links resolved. Failing to make `p`
  // absolute, to read the working directory or to get the executable is an error.
  auto abs = path::Abs(p);
  if (!abs) {
    return Fail(Error::Wrap(fmt::format("resolve absolute config path {}", Quote(p)), abs.error()));
  }
  auto cwd = path::Getwd();
  if (!cwd) {
    return Fail(Error::Wrap("resolve current working directory", cwd.error()));
  }
  auto exe = host.executablePath();
  if (!exe) {
    return Fail(Error::Wrap("resolve executable path", exe.error()));
  }
  std::string exeResolved = *exe;
  if (char* real = ::realpath(exe->c_str(), nullptr); real != nullptr) {
    if (*real != '\0') {
      exeResolved = real;
    }
    std::free(real);
  }
  for (const std::string& base : {host.etcDir, *cwd, path::Dir(exeResolved)}) {
    auto baseAbs = path::Abs(base);
    // A base that cannot be made absolute is skipped rather than failing the whole check.
    if (!baseAbs) {
      continue;
    }
    // The separator keeps "/etcetera" out of "/etc"; a base of "/" therefore admits only "/".
    if (*abs == *baseAbs || abs->starts_with(*baseAbs + "/")) {
      return Allowed{true, ""};
    }
  }
  return Allowed{false, fmt::format("path is outside allowed directories ({})", *abs)};
}

Result<std::optional<std::string>> untrustedByRoot(const HostParts& host, const std::string& file,
                                                   const struct stat& st) {
  auto abs = path::Abs(file);
  if (!abs) {
    return Fail(
        Error::Wrap(fmt::format("resolve absolute config path {}", Quote(file)), abs.error()));
  }
  // Judged by where the file really is: a link among the directories must not let a place
  // that another user controls pass for /etc.
  const std::string dirName = path::Dir(*abs);
  const auto dir = realPath(dirName);
  if (!dir) {
    const int err = errno;
    return Fail(Error::Wrap(fmt::format("resolve config directory {}", Quote(dirName)),
                            Error::Sys("realpath", dirName, err)));
  }
  // When /etc itself cannot be resolved, its configured name is compared as written.
  const std::string etc = realPath(host.etcDir).value_or(host.etcDir);
  // A file whose real directory is /etc or below is accepted at once, whatever its owner; the
  // caller repairs ownership afterwards.
  if (*dir == etc || dir->starts_with(etc + "/")) {
    return std::optional<std::string>();
  }
  // Outside /etc the file itself must belong to root. `st` is the status the caller took of this
  // same path.
  if (st.st_uid != 0) {
    return std::optional<std::string>(fmt::format("owned by uid {}, not root", st.st_uid));
  }
  // Whoever can write a directory on the way can put another file in this one's place after
  // it was checked. A sticky directory of root's (such as /tmp) lets nobody else move root's
  // entries, and the entry below it is checked in its turn.
  for (std::string d = *dir;; d = path::Dir(d)) {
    struct stat ds{};
    // Every level is a realpath result or one of its parents, so no level is a link, and lstat
    // sees the directory itself.
    if (::lstat(d.c_str(), &ds) != 0) {
      const int err = errno;
      return Fail(Error::Wrap(fmt::format("lstat config directory {}", Quote(d)),
                              Error::Sys("lstat", d, err)));
    }
    if (ds.st_uid != 0) {
      return std::optional<std::string>(
          fmt::format("directory {} is owned by uid {}, not root", d, ds.st_uid));
    }
    const bool othersWrite = (ds.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // Group or other write is tolerated only with the sticky bit: /tmp at mode 01777 and owned by
    // root passes, and the walk goes on upward.
    if (othersWrite && (ds.st_mode & S_ISVTX) == 0) {
      return std::optional<std::string>(fmt::format(
          "directory {} is writable by other users (mode={})", d, modeString(ds.st_mode)));
    }
    // "/" is checked before the loop stops, so the root directory's own owner and mode are judged
    // too.
    if (d == "/") {
      break;
    }
  }
  return std::optional<std::string>();
}

Result<std::string> ensureStrictPerms(const HostParts& host, const std::string& p, bool allowUnsafe,
                                      std::vector<std::string>* unrepaired) {
  struct stat st{};
  // lstat, not stat, so that a link is seen as a link rather than as its target.
  if (::lstat(p.c_str(), &st) != 0) {
    return Fail(Error::Wrap(fmt::format("lstat config {}", Quote(p)), Error::Sys("lstat", p, errno)));
  }
  std::string target = p;
  if (S_ISLNK(st.st_mode)) {
    if (!allowUnsafe) {
      return Failf(
          "refusing symlink config path {} for safety (use --allow-unsafe-config-path to override)",
          Quote(p));
    }
    // The operator asked for this link: follow it once, and from then on work on its target
    // exactly as on any configuration file, never through a further link.
    auto dest = readLink(p);
    if (!dest) {
      return Fail(Error::Wrap(fmt::format("read config link {}", Quote(p)), dest.error()));
    }
    // A relative link text is taken relative to the link's own directory. A link /etc/m/a.conf
    // holding "real.conf" gives "/etc/m/real.conf".
    target = dest->starts_with('/') ? *dest : path::Dir(p) + "/" + *dest;
    // lstat again, so a chain of links is refused rather than followed further.
    if (::lstat(target.c_str(), &st) != 0) {
      return Fail(Error::Wrap(fmt::format("lstat config {}", Quote(target)),
                              Error::Sys("lstat", target, errno)));
    }
    if (S_ISLNK(st.st_mode)) {
      return Failf("refusing config path {}: its target {} is another symlink", Quote(p),
                   Quote(target));
    }
  }
  // When a link was followed this tests the target, so directories, devices and FIFOs are refused
  // either way.
  if (!S_ISREG(st.st_mode)) {
    return Failf("refusing non-regular config path {} (mode={})", Quote(target),
                 modeString(st.st_mode));
  }
  if (!allowUnsafe) {
    // Judged on `p`, the path as found, and only without the override.
    auto allowed = isAllowedConfigPath(host, p);
    if (!allowed) {
      return Fail(allowed.error());
    }
    if (!allowed->allowed) {
      return Failf(
          "refusing config path {}: {} (allowed base directories: /etc, executable dir, current "
          "working directory; use --allow-unsafe-config-path to override)",
          Quote(p), allowed->reason);
    }
  }

  // Root repairs a file under /etc as its own; anywhere else a file that another user controls
  // is not root's to take over, override or not, and is left untouched and unread.
  if (::geteuid() == 0) {
    // Uses the status already taken of the target, so the owner judged is that of the very file
    // that would be repaired.
    auto untrusted = untrustedByRoot(host, target, st);
    if (!untrusted) {
      return Fail(untrusted.error());
    }
    if (*untrusted) {
      return Failf(
          "refusing config path {}: {} \u2014 move it to /etc, or make it and every directory "
          "above it owned by root and writable only by root",
          Quote(target), **untrusted);
    }
  }

  // Only root takes ownership, so for other users only the mode can need repair. Any mode other
  // than exactly 0600 counts: both 0640 and 0400 get repaired.
  const bool needOwner = ::geteuid() == 0 && st.st_uid != 0;
  const bool needMode = (st.st_mode & 0777) != 0600;
  if (!needOwner && !needMode) {
    return target;
  }
  // Check mode: describe each pending repair and return the target untouched; the caller still
  // reads it.
  if (unrepaired != nullptr) {
    if (needOwner) {
      unrepaired->push_back(fmt::format(
          "[config] {} is owned by uid={}, not root \u2014 the daemon would change it to uid=0",
          target, st.st_uid));
    }
    if (needMode) {
      unrepaired->push_back(
          fmt::format("[config] {} has mode {:04o}, not 0600 \u2014 the daemon would change it to 0600",
                      target, st.st_mode & 0777));
    }
    return target;
  }
  // One no-follow call does both repairs. Ownership goes to uid 0 with the file's group kept, and
  // the mode becomes 0600. The error names whichever repair was attempted.
  if (auto r = fileutil::ChownChmodNoFollow(
          target, needOwner ? fileutil::Ownership::kSet : fileutil::Ownership::kKeep, 0, st.st_gid,
          needMode ? fileutil::FileMode::kSet : fileutil::FileMode::kKeep, 0600);
      !r) {
    if (needOwner && needMode) {
      return Fail(Error::Wrap(fmt::format("set owner/mode on {}", target), r.error()));
    }
    if (needOwner) {
      return Fail(Error::Wrap(fmt::format("chown {} to root", target), r.error()));
    }
    return Fail(Error::Wrap(fmt::format("chmod {} to 0600", target), r.error()));
  }
  // Logged only after the change succeeded, with the old values taken from `st`.
  if (needOwner) {
    logging::Printf("[config] fixed owner on {}: uid={} -> uid=0", target, st.st_uid);
  }
  if (needMode) {
    logging::Printf("[config] fixed permissions on {}: {} -> 0600", target, Octal(st.st_mode & 0777));
  }
  return target;
}

// A -c path names the one file the operator means: when it is missing, another file found further
// down the search would run the node with a configuration nobody asked for.
Status RequireGivenPath(const std::string& cliPath) {
  // Without -c there is nothing to require, and the search alone decides.
  if (cliPath.empty()) {
    return {};
  }
  struct stat st{};
  // Only existence is tested here. Links, file type and permissions are judged later by
  // ensureStrictPerms.
  if (::lstat(cliPath.c_str(), &st) != 0) {
    return Fail(Error::Wrap(fmt::format("-c {}", Quote(cliPath)), Error::Sys("lstat", cliPath, errno)));
  }
  return {};
}

Result<Located> LoadDefault(const HostParts& host, const std::string& cliPath, bool allowUnsafe) {
  // The given path is required before the search runs, so a missing -c file can never fall through
  // to a candidate further down.
  if (auto given = RequireGivenPath(cliPath); !given) {
    return Fail(given.error());
  }
  auto found = ResolvePath(host, cliPath);
  if (!found) {
    return Fail(found.error());
  }
  // No problem list, so owner and mode are really repaired here.
  auto checked = ensureStrictPerms(host, *found, allowUnsafe, nullptr);
  if (!checked) {
    return Fail(checked.error());
  }
  // Read the file that was checked: for a followed link that is its target, so a link swapped
  // after the check cannot point the load elsewhere.
  auto cfg = Load(host, *checked);
  if (!cfg) {
    return Fail(cfg.error());
  }
  // The reported path is the one found (possibly relative, possibly the link), not the target that
  // was read.
  return Located{std::move(*cfg), *found};
}

}  // namespace mhaven::config

namespace mhaven::config {

Result<Located> LoadForCheck(const HostParts& host, const std::string& cliPath, bool allowUnsafe,
                             std::vector<std::string>& problems) {
  if (auto given = RequireGivenPath(cliPath); !given) {
    return Fail(given.error());
  }
  auto found = ResolvePath(host, cliPath);
  if (!found) {
    return Fail(found.error());
  }
  // With `problems`, repairs are only described; refusals still fail the check.
  auto checked = ensureStrictPerms(host, *found, allowUnsafe, &problems);
  if (!checked) {
    return Fail(checked.error());
  }
  // LoadStrict appends its objections to the same list, after any permission notes.
  auto cfg = LoadStrict(host, *checked, problems);
  if (!cfg) {
    return Fail(cfg.error());
  }
  return Located{std::move(*cfg), *found};
}

}  // namespace mhaven::config
