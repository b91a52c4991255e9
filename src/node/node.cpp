#include "node/node.h"

#include <algorithm>
#include <utility>

#include "common/format.h"
#include "logging/logging.h"
#include "node/metrics.h"
#include "node/zones_file.h"

namespace mhaven::node {

namespace {

constexpr std::string_view kStageCommit = "commit";
constexpr std::string_view kReasonBindOwnZone = "bind-own-zone";

}  // namespace

namespace {
Env withDefaults(Env env) {
  if (env.clock == nullptr) {
    env.clock = &RealClock();
  }
  if (!env.wallNow) {
    env.wallNow = [clock = env.clock] { return clock->WallNow(); };
  }
  return env;
}
}  // namespace

namespace {
// The names a commit would write, hashed for the removal brake, read from the set in runs.
NameHashes hashNames(const writer::ZoneSource& set) {
  NameHashes out;
  out.reserve(set.size());
  std::vector<writer::ZoneRef> run(1024);
  for (std::size_t from = 0; from < set.size();) {
    const std::size_t got = set.read(from, run);
    if (got == 0) {
      break;
    }
    for (std::size_t k = 0; k < got; ++k) {
      out.push_back(NameHash(run[k].Name));
    }
    from += got;
  }
  return SortedUnique(std::move(out));
}
}  // namespace

Node::Node(controller::Api& ctrl, Metadata meta, config::Config cfg, Env env)
    : cfg_(std::move(cfg)),
      env_(withDefaults(std::move(env))),
      observed_(ctrl, env_.wallNow),
      ctrl_(observed_),
      meta_(std::move(meta)) {}

// ---------------------------------------------------------------------------------------------
// Change feed

void Node::processChanges(const std::vector<controller::Change>& changes, std::stop_token stop) {
  std::vector<std::string> candidates = feed_.Apply(ctrl_, changes);
  feed_.ProcessQueue();
  commitAndReport();
  if (held_.held) {
    // BIND still runs the file it had: transfers now would go to the old masters. The commit
    // that ends the hold retransfers the zones whose master it changed.
    return;
  }
  retransferAfterCommit(std::move(candidates), stop);
}

void Node::retransferAfterCommit(std::vector<std::string> candidates, std::stop_token stop) {
  std::erase_if(candidates, [this](const std::string& z) { return !holdings_.Exists(z); });
  candidates.insert(candidates.end(), std::make_move_iterator(mastersChanged_.begin()),
                    std::make_move_iterator(mastersChanged_.end()));
  mastersChanged_.clear();
  if (candidates.empty()) {
    return;
  }
  env_.clock->Sleep(kRetransferPause);
  StringSet seen;
  std::erase_if(candidates, [&seen](const std::string& z) { return !seen.insert(z).second; });
  env_.retransfer(cfg_.RndcPath, candidates, stop);
}

// ---------------------------------------------------------------------------------------------
// Unique zone set and commit

void Node::refreshUniqueSet() {
  using NameId = ZoneInventory::NameId;
  const std::vector<controller::Server>& servers = servers_.servers();
  const std::size_t nAgents = servers.size();

  CommitAgents agents;
  agents.keys.resize(nAgents);
  agents.ips.resize(nAgents);
  agents.tiePosition.resize(nAgents);
  agents.exclusionKey.resize(nAgents);
  StringMap<std::uint32_t> position;
  for (std::size_t i = 0; i < nAgents; ++i) {
    agents.keys[i] = ServerIndex::KeyOf(servers[i]);
    agents.ips[i] = servers[i].IP;
    position[agents.keys[i]] = static_cast<std::uint32_t>(i);
  }
  for (std::size_t i = 0; i < nAgents; ++i) {
    agents.tiePosition[i] = position[agents.keys[i]];
    agents.exclusionKey[i] = servers_.Resolve(agents.keys[i]).value_or("");
  }

  // Exclusions as name numbers per agent, so no claim is ever looked up as a string. A zone
  // name never contains '|', so the last one separates key and name.
  StringMap<std::unordered_set<NameId>> excludedByKey;
  for (const std::string& pair : holdings_.excluded()) {
    const std::size_t bar = pair.rfind('|');
    if (bar == std::string::npos) {
      continue;
    }
    if (auto id = holdings_.zones().Find(std::string_view(pair).substr(bar + 1))) {
      excludedByKey[pair.substr(0, bar)].insert(*id);
    }
  }
  ExcludedIds excludedOf(nAgents, nullptr);
  for (std::size_t i = 0; i < nAgents && !excludedByKey.empty(); ++i) {
    if (!agents.exclusionKey[i].empty()) {
      if (auto it = excludedByKey.find(agents.exclusionKey[i]); it != excludedByKey.end()) {
        excludedOf[i] = &it->second;
      }
    }
  }

  uniqueSet_.refresh(holdings_.zones(), holdings_.zones().TakeTouched(), agents, excludedOf);
  holdings_.zones().Recycle();

  for (NameId id : uniqueSet_.conflicted()) {
    const UniqueSet::Verdict v = uniqueSet_.judge(holdings_.zones(), id);
    const std::string& winner = agents.keys[v.winner];
    std::vector<std::string> others;
    uniqueSet_.forEachHolder(holdings_.zones(), id, [&](std::uint32_t agent) {
      if (agents.keys[agent] != winner) {
        others.push_back(agents.keys[agent]);
      }
    });
    std::string line = fmt::format(
        "[conflict] zone {} present on {}; kept {} (oldest insert_date; add exclusion to "
        "switch)",
        holdings_.zones().NameOf(id), FormatList(others), winner);
    logging::Print(line);
    if (notes_ != nullptr) {
      notes_->conflicts.push_back(std::move(line));
    }
  }
}

std::vector<writer::Zone> Node::buildUniqueZonesExclusionsFirst() {
  refreshUniqueSet();
  const UniqueSetSource source(uniqueSet_, holdings_.zones());
  std::vector<writer::Zone> out(source.size());
  std::vector<writer::ZoneRef> refs(source.size());
  source.read(0, refs);
  for (std::size_t i = 0; i < refs.size(); ++i) {
    out[i] = writer::Zone{std::string(refs[i].Name), std::string(refs[i].IP)};
  }
  return out;
}

std::vector<std::size_t> Node::dropBindOwnZones(const dns::OwnZones& own) {
  StringMap<std::string> refused;  // zone -> the view BIND defines it in
  std::vector<std::size_t> skip;
  // BIND's own zones are a handful; most of them no agent holds, and those are never looked for
  // among a million positions.
  std::unordered_map<ZoneInventory::NameId, const std::string*> ownIds;
  for (const auto& [name, view] : own) {
    if (auto id = holdings_.zones().Find(name)) {
      ownIds.emplace(*id, &name);
    }
  }
  if (!ownIds.empty()) {
    const auto& order = uniqueSet_.order();
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (auto it = ownIds.find(order[i]); it != ownIds.end()) {
        skip.push_back(i);
        refused.emplace(*it->second, own.at(*it->second));
      }
    }
  }
  StringMap<std::string> fresh;  // newly refused zone -> its holder's server key
  for (const auto& [name, view] : refused) {
    if (!bindOwnRefused_.contains(name)) {
      fresh.emplace(name, "");
    }
  }
  if (!fresh.empty()) {
    // Found only for the alert, so only when there is one to raise.
    for (const auto& s : servers_.servers()) {
      const std::string key = ServerIndex::KeyOf(s);
      for (const auto& z : holdings_.zones().List(key)) {
        if (auto it = fresh.find(z.Name); it != fresh.end() && it->second.empty()) {
          it->second = key;
        }
      }
    }
    for (const auto& [name, server] : fresh) {
      const std::string& view = refused[name];
      rejections_.Record(
          kStageCommit, server, name, kReasonBindOwnZone,
          Error(fmt::format("zone {} is already defined in BIND's own configuration{} \u2014 BIND "
                            "would refuse the zones file; remove it there or on the controller",
                            name, view.empty() ? "" : fmt::format(" (view {})", view))));
    }
  }
  bindOwnRefused_.clear();
  for (auto& [name, view] : refused) {
    bindOwnRefused_.insert(name);
  }
  return skip;
}

