/*
 * Reads BIND's configuration to tell whether the node's zones file is included, where BIND keeps
 * slave zone files, and which zones BIND defines itself. readNamedConfIncludes pulls quoted
 * include paths out of one file. findZonesFileInclude walks those includes from each candidate
 * main file, and the check functions turn its answer into health results or a Status for each
 * activation mode. BindOwnZones::Get runs `named-checkconf -l` and parses its listing or its clash
 * errors. It caches the result under a key of stat stamps taken from every configuration file
 * reached through includes, so unchanged files give the cached map without another run.
 * dirWritable probes a directory by creating, then removing, a file of its own.
 */
#include "bind/namedconf.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fnmatch.h>
#include <glob.h>

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/format.h"
#include "common/path.h"
#include "common/process.h"
#include "common/random.h"
#include "common/strings.h"
#include "common/unicode.h"
#include "bind/checkconf.h"
#include "bind/text.h"
#include "logging/logging.h"
#include "zonevalidate/zonevalidate.h"

namespace mhaven::bind {

// Order matters: findZonesFileInclude stops at the first candidate that leads to an include, and
// detectSlavesDir takes the first base directory that exists.
BindPaths RealBindPaths() {
  BindPaths p;
  p.namedConfCandidates = {
      "/etc/named.conf",
      "/etc/bind/named.conf",
      "/etc/bind/named.conf.local",
      "/usr/local/etc/named.conf",
  };
  p.slaveBaseDirs = {
      "/var/named",
      "/var/cache/bind",
      "/etc/bind",
      "/etc/named",
  };
  return p;
}

namespace {

// A line longer than this ends the scan; includes found before it still count.
constexpr std::size_t kMaxLine = 64 * 1024;

// stat follows symlinks, and any failure, a permission error included, counts as absent.
bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string absOrEmpty(std::string_view p) {
  auto a = path::Abs(p);
  return a ? *a : std::string();
}

// The pid plus 64 random bits, written as 16 hex digits, keep names from concurrent processes and
// from retries apart.
std::string probeName() {
  return fmt::format(".mhaven-writetest-{}-{:016x}", ::getpid(), SystemRandom().Uint64());
}

}  // namespace

// Line based: a statement is seen only when the trimmed line starts with `include` in any case,
// and its path is the text between the line's first two double quotes.
std::vector<std::string> readNamedConfIncludes(const std::string& confPath) {
  std::vector<std::string> out;
  // O_NONBLOCK keeps opening a FIFO from waiting for a writer.
  auto data = ReadFile(confPath, O_NONBLOCK);
  if (!data) {
    return out;
  }
  const std::string dir = path::Dir(confPath);
  std::string_view rest = *data;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The test runs before `rest` advances, so this line and all lines after it stay unread.
    if (line.size() >= kMaxLine) {
      break;
    }
    // A last line without a newline is still examined and then ends the loop.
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
    // Example: `include "zones.conf";` in /etc/bind/named.conf yields /etc/bind/zones.conf, joined
    // with the including file's directory.
    const std::string_view inc = line.substr(q1 + 1, q2 - q1 - 1);
    if (inc.starts_with('/')) {
      out.emplace_back(inc);
    } else {
      out.push_back(path::Join(dir, inc));
    }
  }
  return out;
}

namespace {

// Include statements are followed this deep; BIND itself refuses deeper nesting long before.
constexpr int kMaxIncludeDepth = 16;

bool hasGlob(std::string_view p) { return p.find_first_of("*?[") != std::string_view::npos; }

// With no flags glob returns sorted matches; no match or an error gives an empty list, and
// globfree runs either way.
std::vector<std::string> expandGlob(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) {
      out.emplace_back(g.gl_pathv[i]);
    }
  }
  ::globfree(&g);
  return out;
}

}  // namespace

