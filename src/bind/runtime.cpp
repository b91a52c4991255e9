#include "bind/runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <span>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/format.h"
#include "common/path.h"
#include "common/process.h"
#include "common/scope_exit.h"
#include "common/unicode.h"
#include "bind/checkconf.h"
#include "fileutil/atomic_write.h"
#include "logging/logging.h"
#include "zonevalidate/zonevalidate.h"

namespace mhaven::bind {

namespace {

using unicode::TrimSpace;

constexpr std::string_view kDomainPlaceholder = "[%DOMAIN_NAME%]";
// Failures beyond this many in one pass are counted, not each logged: with BIND down, a first
// synchronisation would otherwise write one line per zone.
constexpr std::size_t kFailureLines = 20;
constexpr std::chrono::seconds kReadTimeout{120};
constexpr std::string_view kLedgerHead =
    "# Zones mhavennode added to BIND at run time (bind_activation=runtime), one a line. It deletes\n"
    "# from BIND only zones named here; a name leaves once BIND confirmed its delete.\n";
// Where BIND writes its pid when its configuration names no other place.
constexpr std::string_view kDefaultPidFile = "/run/named/named.pid";

bool alreadyExists(std::string_view text) { return text.find("already exists") != std::string_view::npos; }
// BIND's answer to addzone and modzone without allow-new-zones.
bool permissionDenied(std::string_view text) {
  return text.find("permission denied") != std::string_view::npos;
}

// Calls fn for each line of text, without its line feed.
template <typename Fn>
void eachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) {
      break;
    }
    text.remove_prefix(nl + 1);
  }
}

// The first address of the masters (or primaries) list of one zone statement.
std::string firstMaster(std::string_view stmt) {
  for (std::string_view key : {"masters", "primaries"}) {
    for (auto at = stmt.find(key); at != std::string_view::npos; at = stmt.find(key, at + key.size())) {
      std::string_view rest = TrimSpace(stmt.substr(at + key.size()));
      if (!rest.starts_with('{')) {
        continue;
      }
      rest = TrimSpace(rest.substr(1));
      const auto end = rest.find_first_of("; \t}");
      return std::string(rest.substr(0, end));
    }
  }
  return "";
}

class RndcControl : public BindControl {
 public:
  explicit RndcControl(std::string path) : path_(std::move(path)) {}

  std::vector<ControlReply> Send(const std::vector<ControlCommand>& commands) override {
    return SendUntilStopped(commands, {});
  }

  std::vector<ControlReply> SendUntilStopped(const std::vector<ControlCommand>& commands,
                                             std::stop_token stop) override {
    std::vector<ControlReply> out;
    out.reserve(commands.size());
    for (const auto& cmd : commands) {
      if (stop.stop_requested()) {
        break;
      }
      out.push_back(one(cmd));
    }
    return out;
  }

 private:
  ControlReply one(const ControlCommand& cmd) const {
    if (TrimSpace(path_).empty()) {
      return {false, "rndc path empty"};
    }
    const proc::Outcome r = proc::Run({path_, cmd, kRndcTimeout, proc::Capture::kCombined});
    if (r.ok()) {
      return {true, std::string(TrimSpace(r.output))};
    }
    if (r.timed_out) {
      return {false, fmt::format("rndc timeout: {} {}", path_, FormatList(cmd))};
    }
    const std::string_view text = TrimSpace(r.output);
    return {false, text.empty() ? r.error->message() : std::string(text)};
  }

  std::string path_;
};

