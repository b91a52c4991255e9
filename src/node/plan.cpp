/*
 * Builds a dry run of a commit: the controller's agents, zones and exclusions are loaded into
 * fresh units the way a full load does, the unique zone set is derived, and the result is compared
 * with what is in place without anything being written or sent to BIND. What is in place is either
 * the zones file (with the hybrid holdings when those can be read) or, under runtime activation,
 * BIND's added zones and the ledger. MakePlan fills a Plan with sorted lists and the removal-limit
 * check, and Plan::String turns it into the operator's text.
 */
#include "node/plan.h"

#include <algorithm>
#include <fcntl.h>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/unicode.h"
#include "node/commit.h"
#include "node/holdings.h"
#include "node/rejections.h"
#include "node/server_index.h"
#include "node/unique_set.h"
#include "bind/hybrid.h"
#include "bind/writer.h"
#include "bind/zones_file.h"

namespace mhaven::node {

namespace {

// An empty list prints as "Title: none"; otherwise a header with the count is followed by one line
// per entry, each indented by two spaces, so two added zones give "Zones added (2):" and then two
// lines.
void section(std::string& out, std::string_view title, const std::vector<std::string>& lines) {
  if (lines.empty()) {
    out += fmt::format("{}: none\n", title);
    return;
  }
  out += fmt::format("{} ({}):\n", title, lines.size());
  for (const auto& l : lines) {
    out += "  " + l + "\n";
  }
}

}  // namespace

std::string Plan::String() const {
  std::string out = fmt::format("Plan for {}:\n", zoneFile);
  section(out, "Zones added", added);
  section(out, "Zones removed", removed);
  section(out, "Master changes", masterChanges);
  section(out, "Conflicts", conflicts);
  section(out, "Rejected names", rejected);
  // Zones left alone only exist when the plan compares against BIND's added zones, so the section
  // is not printed otherwise.
  if (againstBind) {
    section(out, "Zones BIND holds that the daemon did not add (left alone)", leftAlone);
  }
  if (!refused.empty()) {
    section(out, "Refused master addresses", refused);
    out += runtime ? "Note: the zones file is not rewritten while any of these addresses stands; "
                     "the other zones' changes still reach BIND\n"
                   : "Note: a commit is refused while any of these addresses stands; nothing above "
                     "is applied until it is fixed\n";
  }
  if (fileByStatements) {
    out += fmt::format(
        "Note: {} does not follow zone_template; it was read by its zone statements\n", zoneFile);
  }
  std::string brake;
  // A limit of zero or less means no brake, so the held state of `removal` is not mentioned.
  if (maxRemovalPercent <= 0) {
    brake = "no removal limit (max_removal_percent unset)";
  } else {
    brake = fmt::format("the removal limit ({}%) would {}", maxRemovalPercent,
                        removal.held ? "hold it" : "not hold it");
  }
  out += fmt::format(
      "Summary: {} added, {} removed, {} master changes, {} conflicts, {} rejected{}; zones now {}, "
      "after {}; {}{}\n",
      added.size(), removed.size(), masterChanges.size(), conflicts.size(), rejected.size(),
      againstBind ? fmt::format(", {} left alone", leftAlone.size()) : std::string(),
      removal.now, removal.after, brake, unchanged ? "; the file would not change" : "");
  return out;
}

Result<Plan> MakePlan(controller::Api& api, const config::Config& cfg,
                      const AddedZonesReader& readAdded) {
  // The units a full load and a commit use, without the commit.
  ServerIndex servers;
  Rejections rejections;
  Holdings holdings(servers, rejections);
  UniqueSet unique;
  std::vector<std::string> conflicts;
  std::vector<std::string> rejected;
  // Names rejected while the holdings load and the unique set is refreshed are gathered into
  // `rejected`; the call with nullptr stops the gathering once the set is built.
  rejections.CollectInto(&rejected);
  if (!holdings.Load(api, unique)) {
    return Fail("cannot read the agents and their zones from the controller (see the log above)");
  }
  if (!holdings.FetchExcluded(api)) {
    return Fail("cannot read the exclusions from the controller (see the log above)");
  }
  RefreshUniqueSet(unique, servers, holdings, &conflicts);
  const std::vector<bind::Zone> set = UniqueZones(unique, holdings.zones());
  rejections.CollectInto(nullptr);

  std::string onDisk;
  // A missing zones file reads as empty, so every zone in the set shows as added; any other read
  // error fails the plan.
  if (auto text = ReadFile(cfg.ZoneFile, O_NOFOLLOW)) {
    onDisk = std::move(*text);
  } else if (text.error().sys_errno() != ENOENT) {
    return Fail(text.error());
  }
  bind::ZonesFileContent old = bind::ParseZonesFile(onDisk, cfg.ZoneTemplate);
  // In hybrid mode the zones file is only the base: the zones the daemon added at run time were
  // given to BIND too.
  if (cfg.HybridActivation() && readAdded) {
    // When the hybrid holdings cannot be read, the zones parsed from the file stay the baseline.
    if (auto held = bind::ReadHybridHoldings(cfg.ZoneFile, cfg.ZoneTemplate, readAdded)) {
      old.zones = std::move(held->zones);
    }
  }

  // At run time BIND's added zones, not the file, are what a commit changes; half of that picture
  // would announce adds and removals no commit makes, so an unreadable BIND or ledger fails it.
  const bool againstBind = cfg.RuntimeActivation() && readAdded;
  bind::HeldZones held;
  std::optional<std::vector<std::string>> ledger;
  if (againstBind) {
    auto read = readAdded();
    if (!read) {
      return Fail(fmt::format("cannot read BIND's added zones: {}", read.error().message()));
    }
    held = std::move(*read);
    auto names = bind::ReadLedger(bind::LedgerPath(cfg.ZoneFile));
    if (!names) {
      return Fail(fmt::format("cannot read the ledger of the zones added to BIND: {}",
                              names.error().message()));
    }
    ledger = std::move(*names);
  }

  Plan p;
  p.zoneFile = cfg.ZoneFile;
  p.maxRemovalPercent = cfg.MaxRemovalPercent;
  p.fileByStatements = !old.byTemplate;
  p.conflicts = std::move(conflicts);
  p.rejected = std::move(rejected);
  p.runtime = cfg.RuntimeActivation();
  p.againstBind = againstBind;

  // Rendered as the writer renders it, to tell an unchanged file apart.
  const bool addNewline = !cfg.ZoneTemplate.ends_with('\n');
  std::string rendered;
  for (const auto& z : set) {
    rendered += bind::render(cfg.ZoneTemplate, z.Name, unicode::TrimSpace(z.IP));
    if (addNewline) {
      rendered += '\n';
    }
  }
  p.unchanged = rendered == onDisk;

  // The views point into `held`, `old` and `set`, which outlive both maps. On a duplicate name,
  // emplace keeps the first entry.
  std::unordered_map<std::string_view, std::string_view> before;
  if (againstBind) {
    for (const auto& [name, ip] : held) {
      before.emplace(name, ip);
    }
  } else {
    for (const auto& z : old.zones) {
      before.emplace(z.Name, z.IP);
    }
  }
  std::unordered_map<std::string_view, std::string_view> after;
  for (const auto& z : set) {
    after.emplace(z.Name, z.IP);
    // The same check a commit makes before anything reaches BIND.
    if (auto st = bind::CheckMasterAddress(z.Name, z.IP); !st) {
      p.refused.push_back(st.error().message());
      continue;
    }
    const auto it = before.find(z.Name);
    if (it == before.end()) {
      p.added.push_back(fmt::format("{} {}", z.Name, z.IP));
    } else if (!it->second.empty() && it->second != unicode::TrimSpace(z.IP)) {
      p.masterChanges.push_back(fmt::format("{} {} \u2192 {}", z.Name, it->second, z.IP));
    }
  }
  std::unordered_set<std::string_view> owned;
  if (againstBind) {
    // Before the daemon's first start with a ledger, the zones file is what it takes as its own.
    if (ledger) {
      owned.insert(ledger->begin(), ledger->end());
    } else {
      for (const auto& z : old.zones) {
        owned.insert(z.Name);
      }
    }
  }
  for (const auto& [name, ip] : before) {
    if (after.contains(name)) {
      continue;
    }
    std::string line = ip.empty() ? std::string(name) : fmt::format("{} {}", name, ip);
    if (againstBind && !owned.contains(name)) {
      p.leftAlone.push_back(std::move(line));
    } else {
      p.removed.push_back(std::move(line));
    }
  }
  // The maps iterate in no fixed order, so the lists are sorted to give the same text on each run.
  for (auto* list : {&p.added, &p.removed, &p.masterChanges, &p.refused, &p.leftAlone}) {
    std::sort(list->begin(), list->end());
  }
  std::sort(p.conflicts.begin(), p.conflicts.end());

  const auto byName = [](const bind::Zone& z) -> std::string_view { return z.Name; };
  // The brake compares the names of the baseline zones (the file's, or the hybrid holdings) with
  // the new set, in the same way a commit would weigh the removal.
  p.removal = CheckRemoval(HashNames(old.zones, byName), HashNames(set, byName),
                           cfg.MaxRemovalPercent);
  return p;
}

}  // namespace mhaven::node
