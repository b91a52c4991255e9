#include "bind/writer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <bit>
#include <cstdint>
#include <ctime>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/format.h"
#include "common/path.h"
#include "common/process.h"
#include "common/random.h"
#include "common/scope_exit.h"
#include "common/strings.h"
#include "common/unicode.h"
#include "bind/checkconf.h"
#include "fileutil/atomic_write.h"
#include "logging/logging.h"

namespace mhaven::bind {

Validator CheckconfValidator(checkconf::HostParts checker, std::function<void()> whileRunning) {
  return [checker = std::move(checker), whileRunning = std::move(whileRunning)](const std::string& path,
                                                                               std::size_t zones) {
    return checkconf::Run(checker, path, zones, whileRunning);
  };
}

namespace {

constexpr std::string_view kDomainPlaceholder = "[%DOMAIN_NAME%]";
constexpr std::string_view kAddressPlaceholder = "[%SERVER_IP%]";

// The sample rendered for the template check: a name that can never be delegated and an
// address reserved for documentation, so the probe cannot point BIND anywhere real.
constexpr std::string_view kSampleZone = "mhaven-tplcheck.invalid";
constexpr std::string_view kSampleAddress = "192.0.2.1";

constexpr mode_t kDirMode = 0755;
constexpr mode_t kSharedMode = 0640;
constexpr mode_t kPublicMode = 0644;

// A literal IPv4 address in dotted decimal without leading zeros, or a literal IPv6 address;
// anything else (prefix length, port, zone index, host name) is refused.
bool isAddressLiteral(std::string_view s) {
  if (s.empty() || s.size() > INET6_ADDRSTRLEN || s.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string text(s);
  in6_addr buf{};
  if (text.find(':') == std::string::npos) {
    return ::inet_pton(AF_INET, text.c_str(), &buf) == 1;
  }
  return ::inet_pton(AF_INET6, text.c_str(), &buf) == 1;
}

// `s` cut at each occurrence of `sep`, found left to right without overlap as ReplaceAll finds
// them.
std::vector<std::string_view> splitOn(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (auto at = s.find(sep); at != std::string_view::npos; at = s.find(sep, start)) {
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.push_back(s.substr(start));
  return out;
}

// Appends render(tmpl, name, ip) to a buffer without building the block apart: the template is
// cut at its placeholders once, and each zone is appended piece by piece. That is the same text
// whenever the name cannot take part in an address placeholder (it is not empty and holds none
// of that placeholder's characters), which every validated zone name satisfies; any other name
// goes through render() itself.
class BlockAppender {
 public:
  explicit BlockAppender(std::string_view tmpl) : tmpl_(tmpl) {
    for (std::string_view piece : splitOn(tmpl, kDomainPlaceholder)) {
      pieces_.push_back(splitOn(piece, kAddressPlaceholder));
    }
    for (char c : kAddressPlaceholder) {
      unsafe_[static_cast<unsigned char>(c)] = true;
    }
  }

  void append(std::string& out, std::string_view name, std::string_view ip) const {
    if (name.empty() || std::any_of(name.begin(), name.end(), [this](char c) {
          return unsafe_[static_cast<unsigned char>(c)];
        })) {
      out += render(tmpl_, name, ip);
      return;
    }
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      if (i > 0) {
        out.append(name);
      }
      const auto& parts = pieces_[i];
      for (std::size_t j = 0; j < parts.size(); ++j) {
        if (j > 0) {
          out.append(ip);
        }
        out.append(parts[j]);
      }
    }
  }

 private:
  std::string_view tmpl_;
  std::vector<std::vector<std::string_view>> pieces_;
  bool unsafe_[256] = {};
};

// Remembers the first zone of each name. Open addressing over one word per slot (32 bits of
// the name's hash and the zone's position), at most half full: a node-based map spends an
// allocation and several cache misses per zone, which at a million zones is most of a write.
class FirstOfName {
 public:
  explicit FirstOfName(const ZoneSource& zones) : zones_(zones) {
    const std::size_t cap = std::bit_ceil(std::max<std::size_t>(16, zones.size() * 2));
    slots_.assign(cap, 0);
    mask_ = cap - 1;
  }

  // The position of the first zone named `name` (the zone at position `i`); `i` itself when it
  // is the first.
  std::size_t firstOf(std::size_t i, std::string_view name) {
    const std::size_t h = std::hash<std::string_view>{}(name);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t pos = h & mask_;; pos = (pos + 1) & mask_) {
      const std::uint64_t slot = slots_[pos];
      if (slot == 0) {
        slots_[pos] = (static_cast<std::uint64_t>(tag) << 32) | (i + 1);
        return i;
      }
      const std::size_t other = static_cast<std::size_t>(slot & 0xFFFFFFFFU) - 1;
      if (static_cast<std::uint32_t>(slot >> 32) == tag && at(other).Name == name) {
        return other;
      }
    }
  }

  ZoneRef at(std::size_t i) const {
    ZoneRef z;
    zones_.read(i, std::span<ZoneRef>(&z, 1));
    return z;
  }

 private:
  const ZoneSource& zones_;
  std::vector<std::uint64_t> slots_;
  std::size_t mask_ = 0;
};

// Calls f(position, zone) for every zone of the source in order, reading it in runs.
template <class F>
bool forEachZone(const ZoneSource& zones, F&& f) {
  constexpr std::size_t kRun = 1024;
  ZoneRef run[kRun];
  const std::size_t n = zones.size();
  for (std::size_t from = 0; from < n;) {
    const std::size_t got = zones.read(from, std::span<ZoneRef>(run, std::min(kRun, n - from)));
    if (got == 0) {
      return true;
    }
    for (std::size_t k = 0; k < got; ++k) {
      if (!f(from + k, run[k])) {
        return false;
      }
    }
    from += got;
  }
  return true;
}

// The rendered file goes out in pieces of about this size: big enough that the write calls
// cost nothing, small enough to stay in the cache and never fault in a fresh buffer.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

// Renders every zone not marked in `dropped` (empty: none is) and hands the text to `sink` in
// pieces, in file order.
Status renderZones(const std::string& tmpl, const ZoneSource& zones,
                   const std::vector<bool>& dropped, const fileutil::ChunkSink& sink) {
  const bool addNewline = !tmpl.ends_with('\n');
  const BlockAppender blocks(tmpl);
  std::string chunk;
  chunk.reserve(kChunkBytes + tmpl.size() + 1024);
  Status st;
  forEachZone(zones, [&](std::size_t i, const ZoneRef& z) {
    if (!dropped.empty() && dropped[i]) {
      return true;
    }
    // The address goes in exactly as it passed the check: white space around it is only
    // harmless to BIND's parser when it is a plain blank, so none is carried over.
    blocks.append(chunk, z.Name, unicode::TrimSpace(z.IP));
    if (addNewline) {
      chunk += '\n';
    }
    if (chunk.size() >= kChunkBytes) {
      st = sink(chunk);
      chunk.clear();
    }
    return st.has_value();
  });
  if (st && !chunk.empty()) {
    st = sink(chunk);
  }
  return st;
}

// What the file written is to BIND.
enum class FileUse {
  // BIND's configuration includes it: it is checked whole by `validate` before it replaces the
  // old one, and activated with `rndc reconfig` through `rndcPath`.
  kIncluded,
  // The node's record of what BIND should hold: BIND never reads it, so it is neither checked
  // nor activated, and `validate` and `rndcPath` are not used.
  kRecord,
  // Included by BIND's configuration, but BIND already holds what changed (it was told zone by
  // zone at run time): replaced without a whole check and without a reconfig, and the accepted
  // copy is left for the caller to move.
  kBase,
};
Result<Written> writeZones(const Validator& validate, State* state, const std::string& zonesFile,
                           const std::string& tmpl, FileUse use, const std::string& rndcPath,
                           const ZoneSource& zones, std::vector<std::string>* names,
                           const ReconfigLimit& limit = {}, const StepWatch& watch = {});

enum class GroupLookup { kMissing, kFound };

// The group's id from the system group database; kMissing also when the lookup itself fails.
GroupLookup lookupGroup(const char* name, gid_t& gid) {
  long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::string buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384, '\0');
  group grp{};
  group* found = nullptr;
  int rc;
  while ((rc = ::getgrnam_r(name, &grp, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (std::size_t{1} << 24)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || found == nullptr) {
    return GroupLookup::kMissing;
  }
  gid = found->gr_gid;
  return GroupLookup::kFound;
}

struct Permissions {
  mode_t mode = kPublicMode;
  fileutil::Ownership owner = fileutil::Ownership::kKeep;
  gid_t gid = 0;
};

// BIND reads the file as its own group, so only that group needs read access. The first name
// that exists decides: a `named` group with id 0 leaves the file world-readable rather than
// handing it to a `bind` group that BIND on this host does not run as.
Permissions choosePermissions() {
  for (const char* name : {"named", "bind"}) {
    gid_t gid = 0;
    if (lookupGroup(name, gid) == GroupLookup::kMissing) {
      continue;
    }
    if (gid >= 1) {
      return {kSharedMode, fileutil::Ownership::kSet, gid};
    }
    return {};
  }
  return {};
}

std::string tempDir() {
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

std::int64_t mtimeNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Whether the zones file is still the one BIND accepted and holds exactly what `produce` renders.
// The pieces are compared with the file as they come, so neither is ever held whole, and the
// rendering stops at the first difference.
bool stillAccepted(const std::string& zonesFile, const State::Accepted& acc,
                   const fileutil::Producer& produce) {
  auto fd = OpenFile(zonesFile, O_RDONLY | O_NOFOLLOW);
  if (!fd) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != acc.dev ||
      st.st_ino != acc.ino || st.st_size != acc.size || mtimeNs(st) != acc.mtimeNs) {
    return false;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  std::string buf;
  std::size_t at = 0;
  const fileutil::ChunkSink compare = [&](std::string_view piece) -> Status {
    if (piece.size() > size - at) {
      return Fail("longer than the file in place");
    }
    buf.resize(piece.size());
    std::size_t got = 0;
    while (got < piece.size()) {
      const ssize_t n = ::read(fd->get(), buf.data() + got, piece.size() - got);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return Fail("the file in place ended early");
      }
      got += static_cast<std::size_t>(n);
    }
    if (piece != buf) {
      return Fail("differs from the file in place");
    }
    at += piece.size();
    return {};
  };
  return produce(compare).has_value() && at == size;
}

// Gives `from`'s file the name `to` as well, replacing whatever `to` was in one rename, so a
// reader of `to` sees the old or the new file and never neither.
Status linkOver(const std::string& from, const std::string& to) {
  const std::string tmp = fmt::format("{}/.tmp-link-{}-{:016x}", path::DirOf(to), ::getpid(),
                                      SystemRandom().Uint64());
  if (::link(from.c_str(), tmp.c_str()) != 0) {
    return Fail(Error::Sys("link", from + " " + tmp, errno));
  }
  if (::rename(tmp.c_str(), to.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::Sys("rename", tmp + " " + to, err));
  }
  if (auto dir = OpenFile(path::DirOf(to), O_RDONLY | O_DIRECTORY); dir) {
    ::fsync(dir->get());
  }
  return {};
}

bool isRegular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Puts the file BIND last accepted back in place of one it refused. Without a kept copy the
// node never saw BIND accept anything, and an empty file is the one content BIND is sure to load.
Status restoreAccepted(const std::string& zonesFile, const Permissions& perms) {
  const std::string copy = AcceptedCopyPath(zonesFile);
  if (isRegular(copy)) {
    return linkOver(copy, zonesFile);
  }
  return fileutil::AtomicWriteWith(zonesFile, "", perms.mode, perms.owner, 0, perms.gid, {});
}

}  // namespace


Status CheckMasterAddress(std::string_view zone, std::string_view ip) {
  if (isAddressLiteral(unicode::TrimSpace(ip))) {
    return {};
  }
  return Failf(
      "zone {} has invalid master IP {} \u2014 refusing to rewrite zones.conf (fix the agent's IP "
      "on the controller)",
      zone, Quote(ip));
}

std::string AcceptedCopyPath(const std::string& zonesFile) {
  return path::DirOf(zonesFile) + "/." + path::Base(zonesFile) + ".accepted";
}

std::string render(std::string_view tmpl, std::string_view name, std::string_view ip) {
  return ReplaceAll(ReplaceAll(tmpl, kDomainPlaceholder, name), kAddressPlaceholder, ip);
}

namespace {

// Writes `content` into a private temporary directory and hands it to the validator as a file of
// `zones` zones. The outer error: no verdict could be had because the file could not be written.
Result<Status> validateText(const Validator& validate, std::string_view what,
                            const std::string& content, std::size_t zones) {
  std::string dir = tempDir() + "/mhaven-tplcheck-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    return Fail(Error::Wrap(what, Error::Sys("mkdtemp", dir, errno)));
  }
  const ScopeExit cleanup([&dir] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  const std::string probe = dir + "/probe.conf";
  {
    auto fd = OpenFile(probe, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd) {
      return Fail(Error::Wrap(what, fd.error()));
    }
    if (const int err = WriteAll(fd->get(), content); err != 0) {
      return Fail(Error::Wrap(what, Error::Sys("write", probe, err)));
    }
    if (auto st = fd->close(probe); !st) {
      return Fail(Error::Wrap(what, st.error()));
    }
  }
  return validate(probe, zones);
}

}  // namespace

Result<bool> templateSelfChecks(const Validator& validate, const std::string& tmpl) {
  auto verdict = validateText(validate, "template check", render(tmpl, kSampleZone, kSampleAddress),
                              1);
  if (!verdict) {
    return std::unexpected(std::move(verdict.error()));
  }
  if (*verdict) {
    return true;
  }
  // Only a checker that read the sample and found fault with it says something about the
  // template; one that never got that far says nothing, and skipping validation on its account
  // would let the environment switch validation off.
  if (checkconf::IsRejection(verdict->error())) {
    return false;
  }
  return Fail(Error::Wrap("template check", verdict->error()));
}

Status ValidateZoneStatements(const Validator& validate, const std::string& tmpl,
                              const std::vector<Zone>& zones) {
  if (zones.empty()) {
    return {};
  }
  std::string content;
  if (auto st = renderZones(tmpl, VectorSource(zones), {},
                            [&content](std::string_view chunk) -> Status {
                              content.append(chunk);
                              return {};
                            });
      !st) {
    return st;
  }
  auto verdict = validateText(validate, "zone check", content, zones.size());
  if (!verdict) {
    return std::unexpected(std::move(verdict.error()));
  }
  if (*verdict) {
    return {};
  }
  // As for the zones file: a template whose one-zone sample the checker refuses on its own makes
  // every statement fail, so its statements go unchecked rather than never.
  if (checkconf::IsRejection(verdict->error())) {
    auto sample = templateSelfChecks(validate, tmpl);
    if (!sample) {
      return std::unexpected(std::move(sample.error()));
    }
    if (!*sample) {
      return {};
    }
  }
  return std::unexpected(std::move(verdict->error()));
}

void RemoveLeftovers(const std::string& zonesFile) {
  if (unicode::TrimSpace(zonesFile).empty()) {
    return;
  }
  auto swept = fileutil::RemoveTempLeftovers(zonesFile);
  if (!swept) {
    // A directory that does not exist yet holds no leftovers; the write creates it.
    if (swept.error().sys_errno() != ENOENT) {
      logging::Printf("[writer] cannot check for leftover temporary files: {}", swept.error());
    }
    return;
  }
  if (!swept->removed.empty()) {
    logging::Printf("[writer] removed {} leftover temporary file(s) in {}: {}",
                    swept->removed.size(), path::DirOf(zonesFile), FormatList(swept->removed));
  }
  for (const Error& e : swept->failures) {
    logging::Printf("[writer] cannot remove leftover temporary file: {}", e);
  }
}

Result<Written> WriteZones(const Validator& validate, const std::string& zonesFile,
                           const std::string& tmpl, const std::string& rndcPath,
                           const std::vector<Zone>& zones) {
  std::vector<std::string> names;
  auto written = writeZones(validate, nullptr, zonesFile, tmpl, FileUse::kIncluded, rndcPath,
                            VectorSource(zones), &names);
  if (written) {
    written->names = std::move(names);
  }
  return written;
}

Result<Written> WriteZonesWith(const Validator& validate, State& state,
                               const std::string& zonesFile, const std::string& tmpl,
                               const std::string& rndcPath, const std::vector<Zone>& zones,
                               const ReconfigLimit& limit) {
  std::vector<std::string> names;
  auto written = writeZones(validate, &state, zonesFile, tmpl, FileUse::kIncluded, rndcPath,
                            VectorSource(zones), &names, limit);
  if (written) {
    written->names = std::move(names);
  }
  return written;
}

Result<Written> WriteZonesFrom(const Validator& validate, State* state,
                               const std::string& zonesFile, const std::string& tmpl,
                               const std::string& rndcPath, const ZoneSource& zones,
                               const ReconfigLimit& limit, const StepWatch& watch) {
  return writeZones(validate, state, zonesFile, tmpl, FileUse::kIncluded, rndcPath, zones, nullptr,
                    limit, watch);
}

Result<Written> WriteZonesFile(const std::string& zonesFile, const std::string& tmpl,
                               const std::vector<Zone>& zones) {
  std::vector<std::string> names;
  auto written =
      writeZones({}, nullptr, zonesFile, tmpl, FileUse::kRecord, "", VectorSource(zones), &names);
  if (written) {
    written->names = std::move(names);
  }
  return written;
}

Result<Written> WriteZonesFileFrom(const std::string& zonesFile, const std::string& tmpl,
                                   const ZoneSource& zones) {
  return writeZones({}, nullptr, zonesFile, tmpl, FileUse::kRecord, "", zones, nullptr);
}

Result<Written> WriteBaseFrom(const std::string& zonesFile, const std::string& tmpl,
                              const ZoneSource& zones) {
  return writeZones({}, nullptr, zonesFile, tmpl, FileUse::kBase, "", zones, nullptr);
}

Status KeepAsAccepted(const std::string& zonesFile) {
  return linkOver(zonesFile, AcceptedCopyPath(zonesFile));
}

std::chrono::nanoseconds ReconfigLimit::For(std::size_t zones) const {
  return std::max(floor, perZone * static_cast<std::int64_t>(std::min<std::size_t>(zones, INT32_MAX)));
}

ReconfigState ReadReconfigState(std::string_view status, std::chrono::system_clock::time_point asked) {
  std::optional<std::string> configured;
  bool failed = false;
  bool inProgress = false;
  for (std::string_view rest = status; !rest.empty();) {
    const auto nl = rest.find('\n');
    const std::string_view line = unicode::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.starts_with("last configured:")) {
      configured = std::string(unicode::TrimSpace(line.substr(16)));
    } else if (line == "reload/reconfig failed") {
      failed = true;
    } else if (line == "reload/reconfig in progress") {
      inProgress = true;
    }
  }
  if (inProgress) {
    return ReconfigState::kInProgress;
  }
  if (failed) {
    return ReconfigState::kFailed;
  }
  if (!configured) {
    return ReconfigState::kUnknown;
  }
  // BIND writes the time as in HTTP, always in GMT: "Wed, 16 Dec 2026 01:18:04 GMT".
  std::tm tm{};
  const char* end = ::strptime(configured->c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') {
    return ReconfigState::kUnknown;
  }
  const auto at = std::chrono::system_clock::from_time_t(::timegm(&tm));
  // BIND's time has whole seconds: the command counts as asked at the start of its second.
  return at >= std::chrono::floor<std::chrono::seconds>(asked) ? ReconfigState::kLoaded
                                                               : ReconfigState::kNotSince;
}

namespace {

// How long one `rndc status` waits for its answer. BIND answers other commands only once a
// reconfiguration is over, and drops unanswered a command that has waited more than a minute
// ("expired"), by when rndc itself has given up on it ("timed out"). Asked anew every half
// minute, one question fresh enough to be answered waits whenever the reconfiguration ends.
constexpr std::chrono::seconds kStatusAttempt{30};

// After rndc was killed at its limit, or gave up waiting by itself: BIND may have got the command
// and be loading still, or have loaded the file after all, or refused it, or never heard of it.
// `rndc status` waits for the end of a reconfiguration and then tells which; a status that got
// no answer is asked again until BIND answers or a further `limit` is spent. True: BIND took the
// new file.
Result<bool> tookAfterTimeout(const std::string& rndcPath, std::chrono::system_clock::time_point asked,
                              std::chrono::nanoseconds limit, const std::function<void()>& whileRunning) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool answered = false;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) {
      if (!answered) {
        return Failf("rndc status gave no answer within a further {}", FormatDuration(limit));
      }
      return Failf("BIND was still reconfiguring after a further {}", FormatDuration(limit));
    }
    proc::Command cmd{rndcPath, {"status"},
                      std::min<std::chrono::nanoseconds>(
                          std::max<std::chrono::nanoseconds>(left, kRndcTimeout), kStatusAttempt),
                      proc::Capture::kCombined};
    cmd.whileRunning = whileRunning;
    const proc::Outcome out = proc::Run(cmd);
    const std::string_view said = unicode::TrimSpace(out.output);
    if (out.timed_out || (!out.ok() && (said.ends_with(kRndcNoAnswer) || said.ends_with("expired")))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (whileRunning) {
        whileRunning();
      }
      continue;
    }
    if (!out.ok()) {
      return Failf("rndc status: {}", *out.error);
    }
    answered = true;
    switch (ReadReconfigState(out.output, asked)) {
      case ReconfigState::kLoaded:
        return true;
      case ReconfigState::kFailed:
        return false;
      case ReconfigState::kNotSince:
        return false;
      case ReconfigState::kUnknown:
        return Fail("rndc status names no time of configuration");
      case ReconfigState::kInProgress:
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (whileRunning) {
          whileRunning();
        }
        break;
    }
  }
}