// The quoted value of the first `key "value";` line of named-checkconf -p output.
std::optional<std::string> quotedOption(std::string_view conf, std::string_view key) {
  std::optional<std::string> found;
  eachLine(conf, [&](std::string_view line) {
    if (found) {
      return;
    }
    line = TrimSpace(line);
    if (!line.starts_with(key) || line.size() <= key.size() || (line[key.size()] != ' ' && line[key.size()] != '\t')) {
      return;
    }
    const auto q1 = line.find('"');
    const auto q2 = q1 == std::string_view::npos ? q1 : line.find('"', q1 + 1);
    if (q2 != std::string_view::npos) {
      found = std::string(line.substr(q1 + 1, q2 - q1 - 1));
    }
  });
  return found;
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::string LedgerPath(const std::string& zonesFile) {
  return path::DirOf(zonesFile) + "/." + path::Base(zonesFile) + ".added";
}

Result<std::optional<std::vector<std::string>>> ReadLedger(const std::string& path) {
  auto text = ReadFile(path, O_NOFOLLOW | O_NONBLOCK);
  if (!text) {
    if (text.error().sys_errno() == ENOENT) {
      return std::optional<std::vector<std::string>>{};
    }
    return Fail(text.error());
  }
  std::vector<std::string> names;
  eachLine(*text, [&](std::string_view line) {
    line = TrimSpace(line);
    if (line.empty() || line.starts_with('#')) {
      return;
    }
    if (auto name = zonevalidate::Normalize(line)) {
      names.push_back(std::move(*name));
    }
  });
  return std::optional<std::vector<std::string>>(std::move(names));
}

Status WriteLedger(const std::string& path, const std::function<void(const NameSink&)>& each) {
  const fileutil::Producer produce = [&](const fileutil::ChunkSink& sink) -> Status {
    std::string buf(kLedgerHead);
    Status st;
    each([&](std::string_view name) {
      if (!st) {
        return;
      }
      buf.append(name);
      buf.push_back('\n');
      if (buf.size() >= 64 * 1024) {
        st = sink(buf);
        buf.clear();
      }
    });
    if (!st) {
      return st;
    }
    return sink(buf);
  };
  if (auto st = fileutil::AtomicWriteStreamWith(path, produce, 0600, fileutil::Ownership::kKeep, 0, 0, {});
      !st) {
    return st;
  }
  // The rename is only durable once the directory is: a power cut must not bring back a ledger
  // without the names of commands already sent.
  const std::string dir = path::DirOf(path);
  auto dirFd = OpenFile(dir, O_RDONLY | O_DIRECTORY);
  if (!dirFd) {
    return Fail(dirFd.error());
  }
  if (::fsync(dirFd->get()) != 0) {
    return Fail(Error::Sys("fsync", dir, errno));
  }
  return {};
}

std::unique_ptr<BindControl> NewRndcControl(std::string rndcPath) {
  return std::make_unique<RndcControl>(std::move(rndcPath));
}

HeldZones ParseAddedZones(std::string_view text) {
  HeldZones out;
  eachLine(text, [&](std::string_view line) {
    line = TrimSpace(line);
    if (!line.starts_with("zone")) {
      return;
    }
    const auto q1 = line.find('"');
    const auto q2 = q1 == std::string_view::npos ? q1 : line.find('"', q1 + 1);
    if (q2 == std::string_view::npos) {
      return;
    }
    auto name = zonevalidate::Normalize(line.substr(q1 + 1, q2 - q1 - 1));
    if (!name) {
      return;
    }
    out.insert_or_assign(std::move(*name), firstMaster(line.substr(q2 + 1)));
  });
  return out;
}

std::string BootTime(std::string_view status) {
  std::string out;
  eachLine(status, [&](std::string_view line) {
    if (out.empty() && line.starts_with("boot time:")) {
      out = std::string(TrimSpace(line.substr(10)));
    }
  });
  return out;
}

std::vector<std::string> RecordedZoneNames(std::string_view content, std::string_view tmpl) {
  std::vector<std::string> out;
  const auto at = tmpl.find(kDomainPlaceholder);
  if (at == std::string_view::npos || at == 0) {
    return out;
  }
  const std::string_view prefix = tmpl.substr(0, at);
  const std::size_t after = at + kDomainPlaceholder.size();
  const char end = after < tmpl.size() ? tmpl[after] : '\n';
  std::unordered_set<std::string> seen;
  for (auto p = content.find(prefix); p != std::string_view::npos; p = content.find(prefix, p + 1)) {
    const std::size_t start = p + prefix.size();
    const auto stop = content.find(end, start);
    if (stop == std::string_view::npos) {
      break;
    }
    auto name = zonevalidate::Normalize(content.substr(start, stop - start));
    if (name && seen.insert(*name).second) {
      out.push_back(std::move(*name));
    }
  }
  return out;
}

Result<std::string> ZoneConfig(std::string_view tmpl, std::string_view name, std::string_view ip) {
  // The address goes into BIND's configuration as text: one that is not a plain address literal
  // would end the masters list and add options of its own.
  if (auto st = CheckMasterAddress(name, ip); !st) {
    return std::unexpected(std::move(st.error()));
  }
  const std::string zone = render(tmpl, name, TrimSpace(ip));
  const auto brace = zone.find('{');
  if (brace == std::string::npos) {
    return Fail("zone template has no \"{\": runtime activation needs a zone statement");
  }
  return std::string(TrimSpace(std::string_view(zone).substr(brace)));
}

namespace {

// BIND's configuration as `named-checkconf -p` prints it, from `namedConf` (BIND's default when
// it is empty or missing); `sought` names what it is read for, in the error. Only BIND's options
// are wanted: the node's zones file `included` (when not empty) is hidden from the checker where
// it can be, as it is most of what the checker would parse (a minute and more at a million zones).
Result<std::string> printedConfig(const checkconf::HostParts& checker, const std::string& namedConf,
                                  std::string_view sought, const std::string& included) {
  const auto checkconf = checker.lookPath("named-checkconf");
  if (!checkconf) {
    return Failf("named-checkconf not found: cannot locate {}", sought);
  }
  std::vector<std::string> args = {"-p"};
  if (!namedConf.empty() && exists(namedConf)) {
    args.push_back(namedConf);
  }
  checkconf::HiddenRun hidden = checkconf::RunHidden(
      checker, std::chrono::steady_clock::now() + kReadTimeout, *checkconf, args, included);
  if (hidden.failure) {
    logging::Printf("[runtime] {}; {} is read with the zones file read as well, which takes minutes "
                    "at a million zones",
                    *hidden.failure, sought);
  }
  std::optional<proc::Outcome> printed = std::move(hidden.outcome);
  if (!printed) {
    printed = proc::Run({*checkconf, args, kReadTimeout, proc::Capture::kStdout});
  }
  proc::Outcome& conf = *printed;
  if (!conf.ok()) {
    return Failf("named-checkconf -p: {}", *conf.error);
  }
  return std::move(conf.output);
}

// BIND's directory is writable by BIND's group, so whatever lies there is opened without
// following links, and only a regular file up to this size is read: a million added zones took
// 245 MB.
constexpr std::uint64_t kAddedZonesMax = std::uint64_t{2} << 30;

bool lexists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Copies `len` bytes of `from` to `to` from the start, in the kernel where it can.
Status copyFile(int from, int to, std::uint64_t len, const std::string& what) {
  off_t in = 0;
  bool kernel = true;
  std::vector<char> buf;
  while (static_cast<std::uint64_t>(in) < len) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len - static_cast<std::uint64_t>(in), 1 << 24));
    ssize_t n;
    if (kernel) {
      n = ::copy_file_range(from, &in, to, nullptr, want, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernel = false;
        continue;
      }
    } else {
      buf.resize(1 << 20);
      n = ::pread(from, buf.data(), std::min(want, buf.size()), in);
      if (n > 0) {
        if (const int err = WriteAll(to, std::string_view(buf.data(), static_cast<std::size_t>(n))); err != 0) {
          return Fail(Error::Sys("write", what, err));
        }
        in += n;
      }
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(Error::Sys("copy", what, errno));
    }
    if (n == 0) {
      return Failf("{} ended early", what);
    }
  }
  return {};
}

