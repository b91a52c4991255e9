#include "node/commit.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "bind/activation.h"
#include "common/format.h"
#include "logging/logging.h"
#include "node/metrics.h"
#include "node/node.h"  // Env
#include "bind/zones_file.h"

namespace mhaven::node {

namespace {

constexpr std::string_view kStageCommit = "commit";
constexpr std::string_view kReasonBindOwnZone = "bind-own-zone";

// The names a commit would write, hashed for the removal brake, read from the set in runs.
NameHashes hashNames(const bind::ZoneSource& set) {
  NameHashes out;
  out.reserve(set.size());
  std::vector<bind::ZoneRef> run(1024);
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

// ---------------------------------------------------------------------------------------------
// Unique zone set

void RefreshUniqueSet(UniqueSet& set, const ServerIndex& servers, Holdings& holdings,
                      std::vector<std::string>* conflicts) {
  using NameId = ZoneInventory::NameId;
  const std::vector<controller::Server>& list = servers.servers();
  const std::size_t nAgents = list.size();

  CommitAgents agents;
  agents.keys.resize(nAgents);
  agents.ips.resize(nAgents);
  agents.tiePosition.resize(nAgents);
  agents.exclusionKey.resize(nAgents);
  StringMap<std::uint32_t> position;
  for (std::size_t i = 0; i < nAgents; ++i) {
    agents.keys[i] = ServerIndex::KeyOf(list[i]);
    agents.ips[i] = list[i].IP;
    position[agents.keys[i]] = static_cast<std::uint32_t>(i);
  }
  for (std::size_t i = 0; i < nAgents; ++i) {
    agents.tiePosition[i] = position[agents.keys[i]];
    agents.exclusionKey[i] = servers.Resolve(agents.keys[i]).value_or("");
  }

  // Exclusions as name numbers per agent, so no claim is ever looked up as a string. A zone
  // name never contains '|', so the last one separates key and name.
  StringMap<std::unordered_set<NameId>> excludedByKey;
  for (const std::string& pair : holdings.excluded()) {
    const std::size_t bar = pair.rfind('|');
    if (bar == std::string::npos) {
      continue;
    }
    if (auto id = holdings.zones().Find(std::string_view(pair).substr(bar + 1))) {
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

  set.refresh(holdings.zones(), holdings.zones().TakeTouched(), agents, excludedOf);
  holdings.zones().Recycle();

  for (NameId id : set.conflicted()) {
    const UniqueSet::Verdict v = set.judge(holdings.zones(), id);
    const std::string& winner = agents.keys[v.winner];
    std::vector<std::string> others;
    set.forEachHolder(holdings.zones(), id, [&](std::uint32_t agent) {
      if (agents.keys[agent] != winner) {
        others.push_back(agents.keys[agent]);
      }
    });
    std::string line = fmt::format(
        "[conflict] zone {} present on {}; kept {} (oldest insert_date; add exclusion to "
        "switch)",
        holdings.zones().NameOf(id), FormatList(others), winner);
    logging::Print(line);
    if (conflicts != nullptr) {
      conflicts->push_back(std::move(line));
    }
  }
}

std::vector<bind::Zone> UniqueZones(const UniqueSet& set, const ZoneInventory& zones) {
  const UniqueSetSource source(set, zones);
  std::vector<bind::Zone> out(source.size());
  std::vector<bind::ZoneRef> refs(source.size());
  source.read(0, refs);
  for (std::size_t i = 0; i < refs.size(); ++i) {
    out[i] = bind::Zone{std::string(refs[i].Name), std::string(refs[i].IP)};
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Commit

void Committer::RefreshSet() { RefreshUniqueSet(set_, servers_, holdings_, nullptr); }

std::vector<std::size_t> Committer::DropBindOwnZones(const bind::OwnZones& own) {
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
    const auto& order = set_.order();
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

namespace {

// What the committer makes of each verdict of the activation.
struct Effect {
  bind::Verdict verdict;
  bool dirty;           // the commit waits for a retry
  bool failure;         // counted among the failures
  bool success;         // stamped as the last success
  bool acceptBaseline;  // the removal brake counts from this commit's zones
  bool taken;           // BIND took the set: its [zone] lines and master changes
  bool written;         // reported to the controller as the count committed
  // The alert, with the outcome's error; empty: none.
  std::string_view alert;
};

constexpr Effect kEffects[] = {
    {bind::Verdict::kRefused, true, true, false, false, false, false,
     "[runtime][alert] zone changes not applied to BIND: {} \u2014 will retry next tick"},
    {bind::Verdict::kNotWritten, true, true, false, false, false, false,
     "[write][alert] zones file commit failed: {} \u2014 will retry next tick"},
    {bind::Verdict::kUnchanged, false, false, false, true, false, true, ""},
    // The file in place is again the one BIND runs, so nothing of this commit took effect.
    {bind::Verdict::kRestored, true, true, false, false, false, false,
     "[write][alert] BIND did not take the new zones file: {} \u2014 restored the file it last "
     "accepted; will retry next tick"},
    {bind::Verdict::kReloadFailed, true, true, false, false, false, true,
     "[write][alert] zones file updated but reconfig failed: {} \u2014 will retry next tick"},
    // The record is written but BIND did not take every change; the failed zones are retried.
    {bind::Verdict::kPartlyTaken, true, true, false, true, true, true, ""},
    {bind::Verdict::kTaken, false, false, true, true, true, true, ""},
    // BIND took what a slice sent it and the rest follows slice by slice: not a failure, and a
    // success only once all of it went (Continue).
    {bind::Verdict::kUnderWay, false, false, false, true, true, true, ""},
};

const Effect& effectOf(bind::Verdict v) {
  return *std::find_if(std::begin(kEffects), std::end(kEffects),
                       [v](const Effect& e) { return e.verdict == v; });
}

}  // namespace

bind::Target Committer::target() const {
  return bind::Target{cfg_.ZoneFile, cfg_.ZoneTemplate, cfg_.RndcPath, stepWatch_};
}

Committer::Committed Committer::apply(const bind::Outcome& o, std::optional<NameHashes> planned) {
  const Effect& e = effectOf(o.verdict);
  if (!e.alert.empty()) {
    logging::Print(fmt::format(fmt::runtime(e.alert),
                               o.error ? o.error->message() : std::string()));
  }
  dirty_ = e.dirty;
  if (e.failure) {
    ++failures_;
  }
  if (e.success) {
    lastSuccess_ = env_.wallNow();
  }
  if (o.verdict == bind::Verdict::kUnchanged) {
    logging::Printf("[write] {} zone entries in {} unchanged; BIND not reconfigured", o.count,
                    cfg_.ZoneFile);
    zoneLines_.Unchanged(servers_.servers(), bindOwnRefused_);
  }
  if (e.taken) {
    zoneLines_.Committed(set_, holdings_.zones(), servers_.servers(), bindOwnRefused_);
    std::vector<std::string> changed = set_.takeMasterChanges(holdings_.zones());
    // A master that changed while no process ran: BIND has the new one now and must fetch from it.
    if (std::vector<std::string> whileDown = zoneLines_.TakeMovedSinceStart(); !whileDown.empty()) {
      StringSet known(changed.begin(), changed.end());
      for (std::string& z : whileDown) {
        if (!known.contains(z)) {
          changed.push_back(std::move(z));
        }
      }
    }
    for (std::string& z : changed) {
      // A zone BIND defines itself was left out of the file; it is BIND's to fetch.
      if (!bindOwnRefused_.contains(z)) {
        mastersChanged_.push_back(std::move(z));
      }
    }
  }
  if (!e.written) {
    return {};
  }
  // What counts as committed is what BIND took of the file; the rest is the node's record.
  const std::size_t committed = o.count - o.notTaken;
  if (o.verdict == bind::Verdict::kUnderWay) {
    logging::Printf("[write] wrote {} zone entries to {} ({} more recorded there, still being sent to BIND)",
                    committed, cfg_.ZoneFile, o.notTaken);
  } else if (o.verdict != bind::Verdict::kUnchanged) {
    if (o.notTaken == 0) {
      logging::Printf("[write] wrote {} zone entries to {}", committed, cfg_.ZoneFile);
    } else {
      logging::Printf(
          "[write] wrote {} zone entries to {} ({} more recorded there that BIND did not take)",
          committed, cfg_.ZoneFile, o.notTaken);
    }
  }
  if (planned && e.acceptBaseline) {
    accepted_ = std::move(*planned);
  }
  return Committed{committed, true};
}

Committer::Committed Committer::Commit() {
  RefreshSet();
  committedThisTick_ = true;
  bind::Activation& activation = *env_.activation;
  std::vector<std::size_t> skip;
  // While BIND reads the record itself, its listing would name the record's zones as BIND's own,
  // and a rewritten record would reach BIND as configuration: nothing is done until that ends.
  if (auto st = activation.Refusal(); !st) {
    return apply(bind::NothingDone(bind::Verdict::kRefused, st.error()), {});
  }
  if (env_.bindOwnZones) {
    auto own = env_.bindOwnZones(cfg_.ZoneFile, cfg_.ZoneTemplate, set_.size());
    if (!own) {
      Error why(fmt::format("listing BIND's own zones: {}", own.error()));
      return apply(bind::NothingDone(bind::Verdict::kNotWritten, std::move(why)), {});
    }
    skip = DropBindOwnZones(**own);
  }
  // What the previous process left BIND, for the first accepted commit's lines (and the removal
  // brake's first count): read before a write replaces it.
  std::optional<Result<bind::ZonesFileContent>> before;
  if (!startRead_ && env_.readZonesFile) {
    startRead_ = true;
    before = env_.readZonesFile(cfg_.ZoneFile, cfg_.ZoneTemplate);
    if (*before) {
      zoneLines_.StartFrom(**before);
    }
  }
  const UniqueSetSource set(set_, holdings_.zones(), std::move(skip));
  // Measured on the set as it would be written, after BIND's own zones left it.
  std::optional<NameHashes> planned;
  if (BrakeOn()) {
    planned = hashNames(set);
    if (holdRemoval(*planned, before ? &*before : nullptr)) {
      return {};
    }
  }
  before.reset();  // a million zones' worth, not to be held through the write
  std::optional<std::vector<bind::ZoneChange>> changed;
  if (activation.TakesChanges()) {
    changed = changesForBind();
  }
  return apply(activation.Commit(target(), set, changed ? &*changed : nullptr), std::move(planned));
}

std::optional<std::vector<bind::ZoneChange>> Committer::changesForBind() {
  // A zone that BIND's own configuration took or gave back changes what the set hands over
  // without any change of the set itself.
  const bool refusedSame = refusedAtBind_ == bindOwnRefused_;
  refusedAtBind_ = bindOwnRefused_;
  if (!refusedSame || !set_.changesKnown()) {
    return std::nullopt;
  }
  std::vector<bind::ZoneChange> changed;
  set_.forEachChange([&](std::string_view name, const std::string* ip) {
    const bool wanted = ip != nullptr && !bindOwnRefused_.contains(name);
    changed.push_back({name, wanted ? std::optional<std::string_view>(*ip) : std::nullopt});
  });
  return changed;
}

Committer::Committed Committer::Continue() {
  bind::Activation& activation = *env_.activation;
  if (activation.Unsent() == 0) {
    return {};
  }
  const bind::Outcome o = activation.Continue(target());
  const Effect& e = effectOf(o.verdict);
  // The commit these commands came from was written and judged already: only BIND's answers to
  // its rest count now. A commit that failed otherwise stays dirty until its retry.
  if (e.dirty && !dirty_) {
    dirty_ = true;
    ++failures_;
  }
  if (!e.success || dirty_) {
    return {};
  }
  lastSuccess_ = env_.wallNow();
  return Committed{o.count - o.notTaken, true};
}

void Committer::ContinueAndReport(controller::Api& api) {
  const Committed c = Continue();
  if (!c.written) {
    return;
  }
  lastCommitted_ = static_cast<std::int64_t>(c.count);
  if (auto st = api.SendZonesCount(lastCommitted_); !st) {
    logging::Printf("[controller] updateCount: {}", st.error());
  }
}

std::vector<std::string> Committer::TakeMastersChanged() {
  return std::exchange(mastersChanged_, {});
}

void Committer::CommitAndReport(controller::Api& api) {
  Committed c = Commit();
  if (!c.written) {
    // A held commit leaves BIND serving the zones it last accepted: that is what the node has
    // committed, not nothing.
    if (held_.held) {
      lastCommitted_ = held_.now;
    }
    return;
  }
  lastCommitted_ = static_cast<std::int64_t>(c.count);
  if (auto st = api.SendZonesCount(lastCommitted_); !st) {
    logging::Printf("[controller] updateCount: {}", st.error());
  }
}

// ---------------------------------------------------------------------------------------------
// Mass-removal brake

NameHashes Committer::acceptedFromDisk(const Result<bind::ZonesFileContent>* readBefore) const {
  std::optional<Result<bind::ZonesFileContent>> own;
  if (readBefore == nullptr) {
    own = bind::ReadZonesFile(cfg_.ZoneFile, cfg_.ZoneTemplate);
    readBefore = &*own;
  }
  const Result<bind::ZonesFileContent>& read = *readBefore;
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
      HashNames(read->zones, [](const bind::Zone& z) -> std::string_view { return z.Name; });
  logging::Printf("[write] removal limit {}% of the {} zones in {}", cfg_.MaxRemovalPercent,
                  hashes.size(), cfg_.ZoneFile);
  return hashes;
}

bool Committer::holdRemoval(const NameHashes& planned, const Result<bind::ZonesFileContent>* readBefore) {
  if (!accepted_) {
    accepted_ = acceptedFromDisk(readBefore);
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

void Committer::BeginTick() {
  ++tickSeq_;
  committedThisTick_ = false;
  if (!BrakeOn()) {
    return;
  }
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

void Committer::EndTick() {
  if (!approval_) {
    return;
  }
  if (held_.held) {
    logging::Printf(
        "[write][alert] removal approval {} does not match the held removal {}; discarded "
        "\u2014 the held commit changed: check with mhavennode --plan and approve again",
        *approval_, held_.id);
  } else {
    logging::Printf("[write] removal approval {} matched no held removal; discarded", *approval_);
  }
  approval_.reset();
}

}  // namespace mhaven::node