// Every entry is checked, also those that de-duplication would drop: one bad address from the
// controller means its data cannot be trusted for this write.
Status checkAddresses(const ZoneSource& zones) {
  // Zones come grouped by master, so an address that just passed is not parsed again.
  std::optional<std::string_view> lastGood;
  std::optional<Error> badAddress;
  forEachZone(zones, [&](std::size_t, const ZoneRef& z) {
    if (lastGood && *lastGood == z.IP) {
      return true;
    }
    if (auto st = CheckMasterAddress(z.Name, z.IP); !st) {
      badAddress = std::move(st.error());
      return false;
    }
    lastGood = z.IP;
    return true;
  });
  if (badAddress) {
    return std::unexpected(std::move(*badAddress));
  }
  return {};
}

// Marks in `dropped` the entries of a name already met (the first one is kept, and a differing
// address of a later one logged), collects the names kept into `names` when given, and returns
// how many entries are kept.
std::size_t dropRepeatedNames(const ZoneSource& zones, std::vector<std::string>* names,
                              std::vector<bool>& dropped) {
  std::size_t count = zones.size();
  // A source that promises unique names has nothing to drop, which spares a million lookups.
  if (zones.namesUnique() && names == nullptr) {
    return count;
  }
  dropped.assign(zones.size(), false);
  FirstOfName first(zones);
  forEachZone(zones, [&](std::size_t i, const ZoneRef& z) {
    const std::size_t f = first.firstOf(i, z.Name);
    if (f == i) {
      if (names != nullptr) {
        names->emplace_back(z.Name);
      }
      return true;
    }
    dropped[i] = true;
    --count;
    if (const ZoneRef kept = first.at(f); kept.IP != z.IP) {
      logging::Printf("[dupe] zone {} has conflicting IPs: kept {}, skipped {}", z.Name, kept.IP, z.IP);
    }
    return true;
  });
  return count;
}