// What named-nzd2nzf prints for the database `nzd`. The tool opens the database read-write,
// creating it and a lock file beside it, and follows links: run as root in BIND's directory, a
// link planted there would have it write LMDB pages wherever the link points. It reads a copy
// in a directory only this process can enter instead, made from a descriptor that followed no
// link. A copy taken while BIND wrote to the database is taken again.
Result<std::string> printDatabase(const std::string& prog, const std::string& nzd) {
  struct stat st {};
  auto src = OpenPlainFile(nzd, kAddedZonesMax, &st);
  if (!src) {
    return Fail(src.error());
  }
  std::error_code ec;
  std::string dir = (std::filesystem::temp_directory_path(ec) / "mhaven-nzd-XXXXXX").string();
  if (ec) {
    dir = "/tmp/mhaven-nzd-XXXXXX";
  }
  if (::mkdtemp(dir.data()) == nullptr) {
    return Fail(Error::Sys("mkdtemp", dir, errno));
  }
  const ScopeExit cleanup([&dir] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
  const std::string copy = path::Join(dir, "_default.nzd");
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    auto dst = OpenFile(copy, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!dst) {
      return Fail(dst.error());
    }
    if (auto copied = copyFile(src->get(), dst->get(), static_cast<std::uint64_t>(st.st_size), nzd); !copied) {
      return Fail(copied.error());
    }
    if (auto closed = dst->close(copy); !closed) {
      return Fail(closed.error());
    }
    struct stat now {};
    if (::fstat(src->get(), &now) != 0) {
      return Fail(Error::Sys("fstat", nzd, errno));
    }
    if (now.st_size == st.st_size && now.st_mtim.tv_sec == st.st_mtim.tv_sec &&
        now.st_mtim.tv_nsec == st.st_mtim.tv_nsec) {
      break;
    }
    if (attempt == kAttempts) {
      return Failf("{} kept changing while it was copied", nzd);
    }
    if (static_cast<std::uint64_t>(now.st_size) > kAddedZonesMax) {
      return Failf("{} is larger than {} bytes", nzd, kAddedZonesMax);
    }
    st = now;
  }
  proc::Outcome db = proc::Run({prog, {copy}, kReadTimeout, proc::Capture::kStdout});
  if (!db.ok()) {
    return Failf("named-nzd2nzf {}: {}", nzd, *db.error);
  }
  return std::move(db.output);
}

}  // namespace

Result<HeldZones> ReadAddedZones(const checkconf::HostParts& checker,
                                 const std::string& namedConf, const std::string& included) {
  const auto conf = printedConfig(checker, namedConf, "BIND's added-zone database", included);
  if (!conf) {
    return Fail(conf.error());
  }
  const auto directory = quotedOption(*conf, "directory");
  auto dir = quotedOption(*conf, "new-zones-directory");
  if (!dir) {
    dir = directory;
  } else if (!dir->starts_with('/') && directory) {
    dir = path::Join(*directory, *dir);
  }
  if (!dir || !dir->starts_with('/')) {
    return Fail("BIND's configuration names no absolute directory: cannot locate its added-zone database");
  }
  const std::string nzd = path::Join(*dir, "_default.nzd");
  if (lexists(nzd)) {
    const auto prog = proc::LookPath("named-nzd2nzf");
    if (!prog) {
      return Failf("named-nzd2nzf not found: cannot read {}", nzd);
    }
    auto text = printDatabase(*prog, nzd);
    if (!text) {
      return Fail(text.error());
    }
    return ParseAddedZones(*text);
  }
  // BIND built without its database keeps the added zones in a text file of the same form.
  const std::string nzf = path::Join(*dir, "_default.nzf");
  if (lexists(nzf)) {
    auto text = ReadPlainFile(nzf, kAddedZonesMax);
    if (!text) {
      return Fail(text.error());
    }
    return ParseAddedZones(*text);
  }
  return HeldZones{};
}

Result<std::string> BindPidFile(const checkconf::HostParts& checker, const std::string& namedConf,
                                const std::string& included) {
  const auto conf = printedConfig(checker, namedConf, "BIND's pid file", included);
  if (!conf) {
    return Fail(conf.error());
  }
  return quotedOption(*conf, "pid-file").value_or(std::string(kDefaultPidFile));
}