Node::Committed Node::commitAllZones() {
  refreshUniqueSet();
  committedThisTick_ = true;
  std::vector<std::size_t> skip;
  if (env_.bindOwnZones) {
    auto own = env_.bindOwnZones(cfg_.ZoneFile, cfg_.ZoneTemplate, uniqueSet_.size());
    if (!own) {
      logging::Printf(
          "[write][alert] zones file commit failed: listing BIND's own zones: {} \u2014 will "
          "retry next tick",
          own.error());
      dirty_ = true;
      return {};
    }
    skip = dropBindOwnZones(**own);
  }
  const UniqueSetSource set(uniqueSet_, holdings_.zones(), std::move(skip));
  // Measured on the set as it would be written, after BIND's own zones left it.
  std::optional<NameHashes> planned;
  if (removalBrakeOn()) {
    planned = hashNames(set);
    if (holdRemoval(*planned)) {
      return {};
    }
  }
  // In runtime mode BIND gets the difference before the record is written: the record is a full
  // rewrite, linear in the zone count, and BIND's part is not. A crash in between leaves an added
  // zone out of the record, which the next start finds in BIND and keeps while it is wanted.
  std::optional<bool> appliedToBind;
  if (env_.runtime) {
    appliedToBind = env_.runtime->Commit(set);
  }
  auto written = env_.writeZones(cfg_.ZoneFile, cfg_.ZoneTemplate, cfg_.RndcPath, set);
  if (!written) {
    logging::Printf("[write][alert] zones file commit failed: {} \u2014 will retry next tick",
                    written.error());
    dirty_ = true;
    ++commitFailures_;
    return {};
  }
  if (written->unchanged) {
    dirty_ = false;
    logging::Printf("[write] {} zone entries in {} unchanged; BIND not reconfigured",
                    written->count, cfg_.ZoneFile);
    if (planned) {
      accepted_ = std::move(*planned);
    }
    return Committed{written->count, true};
  }
  if (written->restored) {
    // The file in place is again the one BIND runs, so nothing of this commit took effect.
    logging::Printf(
        "[write][alert] BIND did not take the new zones file: {} \u2014 restored the file it last "
        "accepted; will retry next tick",
        *written->reloadError);
    dirty_ = true;
    return {};
  }
  if (written->reloadError) {
    logging::Printf(
        "[write][alert] zones file updated but reconfig failed: {} \u2014 will retry next tick",
        *written->reloadError);
    dirty_ = true;
    ++commitFailures_;
  } else {
    if (appliedToBind && !*appliedToBind) {
      // The record is written but BIND did not take every change; the failed zones are retried.
      dirty_ = true;
      ++commitFailures_;
    } else {
      dirty_ = false;
      lastCommitSuccess_ = env_.wallNow();
    }
    for (std::string& z : uniqueSet_.takeMasterChanges(holdings_.zones())) {
      // A zone BIND defines itself was left out of the file; it is BIND's to fetch.
      if (!bindOwnRefused_.contains(z)) {
        mastersChanged_.push_back(std::move(z));
      }
    }
  }
  logging::Printf("[write] wrote {} zone entries to {}", written->count, cfg_.ZoneFile);
  if (planned && !written->reloadError) {
    accepted_ = std::move(*planned);
  }
  return Committed{written->count, true};
}