// How the file BIND reads is judged before it replaces the old one: by `validate` when the
// checker accepts a one-zone sample of the template. A template whose sample the checker rejects
// on its own (it names an ACL or key that only the main configuration defines, say) would make
// every real file fail too; such files are written unchecked rather than never.
Result<fileutil::Validator> fileCheck(const Validator& validate, const std::string& tmpl, std::size_t count,
                                      const StepWatch& watch) {
  auto sampleAccepted = templateSelfChecks(validate, tmpl);
  if (!sampleAccepted) {
    return std::unexpected(std::move(sampleAccepted.error()));
  }
  if (!*sampleAccepted) {
    return fileutil::Validator{};
  }
  return fileutil::Validator([&validate, &watch, count](const std::string& path) {
    if (watch.begin) {
      watch.begin(kFileCheckStep, count,
                  std::chrono::duration_cast<std::chrono::nanoseconds>(checkconf::kTypicalTimePerZone) *
                      static_cast<std::int64_t>(count));
    }
    Status verdict = validate(path, count);
    if (watch.end) {
      watch.end(kFileCheckStep, verdict.has_value() || checkconf::IsRejection(verdict.error()));
    }
    return verdict;
  });
}

// `rndc reconfig` under `limit`. After a time-out, rndc was killed or gave up, not BIND: without a
// look at what BIND did, a file BIND loaded all the same would be put back and the whole reload
// repeated at every tick. rndc gives up by itself after a minute, before the limit of a large
// file.
Status reconfigure(const std::string& rndcPath, std::chrono::nanoseconds limit, std::size_t loads,
                   const StepWatch& watch) {
  if (watch.begin) {
    watch.begin(kReconfigStep, loads,
                std::chrono::duration_cast<std::chrono::nanoseconds>(kReconfigTypicalPerZone) *
                    static_cast<std::int64_t>(std::min<std::size_t>(loads, INT32_MAX)));
  }
  bool ok = false;
  const ScopeExit ended([&watch, &ok] {
    if (watch.end) {
      watch.end(kReconfigStep, ok);
    }
  });
  const auto asked = std::chrono::system_clock::now();
  const auto started = std::chrono::steady_clock::now();
  bool timedOut = false;
  Status reconfigured = rndc(rndcPath, {"reconfig"}, limit, &timedOut, watch.running);
  ok = reconfigured.has_value();
  if (reconfigured || !timedOut) {
    return reconfigured;
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const std::chrono::nanoseconds waited =
      elapsed >= limit ? limit : std::chrono::floor<std::chrono::seconds>(elapsed);
  auto took = tookAfterTimeout(rndcPath, asked, limit, watch.running);
  if (took && *took) {
    ok = true;
    logging::Printf("[writer] rndc reconfig timed out after {}, but BIND loaded the new zones file all the same",
                    FormatDuration(waited));
    return {};
  }
  return Fail(fmt::format("{} ({})", reconfigured.error().message(),
                          took ? "BIND reports it did not load the new file"
                               : "whether BIND loaded the new file is unknown: " + took.error().message()));
}

// What the writer remembers of the file BIND just accepted.
void rememberAccepted(State* state, const std::string& zonesFile, std::size_t zones) {
  if (state == nullptr) {
    return;
  }
  state->accepted.reset();
  struct stat st {};
  if (::lstat(zonesFile.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    state->accepted = State::Accepted{st.st_dev, st.st_ino, st.st_size, mtimeNs(st), zones};
  }
}

// Replaces the zones file with what `produce` renders, judged first by `checkFile`. With
// `keepOld`, the file in place is, before the first replacement, the best guess at what BIND
// runs: it is kept as the one to put back, unless an earlier run kept one that BIND is known to
// have accepted.
Status replaceFile(const std::string& zonesFile, const fileutil::Producer& produce, const Permissions& perms,
                   const fileutil::Validator& checkFile, bool keepOld) {
  const std::string copy = AcceptedCopyPath(zonesFile);
  bool keptOld = false;
  if (keepOld && !isRegular(copy) && isRegular(zonesFile)) {
    // Without the copy, a file BIND refuses could only be replaced by an empty one: the file in
    // place, most likely the one BIND runs, would be lost.
    if (auto st = linkOver(zonesFile, copy); !st) {
      return Failf(
          "keeping the zones file to restore: {}; the zones file is left as it is, for a "
          "file BIND refused could not be put back",
          st.error());
    }
    keptOld = true;
  }
  if (auto st = fileutil::AtomicWriteStreamWith(zonesFile, produce, perms.mode, perms.owner, 0,
                                                perms.gid, checkFile);
      !st) {
    // Nothing was replaced, so nothing needs putting back.
    if (keptOld) {
      ::unlink(copy.c_str());
    }
    return st;
  }
  return {};
}

// Has BIND load the file just written: on success it becomes the accepted one, on failure the
// accepted one goes back; `written` says which.
void activate(State* state, const std::string& zonesFile, const std::string& rndcPath,
              const Permissions& perms, const ReconfigLimit& limit, const StepWatch& watch,
              Written& written) {
  // BIND loads the new zones and drops the old ones, so the larger of the two files sets the
  // time it needs.
  const std::size_t loads =
      std::max(written.count, state != nullptr && state->accepted ? state->accepted->zones : std::size_t{0});
  if (auto st = reconfigure(rndcPath, limit.For(loads), loads, watch); !st) {
    logging::Printf("[writer] rndc reconfig error: {}", st.error());
    written.reloadError = std::move(st.error());
    // BIND keeps running the configuration it had, and would read this file at its next start:
    // a file it refused, or one it never got to judge (rndc could not reach it), may stop it
    // from starting at all. The file it accepted goes back until a reconfig succeeds.
    if (auto rs = restoreAccepted(zonesFile, perms); !rs) {
      written.reloadError =
          Error(fmt::format("{}; restoring the zones file BIND last accepted failed: {}",
                            written.reloadError->message(), rs.error()));
    } else {
      written.restored = true;
    }
    return;
  }
  if (auto st = linkOver(zonesFile, AcceptedCopyPath(zonesFile)); !st) {
    logging::Printf("[writer] keeping the accepted zones file: {}", st.error());
  }
  rememberAccepted(state, zonesFile, written.count);
}

Result<Written> writeZones(const Validator& validate, State* state, const std::string& zonesFile,
                           const std::string& tmpl, FileUse use, const std::string& rndcPath,
                           const ZoneSource& zones, std::vector<std::string>* names,
                           const ReconfigLimit& limit, const StepWatch& watch) {
  const bool included = use == FileUse::kIncluded;
  if (auto st = checkAddresses(zones); !st) {
    return std::unexpected(std::move(st.error()));
  }
  std::vector<bool> dropped;
  const std::size_t count = dropRepeatedNames(zones, names, dropped);

  if (unicode::TrimSpace(zonesFile).empty()) {
    return Fail("ZonesFile is empty");
  }
  if (unicode::TrimSpace(tmpl).empty()) {
    return Fail("ZoneTemplate is empty");
  }

  // The file is rendered piece by piece, straight into the temporary file or against the file in
  // place: at a million zones a complete image in memory would be a hundred megabytes of fresh
  // pages to fault in at every commit.
  const fileutil::Producer produce = [&](const fileutil::ChunkSink& sink) {
    return renderZones(tmpl, zones, dropped, sink);
  };

  Written written;
  written.count = count;

  // BIND already runs exactly this file: checking it, writing it and above all reconfiguring
  // (which stalls every query for a time that grows with the zone count) would change nothing.
  if (state != nullptr && state->accepted && stillAccepted(zonesFile, *state->accepted, produce)) {
    written.unchanged = true;
    return written;
  }

  if (auto st = MkdirAll(path::DirOf(zonesFile), kDirMode); !st) {
    return std::unexpected(std::move(st.error()));
  }

  RemoveLeftovers(zonesFile);

  const Permissions perms = choosePermissions();

  // The record of runtime activation is never read by BIND, and checking it whole would cost
  // time linear in the zone count at every change (about a minute at a million zones) before
  // the change reaches BIND; the statements that do reach BIND are checked on their way
  // (ValidateZoneStatements).
  fileutil::Validator checkFile;
  if (included && validate) {
    auto check = fileCheck(validate, tmpl, count, watch);
    if (!check) {
      return std::unexpected(std::move(check.error()));
    }
    checkFile = std::move(*check);
  }

  const std::string copy = AcceptedCopyPath(zonesFile);
  if (auto st = replaceFile(zonesFile, produce, perms, checkFile, included); !st) {
    return std::unexpected(std::move(st.error()));
  }

  if (use == FileUse::kBase) {
    return written;
  }
  if (!included) {
    // Not BIND's configuration but the record of what it should hold: no copy of it was accepted
    // by anyone, and one kept from include mode would be put back after a later migration back.
    if (::unlink(copy.c_str()) != 0 && errno != ENOENT) {
      logging::Printf("[writer] {}", Error::Sys("unlink", copy, errno));
    }
    return written;
  }

  activate(state, zonesFile, rndcPath, perms, limit, watch, written);
  return written;
}

}  // namespace

}  // namespace mhaven::bind