std::optional<std::string> BindProcess(const std::string& pidFile, const std::string& proc) {
  const auto pidText = ReadFile(pidFile, O_NOFOLLOW | O_NONBLOCK);
  if (!pidText) {
    return std::nullopt;
  }
  const std::string_view pid = TrimSpace(*pidText);
  if (pid.empty() || pid.size() > 10 || pid.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const auto stat = ReadFile(path::Join(path::Join(proc, pid), "stat"));
  if (!stat) {
    return std::nullopt;
  }
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so the fields count
  // from the last ")"; the start time is the 22nd field.
  const std::string_view line = *stat;
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      line.substr(open + 1, close - open - 1) != "named") {
    return std::nullopt;
  }
  std::string_view rest = line.substr(close + 1);
  std::string_view field;
  for (int i = 3; i <= 22; ++i) {
    rest = TrimSpace(rest);
    const auto end = rest.find(' ');
    field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  if (field.empty()) {
    return std::nullopt;
  }
  return fmt::format("{} {}", pid, field);
}

RuntimeActivation::RuntimeActivation(std::string tmpl, Deps deps, std::vector<std::string> recorded)
    : tmpl_(std::move(tmpl)), deps_(std::move(deps)), recorded_(std::move(recorded)) {}

Status RuntimeActivation::loadLedger() {
  if (ledgerLoaded_) {
    return {};
  }
  std::optional<std::vector<std::string>> names;
  if (!deps_.ledger.empty()) {
    auto read = ReadLedger(deps_.ledger);
    if (!read) {
      return Failf("read the ledger of the zones added to BIND: {}", read.error());
    }
    names = std::move(*read);
  }
  const bool seeded = !names;
  if (seeded) {
    // No ledger yet: the zones file of the previous run is the best knowledge of what the node
    // added, as it was before there was a ledger.
    names = std::exchange(recorded_, {});
  }
  recorded_.clear();
  for (auto& name : *names) {
    owned_.insert(std::move(name));
  }
  if (seeded && !deps_.ledger.empty()) {
    ledgerGrew_ = true;
    if (auto st = storeLedger(); !st) {
      return Failf("start the ledger of the zones added to BIND: {}", st.error());
    }
    logging::Printf("[runtime] ledger of the zones added to BIND started in {} with the {} zones of the zones file",
                    deps_.ledger, owned_.size());
  }
  ledgerLoaded_ = true;
  return {};
}

Status RuntimeActivation::storeLedger() {
  if (!ledgerGrew_ && !ledgerShrank_) {
    return {};
  }
  if (!deps_.ledger.empty()) {
    auto st = WriteLedger(deps_.ledger, [this](const NameSink& sink) {
      for (const auto& [name, h] : held_) {
        if (h.owned) {
          sink(name);
        }
      }
      for (const auto& name : owned_) {
        if (auto it = held_.find(name); it == held_.end() || !it->second.owned) {
          sink(name);
        }
      }
    });
    if (!st) {
      return st;
    }
  }
  ledgerGrew_ = false;
  ledgerShrank_ = false;
  return {};
}

void RuntimeActivation::claim(const std::string& name, Held& h) {
  if (h.owned) {
    return;
  }
  h.owned = true;
  if (auto it = owned_.find(name); it != owned_.end()) {
    owned_.erase(it);
    return;
  }
  ledgerGrew_ = true;
  if (adoptedLines_ < kFailureLines) {
    ++adoptedLines_;
    logging::Printf(
        "[runtime] zone {} was added to BIND by someone else and the controller lists it: adopted "
        "(the daemon now sets its master and deletes it when the controller drops it)",
        name);
  } else {
    ++adoptedQuiet_;
  }
}

std::string RuntimeActivation::bootTime() {
  const auto replies = deps_.control->Send({{"status"}});
  if (replies.empty() || !replies[0].ok) {
    return "";
  }
  return BootTime(replies[0].text);
}

Status RuntimeActivation::reconcile() {
  if (auto st = loadLedger(); !st) {
    return st;
  }
  auto process = deps_.process ? deps_.process() : std::nullopt;
  const std::string boot = bootTime();
  auto added = deps_.readAdded();
  if (!added) {
    return Failf("read BIND's added zones: {}", added.error());
  }
  // What the node asked for stays its own across the re-read: only the flags of the old entries
  // say so, and they go with them.
  for (const auto& [name, h] : held_) {
    if (h.owned) {
      owned_.insert(name);
    }
  }
  held_.clear();
  held_.reserve(added->size());
  for (auto& [name, master] : *added) {
    bool owned = false;
    if (auto it = owned_.find(name); it != owned_.end()) {
      owned_.erase(it);
      owned = true;
    }
    held_.emplace(name, Held{std::move(master), 0, owned});
  }
  boot_ = boot;
  if (!boot.empty()) {
    process_ = std::move(process);
  }
  known_ = true;
  freshRead_ = true;
  return {};
}

HeldZones RuntimeActivation::held() const {
  HeldZones out;
  out.reserve(held_.size());
  for (const auto& [name, h] : held_) {
    out.emplace(name, h.master);
  }
  return out;
}

bool RuntimeActivation::SameBindProcess() const {
  if (!deps_.process || !process_) {
    return false;
  }
  const auto now = deps_.process();
  return now && *now == *process_;
}

bool RuntimeActivation::BindRestarted() {
  // Taken before the question: a restart in between then shows at the next look too.
  auto process = deps_.process ? deps_.process() : std::nullopt;
  const std::string boot = bootTime();
  if (boot.empty()) {
    return false;
  }
  process_ = std::move(process);
  if (boot == boot_) {
    return false;
  }
  const bool first = boot_.empty();
  boot_ = boot;
  if (first) {
    return false;
  }
  logging::Printf("[runtime] BIND restarted (boot time {}); reading the zones it holds and applying the difference",
                  boot);
  known_ = false;
  return true;
}

Result<RuntimeActivation::Applied> RuntimeActivation::Apply(const std::vector<Zone>& zones) {
  return Apply(VectorSource(zones));
}

bool RuntimeActivation::Commit(const std::vector<Zone>& zones) { return Commit(VectorSource(zones)); }

void RuntimeActivation::unwanted(const std::string& name, const Held& h, Difference& diff) {
  if (!h.owned && !owned_.contains(name)) {
    if (foreignLogged_.insert(name).second) {
      logging::Printf("[runtime] zone {} was added to BIND by someone else; left alone", name);
    }
    return;
  }
  diff.deletes.push_back(name);
}

RuntimeActivation::Difference RuntimeActivation::wholeDifference(const ZoneSource& zones) {
  // One pass over the commit's zones against what BIND holds, with no per-zone allocation: at a
  // million zones a copy of the set at every commit would cost more than BIND's part of a change.
  ++pass_;
  std::size_t seen = 0;
  Difference diff;  // changes in file order, so that commands go out in an order a reader of the
                    // file recognises
  StringSet addNames;
  ForEachZone(zones, [&](std::size_t, const ZoneRef& z) {
    const std::string_view name = z.Name;
    const std::string_view ip = TrimSpace(z.IP);
    // The first of two entries of one name is the one the zones file keeps.
    if (auto it = held_.find(name); it != held_.end()) {
      Held& h = it->second;
      if (h.seen == pass_) {
        return;
      }
      h.seen = pass_;
      claim(it->first, h);
      ++seen;
      if (h.master != ip) {
        diff.changes.push_back({std::string(name), std::string(ip), false});
      }
    } else if (addNames.emplace(name).second) {
      diff.changes.push_back({std::string(name), std::string(ip), true});
    }
  });
  // Every held zone the pass met is wanted, so only a shortfall needs the walk.
  if (seen < held_.size()) {
    for (const auto& [name, h] : held_) {
      if (h.seen != pass_) {
        unwanted(name, h, diff);
      }
    }
  }
  // Zones of the ledger that BIND's database, just read, does not list, and that are no longer
  // wanted: BIND says it does not have them. No delzone is sent for them: BIND would also
  // delete a zone of that name from its own configuration.
  if (std::exchange(freshRead_, false)) {
    for (auto it = owned_.begin(); it != owned_.end();) {
      if (!held_.contains(*it) && !addNames.contains(*it)) {
        it = owned_.erase(it);
        ledgerShrank_ = true;
      } else {
        ++it;
      }
    }
  }
  return diff;
}

RuntimeActivation::Difference RuntimeActivation::changedDifference(
    const std::vector<ZoneChange>& changed) {
  Difference diff;
  StringSet met;
  for (const ZoneChange& c : changed) {
    if (!met.emplace(c.name).second) {
      continue;
    }
    auto it = held_.find(c.name);
    if (!c.ip) {
      if (it != held_.end()) {
        unwanted(it->first, it->second, diff);
      }
      continue;
    }
    const std::string_view ip = TrimSpace(*c.ip);
    if (it == held_.end()) {
      diff.changes.push_back({std::string(c.name), std::string(ip), true});
      continue;
    }
    claim(it->first, it->second);
    if (it->second.master != ip) {
      diff.changes.push_back({std::string(c.name), std::string(ip), false});
    }
  }
  // The order a whole pass would give: file order (master address, then name) for adds and
  // moves, and one a reader can follow for deletions.
  std::sort(diff.changes.begin(), diff.changes.end(), [](const Change& a, const Change& b) {
    return std::tie(a.ip, a.name) < std::tie(b.ip, b.name);
  });
  std::sort(diff.deletes.begin(), diff.deletes.end());
  return diff;
}

void RuntimeActivation::Batch::failed(std::string_view verb, std::string_view name, std::string_view why) {
  ++applied.failed;
  if (++failureLines <= kFailureLines) {
    logging::Printf("[runtime] rndc {} {}: {}", verb, name, why);
  }
}

RuntimeActivation::Batch RuntimeActivation::commandsFor(Difference& diff) {
  Batch batch;
  // Deletions go first: a zone moving between names never exists twice, and BIND's memory
  // shrinks before it grows.
  for (std::string& name : diff.deletes) {
    ControlCommand command{"delzone", name};
    batch.pending.push_back({Kind::kDelete, std::move(name), "", std::move(command)});
  }
  for (Change& c : diff.changes) {
    auto config = ZoneConfig(tmpl_, c.name, c.ip);
    if (!config) {
      batch.failed(c.add ? "addzone" : "modzone", c.name, config.error().message());
      continue;
    }
    batch.toCheck.push_back({c.name, c.ip});
    ControlCommand command{c.add ? "addzone" : "modzone", c.name, std::move(*config)};
    batch.pending.push_back(
        {c.add ? Kind::kAdd : Kind::kMove, std::move(c.name), std::move(c.ip), std::move(command)});
  }
  return batch;
}

void RuntimeActivation::taken(Batch& batch, const Pending& p) {
  held_.insert_or_assign(p.name, Held{p.ip, pass_, true});
  owned_.erase(p.name);
  justApplied_.insert(p.name);
  memoryOnly_.erase(p.name);
  ++batch.applied.added;
  --notTaken_;
}

void RuntimeActivation::takeReplies(Batch& batch, std::size_t from,
                                    const std::vector<ControlReply>& replies) {
  for (std::size_t k = 0; k < replies.size(); ++k) {
    const std::size_t i = from + k;
    const Pending& p = batch.pending[i];
    const ControlReply& reply = replies[k];
    switch (p.kind) {
      case Kind::kDelete:
        if (reply.ok || notFound(reply.text)) {
          held_.erase(p.name);
          owned_.erase(p.name);
          ledgerShrank_ = true;
          ++batch.applied.deleted;
        } else {
          batch.failed("delzone", p.name, reply.text);
        }
        break;
      case Kind::kAdd:
        if (reply.ok) {
          taken(batch, p);
        } else if (alreadyExists(reply.text)) {
          // A zone BIND could not write to its full database stays in its memory only and is
          // gone after a restart; the retry then hears "already exists" all the same.
          batch.toVerify.push_back(i);
        } else {
          // Still in the ledger: asked for, so the node's to delete should BIND have taken it
          // after all.
          batch.denied = batch.denied || permissionDenied(reply.text);
          batch.failed("addzone", p.name, reply.text);
        }
        break;
      case Kind::kMove:
        if (reply.ok) {
          held_.find(p.name)->second.master = p.ip;
          justApplied_.insert(p.name);
          batch.retransfers.push_back({"retransfer", p.name});
          ++batch.applied.moved;
        } else if (notFound(reply.text)) {
          // Gone from BIND behind the node's back: the next pass adds it, and until then it
          // stays in the ledger.
          held_.erase(p.name);
          owned_.insert(p.name);
          ++notTaken_;
          batch.failed("modzone", p.name, reply.text);
        } else {
          batch.denied = batch.denied || permissionDenied(reply.text);
          batch.failed("modzone", p.name, reply.text);
        }
        break;
    }
  }
}

void RuntimeActivation::verifyExisting(Batch& batch) {
  if (batch.toVerify.empty()) {
    return;
  }
  std::vector<ControlCommand> shows;
  shows.reserve(batch.toVerify.size());
  for (const std::size_t i : batch.toVerify) {
    shows.push_back({"showzone", batch.pending[i].name});
  }
  // showzone reads an added zone's configuration from BIND's database: for a zone held in
  // memory only it answers "failure" (BIND 9.18 logs "loading NZD config ... for zone"), for
  // no zone at all "not found".
  const auto shown = deps_.control->Send(shows);
  std::size_t inMemoryOnly = 0;
  for (std::size_t k = 0; k < batch.toVerify.size(); ++k) {
    const Pending& p = batch.pending[batch.toVerify[k]];
    owned_.insert(p.name);
    if (k < shown.size() && shown[k].ok) {
      taken(batch, p);
      continue;
    }
    if (k < shown.size() && !notFound(shown[k].text) &&
        shown[k].text.find("failure") != std::string::npos) {
      memoryOnly_.insert(p.name);
      ++inMemoryOnly;
      batch.failed("addzone", p.name, "already exists, but BIND's added-zone database lacks it");
    } else {
      batch.failed("showzone", p.name, k < shown.size() ? shown[k].text : "no reply");
    }
  }
  batch.toVerify.clear();
  batch.applied.memoryOnly += inMemoryOnly;
}

void RuntimeActivation::retransferMoved(const std::vector<ControlCommand>& retransfers) {
  // A changed master starts no transfer by itself; BIND would keep the old data until the
  // zone's refresh timer.
  if (retransfers.empty()) {
    return;
  }
  const auto done = deps_.control->Send(retransfers);
  for (std::size_t i = 0; i < retransfers.size(); ++i) {
    if (i >= done.size() || !done[i].ok) {
      logging::Printf("[runtime] rndc retransfer {}: {}", retransfers[i][1],
                      i < done.size() ? done[i].text : "no reply");
    }
  }
}

std::size_t RuntimeActivation::startBatch(Batch batch, const StringSet* merge) {
  std::size_t keptAdds = 0;
  if (merge != nullptr && Unsent() > 0) {
    std::vector<Pending> rest;
    rest.reserve(Unsent());
    for (std::size_t i = batch_.sent; i < batch_.pending.size(); ++i) {
      Pending& p = batch_.pending[i];
      if (!merge->contains(p.name)) {
        keptAdds += p.kind == Kind::kAdd ? 1 : 0;
        rest.push_back(std::move(p));
      }
    }
    // Deletions still go first. The newer adds and moves go before the older ones: a zone fed
    // during a first fill of many reaches BIND at the next slice, not after the fill.
    std::vector<Pending> merged;
    merged.reserve(rest.size() + batch.pending.size());
    const auto take = [&merged](std::vector<Pending>& list, bool deletes) {
      for (Pending& p : list) {
        if ((p.kind == Kind::kDelete) == deletes) {
          merged.push_back(std::move(p));
        }
      }
    };
    take(rest, true);
    take(batch.pending, true);
    take(batch.pending, false);
    take(rest, false);
    batch.pending = std::move(merged);
  }
  batch.applied.added += batch_.applied.added;
  batch.applied.deleted += batch_.applied.deleted;
  batch.applied.moved += batch_.applied.moved;
  batch.applied.failed += batch_.applied.failed;
  batch.applied.memoryOnly += batch_.applied.memoryOnly;
  batch.failureLines += batch_.failureLines;
  batch_ = std::move(batch);
  return keptAdds;
}

StringSet RuntimeActivation::UnsentAdds() const {
  StringSet out;
  for (std::size_t i = batch_.sent; i < batch_.pending.size(); ++i) {
    if (batch_.pending[i].kind == Kind::kAdd) {
      out.insert(batch_.pending[i].name);
    }
  }
  return out;
}

void RuntimeActivation::dropUnsent() {
  batch_.pending.clear();
  batch_.sent = 0;
  if (std::exchange(stepShown_, false) && progress_) {
    progress_(stepDone_, stepDone_);
  }
}

RuntimeActivation::Applied RuntimeActivation::sendSlice() {
  // A first fill of 100,000 zones is ten minutes of BIND's time: sent in parts, it can say how
  // far it has come and stop where its slice ends. A part is small enough to end within seconds
  // even at one rndc process per command; within a slice, parts are sized to BIND's pace.
  constexpr std::size_t kPart = 128;
  constexpr std::size_t kFirstPart = 8;
  Batch& b = batch_;
  const Applied before = b.applied;
  const bool sliced = sliceClock_ != nullptr && sliceEnd_;
  if (progress_ && !stepShown_ && Unsent() > kPart) {
    stepShown_ = true;
    stepDone_ = 0;
    progress_(0, Unsent());
  }
  const Clock::time_point until = sliced ? sliceEnd_() : Clock::time_point{};
  std::vector<ControlCommand> part;
  for (bool first = true; b.sent < b.pending.size(); first = false) {
    const Clock::time_point start = sliced ? sliceClock_->Now() : Clock::time_point{};
    if (sliced && !first && start >= until) {
      break;
    }
    std::size_t n = b.pending.size() - b.sent;
    if (sliced) {
      // A call whose time is already up (a tick that ran long) still gets somewhere.
      const double left = std::max(std::chrono::duration<double>(until - start).count(), 0.0);
      const auto fits = static_cast<std::size_t>(std::min(commandRate_ * left, static_cast<double>(kPart)));
      n = std::min(n, std::clamp<std::size_t>(fits, first ? kFirstPart : 1, kPart));
    } else if (stepShown_) {
      n = std::min(n, kPart);
    }
    part.clear();
    part.reserve(n);
    for (std::size_t i = b.sent; i < b.sent + n; ++i) {
      // Each command goes out once; its entry keeps what the reply is applied to.
      part.push_back(std::move(b.pending[i].command));
    }
    std::vector<ControlReply> replies = deps_.control->Send(part);
    if (sliced) {
      const double took = std::chrono::duration<double>(sliceClock_->Now() - start).count();
      // A part that took no measurable time sizes the next one at the most.
      commandRate_ = took > 0 ? static_cast<double>(n) / took : 1e9;
    }
    // A part answered short lost BIND on the way: the rest of the batch goes unsent, as in one
    // batch, each without a reply.
    const std::size_t count = replies.size() >= n ? n : b.pending.size() - b.sent;
    replies.resize(count, ControlReply{false, "no reply"});
    takeReplies(b, b.sent, replies);
    b.sent += count;
    stepDone_ += count;
    if (stepShown_ && progress_) {
      progress_(stepDone_, stepDone_ + Unsent());
    }
  }
  if (b.denied) {
    logging::Printf(
        "[runtime][alert] BIND refuses zones added at run time (\"permission denied\"): set "
        "allow-new-zones yes; in the options of named.conf and run rndc reconfig");
    b.denied = false;
  }
  verifyExisting(b);
  const bool ended = Unsent() == 0;
  if (ended) {
    stepShown_ = false;
    b.pending.clear();
    b.pending.shrink_to_fit();
    b.sent = 0;
    if (!memoryOnly_.empty()) {
      logging::Printf(
          "[runtime][alert] {} zones are held by BIND in memory only, missing from its added-zone "
          "database (full?), and are lost at its next restart: raise lmdb-mapsize in the options "
          "of named.conf and restart BIND",
          memoryOnly_.size());
    }
  }
  if (b.applied.failed > before.failed) {
    exact_ = false;
  }
  if (auto st = storeLedger(); !st) {
    // Only names that left it are missing on disk: a later start sends their delete again and
    // BIND answers "not found".
    logging::Printf("[runtime][alert] ledger of the zones added to BIND not updated: {} \u2014 will retry next tick",
                    st.error());
    exact_ = false;
  }
  retransferMoved(std::exchange(b.retransfers, {}));
  const Applied slice{
      .added = b.applied.added - before.added,
      .deleted = b.applied.deleted - before.deleted,
      .moved = b.applied.moved - before.moved,
      .failed = b.applied.failed - before.failed,
      .memoryOnly = b.applied.memoryOnly - before.memoryOnly,
  };
  // A batch's counts are said once it ended, or as soon as something failed (then they start
  // again).
  if (ended || b.applied.failed > 0) {
    toReport_ = std::exchange(b.applied, Applied{});
    b.failureLines = 0;
  }
  return slice;
}

Result<RuntimeActivation::Applied> RuntimeActivation::Apply(const ZoneSource& zones,
                                                            const std::vector<ZoneChange>* changed) {
  // Only a call that left BIND exactly as asked (apart from the commands its slices have not sent
  // yet) can be followed by a list of changes: after a failed zone, a refusal or a re-read of
  // BIND the next call looks at every zone again.
  const bool wasExact = std::exchange(exact_, false);
  toReport_.reset();
  // Until BIND answered, none of the wanted zones it does not hold yet is taken. Counted only
  // where a call ends before that: a call that follows changes never passes over every zone.
  if (deps_.refuse) {
    if (auto st = deps_.refuse(); !st) {
      dropUnsent();
      countNotHeld(zones);
      return std::unexpected(std::move(st.error()));
    }
  }
  const bool followChanges = changed != nullptr && wasExact && known_;
  adoptedLines_ = 0;
  adoptedQuiet_ = 0;
  if (!known_) {
    if (auto st = reconcile(); !st) {
      dropUnsent();
      notTaken_ = zones.size();
      return std::unexpected(std::move(st.error()));
    }
  }
  Difference diff = followChanges ? changedDifference(*changed) : wholeDifference(zones);
  Batch batch = commandsFor(diff);
  const std::size_t configFailed = batch.applied.failed;

  // Only what changes is judged: the zones BIND already holds passed when they went in, and
  // judging them all again would cost time linear in the zone count at every change.
  if (deps_.check && !batch.toCheck.empty()) {
    if (auto st = deps_.check(batch.toCheck); !st) {
      dropUnsent();
      countNotHeld(zones);
      return std::unexpected(std::move(st.error()));
    }
  }
  if (adoptedQuiet_ > 0) {
    logging::Printf("[runtime] {} more zones added to BIND by someone else and listed by the controller: adopted",
                    adoptedQuiet_);
  }
  // A zone is in the ledger, on disk, before its addzone leaves: whatever happens to the reply
  // or to this process, the zone is known to be the node's to delete.
  for (const Pending& p : batch.pending) {
    if (p.kind == Kind::kAdd && owned_.insert(p.name).second) {
      ledgerGrew_ = true;
    }
  }
  if (auto st = storeLedger(); !st) {
    dropUnsent();
    notTaken_ = zones.size();
    return Failf("ledger of the zones added to BIND not written, nothing sent: {}", st.error());
  }
  justApplied_.clear();
  // Zones the pass wants and BIND does not hold: every add until BIND took it (a previous pass
  // that left BIND exactly as asked left none behind but the adds still unsent).
  notTaken_ = static_cast<std::size_t>(
      std::count_if(diff.changes.begin(), diff.changes.end(), [](const Change& c) { return c.add; }));
  // A zone held in memory only is not held, so a whole pass asks for it again and finds it anew.
  if (!followChanges) {
    memoryOnly_.clear();
  }
  // The unsent rest of an unfinished batch still stands for the names this call did not look at;
  // a whole pass found all of it again.
  if (followChanges && Unsent() > 0) {
    StringSet looked;
    for (const ZoneChange& c : *changed) {
      looked.emplace(c.name);
    }
    notTaken_ += startBatch(std::move(batch), &looked);
  } else {
    startBatch(std::move(batch), nullptr);
  }
  exact_ = configFailed == 0;
  Applied applied = sendSlice();
  applied.failed += configFailed;
  return applied;
}

bool RuntimeActivation::report() {
  if (!toReport_) {
    return true;
  }
  const Applied a = *std::exchange(toReport_, std::nullopt);
  const bool failed = a.failed > 0;
  if (a.added + a.deleted + a.moved + a.failed > 0) {
    logging::Printf("[runtime] applied to BIND: {} added, {} deleted, {} moved to another master, {} failed",
                    a.added, a.deleted, a.moved, a.failed);
  }
  if (failed) {
    logging::Printf("[runtime][alert] {} zone changes failed \u2014 will retry next tick", a.failed);
  }
  return !failed;
}

void RuntimeActivation::countNotHeld(const ZoneSource& zones) {
  if (!known_) {
    notTaken_ = zones.size();
    return;
  }
  StringSet met;
  std::size_t missing = 0;
  ForEachZone(zones, [&](std::size_t, const ZoneRef& z) {
    if (!held_.contains(z.Name) && met.emplace(z.Name).second) {
      ++missing;
    }
  });
  notTaken_ = missing;
}

bool RuntimeActivation::Commit(const ZoneSource& zones, const std::vector<ZoneChange>* changed) {
  auto r = Apply(zones, changed);
  if (!r) {
    logging::Printf("[runtime][alert] zone changes not applied to BIND: {} \u2014 will retry next tick", r.error());
    return false;
  }
  return report();
}

bool RuntimeActivation::Continue() {
  if (Unsent() == 0) {
    return true;
  }
  Status refused = Refusal();
  if (refused && !known_) {
    refused = Fail("BIND restarted or lacks zones: what it holds is read again first");
  }
  if (!refused) {
    dropUnsent();
    exact_ = false;
    report();
    logging::Printf("[runtime][alert] zone changes not applied to BIND: {} \u2014 will retry next tick",
                    refused.error());
    return false;
  }
  sendSlice();
  return report();
}

Result<std::vector<std::string>> NotServed(BindControl& control, const std::vector<std::string>& names) {
  std::vector<ControlCommand> commands;
  commands.reserve(names.size());
  for (const auto& name : names) {
    commands.push_back({"showzone", name});
  }
  const auto replies = commands.empty() ? std::vector<ControlReply>{} : control.Send(commands);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i >= replies.size()) {
      return Failf("rndc showzone {}: no reply", names[i]);
    }
    if (replies[i].ok) {
      continue;
    }
    if (!notFound(replies[i].text)) {
      return Failf("rndc showzone {}: {}", names[i], replies[i].text);
    }
    out.push_back(names[i]);
  }
  return out;
}