std::optional<std::string> findZonesFileInclude(const BindPaths& bind,
                                                const std::string& zonesFile) {
  // The target is compared in absolute form when path::Abs succeeds, otherwise as given.
  auto abs = path::Abs(zonesFile);
  const std::string target = abs ? *abs : zonesFile;
  // BIND reads every file its configuration includes, at any depth: an include of the zones file
  // from a file that is itself included counts as much as one in named.conf. Each file is read
  // once, so a loop of includes ends.
  std::set<std::string> seen;
  std::optional<std::string> found;
  auto visit = [&](auto& self, const std::string& conf, int depth) -> void {
    // Keying `seen` by absolute path means two spellings of one file are read once.
    const auto key = path::Abs(conf);
    // Candidates start at depth 0, so files up to 16 include levels below a candidate are read.
    if (found || depth > kMaxIncludeDepth || !seen.insert(key ? *key : conf).second) {
      return;
    }
    for (const auto& inc : readNamedConfIncludes(conf)) {
      // A pattern matches the zones file also while the file does not exist yet.
      const bool matches = hasGlob(inc)
                               ? ::fnmatch(inc.c_str(), target.c_str(), FNM_PATHNAME) == 0 ||
                                     ::fnmatch(path::Clean(inc).c_str(), target.c_str(), FNM_PATHNAME) == 0
                               : absOrEmpty(inc) == target || inc == zonesFile;
      if (matches) {
        // The answer is the file that holds the include line, which may be several levels below
        // the candidate.
        found = conf;
        return;
      }
      // Each file a pattern matches is followed one level deeper.
      if (hasGlob(inc)) {
        for (const auto& m : expandGlob(inc)) {
          self(self, m, depth + 1);
        }
      } else {
        self(self, inc, depth + 1);
      }
      if (found) {
        return;
      }
    }
  };
  // Candidates that do not exist are skipped; the first one that leads to an include wins.
  for (const auto& conf : bind.namedConfCandidates) {
    if (exists(conf)) {
      visit(visit, conf, 0);
    }
    if (found) {
      break;
    }
  }
  return found;
}

void checkZonesFileIncluded(const BindPaths& bind, HealthReport& report,
                            const std::string& zonesFile) {
  if (zonesFile.empty()) {
    return;
  }
  if (auto conf = findZonesFileInclude(bind, zonesFile)) {
    report.Results.push_back({"zones-included", true, fmt::format("{} is included in {}", zonesFile, *conf)});
    return;
  }
  // Only the failing result clears Healthy; success leaves it as it was.
  report.Results.push_back(
      {"zones-included", false,
       fmt::format("{} is NOT included in any named.conf — BIND won't load the slave zones!", zonesFile)});
  report.Healthy = false;
}

std::string zonesFileIncludedMessage(const std::string& zonesFile, const std::string& conf) {
  return fmt::format(
      "{} is included in {}, but bind_activation=runtime adds its zones at run time — BIND would hold "
      "them twice and refuse to start; remove the include line and run rndc reconfig",
      zonesFile, conf);
}

void checkZonesFileNotIncluded(const BindPaths& bind, HealthReport& report,
                               const std::string& zonesFile) {
  if (zonesFile.empty()) {
    return;
  }
  // Here finding an include is the failure.
  if (auto conf = findZonesFileInclude(bind, zonesFile)) {
    report.Results.push_back({"zones-included", false, zonesFileIncludedMessage(zonesFile, *conf)});
    report.Healthy = false;
    return;
  }
  report.Results.push_back(
      {"zones-included", true,
       fmt::format("{} is not included by any named.conf (bind_activation=runtime: zones are added at run time)",
                   zonesFile)});
}

Status CheckRuntimeActivation(const BindPaths& bind, const config::Config& cfg) {
  if (!cfg.RuntimeActivation()) {
    return {};
  }
  // ZoneFile is trimmed first; an empty one leaves nothing to check.
  const std::string zf(unicode::TrimSpace(cfg.ZoneFile));
  if (zf.empty()) {
    return {};
  }
  if (auto conf = findZonesFileInclude(bind, zf)) {
    return Fail(zonesFileIncludedMessage(zf, *conf));
  }
  return {};
}

Status CheckHybridActivation(const BindPaths& bind, const config::Config& cfg) {
  if (!cfg.HybridActivation()) {
    return {};
  }
  const std::string zf(unicode::TrimSpace(cfg.ZoneFile));
  // An empty zone file path or a found include both pass.
  if (zf.empty() || findZonesFileInclude(bind, zf)) {
    return {};
  }
  return Failf(
      "{} is not included by any named.conf, but bind_activation=hybrid has BIND load its zones "
      "from it \u2014 add include \"{}\"; to named.conf and run rndc reconfig",
      zf, zf);
}