// ---------------------------------------------------------------------------------------------
// Mass-removal brake

namespace {

// Published only while the brake is configured, so a node without it shows the same variables
// as before.
struct RemovalMetrics {
  Int& held = Publish("node_removal_held");
  Int& pending = Publish("node_removal_pending");
};
const RemovalMetrics& removalMetrics() {
  static const RemovalMetrics m;
  return m;
}

}  // namespace

NameHashes Node::acceptedFromDisk() const {
  auto read = ReadZonesFile(cfg_.ZoneFile, cfg_.ZoneTemplate);
  if (!read) {
    logging::Printf(
        "[write][alert] cannot count the zones of {}: {} \u2014 the removal limit starts from an "
        "empty file",
        cfg_.ZoneFile, read.error());
    return {};
  }
  if (!read->byTemplate) {
    logging::Printf(
        "[write] {} does not follow zone_template; its zones were counted by their zone "
        "statements",
        cfg_.ZoneFile);
  }
  NameHashes hashes =
      HashNames(read->zones, [](const writer::Zone& z) -> std::string_view { return z.Name; });
  logging::Printf("[write] removal limit {}% of the {} zones in {}", cfg_.MaxRemovalPercent,
                  hashes.size(), cfg_.ZoneFile);
  return hashes;
}

bool Node::holdRemoval(const NameHashes& planned) {
  if (!accepted_) {
    accepted_ = acceptedFromDisk();
  }
  RemovalCheck c = CheckRemoval(*accepted_, planned, cfg_.MaxRemovalPercent);
  const RemovalMetrics& m = removalMetrics();
  const bool wasHeld = held_.held;
  if (c.held && approval_ && *approval_ == c.id) {
    logging::Printf(
        "[write] held removal {} approved by the operator: zones now {}, after {}, removed {}",
        c.id, c.now, c.after, c.removed);
    approval_.reset();
    c.held = false;
  } else if (!c.held && wasHeld) {
    logging::Printf(
        "[write] removal no longer held: zones now {}, after {}, removed {} is within "
        "max_removal_percent={}",
        c.now, c.after, c.removed, cfg_.MaxRemovalPercent);
  }
  m.held.Set(c.held ? 1 : 0);
  m.pending.Set(c.held ? c.removed : 0);
  if (!c.held) {
    held_ = RemovalCheck{};
    return false;
  }
  held_ = std::move(c);
  if (alertedTick_ != tickSeq_) {
    alertedTick_ = tickSeq_;
    logging::Printf(
        "[write][alert] removal held ({}): zones now {}, after {}, removed {}, more than "
        "max_removal_percent={} \u2014 zones file and BIND left as they are; additions and "
        "master changes wait with it; check with mhavennode --plan, then fix the controller or "
        "run mhavennode --approve-removal",
        held_.id, held_.now, held_.after, held_.removed, cfg_.MaxRemovalPercent);
  }
  return true;
}

void Node::takeRemovalApproval() {
  approval_.reset();
  if (!env_.takeRemovalApproval) {
    return;
  }
  std::string refused;
  approval_ = env_.takeRemovalApproval(&refused);
  if (!refused.empty()) {
    logging::Printf("[write][alert] removal approval refused: {}", refused);
  }
}

void Node::commitAndReport() {
  Committed c = commitAllZones();
  if (!c.written) {
    return;
  }
  lastCommitted_ = static_cast<std::int64_t>(c.count);
  if (auto st = updateCount(lastCommitted_); !st) {
    logging::Printf("[controller] updateCount: {}", st.error());
  }
}

Status Node::updateCount(std::int64_t count) { return ctrl_.SendZonesCount(count); }

}  // namespace mhaven::node