bool RuntimeActivation::VerifyHeld() {
  if (!known_) {
    return false;
  }
  auto added = deps_.readAdded();
  if (!added) {
    logging::Printf("[runtime] cannot verify the zones BIND holds: read BIND's added zones: {}", added.error());
    return false;
  }
  std::vector<std::string> missing;
  std::vector<std::string> sample;
  std::vector<std::string> wrapped;  // from the start of the walk, for a sample that ran off its end
  // The sample moves on at every verification, so that over time every zone is asked about.
  const std::size_t skip = held_.empty() ? 0 : probeAt_ % held_.size();
  std::size_t at = 0;
  for (const auto& [name, h] : held_) {
    const std::size_t here = at++;
    if (!h.owned) {
      continue;
    }
    if (!added->contains(name)) {
      missing.push_back(name);
    } else if (here >= skip && sample.size() < kServedProbes) {
      sample.push_back(name);
    } else if (here < skip && wrapped.size() < kServedProbes) {
      wrapped.push_back(name);
    }
  }
  for (std::size_t i = 0; i < wrapped.size() && sample.size() < kServedProbes; ++i) {
    sample.push_back(std::move(wrapped[i]));
  }
  probeAt_ = skip + kServedProbes;
  std::vector<std::string> dropped;
  if (auto notServed = NotServed(*deps_.control, sample)) {
    dropped = std::move(*notServed);
  } else {
    logging::Printf("[runtime] cannot verify the zones BIND serves: {}", notServed.error());
  }
  if (missing.empty() && dropped.empty()) {
    return false;
  }
  std::sort(missing.begin(), missing.end());
  std::sort(dropped.begin(), dropped.end());
  if (!missing.empty()) {
    logging::Printf(
        "[runtime][alert] BIND's added-zone database lacks {} zone{} the daemon added: {} \u2014 adding them again",
        missing.size(), missing.size() == 1 ? "" : "s", FormatList(std::span<const std::string>(missing).first(std::min(missing.size(), kFailureLines))));
  }
  if (!dropped.empty()) {
    logging::Printf(
        "[runtime][alert] BIND does not serve {} of {} zones asked about that its added-zone database lists: {} "
        "\u2014 BIND's configuration dropped its added zones (as a reconfig with allow-new-zones no does); "
        "adding them again",
        dropped.size(), sample.size(), FormatList(dropped));
  }
  for (auto* list : {&missing, &dropped}) {
    for (auto& name : *list) {
      held_.erase(name);
      owned_.insert(std::move(name));
    }
  }
  exact_ = false;
  return true;
}

void RuntimeActivation::Retransfer(const std::vector<std::string>& zones, std::stop_token stop) {
  if (Unsent() == 0) {
    bind::Retransfer(*deps_.control, zones, stop, &justApplied_);
    return;
  }
  StringSet unsent;
  for (std::size_t i = batch_.sent; i < batch_.pending.size(); ++i) {
    unsent.insert(batch_.pending[i].name);
  }
  std::vector<std::string> ask;
  std::copy_if(zones.begin(), zones.end(), std::back_inserter(ask),
               [&unsent](const std::string& z) { return !unsent.contains(z); });
  bind::Retransfer(*deps_.control, ask, stop, &justApplied_);
}

}  // namespace mhaven::bind
