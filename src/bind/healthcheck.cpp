/*
 * Runs the node health check: each check function below inspects one part of the local BIND set-up
 * (the process, rndc, the zones file, the data directory, the template, BIND's checker and, in
 * runtime or hybrid activation, BIND's own options) and records a pass or a fail through a Builder
 * into one HealthReport. RunNodeHealthCheck calls them in a fixed order and gives the checker a
 * longer limit when BIND's configuration includes a large zones file. It then probes each master
 * address. No check stops the others, so every problem shows up as a result line.
 * HealthReport::String renders the report as a table for an operator.
 */
#include "bind/healthcheck.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/fd.h"
#include "common/format.h"
#include "common/path.h"
#include "common/strings.h"
#include "common/unicode.h"
#include "bind/checkconf.h"
#include "bind/namedconf.h"
#include "bind/probes.h"
#include "bind/text.h"

namespace mhaven::bind {

namespace {

constexpr std::string_view kDefaultRndc = "/usr/sbin/rndc";
// A reserved name that can never be a real zone.
constexpr std::string_view kSampleZone = "healthcheck.example";

// Appends each check's result to the report in call order; nothing here sets Healthy back to true,
// so one fail leaves the whole report unhealthy.
class Builder {
 public:
  explicit Builder(HealthReport& r) : r_(r) {}
  void pass(std::string_view check, std::string message) {
    r_.Results.push_back({std::string(check), true, std::move(message)});
  }
  void fail(std::string_view check, std::string message) {
    r_.Results.push_back({std::string(check), false, std::move(message)});
    r_.Healthy = false;
  }

