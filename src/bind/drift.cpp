#include "bind/drift.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <span>
#include <unordered_set>

#include <fmt/format.h>

#include "common/format.h"
#include "common/process.h"
#include "common/unicode.h"
#include "bind/namedconf.h"
#include "bind/writer.h"
#include "bind/zones_file.h"

namespace mhaven::bind {

namespace {

constexpr std::string_view kDomainPlaceholder = "[%DOMAIN_NAME%]";
constexpr std::chrono::seconds kRndcStatusTimeout{10};

std::optional<std::int64_t> numberAt(std::string_view s) {
  s = unicode::TrimSpace(s);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) {
    return std::nullopt;
  }
  return v;
}

void appendNames(std::string& out, const std::vector<std::string>& names, std::size_t maxNames) {
  const std::size_t shown = std::min(names.size(), maxNames);
  for (std::size_t i = 0; i < shown; ++i) {
    out += "    " + names[i] + "\n";
  }
  if (names.size() > shown) {
    out += fmt::format("    ... and {} more\n", names.size() - shown);
  }
}

}  // namespace

std::optional<std::int64_t> ConfiguredZoneCount(std::string_view rndcStatus) {
  constexpr std::string_view kLabel = "number of zones:";
  const auto at = rndcStatus.find(kLabel);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view line = rndcStatus.substr(at + kLabel.size());
  line = line.substr(0, line.find('\n'));
  const auto open = line.find('(');
  auto total = numberAt(line.substr(0, open));
  if (!total) {
    return std::nullopt;
  }
  if (open == std::string_view::npos) {
    return total;
  }
  const std::string_view inner = line.substr(open + 1);
  const auto space = inner.find(' ');
  auto automatic = numberAt(inner.substr(0, space));
  return *total - automatic.value_or(0);
}

Result<std::string> RndcStatus(const std::string& rndcPath) {
  std::string program(unicode::TrimSpace(rndcPath));
  if (program.empty()) {
    program = "/usr/sbin/rndc";
  }
  auto out = proc::Run({.program = program, .args = {"status"}, .timeout = kRndcStatusTimeout});
  if (!out.ok()) {
    const std::string_view text = unicode::TrimSpace(out.output);
    return Failf("rndc status: {}{}{}", out.error->message(), text.empty() ? "" : ": ", text);
  }
  return std::move(out.output);
}

Result<Drift> MeasureDrift(const BindPaths& bind, const config::Config& cfg,
                           const std::function<Result<std::string>()>& rndcStatus) {
  auto file = ReadZonesFile(cfg.ZoneFile, cfg.ZoneTemplate);
  if (!file) {
    return Fail(file.error());
  }
  Drift d;
  d.fileZones = static_cast<std::int64_t>(file->zones.size());
  // In hybrid mode the zones file is only the base: the zones added at run time (the ledger's, less
  // any the base took since) are in BIND's count as well, and would hide as many missing ones of
  // the base. Unreadable, the ledger adds nothing.
  std::vector<std::string> added;
  if (cfg.HybridActivation()) {
    if (auto ledger = ReadLedger(LedgerPath(cfg.ZoneFile)); ledger && *ledger) {
      std::unordered_set<std::string> inBase;
      inBase.reserve(file->zones.size());
      for (const auto& z : file->zones) {
        inBase.insert(z.Name);
      }
      for (auto& name : **ledger) {
        if (!inBase.contains(name)) {
          added.push_back(std::move(name));
        }
      }
      d.addedZones = static_cast<std::int64_t>(added.size());
    }
  }

  if (auto status = rndcStatus()) {
    d.bindZones = ConfiguredZoneCount(*status);
    if (!d.bindZones) {
      d.bindError = "no zone count in rndc status";
    }
  } else {
    d.bindError = status.error().message();
  }

  // Only a data file named after its zone, in a directory that is the same for every zone, lets
  // files be matched to zones.
  const std::string dataTmpl = TemplateDataFile(cfg.ZoneTemplate);
  const auto slash = dataTmpl.rfind('/');
  const std::string nameTmpl = slash == std::string::npos ? dataTmpl : dataTmpl.substr(slash + 1);
  if (nameTmpl.find(kDomainPlaceholder) == std::string::npos ||
      (slash != std::string::npos &&
       std::string_view(dataTmpl).substr(0, slash).find("[%") != std::string_view::npos)) {
    return d;
  }
  d.dataDir = detectSlavesDir(bind, cfg.ZoneTemplate, cfg.ZoneFile);
  if (d.dataDir.empty()) {
    return d;
  }

  std::unordered_set<std::string> expected;
  expected.reserve(file->zones.size());
  for (const auto& z : file->zones) {
    std::string name = render(nameTmpl, z.Name, z.IP);
    const std::string path = d.dataDir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      d.neverTransferred.push_back(z.Name);
    }
    expected.insert(std::move(name));
  }
  // The zones added at run time keep their data files in the same directory: no orphans.
  for (const auto& name : added) {
    expected.insert(render(nameTmpl, name, ""));
  }

  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(d.dataDir.c_str()));
  if (!dir) {
    return d;
  }
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || expected.contains(std::string(name))) {
      continue;
    }
    // A zone's journal, and BIND's temporary files of a transfer or dump in progress, belong to
    // zones of the file.
    if (name.ends_with(".jnl") &&
        expected.contains(std::string(name.substr(0, name.size() - 4)))) {
      continue;
    }
    if (name.starts_with("tmp-")) {
      continue;
    }
    // BIND's added-zone database (and its lock, or the text file it keeps instead) lives in its
    // working directory, which may be the zones' data directory too.
    if (name.ends_with(".nzd") || name.ends_with(".nzd-lock") || name.ends_with(".nzf") ||
        name.ends_with(".nzf~")) {
      continue;
    }
    struct stat st {};
    const std::string path = d.dataDir + "/" + std::string(name);
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    d.orphanFiles.emplace_back(name);
  }
  std::sort(d.orphanFiles.begin(), d.orphanFiles.end());
  return d;
}