std::string detectSlavesDir(const BindPaths& bind, std::string_view tmpl,
                            const std::string& zonesFile) {
  // The keyword is searched case-insensitively; `low.original` maps an offset in the lowered text
  // back into `tmpl`.
  const LoweredText low = lowerMapped(tmpl);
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
  // Placeholders get sample values only so the path can be split; the directory part is what
  // counts.
  file = ReplaceAll(file, "[%DOMAIN_NAME%]", "example.com");
  file = ReplaceAll(file, "[%SERVER_IP%]", "127.0.0.1");

  if (file.starts_with('/')) {
    return path::Dir(file);
  }
  // Example: `file "slaves/[%DOMAIN_NAME%].db"` gives `slaves`, tried as /var/named/slaves and so
  // on; if none exists, it goes beside the zones file, or stays bare `slaves` when there is no
  // zones file.
  const std::string sub = path::Dir(file);
  for (const auto& base : bind.slaveBaseDirs) {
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
  // O_DIRECTORY makes a path that is not a directory fail here.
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
      // EEXIST retries with a new name and EINTR retries; any other error, such as EACCES or
      // EROFS, means not writable.
      if (errno == EEXIST || errno == EINTR) {
        continue;
      }
      return false;
    }
    Fd probe(fd);
    struct stat made {};
    struct stat now {};
    // The name is removed only while it still refers to the file this call created, so a file
    // swapped in under that name is left alone; creation succeeded either way, so the answer is
    // true.
    if (::fstat(probe.get(), &made) == 0 &&
        ::fstatat(dfd->get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        made.st_dev == now.st_dev && made.st_ino == now.st_ino) {
      ::unlinkat(dfd->get(), name.c_str(), 0);
    }
    return true;
  }
  // Eight collisions or interruptions in a row give up as not writable.
  return false;
}