 private:
  HealthReport& r_;
};

// With no newline, find gives npos and substr(0, npos) keeps the whole string.
std::string firstLine(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

void checkNamedRunning(Builder& b, const Probes& probes) {
  // Either process name passes the check.
  if (isProcessRunning2(probes, "named") || isProcessRunning2(probes, "bind")) {
    b.pass("named-running", "named/bind process is running");
  } else {
    b.fail("named-running", "named/bind is NOT running — rndc reconfig/retransfer will fail");
  }
}

// A blank or whitespace-only RndcPath falls back to /usr/sbin/rndc. The stat below only shows that
// the path exists; running `rndc status` shows whether it works.
void checkRndc(Builder& b, const Probes& probes, const config::Config& cfg) {
  std::string rndc(unicode::TrimSpace(cfg.RndcPath));
  if (rndc.empty()) {
    rndc = kDefaultRndc;
  }
  struct stat st {};
  if (::stat(rndc.c_str(), &st) != 0) {
    b.fail("rndc-binary", fmt::format("rndc not found at {}", rndc));
    return;
  }
  b.pass("rndc-binary", rndc);

  const auto r = runCommandWithTimeout(probes.run, probes.commandTimeout, rndc, {"status"});
  const std::string_view out = unicode::TrimSpace(r.output);
  // A timeout is tested before err, so it is reported as a timeout even when the runner also sets
  // an error.
  if (r.timedOut) {
    b.fail("rndc-status",
           fmt::format("rndc status timed out after {}", FormatDuration(probes.commandTimeout)));
    return;
  }
  if (r.err) {
    b.fail("rndc-status", fmt::format("rndc status failed: {}", firstLine(out)));
    return;
  }
  // Looks for the first line starting "version:" and puts its trimmed rest in the message, so
  // "version: X" gives "rndc OK (X)". An empty version, or no such line at all, still passes with
  // the generic message, since the command itself succeeded.
  std::string_view rest = out;
  while (true) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (line.starts_with("version:")) {
      const auto version = unicode::TrimSpace(line.substr(8));
      if (!version.empty()) {
        b.pass("rndc-status", fmt::format("rndc OK ({})", version));
        return;
      }
      break;
    }
    if (nl == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(nl + 1);
  }
  b.pass("rndc-status", "rndc status OK");
}

// An empty ZONES_FILE fails outright. A file that does not exist yet passes only if its directory
// is writable, because it will be created there. lstat is used so that a symbolic link is seen as
// a link and not followed.
void checkZonesFile(Builder& b, const std::string& zf) {
  if (zf.empty()) {
    b.fail("zones-file", "ZONES_FILE is not configured");
    return;
  }
  struct stat st {};
  if (::lstat(zf.c_str(), &st) != 0) {
    const std::string dir = path::Dir(zf);
    if (dirWritable(dir)) {
      b.pass("zones-file", fmt::format("{} (will be created in {})", zf, dir));
    } else {
      b.fail("zones-file", fmt::format("{} does not exist and {} is not writable", zf, dir));
    }
    return;
  }
  // The zones file is replaced by rename and a link in its place is refused at write time; say
  // so now rather than follow it.
  if (S_ISLNK(st.st_mode)) {
    b.fail("zones-file", fmt::format("{} exists but is NOT writable: it is a symbolic link, which is never "
                                     "followed — point ZONES_FILE at the file itself",
                                     zf));
    return;
  }
  // Opened only to learn whether it could be written: no create, no truncate, nothing written;
  // non-blocking so a FIFO cannot hold the check.
  auto fd = OpenFile(zf, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    b.fail("zones-file", fmt::format("{} exists but is NOT writable: {}", zf, fd.error()));
    return;
  }
  // The descriptor is closed at once; it was only needed to prove the file could be opened for
  // writing.
  fd->reset();
  b.pass("zones-file", fmt::format("{} (writable)", zf));
}

// When no data directory is detected this check adds no entry to the report. A path that exists
// but is not a directory falls through to the "does not exist" fail.
void checkSlavesDir(Builder& b, const BindPaths& bind, const config::Config& cfg,
                    const std::string& zf) {
  const std::string dir = detectSlavesDir(bind, cfg.ZoneTemplate, zf);
  if (dir.empty()) {
    return;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (dirWritable(dir)) {
      b.pass("slaves-dir", fmt::format("{} (exists, writable)", dir));
    } else {
      b.fail("slaves-dir", fmt::format("{} exists but is NOT writable by this process", dir));
    }
    return;
  }
  b.fail("slaves-dir", fmt::format("{} does not exist — BIND can't store slave zone files", dir));
}

// The placeholders are searched for in the untouched text, so they must match exactly. The zone
// type is searched in a lowered copy, so "Type Slave" counts. Only the first missing item is
// reported.
void checkTemplate(Builder& b, const config::Config& cfg) {
  const std::string_view t = unicode::TrimSpace(cfg.ZoneTemplate);
  if (t.empty()) {
    b.fail("zone-template", "ZONE_TEMPLATE is not configured");
    return;
  }
  const bool hasDomain = t.find("[%DOMAIN_NAME%]") != std::string_view::npos;
  const bool hasIP = t.find("[%SERVER_IP%]") != std::string_view::npos;
  const std::string low = unicode::Lower(t);
  const bool isSlave = low.find("type slave") != std::string::npos || low.find("type secondary") != std::string::npos;
  if (!hasDomain) {
    b.fail("zone-template", "ZONE_TEMPLATE missing [%DOMAIN_NAME%] placeholder");
    return;
  }
  if (!hasIP) {
    b.fail("zone-template", "ZONE_TEMPLATE missing [%SERVER_IP%] placeholder");
    return;
  }
  if (!isSlave) {
    b.fail("zone-template", "ZONE_TEMPLATE should contain 'type slave' — this is a slave/secondary node");
    return;
  }
  // The sample substitution only chooses between two pass messages; an unusual structure never
  // fails the check.
  const std::string sample =
      ReplaceAll(ReplaceAll(t, "[%DOMAIN_NAME%]", kSampleZone), "[%SERVER_IP%]", "127.0.0.1");
  if (sample.find("zone") != std::string::npos && sample.find('{') != std::string::npos) {
    b.pass("zone-template", "template has required placeholders and structure");
  } else {
    b.pass("zone-template", "template has placeholders (structure looks unusual — verify manually)");
  }
}

void checkNamedCheckconf(Builder& b, const Probes& probes, const checkconf::HostParts& checker,
                         std::chrono::nanoseconds limit) {
  // The same lookup the zones file writer uses, so both agree on whether the checker exists.
  const auto prog = checker.lookPath("named-checkconf");
  // When no checker is found, this check leaves no entry in the report.
  if (!prog) {
    return;
  }
  // Runs with no arguments, so the checker reads its default configuration; on failure its whole
  // trimmed output becomes the message.
  const auto r = runCommandWithTimeout(probes.run, limit, *prog, {});
  if (r.timedOut) {
    b.fail("named-checkconf", fmt::format("named-checkconf timed out after {}",
                                          FormatDuration(limit)));
  } else if (r.err) {
    b.fail("named-checkconf", std::string(unicode::TrimSpace(r.output)));
  } else {
    b.pass("named-checkconf", "syntax OK");
  }
}

// BIND's options as `named-checkconf -p` prints them: one statement a line, the options block's
// own statements indented by one tab, booleans as yes/no and sizes in bytes.
struct PrintedOptions {
  bool allowNewZones = false;
  std::optional<std::uint64_t> lmdbMapsize;
};

// A line that does not start with a tab ends any block, and only the exact line "options {" opens
// the options block. Lines with two leading tabs belong to nested blocks and are skipped. A later
// statement of the same option overwrites an earlier one.
PrintedOptions readPrintedOptions(std::string_view conf) {
  PrintedOptions out;
  bool inOptions = false;
  while (!conf.empty()) {
    const auto nl = conf.find('\n');
    const std::string_view line = conf.substr(0, nl);
    conf = nl == std::string_view::npos ? std::string_view{} : conf.substr(nl + 1);
    if (!line.starts_with('\t')) {
      inOptions = line == "options {";
      continue;
    }
    if (!inOptions || line.starts_with("\t\t")) {
      continue;
    }
    const std::string_view stmt = unicode::TrimSpace(line);
    if (stmt == "allow-new-zones yes;") {
      out.allowNewZones = true;
    } else if (stmt.starts_with("lmdb-mapsize ") && stmt.ends_with(';')) {
      // Strips the 13 characters of "lmdb-mapsize " and the final ';', so "lmdb-mapsize 33554432;"
      // yields "33554432". Any non-digit, such as a unit suffix, leaves the field unset.
      const std::string_view digits = stmt.substr(13, stmt.size() - 14);
      std::uint64_t v = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec == std::errc{} && end == digits.data() + digits.size()) {
        out.lmdbMapsize = v;
      }
    }
  }
  return out;
}

// The size of the zones file and the zones in it, counted by the template's text before the
// zone's name; none when the file cannot be read.
std::optional<std::pair<std::uint64_t, std::size_t>> zonesFileSize(const std::string& zf, std::string_view tmpl) {
  // The file is opened with O_NOFOLLOW and O_NONBLOCK.
  auto text = ReadFile(zf, O_NOFOLLOW | O_NONBLOCK);
  if (!text) {
    return std::nullopt;
  }
  const auto at = tmpl.find("[%DOMAIN_NAME%]");
  std::size_t zones = 0;
  // Zones are counted as non-overlapping occurrences of the template's text before the name, so a
  // template that starts with the placeholder counts zero zones.
  if (at != std::string_view::npos && at > 0) {
    const std::string_view prefix = tmpl.substr(0, at);
    for (auto p = text->find(prefix); p != std::string::npos; p = text->find(prefix, p + prefix.size())) {
      ++zones;
    }
  }
  return std::pair{static_cast<std::uint64_t>(text->size()), zones};
}

// A size as lmdb-mapsize takes it, rounded up: kilobytes below a megabyte, megabytes above.
std::string sizeText(std::uint64_t bytes) {
  constexpr std::uint64_t kK = 1024;
  constexpr std::uint64_t kM = kK * kK;
  // Rounds up: 1000 bytes gives "1K", 1,500,000 bytes gives (1500000 + 1048575) / 1048576 = "2M",
  // and 0 gives "0K".
  if (bytes < kM) {
    return fmt::format("{}K", (bytes + kK - 1) / kK);
  }
  return fmt::format("{}M", (bytes + kM - 1) / kM);
}

// How long the checker may take over BIND's whole configuration, the node's zones file
// included (`zones` zones in it): the health check's limit for any command, or the writer's own
// rate for a file of that size where that is longer (two minutes at a million zones).
std::chrono::nanoseconds wholeConfigLimit(const Probes& probes, std::size_t zones) {
  const auto perZone = std::chrono::duration_cast<std::chrono::nanoseconds>(checkconf::kTimePerZone);
  // The zone count is capped at 100 million before it multiplies the per-zone time, which keeps
  // the product in range.
  return std::max(probes.commandTimeout,
                  perZone * static_cast<std::int64_t>(std::min<std::size_t>(zones, 100'000'000)));
}

// What runtime activation asks of BIND's own options: zones added at run time at all, and a
// database with room for them. In hybrid activation the zones file `zf` is included: it holds no
// options and is hidden from the checker where it can be; where it cannot, it is read as well,
// under the limit of the whole configuration, `wholeLimit`.
void checkRuntimeOptions(Builder& b, const HostParts& host, const config::Config& cfg, const std::string& zf,
                         std::chrono::nanoseconds wholeLimit) {
  const auto prog = host.checker.lookPath("named-checkconf");
  if (!prog) {
    return;
  }
  // Uses NamedConfPath when it is set; otherwise the checker reads its default configuration.
  std::vector<std::string> args{"-p"};
  if (const std::string conf(unicode::TrimSpace(cfg.NamedConfPath)); !conf.empty()) {
    args.push_back(conf);
  }
  std::optional<CommandResult> read;
  std::chrono::nanoseconds limit = host.probes.commandTimeout;
  // In hybrid mode the run first tries to hide the zones file, under the ordinary command limit. A
  // run that finishes past the deadline still counts as timed out. If the file cannot be hidden,
  // the run falls back to the whole-configuration limit.
  if (cfg.HybridActivation()) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (checkconf::HiddenRun hidden = checkconf::RunHidden(host.checker, deadline, *prog, args, zf);
        hidden.outcome) {
      proc::Outcome& o = *hidden.outcome;
      read = CommandResult{std::move(o.output), o.timed_out || std::chrono::steady_clock::now() >= deadline,
                           std::move(o.error)};
    } else {
      limit = wholeLimit;
    }
  }
  // This path is taken in runtime mode, and in hybrid mode whenever the hidden run gave no
  // outcome.
  if (!read) {
    read = runCommandWithTimeout(host.probes.run, limit, *prog, args);
  }
  const CommandResult& r = *read;
  // When the options cannot be read, only allow-new-zones is failed; the lmdb-mapsize check is
  // skipped entirely.
  if (r.timedOut || r.err) {
    b.fail("allow-new-zones",
           fmt::format("cannot read BIND's options with named-checkconf -p: {}",
                       r.timedOut ? "timed out after " + FormatDuration(limit)
                                  : firstLine(unicode::TrimSpace(r.output))));
    return;
  }
  const PrintedOptions opts = readPrintedOptions(r.output);
  if (opts.allowNewZones) {
    b.pass("allow-new-zones", "allow-new-zones yes");
  } else {
    b.fail("allow-new-zones",
           "allow-new-zones is not yes in BIND's options — every rndc addzone is refused "
           "(\"permission denied\"); set allow-new-zones yes; in the options of named.conf");
  }
  const std::uint64_t mapsize = opts.lmdbMapsize.value_or(kDefaultLmdbMapsize);
  const auto file = zonesFileSize(zf, cfg.ZoneTemplate);
  // A zones file that cannot be read, for example one not created yet, passes with the configured
  // or default mapsize.
  if (!file) {
    b.pass("lmdb-mapsize", fmt::format("lmdb-mapsize {} (no zones recorded yet)", sizeText(mapsize)));
    return;
  }
  // BIND takes no less than a megabyte.
  const std::uint64_t need = std::max(file->first * kLmdbBytesPerRecordByte, std::uint64_t{1} << 20);
  const std::string zones = fmt::format("{} zone{}, {} of zone statements", file->second,
                                        file->second == 1 ? "" : "s", sizeText(file->first));
  if (mapsize < need) {
    b.fail("lmdb-mapsize",
           fmt::format("lmdb-mapsize {} is too small for {}: BIND's added-zone database needs about "
                       "{} — raise lmdb-mapsize in the options of named.conf to at least {}",
                       sizeText(mapsize), zones, sizeText(need), sizeText(need)));
    return;
  }
  b.pass("lmdb-mapsize",
         fmt::format("lmdb-mapsize {} holds {} (needs about {})", sizeText(mapsize), zones, sizeText(need)));
}

}  // namespace

