/*
 * Measures how far BIND and its data directory have drifted from the zones file. It counts the
 * file's zones and reads BIND's configured zone count from rndc status output. When the template
 * gives each zone its own data file in one fixed directory, it also lists zones with no data file
 * and regular files there that match no zone. MeasureDrift takes the status source as a function,
 * which MeasureNodeDrift fills with RndcStatus. Drift::String renders the result with each name
 * list capped.
 */
#include "node/drift.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "common/process.h"
#include "common/unicode.h"
#include "dns/namedconf.h"
#include "node/writer/writer.h"
#include "node/zones_file.h"

namespace mhaven::node {

namespace {

constexpr std::string_view kDomainPlaceholder = "[%DOMAIN_NAME%]";
constexpr std::chrono::seconds kRndcStatusTimeout{10};

// Trims spaces and parses a leading integer; text after the digits is ignored, and nullopt comes
// back when no number starts the text.
std::optional<std::int64_t> numberAt(std::string_view s) {
  s = unicode::TrimSpace(s);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) {
    return std::nullopt;
  }
  return v;
}

// Caps the list at maxNames lines: five names with maxNames 3 print three lines and then "... and
// 2 more".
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

// Takes the total after the label, less the first number inside the parentheses if there are any:
// "number of zones: 103 (97 automatic)" gives 103 - 97 = 6. A missing or unreadable inner number
// subtracts 0; a missing label or total gives nullopt.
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

// A blank path falls back to /usr/sbin/rndc; on failure the error carries the process error and,
// when there is any, the trimmed output.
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

Result<Drift> MeasureDrift(const dns::BindPaths& bind, const config::Config& cfg,
                           const std::function<Result<std::string>()>& rndcStatus) {
  // Only an unreadable zones file fails the whole measure; a failing rndc just fills bindError and
  // the data-file checks still run.
  auto file = ReadZonesFile(cfg.ZoneFile, cfg.ZoneTemplate);
  if (!file) {
    return Fail(file.error());
  }
  Drift d;
  d.fileZones = static_cast<std::int64_t>(file->zones.size());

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
  // For "/var/slaves/[%DOMAIN_NAME%].db" the name template is "[%DOMAIN_NAME%].db", and its
  // directory part must hold no placeholder at all.
  const auto slash = dataTmpl.rfind('/');
  const std::string nameTmpl = slash == std::string::npos ? dataTmpl : dataTmpl.substr(slash + 1);
  if (nameTmpl.find(kDomainPlaceholder) == std::string::npos ||
      (slash != std::string::npos &&
       std::string_view(dataTmpl).substr(0, slash).find("[%") != std::string_view::npos)) {
    return d;
  }
  // An empty directory stops here with only the counts filled in.
  d.dataDir = dns::detectSlavesDir(bind, cfg.ZoneTemplate, cfg.ZoneFile);
  if (d.dataDir.empty()) {
    return d;
  }

  std::unordered_set<std::string> expected;
  expected.reserve(file->zones.size());
  for (const auto& z : file->zones) {
    std::string name = writer::render(nameTmpl, z.Name, z.IP);
    const std::string path = d.dataDir + "/" + name;
    struct stat st {};
    // Only existence is tested, so an empty or stale data file counts as transferred.
    if (::stat(path.c_str(), &st) != 0) {
      d.neverTransferred.push_back(z.Name);
    }
    expected.insert(std::move(name));
  }

  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  // The deleter closes the directory on every return; an unopenable directory leaves orphanFiles
  // empty while neverTransferred stays filled.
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
    struct stat st {};
    const std::string path = d.dataDir + "/" + std::string(name);
    // lstat keeps symlinks, subdirectories and entries gone since readdir out of the orphans.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    d.orphanFiles.emplace_back(name);
  }
  // readdir's order is unspecified, so sorting keeps the report stable between runs.
  std::sort(d.orphanFiles.begin(), d.orphanFiles.end());
  return d;
}

Result<Drift> MeasureNodeDrift(const dns::BindPaths& bind, const config::Config& cfg) {
  return MeasureDrift(bind, cfg, [&cfg] { return RndcStatus(cfg.RndcPath); });
}

std::string Drift::String(std::size_t maxNames) const {
  std::string out = fmt::format("Drift: zones file holds {} zones\n", fileZones);
  if (bindZones) {
    // BIND's count includes its own zones, so a zero from bindMissing only means none missing by
    // count.
    out += fmt::format("  BIND has {} zones configured (its own zones included): {}\n", *bindZones,
                       bindMissing() > 0
                           ? fmt::format("at least {} zone{} of the file missing", bindMissing(),
                                         bindMissing() == 1 ? "" : "s")
                           : std::string("none missing by count"));
  } else {
    out += fmt::format("  BIND zone count unknown: {}\n", bindError);
  }
  // Both early returns of MeasureDrift leave dataDir empty, so neither file list is printed then.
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

}  // namespace mhaven::node