namespace {

std::int64_t nanos(const struct timespec& ts) {
  // Example: 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// "FILE:LINE: zone 'NAME': already exists previous definition: FILE2:LINE2": a zone defined twice.
struct Clash {
  std::string name, file, previous;
};

// Strips a trailing `:digits`: `/etc/named.conf:12` becomes `/etc/named.conf`, while `a:` and
// `a:b1` stay as they are.
std::string withoutLine(std::string_view loc) {
  const auto colon = loc.rfind(':');
  if (colon != std::string_view::npos && colon + 1 < loc.size() &&
      std::all_of(loc.begin() + static_cast<std::ptrdiff_t>(colon) + 1, loc.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    return std::string(loc.substr(0, colon));
  }
  return std::string(loc);
}

// Example: `/etc/named.conf:20: zone 'ex.com': already exists previous definition: /var/z.conf:3`
// gives name ex.com, file /etc/named.conf, previous /var/z.conf; anything else gives nothing.
std::optional<Clash> parseClash(std::string_view line) {
  constexpr std::string_view kZone = ": zone '";
  constexpr std::string_view kExists = "': already exists previous definition: ";
  const auto z = line.find(kZone);
  if (z == std::string_view::npos) {
    return std::nullopt;
  }
  const auto e = line.find(kExists, z + kZone.size());
  if (e == std::string_view::npos) {
    return std::nullopt;
  }
  return Clash{std::string(line.substr(z + kZone.size(), e - z - kZone.size())),
               withoutLine(line.substr(0, z)),
               withoutLine(unicode::TrimSpace(line.substr(e + kExists.size())))};
}

// Equal strings match at once; otherwise both must stat and share device and inode, so a missing
// file matches only by identical text.
bool sameFile(const std::string& a, const std::string& b) {
  if (a == b) {
    return true;
  }
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The fewest bytes one rendered block can take: the template without its placeholders.
std::size_t minBlock(std::string_view tmpl) {
  // Example: a 60-byte template holding each placeholder once gives 61 − 15 − 13 = 33; the floor
  // of 16 keeps the later division from zero and the zone estimate from growing huge.
  std::size_t n = tmpl.size() + 1;
  for (std::string_view ph : {std::string_view("[%DOMAIN_NAME%]"), std::string_view("[%SERVER_IP%]")}) {
    for (auto at = tmpl.find(ph); at != std::string_view::npos; at = tmpl.find(ph, at + ph.size())) {
      n -= ph.size();
    }
  }
  return std::max<std::size_t>(n, 16);
}

}  // namespace

// A small tokenizer that skips comments and honours quotes and braces. Only `zone NAME` starting a
// statement at depth 0 counts, so zones inside a view block are not listed: `zone "a.com" {…};
// view v { zone "b"; };` gives a.com.
std::vector<std::string> declaredZones(std::string_view text) {
  std::vector<std::string> out;
  int depth = 0;
  bool atStart = true;    // the next token at depth 0 begins a statement
  bool wantName = false;  // the last token was a top-level `zone`
  std::size_t i = 0;
  auto token = [&](std::string word) {
    if (wantName) {
      out.push_back(std::move(word));
      wantName = false;
      atStart = false;
      return;
    }
    if (depth == 0 && atStart && unicode::Lower(word) == "zone") {
      wantName = true;
    }
    atStart = false;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '#' || (c == '/' && i + 1 < text.size() && text[i + 1] == '/')) {
      const auto nl = text.find('\n', i);
      i = nl == std::string_view::npos ? text.size() : nl + 1;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const auto end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else if (c == '"') {
      std::string word;
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) {
          ++i;
        }
        word += text[i++];
      }
      // Skips the closing quote; an unterminated string runs to the end of the text.
      ++i;
      token(std::move(word));
    } else if (c == '{') {
      ++depth;
      wantName = false;
      ++i;
    } else if (c == '}') {
      // Extra closing braces clamp at depth 0 instead of going negative.
      depth = std::max(0, depth - 1);
      ++i;
    } else if (c == ';') {
      if (depth == 0) {
        atStart = true;
      }
      wantName = false;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else {
      // A bare word ends at whitespace, a brace, a semicolon, a quote or `#`.
      const auto end = text.find_first_of(" \t\r\n{};\"#", i);
      const std::size_t stop = end == std::string_view::npos ? text.size() : end;
      token(std::string(text.substr(i, stop - i)));
      i = std::max(stop, i + 1);
    }
  }
  return out;
}

// The key is the ordered list of stamps; it compares equal to `key_` only when the same files are
// reached and each keeps its device, inode, size, mtime and ctime.
std::vector<BindOwnZones::Stamp> BindOwnZones::stamps(const std::string& zonesFile) const {
  std::vector<Stamp> out;
  std::set<std::string> seen;
  auto stampOf = [](const std::string& p) {
    Stamp s{p};
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      s.exists = true;
      s.dev = st.st_dev;
      s.ino = st.st_ino;
      s.size = static_cast<std::uint64_t>(st.st_size);
      s.mtimeNs = nanos(st.st_mtim);
      s.ctimeNs = nanos(st.st_ctim);
    }
    return s;
  };
  const std::string own = absOrEmpty(zonesFile);
  // The node's own file changes at every commit and is left out of the list anyway.
  auto visit = [&](auto& self, const std::string& p, int depth) -> void {
    // `seen` holds paths as written; the zones file is skipped both by its spelling and by its
    // absolute path.
    if (depth > kMaxIncludeDepth || !seen.insert(p).second || p == zonesFile || absOrEmpty(p) == own) {
      return;
    }
    out.push_back(stampOf(p));
    // A missing file still gets a stamp, so its later creation changes the key, but it has no
    // includes to follow.
    if (!out.back().exists) {
      return;
    }
    for (const auto& inc : readNamedConfIncludes(p)) {
      if (hasGlob(inc)) {
        // A file added under the pattern shows in its directory.
        out.push_back(stampOf(path::Dir(inc)));
        for (const auto& m : expandGlob(inc)) {
          self(self, m, depth + 1);
        }
      } else {
        self(self, inc, depth + 1);
      }
    }
  };
  if (!mainConf_.empty()) {
    visit(visit, mainConf_, 0);
  } else {
    // Without a main configuration every candidate is stamped, missing ones too.
    for (const auto& conf : bind_.namedConfCandidates) {
      visit(visit, conf, 0);
    }
  }
  return out;
}

Result<std::shared_ptr<const OwnZones>> BindOwnZones::Get(const std::string& zonesFile,
                                                          std::string_view tmpl,
                                                          std::size_t candidates) {
  auto checker = checker_.lookPath("named-checkconf");
  if (!checker) {
    // Without the checker the empty map is returned and nothing is cached.
    return std::make_shared<const OwnZones>();
  }
  std::vector<Stamp> key = stamps(zonesFile);
  // A list learnt from clashes is never reused; the checker runs again.
  if (complete_ && cached_ && key == key_) {
    return cached_;
  }

  std::vector<std::string> args{"-l"};
  if (!mainConf_.empty()) {
    args.push_back(mainConf_);
  }
  std::optional<proc::Outcome> listed;
  std::chrono::nanoseconds limit{};
  // Included, the node's file is most of what the checker would parse (a minute at a million
  // zones), only for its zones to be taken out again. Hidden from the checker, BIND's own
  // configuration is listed alone, and a zone both declare shows as BIND's own with its view
  // instead of as a clash.
  if (nodeFile_ == NodeFile::kIncluded && !hidingFailed_) {
    // The checker will not read the zones file here, so the limit depends only on the candidate
    // count.
    limit = checkconf::TimeLimit(candidates);
    checkconf::HiddenRun hidden = checkconf::RunHidden(
        checker_, std::chrono::steady_clock::now() + limit, *checker, args, zonesFile);
    if (hidden.failure) {
      // After one failure the flag stays set, and every later call takes the plain run below; a
      // run with neither failure nor outcome also falls through to it.
      hidingFailed_ = true;
      logging::Printf("[write] {}; BIND's own zones are listed with the zones file read as well, "
                      "which takes minutes at a million zones",
                      *hidden.failure);
    } else if (hidden.outcome) {
      ++runs_;
      listed = std::move(hidden.outcome);
    }
  }

  std::string ownText;
  if (!listed) {
    // The checker reads the node's zones file too, so its limit follows that file's size.
    std::size_t ownZones = candidates;
    if (auto text = nodeFile_ == NodeFile::kIncluded ? ReadFile(zonesFile, O_NOFOLLOW | O_NONBLOCK)
                                                       : Result<std::string>(std::string());
        text) {
      // Example: a 3,300,000-byte zones file with a 33-byte minimum block estimates 100,000 zones,
      // which is used when it exceeds `candidates`.
      ownZones = std::max(ownZones, text->size() / minBlock(tmpl));
      // The zones declared in this text are taken out of the listing below; after a hidden run it
      // stays empty and nothing is removed.
      ownText = std::move(*text);
    }
    limit = checkconf::TimeLimit(ownZones);
    ++runs_;
    listed = checker_.runCombined(std::chrono::steady_clock::now() + limit, *checker, args);
  }
  const proc::Outcome& out = *listed;
  auto result = std::make_shared<OwnZones>();
  bool complete = true;
  if (out.timed_out) {
    // On timeout or any failure, the previous cache and key are kept.
    return Failf("named-checkconf -l timed out after {}", FormatDuration(limit));
  }
  if (out.ok()) {
    std::set<std::string> own;
    for (const auto& name : declaredZones(ownText)) {
      if (auto n = zonevalidate::Normalize(name)) {
        own.insert(std::move(*n));
      }
    }
    std::string_view rest = out.output;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      // "NAME CLASS VIEW TYPE"
      std::vector<std::string_view> f;
      // Each field is cut at the next space or tab; the remainder keeps its leading blank, and the
      // next trim removes it.
      for (std::string_view r = line; !r.empty();) {
        r = unicode::TrimSpace(r);
        const auto sp = r.find_first_of(" \t");
        f.push_back(r.substr(0, sp));
        r = sp == std::string_view::npos ? std::string_view() : r.substr(sp);
      }
      if (f.size() < 4) {
        continue;
      }
      auto name = zonevalidate::Normalize(f[0]);
      if (!name || own.contains(*name)) {
        continue;
      }
      // emplace keeps the first view when a zone is listed in several views.
      result->emplace(std::move(*name), std::string(f[2]));
    }
  } else if (out.exit_code > 0) {
    // The zones file clashes with BIND's own zones: those are the names that matter now; the
    // rest is listed again once the file no longer clashes.
    std::string_view rest = out.output;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      const std::string_view line = unicode::TrimSpace(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.empty()) {
        continue;
      }
      auto clash = parseClash(line);
      // Every non-empty line must be a clash between two different files, one of them the zones
      // file; any other line fails the whole call.
      if (!clash || sameFile(clash->file, clash->previous) ||
          (!sameFile(clash->file, zonesFile) && !sameFile(clash->previous, zonesFile))) {
        return Failf("named-checkconf -l: {}: {}", *out.error, unicode::TrimSpace(out.output));
      }
      if (auto name = zonevalidate::Normalize(clash->name)) {
        result->emplace(std::move(*name), "");
      }
    }
    // Clash output that named no zone also fails.
    if (result->empty()) {
      return Failf("named-checkconf -l: {}: {}", *out.error, unicode::TrimSpace(out.output));
    }
    // Marked incomplete, so the next Get lists again rather than reusing this map.
    complete = false;
  } else {
    return Failf("named-checkconf -l: {}: {}", out.error ? out.error->message() : "failed",
                 unicode::TrimSpace(out.output));
  }
  // Key, map and completeness are stored together, only on success.
  key_ = std::move(key);
  cached_ = std::move(result);
  complete_ = complete;
  return cached_;
}

}  // namespace mhaven::bind