HostParts RealHostParts() { return {RealProbes(), RealBindPaths(), checkconf::RealHostParts()}; }

HealthReport RunNodeHealthCheck(const HostParts& host, const std::vector<std::string>& nodeIPs,
                                const config::Config& cfg) {
  HealthReport r;
  r.ServerType = "node";
  r.ConfPath = cfg.ZoneFile;
  r.NodeIPs = nodeIPs;
  Builder b(r);

  checkNamedRunning(b, host.probes);
  checkRndc(b, host.probes, cfg);
  const std::string zf(unicode::TrimSpace(cfg.ZoneFile));
  checkZonesFile(b, zf);
  // Runtime activation needs the zones file left out of BIND's configuration. Otherwise, in
  // include or hybrid mode, BIND must include it. Both checks write into the report directly, not
  // through the Builder.
  if (cfg.RuntimeActivation()) {
    checkZonesFileNotIncluded(host.bind, r, zf);
  } else {
    checkZonesFileIncluded(host.bind, r, zf);
  }
  checkSlavesDir(b, host.bind, cfg, zf);
  checkTemplate(b, cfg);
  // Where BIND's configuration includes the zones file, the checker parses it too.
  std::chrono::nanoseconds wholeLimit = host.probes.commandTimeout;
  // The limit is stretched by zone count only when the zones file is part of what the checker
  // parses, and only when the file can be read.
  if (!cfg.RuntimeActivation() && !zf.empty()) {
    if (const auto file = zonesFileSize(zf, cfg.ZoneTemplate)) {
      wholeLimit = wholeConfigLimit(host.probes, file->second);
    }
  }
  checkNamedCheckconf(b, host.probes, host.checker, wholeLimit);
  // The check of BIND's options runs only in runtime or hybrid mode. It reuses wholeLimit for the
  // hybrid case, where the zones file cannot be hidden from the checker.
  if (cfg.RuntimeActivation() || cfg.HybridActivation()) {
    checkRuntimeOptions(b, host, cfg, zf, wholeLimit);
  }
  // The masters are probed only when addresses were given; otherwise String prints the "none
  // available" line.
  if (!nodeIPs.empty()) {
    r.NodeConns = probeNodes(host.probes, nodeIPs);
  }
  return r;
}

