/*
 * Reports the state of each zone in the zones file. RunZones reads the wanted zones with their
 * masters, then reads BIND's zone states, either zone by zone over the control channel or all at
 * once from the statistics channel, and assesses every zone. It then merges what the daemon saved
 * from earlier reads, can ask each master for its serial, and adds BIND's last logged error for
 * unhealthy zones. It prints one line per zone, unhealthy ones only unless all are asked for, and
 * a summary of counts, and returns 0 only when every zone is healthy.
 */
#include "check/zones.h"

#include <chrono>
#include <unordered_set>

#include <fcntl.h>
#include <fmt/format.h>

#include "common/fd.h"
#include "bind/zones_file.h"
#include "node/zone_state.h"
#include "zonestate/report.h"
#include "zonestate/zone_list.h"

namespace mhaven::check {
namespace {

using zonestate::Finding;
using zonestate::State;

// Takes what the daemon learnt over its reads (a refresh that fails, a master found ahead, since
// when a zone has been unserved) where this one read agrees with it.
void mergeSaved(std::vector<Finding>& findings, zonestate::Counts& counts, const zonestate::SavedFindings& saved) {
  // emplace keeps the first saved finding of a name that appears twice.
  std::unordered_map<std::string, const Finding*> byName;
  for (const auto& f : saved.findings) {
    byName.emplace(f.name, &f);
  }
  for (Finding& f : findings) {
    const auto it = byName.find(f.name);
    if (it == byName.end()) {
      continue;
    }
    const Finding& s = *it->second;
    // When both reads agree, this read's state stands, but the saved start time is taken so a
    // problem's age counts from when the daemon first saw it.
    if (s.state == f.state) {
      if (f.since == 0) {
        f.since = s.since;
      }
      continue;
    }
    // BIND's control channel says only "zone not loaded": the daemon, which saw the zone
    // served before, knows it expired.
    if (f.state == State::kNeverLoaded && f.loaded == 0 && s.state == State::kExpired) {
      // The counts move with the state so that the summary and the exit code match the findings.
      --counts[f.state];
      ++counts[s.state];
      f.state = s.state;
      f.since = s.since;
      f.loaded = s.loaded;
      f.expires = s.expires;
      continue;
    }
    // Beyond the expired case, only a zone this read finds healthy may take a saved problem; any
    // other disagreement keeps this read.
    if (f.state != State::kHealthy) {
      continue;
    }
    bool take = false;
    if (s.state == State::kRefreshOverdue) {
      // Still failing while BIND serves the serial it had then.
      take = s.serial == f.serial;
    } else if (s.state == State::kBehindMaster) {
      // Taken only when both serials are known and BIND's is still behind the master's saved one
      // by SerialBehind's comparison.
      take = f.serial && s.masterSerial && zonestate::SerialBehind(*f.serial, *s.masterSerial);
    }
    if (take) {
      --counts[f.state];
      ++counts[s.state];
      f.state = s.state;
      f.since = s.since;
      f.masterSerial = s.masterSerial;
    }
  }
}

std::string summary(const zonestate::Counts& c) {
  return fmt::format(
      "zones: {} of {} healthy; unserved {} (not in BIND {}, never loaded {}, expired {}), refresh "
      "overdue {}, behind master {}",
      c[State::kHealthy], c.total(), c.unserved(), c[State::kNotInBind], c[State::kNeverLoaded],
      c[State::kExpired], c[State::kRefreshOverdue], c[State::kBehindMaster]);
}

}  // namespace

ZonesEnv DefaultZonesEnv(std::function<std::unique_ptr<controller::Api>(const config::Config&)> newClient,
                         std::string statusDir) {
  ZonesEnv e;
  // Yields pairs of name and master address; a missing file gives no zones, and the address is
  // empty for zones not read by template.
  e.zones = [](const config::Config& cfg) -> Result<std::vector<std::pair<std::string, std::string>>> {
    auto content = bind::ReadZonesFile(cfg.ZoneFile, cfg.ZoneTemplate);
    if (!content) {
      return Fail(content.error());
    }
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(content->zones.size());
    for (auto& z : content->zones) {
      out.emplace_back(std::move(z.Name), std::move(z.IP));
    }
    return out;
  };
  // A failed fetch gives an empty map, so zone lines lack agent names but the run does not fail;
  // for a repeated address the first name is kept.
  e.agents = [newClient](const config::Config& cfg) {
    std::unordered_map<std::string, std::string> out;
    auto client = newClient(cfg);
    if (auto agents = client->FetchAgents()) {
      for (const auto& a : *agents) {
        if (!a.IP.empty()) {
          out.emplace(a.IP, a.Name);
        }
      }
    }
    return out;
  };
  e.readZoneList = [](const std::string& channel) { return zonestate::FetchZoneList(channel); };
  e.openControl = [] { return node::OpenControlChannel(); };
  e.clock = &RealClock();
  e.askSerials = [](std::span<const zonestate::SoaQuestion> q) {
    return zonestate::AskSerials(q, zonestate::SoaOptions{});
  };
  e.savedFindings = [dir = std::move(statusDir)] {
    return ReadFile(dir + "/" + std::string(zonestate::kFindingsFile), O_NOFOLLOW);
  };
  e.logTail = [](const std::string& path) { return zonestate::ReadLogTail(path); };
  e.now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  return e;
}

int RunZones(const config::Config& cfg, const ZonesOptions& opts, const ZonesEnv& env, std::ostream& out,
             std::ostream& err) {
  auto zones = env.zones(cfg);
  if (!zones) {
    err << "zones: cannot read the zones file: " << zones.error().message() << "\n" << std::flush;
    return 1;
  }
  std::vector<zonestate::Want> wanted;
  wanted.reserve(zones->size());
  for (const auto& [name, ip] : *zones) {
    wanted.push_back({name, ip});
  }
  std::vector<zonestate::BindZone> bind;
  // The control channel is used only when the functions it needs are set and UseStatisticsChannel
  // rejects the statistics channel for this source and number of zones.
  if (env.openControl && env.clock != nullptr &&
      !node::UseStatisticsChannel(node::ZoneStateSourceFromName(cfg.ZoneStateSource), zones->size())) {
    // Zone by zone, one command at a time and as fast as BIND answers while leaving it half of
    // its control channel's time.
    zonestate::Sweep sweep(*env.clock);
    // A zero delay starts the sweep at once.
    sweep.Begin(wanted, std::chrono::milliseconds(0));
    const zonestate::AskBind ask = env.openControl();
    while (sweep.Running()) {
      env.clock->WaitUntil(sweep.NextAt(), {});
      const auto note = sweep.Step(ask);
      // One failing step ends the whole run with 1.
      if (note.kind == zonestate::Sweep::Note::Kind::kFailing) {
        err << "zones: cannot read BIND's zone states: " << note.error << "\n" << std::flush;
        return 1;
      }
    }
    // Odd answers are reported but do not fail the run.
    if (sweep.OddAnswers() > 0) {
      err << "zones: " << sweep.OddAnswers() << " of BIND's zonestatus answers were not a zone's state, so "
          << "those zones count as not in BIND; the first: " << sweep.FirstOddAnswer() << "\n";
    }
    bind = sweep.TakePass();
  } else {
    auto body = env.readZoneList(cfg.BindStatisticsChannel);
    if (!body) {
      err << "zones: cannot read BIND's zone states: " << body.error().message() << "\n" << std::flush;
      return 1;
    }
    auto parsed = zonestate::ParseZoneList(*body);
    body->clear();
    if (!parsed) {
      err << "zones: " << parsed.error().message() << "\n" << std::flush;
      return 1;
    }
    bind = std::move(*parsed);
  }
  zonestate::Assessment a = zonestate::Assess(wanted, bind, env.now(), true);
  // An unreadable or unparsable findings file leaves this read's findings as they are.
  if (auto saved = env.savedFindings()) {
    if (auto parsed = zonestate::ParseFindingsJSON(*saved)) {
      mergeSaved(a.findings, a.counts, *parsed);
    }
  }

  std::unordered_map<std::string, std::string> errors;
  if (opts.askMasters) {
    std::vector<zonestate::SoaQuestion> questions;
    // pick[k] is the index of the finding that questions[k] asks about, so answers[k] is matched
    // back to the right zone; the loop stops at the shorter of the two lists.
    std::vector<std::size_t> pick;
    for (std::size_t i = 0; i < a.findings.size(); ++i) {
      const Finding& f = a.findings[i];
      if (!f.master.empty()) {
        questions.push_back({f.name, f.master});
        pick.push_back(i);
      }
    }
    const auto answers = env.askSerials(questions);
    zonestate::Tracker tracker;
    for (std::size_t k = 0; k < pick.size() && k < answers.size(); ++k) {
      if (answers[k].serial) {
        // The tracker may turn the zone into one behind its master; an unanswered question is
        // recorded as that zone's error instead.
        tracker.NoteMasterSerial(a, pick[k], *answers[k].serial);
      } else {
        errors[a.findings[pick[k]].name] = "master: " + answers[k].error;
      }
    }
  }
  if (!cfg.BindLogFile.empty()) {
    // The log is searched only for unhealthy zones, and a line found there replaces the master's
    // error for that zone.
    std::unordered_set<std::string> unhealthy;
    for (const Finding& f : a.findings) {
      if (f.state != State::kHealthy) {
        unhealthy.insert(f.name);
      }
    }
    if (auto tail = env.logTail(cfg.BindLogFile)) {
      // BIND's own words come first; the master's answer only where BIND's log says nothing.
      for (auto& [zone, line] : zonestate::LastErrors(*tail, unhealthy)) {
        errors[zone] = std::move(line);
      }
    } else {
      err << "zones: BIND's log not searched: " << tail.error().message() << "\n";
    }
  }
  if (!opts.all) {
    // Filtered after counting, so the summary still counts every zone.
    std::erase_if(a.findings, [](const Finding& f) { return f.state == State::kHealthy; });
  }
  const auto agents = env.agents(cfg);
  for (const auto& line : zonestate::ZoneLines(a.findings, agents, errors, !opts.all)) {
    out << line << "\n";
  }
  out << summary(a.counts) << "\n" << std::flush;
  return a.counts[State::kHealthy] == a.counts.total() ? 0 : 1;
}

}  // namespace mhaven::check