Result<Drift> MeasureNodeDrift(const BindPaths& bind, const config::Config& cfg) {
  return MeasureDrift(bind, cfg, [&cfg] { return RndcStatus(cfg.RndcPath); });
}

std::vector<std::string> CheckAddedZones(const config::Config& cfg,
                                         const std::function<Result<HeldZones>()>& readAdded,
                                         BindControl& control) {
  // In hybrid mode the zones file is the base, whose zones are never added at run time.
  const bool hybrid = cfg.HybridActivation();
  const std::string_view tag = hybrid ? "[hybrid]" : "[runtime]";
  auto file = ReadZonesFile(cfg.ZoneFile, cfg.ZoneTemplate);
  if (!file) {
    return {fmt::format("{} cannot read the zones file: {}", tag, file.error().message())};
  }
  auto ledger = ReadLedger(LedgerPath(cfg.ZoneFile));
  if (!ledger) {
    return {fmt::format("{} cannot read the ledger of the zones added to BIND: {}", tag, ledger.error().message())};
  }
  std::unordered_set<std::string> wanted;
  wanted.reserve(file->zones.size());
  for (auto& z : file->zones) {
    wanted.insert(std::move(z.Name));
  }
  // Before the daemon's first start with a ledger, the zones file is what it takes as its own; a
  // hybrid node without one has added nothing.
  std::vector<std::string> added = *ledger ? std::move(**ledger)
                                   : hybrid ? std::vector<std::string>()
                                            : std::vector<std::string>(wanted.begin(), wanted.end());
  if (hybrid && added.empty()) {
    return {};
  }
  auto held = readAdded();
  if (!held) {
    return {fmt::format("{} cannot read BIND's added zones: {}", tag, held.error().message())};
  }
  std::vector<std::string> missing;
  std::vector<std::string> sample;
  for (auto& name : added) {
    // Runtime mode: no longer wanted, the daemon deletes it, or already has. Hybrid mode: the
    // base took it (a bulk load or a rebase), and the ledger forgets it later.
    if (wanted.contains(name) == hybrid) {
      continue;
    }
    if (!held->contains(name)) {
      missing.push_back(std::move(name));
    } else if (sample.size() < kServedProbes) {
      sample.push_back(std::move(name));
    }
  }
  std::vector<std::string> out;
  constexpr std::size_t kShown = 20;
  if (!missing.empty()) {
    std::sort(missing.begin(), missing.end());
    out.push_back(fmt::format(
        "{} BIND lacks {} zone{} the daemon added (not in its added-zone database): {}{} \u2014 the "
        "running daemon adds them again",
        tag, missing.size(), missing.size() == 1 ? "" : "s",
        FormatList(std::span<const std::string>(missing).first(std::min(missing.size(), kShown))),
        missing.size() > kShown ? " ..." : ""));
  }
  auto notServed = NotServed(control, sample);
  if (!notServed) {
    out.push_back(fmt::format("{} cannot ask BIND which zones it serves: {}", tag, notServed.error().message()));
  } else if (!notServed->empty()) {
    out.push_back(fmt::format(
        "{} BIND does not serve {} of {} zones asked about that the daemon added and its added-zone "
        "database lists: {} \u2014 BIND's configuration dropped its added zones; set allow-new-zones yes; and "
        "run rndc reconfig",
        tag, notServed->size(), sample.size(), FormatList(*notServed)));
  }
  return out;
}

std::vector<std::string> CheckNodeAddedZones(const checkconf::HostParts& checker,
                                             const config::Config& cfg) {
  auto control = NewBindControl(cfg.RndcPath);
  return CheckAddedZones(
      cfg,
      [&] {
        return ReadAddedZones(checker, cfg.NamedConfPath,
                              cfg.HybridActivation() ? cfg.ZoneFile : std::string());
      },
      *control);
}

std::string Drift::String(std::size_t maxNames) const {
  std::string out = fmt::format("Drift: zones file holds {} zones", fileZones);
  if (addedZones > 0) {
    out += fmt::format(", and {} were added at run time", addedZones);
  }
  out += "\n";
  if (bindZones) {
    out += fmt::format("  BIND has {} zones configured (its own zones included): {}\n", *bindZones,
                       bindMissing() > 0
                           ? fmt::format("at least {} zone{}{} missing", bindMissing(),
                                         bindMissing() == 1 ? "" : "s", addedZones > 0 ? "" : " of the file")
                           : std::string("none missing by count"));
  } else {
    out += fmt::format("  BIND zone count unknown: {}\n", bindError);
  }
  if (dataDir.empty()) {
    out += "  data files not checked: the template names no data file per zone\n";
    return out;
  }
  out += fmt::format("  never transferred (no data file in {}): {}\n", dataDir,
                     neverTransferred.size());
  appendNames(out, neverTransferred, maxNames);
  out += fmt::format("  orphaned data files in {} (no zone of the file; not removed): {}\n", dataDir,
                     orphanFiles.size());
  appendNames(out, orphanFiles, maxNames);
  return out;
}

}  // namespace mhaven::bind
