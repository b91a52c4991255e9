/*
 * Reads BIND's configuration without changing it. Include paths from each existing file in
 * namedConfCandidates are matched against the zones file, and the outcome is appended to the
 * health report. A slave-zone directory is derived from a template's file statement and searched
 * under slaveBaseDirs, and a directory can be tested by creating and removing a uniquely named
 * probe file. Both lists are globals read on every call.
 */
#include "dns/namedconf.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd.h"
#include "common/path.h"
#include "common/unicode.h"
#include "dns/text.h"

namespace mhaven::dns {

std::vector<std::string> namedConfCandidates = {
    "/etc/named.conf",
    "/etc/bind/named.conf",
    "/etc/bind/named.conf.local",
    "/usr/local/etc/named.conf",
};

std::vector<std::string> slaveBaseDirs = {
    "/var/named",
    "/var/cache/bind",
    "/etc/bind",
    "/etc/named",
};

namespace {

// A line longer than this ends the scan; includes found before it still count.
constexpr std::size_t kMaxLine = 64 * 1024;

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string absOrEmpty(std::string_view p) {
  auto a = path::Abs(p);
  return a ? *a : std::string();
}

// The pid and a per-thread 64-bit random value in 16 hex digits keep probe names of concurrent
// callers apart without locking.
std::string probeName() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".mhaven-writetest-{}-{:016x}", ::getpid(), rng());
}

}  // namespace

std::vector<std::string> readNamedConfIncludes(const std::string& confPath) {
  std::vector<std::string> out;
  auto data = ReadFile(confPath, O_NONBLOCK);
  if (!data) {
    return out;
  }
  const std::string dir = path::Dir(confPath);
  std::string_view rest = *data;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.size() >= kMaxLine) {
      break;
    }
    // A last line without a newline is still scanned, then the loop ends.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    line = unicode::TrimSpace(line);
    if (!unicode::Lower(line).starts_with("include")) {
      continue;
    }
    const auto q1 = line.find('"');
    if (q1 == std::string_view::npos) {
      continue;
    }
    const auto q2 = line.find('"', q1 + 1);
    if (q2 == std::string_view::npos) {
      continue;
    }
    // Takes the text between the first two quotes, e.g. include "zones.conf"; in
    // /etc/bind/named.conf yields /etc/bind/zones.conf.
    const std::string_view inc = line.substr(q1 + 1, q2 - q1 - 1);
    if (inc.starts_with('/')) {
      out.emplace_back(inc);
    } else {
      out.push_back(path::Join(dir, inc));
    }
  }
  return out;
}

void checkZonesFileIncluded(HealthReport& report, const std::string& zonesFile) {
  if (zonesFile.empty()) {
    return;
  }
  // Compared both as absolute paths and as written, so a match still holds when path::Abs fails
  // for either side.
  auto abs = path::Abs(zonesFile);
  const std::string target = abs ? *abs : zonesFile;
  for (const auto& conf : namedConfCandidates) {
    if (!exists(conf)) {
      continue;
    }
    for (const auto& inc : readNamedConfIncludes(conf)) {
      if (absOrEmpty(inc) == target || inc == zonesFile) {
        report.Results.push_back({"zones-included", true, fmt::format("{} is included in {}", zonesFile, conf)});
        return;
      }
    }
  }
  report.Results.push_back(
      {"zones-included", false,
       fmt::format("{} is NOT included in any named.conf — BIND won't load the slave zones!", zonesFile)});
  report.Healthy = false;
}

std::string detectSlavesDir(std::string_view tmpl, const std::string& zonesFile) {
  const LoweredText low = lowerMapped(tmpl);
  // Only the first occurrence counts; the offset of 5 below skips "file" and its separator.
  auto at = low.text.find("file ");
  if (at == std::string::npos) {
    at = low.text.find("file\t");
  }
  if (at == std::string::npos) {
    return "";
  }
  // The search ran on the lower-cased text; the quotes are looked for in the text as written,
  // from the same place.
  const std::string_view after = tmpl.substr(low.original(at + 5));
  const auto q1 = after.find('"');
  if (q1 == std::string_view::npos) {
    return "";
  }
  const auto q2 = after.find('"', q1 + 1);
  if (q2 == std::string_view::npos) {
    return "";
  }
  std::string file(after.substr(q1 + 1, q2 - q1 - 1));
  // Placeholders become sample values so the path has a concrete shape; only its directory part is
  // used.
  file = replaceAll(file, "[%DOMAIN_NAME%]", "example.com");
  file = replaceAll(file, "[%SERVER_IP%]", "127.0.0.1");

  if (file.starts_with('/')) {
    return path::Dir(file);
  }
  // For a relative file such as slaves/x.db, sub is "slaves": /var/named/slaves,
  // /var/cache/bind/slaves and so on are tried, the first existing one wins, else it goes beside
  // the zones file, else it stays relative.
  const std::string sub = path::Dir(file);
  for (const auto& base : slaveBaseDirs) {
    std::string cand = path::Join(base, sub);
    if (exists(cand)) {
      return cand;
    }
  }
  if (!zonesFile.empty()) {
    return path::Join(path::Dir(zonesFile), sub);
  }
  return sub;
}

bool dirWritable(const std::string& dir) {
  if (dir.empty()) {
    return false;
  }
  // Opening the directory first pins it, so the probe is created and removed relative to that
  // descriptor even if the path is renamed meanwhile.
  auto dfd = OpenFile(dir, O_RDONLY | O_DIRECTORY);
  if (!dfd) {
    return false;
  }
  // The directory may be writable by BIND's own user while this runs as root: the probe is a
  // fresh name created exclusively, never a link followed or an existing file truncated, and
  // only the file this call made is removed again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string name = probeName();
    const int fd = ::openat(dfd->get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      // A name collision or an interrupted call retries with a new name; any other error, such as
      // EACCES, means not writable.
      if (errno == EEXIST || errno == EINTR) {
        continue;
      }
      return false;
    }
    Fd probe(fd);
    struct stat made {};
    struct stat now {};
    // Removes only when the name still refers to the inode just created; true is returned either
    // way, since creation succeeded.
    if (::fstat(probe.get(), &made) == 0 &&
        ::fstatat(dfd->get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        made.st_dev == now.st_dev && made.st_ino == now.st_ino) {
      ::unlinkat(dfd->get(), name.c_str(), 0);
    }
    return true;
  }
  // Eight collisions in a row count as not writable.
  return false;
}

}  // namespace mhaven::dns