std::string HealthReport::String() const {
  // The separator is two spaces followed by 37 box-drawing characters. Check names are padded to
  // 24 columns so the messages line up.
  std::string sep = "  ";
  for (int i = 0; i < 37; ++i) {
    sep += "─";
  }
  std::string out = "\n";
  out += "  DNS Health Check (NODE (slave))\n";
  if (!ConfPath.empty()) {
    out += fmt::format("  Config: {}\n", ConfPath);
  }
  if (!NodeIPs.empty()) {
    std::string joined;
    for (const auto& ip : NodeIPs) {
      if (!joined.empty()) {
        joined += ", ";
      }
      joined += ip;
    }
    out += fmt::format("  Master (agent) IPs: {}\n", joined);
  } else {
    out += "  Master IPs: (none available — skipping master connectivity)\n";
  }
  out += sep + "\n";
  for (const auto& res : Results) {
    out += fmt::format("  {}  {} {}\n", res.OK ? "✓" : "✗", PadRight(res.Check, 24), res.Message);
  }
  out += sep + "\n";
  out += Healthy ? "  Result: ALL CHECKS PASSED\n" : "  Result: ISSUES FOUND — review items marked ✗ above\n";
  // The connectivity section appears only when master probes ran and returned results.
  if (!NodeConns.empty()) {
    out += "\n  Master Connectivity (can I reach the agents?)\n";
    out += sep + "\n";
    for (const auto& c : NodeConns) {
      out += fmt::format("  {}\n", c.Summary);
    }
    out += sep + "\n";
  }
  out += "\n";
  return out;
}

}  // namespace mhaven::bind
