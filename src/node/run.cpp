// The node's run loop: start-up, the ticker and one tick.
#include <algorithm>
#include <utility>

#include "common/format.h"
#include "common/scope_exit.h"
#include "logging/logging.h"
#include "node/metrics.h"
#include "node/node.h"

namespace mhaven::node {

namespace {
// A larger configured interval is treated as this one: beyond it a deadline would overflow the
// clock's range, and no operator waits decades between ticks.
constexpr std::int64_t kMaxIntervalSeconds = 1'000'000'000;
constexpr const char* kStatusName = "mhavennode";
}  // namespace

Clock::duration Node::tickInterval() const {
  if (cfg_.Interval <= 0) {
    return kFallbackInterval;
  }
  return std::chrono::seconds(std::min(cfg_.Interval, kMaxIntervalSeconds));
}

bool Node::retryWithWait(std::stop_token stop, std::string_view tag, std::string_view what,
                         Clock::duration wait, bool (Node::*attempt)()) {
  while (!(this->*attempt)()) {
    logging::Printf("{} {} failed; retrying in {}...", tag, what, FormatDuration(wait));
    // No tick runs while a start-up step is retried, which can last as long as the controller
    // is down: without this the status file would look like a dead daemon, or like a healthy
    // one.
    writeStatusNow();
    if (!env_.clock->WaitUntil(env_.clock->Now() + wait, stop)) {
      return false;
    }
  }
  return true;
}

void Node::startupHealthCheck() {
  std::vector<std::string> ips;
  for (const auto& s : servers_.servers()) {
    if (!s.IP.empty()) {
      ips.push_back(s.IP);
    }
  }
  const bind::HealthReport report = env_.healthCheck(ips, cfg_);
  if (report.Healthy) {
    logging::Print("[health] Node configuration: all checks passed");
    return;
  }
  logging::Print(report.String());
  logging::Print("[health] Node configuration issues detected \u2014 review above");
}

void Node::Run(std::stop_token stop) {
  logging::Printf("Starting mHavenNode {} (built {}, commit {})", meta_.Version, meta_.BuildTime,
                  meta_.Commit);
  if (cfg_.Interval <= 0) {
    logging::Printf("[config] Interval was {}; using fallback {}", cfg_.Interval,
                    FormatDuration(kFallbackInterval));
  }
  const Clock::duration interval = tickInterval();
  // Retransfers still queued when the loop ends are skipped, and logged as such.
  const ScopeExit leftOnExit([this, stop] {
    nextTickAt_.reset();
    abandonRetransfers(stop);
    // BIND keeps what it took; the next start reads what it holds and sends what it lacks.
    if (const std::size_t unsent = env_.activation->Unsent(); unsent > 0) {
      logging::Printf("[write] {} BIND commands of the last commit not sent before the stop; the next "
                      "start sends what BIND still lacks",
                      unsent);
    }
  });
  // A daemon killed in the middle of a commit left its temporary copy beside the zones file; the
  // first commit may be a long way off when the controller is down.
  if (env_.removeLeftovers) {
    env_.removeLeftovers(cfg_.ZoneFile);
  }

  if (auto st = ctrl_.SendVersion(meta_.Version); !st) {
    logging::Printf("[controller] SendVersion: {}", st.error());
  }
  // A "recheck" this early is only logged: the full load follows anyway.
  if (auto hb = heartbeat(); !hb) {
    logging::Printf("[heartbeat] last_seen error: {}", hb.error());
  } else {
    logging::Printf("[heartbeat] last_seen: {}", *hb);
  }

  if (!retryWithWait(stop, "[init]", "loadAll", kLoadRetryWait, &Node::loadAll)) {
    return;
  }
  startupHealthCheck();
  if (!retryWithWait(stop, "[init]", "fetchExcluded", kExcludedRetryWait,
                     &Node::fetchExcluded)) {
    return;
  }
  commitAndReport();

  // A ticker that drops the ticks that fall due while a tick runs: at most one is pending when
  // a long tick ends, and the schedule stays on its original grid.
  Clock& clock = *env_.clock;
  Clock::time_point next = clock.Now() + interval;
  // A start-up commit that ran long enough to send heartbeats of its own: the first tick's
  // heartbeat follows the last of them by an interval, not the end of the commit.
  if (heartbeatInStep_ && heartbeatAt_) {
    next = std::max(clock.Now(), *heartbeatAt_ + interval);
  }
  // A first fill of many zones goes on until the first tick, which then follows the feed.
  nextTickAt_ = next;
  sendUnsentCommands(stop);
  for (;;) {
    if (!clock.WaitUntil(next, stop)) {
      return;
    }
    // The tick's retransfers may use the time up to the next one.
    nextTickAt_ = next + interval;
    tick(stop);
    next += interval;
    const Clock::time_point now = clock.Now();
    if (next <= now) {
      next += ((now - next) / interval) * interval;
    }
  }
}

status::Fields Node::statusFields(const std::string& version) const {
  const NodeMetrics& m = Metrics();
  status::Fields f{
      {"version", version},
      {"agents", static_cast<std::int64_t>(servers_.servers().size())},
      {"dirty", committer_.dirty()},
      {"insert_queue", static_cast<std::int64_t>(feed_.queue().entries().size())},
      {"insert_queue_dropped_total", m.insertQueueDroppedTotal.Value()},
      {"rejected_zones_total", m.rejectedZonesTotal.Value()},
      {"zones_committed", committer_.lastCommitted()},
  };
  if (const auto& t = observed_.lastSuccess()) {
    f["last_controller_success"] = status::UTCStamp(*t);
  }
  if (const auto& t = committer_.lastSuccess()) {
    f["last_commit_success"] = status::UTCStamp(*t);
  }
  // Only while dirty: how long a failed commit has waited, which a single failure does not say.
  if (dirtySince_) {
    f["dirty_since"] = status::UTCStamp(*dirtySince_);
  }
  progress_.AddStatus(f);
  // Not in include mode, so an include-mode node writes the same file as before.
  if (const std::string_view mode = env_.activation->Mode();
      mode != config::Config::kActivationInclude) {
    f["bind_activation"] = std::string(mode);
  }
  if (zoneWatch_) {
    zoneWatch_->AddStatus(f);
  }
  if (committer_.BrakeOn()) {
    const RemovalCheck& held = committer_.held();
    f["removal_held"] = held.held;
    f["removal_pending"] = held.removed;
    f["removal_held_id"] = held.id;
  }
  return f;
}

std::vector<status::Metric> Node::metrics() const {
  const NodeMetrics& m = Metrics();
  const auto unixTime = [](const std::optional<std::chrono::system_clock::time_point>& t) {
    return t ? static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count())
             : 0.0;
  };
  std::vector<status::Metric> out{
      {"build_info", "The running build; always 1, with its version and commit as labels.", false, 1.0,
       {{"version", meta_.Version}, {"commit", meta_.Commit}}},
      {"node_rejected_zones_total", "Zones rejected since the process started.", true,
       static_cast<double>(m.rejectedZonesTotal.Value())},
      {"node_rejected_zones_change_total", "Zones of the change feed rejected since the process started.",
       true, static_cast<double>(m.rejectedZonesChangeTotal.Value())},
      {"node_rejected_zones_commit_total", "Zones rejected at a commit since the process started.", true,
       static_cast<double>(m.rejectedZonesCommitTotal.Value())},
      {"node_insert_queue_pressure_total", "Times the insert queue was found above its pressure threshold.",
       true, static_cast<double>(m.insertQueuePressureTotal.Value())},
      {"node_insert_queue_dropped_total", "Insert queue entries dropped since the process started.", true,
       static_cast<double>(m.insertQueueDroppedTotal.Value())},
      {"zones_committed", "Zone entries in the last zones file written.", false,
       static_cast<double>(committer_.lastCommitted())},
      {"agents", "Agents in the node's current agent list.", false, static_cast<double>(servers_.servers().size())},
      {"insert_queue_length", "Entries waiting in the insert queue.", false,
       static_cast<double>(feed_.queue().entries().size())},
      {"dirty", "1 while a failed zones file commit waits to be retried.", false,
       committer_.dirty() ? 1.0 : 0.0},
      {"last_controller_success_timestamp_seconds",
       "Unix time of the last successful controller request; 0 before the first.", false,
       unixTime(observed_.lastSuccess())},
      {"last_commit_success_timestamp_seconds",
       "Unix time of the last zones file commit that BIND accepted; 0 before the first.", false,
       unixTime(committer_.lastSuccess())},
      {"commit_failures_total", "Zones file commits that failed or that BIND refused.", true,
       static_cast<double>(committer_.failures())},
      {"controller_request_failures_total", "Controller requests that failed, after their retries.", true,
       static_cast<double>(observed_.failures())},
      {"last_tick_duration_seconds", "How long the last tick took.", false,
       std::chrono::duration<double>(lastTickDuration_).count()},
  };
  // Only with runtime activation, so a node without it writes the same file as before.
  if (const auto memoryOnly = env_.activation->MemoryOnly()) {
    out.push_back({"runtime_zones_memory_only",
                   "Zones BIND holds in memory only, missing from its (full) added-zone database: "
                   "lost at its next restart.",
                   false, static_cast<double>(*memoryOnly)});
  }
  // Only with the brake configured, so a node without it writes the same file as before.
  if (committer_.BrakeOn()) {
    const RemovalCheck& held = committer_.held();
    out.push_back({"node_removal_held",
                   "1 while a commit that removes more than max_removal_percent of the zones is "
                   "held.",
                   false, held.held ? 1.0 : 0.0});
    out.push_back({"node_removal_pending", "Zones the held commit would remove; 0 when none is held.",
                   false, held.held ? static_cast<double>(held.removed) : 0.0});
  }
  // Only once measured; a figure that could not be found is left out rather than shown as 0.
  if (drift_) {
    if (drift_->filesChecked) {
      out.push_back({"drift_never_transferred_zones",
                     "Zones of the zones file without a data file: never transferred, or lost.",
                     false, static_cast<double>(drift_->neverTransferred)});
      out.push_back({"drift_orphaned_data_files",
                     "Files in the zones' data directory that belong to no zone of the zones file "
                     "(left by deletes; never removed).",
                     false, static_cast<double>(drift_->orphanFiles)});
    }
    if (drift_->bindMissing) {
      out.push_back({"drift_bind_missing_zones",
                     "Zones of the zones file beyond the count BIND reports configured; a lower bound, "
                     "as BIND counts its own zones too.",
                     false,
                     static_cast<double>(*drift_->bindMissing)});
    }
    out.push_back({"drift_measured_timestamp_seconds", "Unix time the drift figures were measured.",
                   false, unixTime(drift_->at)});
  }
  if (zoneWatch_) {
    zoneWatch_->AddMetrics(out);
  }
  progress_.AddMetrics(out);
  return out;
}

void Node::readZoneStateIfDue() {
  if (!zoneWatch_->Due(env_.clock->Now())) {
    return;
  }
  // The zones of the unique set, as the last commit wrote them; names point into the inventory.
  const UniqueSetSource source(uniqueSet_, holdings_.zones());
  std::vector<zonestate::Want> wanted;
  wanted.reserve(source.size());
  std::vector<bind::ZoneRef> run(1024);
  for (std::size_t from = 0; from < source.size();) {
    const std::size_t n = source.read(from, run);
    if (n == 0) {
      break;
    }
    for (std::size_t k = 0; k < n; ++k) {
      wanted.push_back({run[k].Name, run[k].IP});
    }
    from += n;
  }
  const auto wall = std::chrono::duration_cast<std::chrono::seconds>(env_.wallNow().time_since_epoch()).count();
  // Runs as the tick ends, where nothing may escape: a read that runs out of memory on a huge
  // list is one failed read.
  try {
    zoneWatch_->ReadIfDue(wanted, env_.clock->Now(), wall);
  } catch (const std::exception& e) {
    logging::Printf("[zones] cannot read BIND's zone states: {}", e.what());
  }
}

void Node::measureDriftIfDue() {
  // A measure reads the whole zones file and looks up every zone's data file: not at every tick
  // of a node with a million zones.
  constexpr auto kEvery = std::chrono::minutes(5);
  const Clock::time_point now = env_.clock->Now();
  if (driftMeasuredAt_ && now - *driftMeasuredAt_ < kEvery) {
    return;
  }
  driftMeasuredAt_ = now;
  auto d = env_.measureDrift(cfg_);
  if (!d) {
    logging::Printf("[status] drift not measured: {}", d.error());
    drift_.reset();
    return;
  }
  drift_ = DriftFigures{
      .neverTransferred = static_cast<std::int64_t>(d->neverTransferred.size()),
      .orphanFiles = static_cast<std::int64_t>(d->orphanFiles.size()),
      .filesChecked = !d->dataDir.empty(),
      .bindMissing = d->bindZones ? std::optional<std::int64_t>(d->bindMissing()) : std::nullopt,
      .at = env_.wallNow(),
  };
}

bool Node::bindRestartedIfDue() {
  // BIND counts its zones to answer `status`, and queries wait meanwhile: 0.3 s of its time at a
  // million zones on a quiet machine, queries held up to 0.28 s. While its process is the one
  // that answered last it has not restarted, and it is not asked.
  if (env_.activation->SameBindProcess()) {
    return false;
  }
  // Where that cannot be told, asking at most a tenth of the time keeps a large BIND from
  // spending a core on the question while a small one is still asked at every tick.
  constexpr int kShare = 10;
  const Clock::time_point start = env_.clock->Now();
  if (bootCheckedAt_ && start - *bootCheckedAt_ < kShare * bootCheckCost_) {
    return false;
  }
  const bool restarted = env_.activation->BindRestarted();
  bootCheckedAt_ = start;
  bootCheckCost_ = env_.clock->Now() - start;
  return restarted;
}

bool Node::reloadWhileHeldIfDue(std::stop_token stop) {
  constexpr int kShare = 10;
  const Clock::time_point start = env_.clock->Now();
  if (fullLoadAt_ && start - *fullLoadAt_ < std::max<Clock::duration>(kHeldReloadEvery, kShare * heldReloadCost_)) {
    return false;
  }
  reinitialise(stop, fmt::format("[write] removal {} held: re-reading the controller's full lists "
                                 "(at most every {} while held)",
                                 committer_.held().id, FormatDuration(kHeldReloadEvery)));
  retransferAfterCommit({}, stop);
  heldReloadCost_ = env_.clock->Now() - start;
  // A read that failed and was given up at a stop still counts, so the next one waits its turn.
  fullLoadAt_ = std::max(fullLoadAt_.value_or(start), start);
  return true;
}

bool Node::bindVerifiedIfDue() {
  // A verification reads BIND's whole added-zone database (about 1.6 s at a million zones):
  // starting the next one no sooner than a hundred times the last one's length keeps it within
  // 1% of the daemon's time at any size, while a small node is verified at every tick.
  constexpr int kShare = 100;
  const Clock::time_point start = env_.clock->Now();
  if (verifiedAt_ && start - *verifiedAt_ < kShare * verifyCost_) {
    return false;
  }
  const bool lacking = env_.activation->VerifyHeld();
  verifiedAt_ = start;
  verifyCost_ = env_.clock->Now() - start;
  return lacking;
}

void Node::writeStatusNow() {
  if (!committer_.dirty()) {
    dirtySince_.reset();
  } else if (!dirtySince_) {
    dirtySince_ = env_.wallNow();
  }
  env_.writeStatus(kStatusName, statusFields(meta_.Version));
}

void Node::publishProgress() {
  writeStatusNow();
  if (!cfg_.MetricsFile.empty() && env_.writeMetrics) {
    env_.writeMetrics(cfg_.MetricsFile, metrics());
  }
}

void Node::tick(std::stop_token stop) {
  // The status file describes the node as the tick leaves it, whichever way the tick ends.
  tickStartedAt_ = env_.clock->Now();
  const ScopeExit statusOnExit([this, start = env_.clock->Now(), stop] {
    lastTickDuration_ = env_.clock->Now() - start;
    if (zoneWatch_ && !stop.stop_requested()) {
      readZoneStateIfDue();
    }
    writeStatusNow();
    if (!cfg_.MetricsFile.empty() && env_.writeMetrics) {
      // Not while stopping: `rndc status` could hold the exit up.
      if (env_.measureDrift && !stop.stop_requested()) {
        measureDriftIfDue();
      }
      env_.writeMetrics(cfg_.MetricsFile, metrics());
    }
  });

  // Taken before the heartbeat so that a request that comes with a "recheck" is served by it.
  const bool resyncRequested = env_.takeResyncRequest && env_.takeResyncRequest();
  committer_.BeginTick();
  if (!rebaseIfAsked()) {
    rebaseInQuietHours();
  }
  tickWork(stop, resyncRequested);
  // A restarted BIND may have come back with fewer zones than it was given (a lost or replaced
  // database); the commit reads what it holds and sends only the difference. Asked after the
  // tick's own changes: BIND's status answer takes longer the more zones it holds, and a change
  // from the feed should not wait for it.
  if (env_.activation->TracksBind() && !stop.stop_requested() && bindRestartedIfDue() &&
      !committer_.dirty()) {
    commitAndReport();
    retransferAfterCommit({}, stop);
  }
  // Zones can leave BIND without a restart (a delzone by hand, a reconfig that no longer allows
  // added zones); the commit adds back what it lacks. A dirty commit is retried next tick anyway.
  if (env_.activation->TracksBind() && !stop.stop_requested() && bindVerifiedIfDue() &&
      !committer_.dirty()) {
    commitAndReport();
    retransferAfterCommit({}, stop);
  }
  if (!committer_.BrakeOn() || stop.stop_requested()) {
    return;
  }
  // A held commit is looked at again every tick even when nothing changed: the operator's
  // approval applies it, and the alert keeps saying that it waits. A controller that was fixed
  // meanwhile may have changed nothing in the feed, so its full lists are read again now and then.
  if (committer_.held().held && reloadWhileHeldIfDue(stop)) {
    committer_.EndTick();
    return;
  }
  if (committer_.HeldWithoutCommit()) {
    commitAndReport();
    retransferAfterCommit({}, stop);
  }
  committer_.EndTick();
}

Result<std::string> Node::heartbeat(bool inStep) {
  heartbeatAt_ = env_.clock->Now();
  heartbeatInStep_ = inStep;
  return ctrl_.SendLastSeenMsg();
}

void Node::tickWork(std::stop_token stop, bool resyncRequested) {
  const auto hb = heartbeat();
  const bool held = std::exchange(recheckHeld_, false);
  if (!hb) {
    logging::Printf("[heartbeat] last_seen error: {}", hb.error());
  }
  if ((hb && *hb == "recheck") || held) {
    reinitialise(stop, "[heartbeat] command: recheck...");
    retransferAfterCommit({}, stop);
    return;
  }
  if (resyncRequested) {
    reinitialise(stop, "[signal] SIGHUP received: full re-initialization as on \"recheck\"");
    retransferAfterCommit({}, stop);
    return;
  }

  if (committer_.dirty()) {
    logging::Print("[write] retrying zones.conf commit after earlier failure");
    commitAndReport();
  }

  auto changes = ctrl_.FetchChanges();
  if (!changes) {
    logging::Printf("[changes] fetch error: {}", changes.error());
  }
  if (!changes || changes->empty()) {
    // A zone can come free without a feed (a re-initialisation, an earlier commit): waiting
    // inserts get it now rather than at the next change, whenever that comes.
    if (feed_.ProcessQueue() > 0) {
      commitAndReport();
    }
    retransferAfterCommit({}, stop);
    return;
  }
  processChanges(*changes, stop);
}

void Node::reinitialise(std::stop_token stop, std::string_view cause) {
  logging::Print(cause);
  logging::Print("[recheck] Starting full re-initialization...");
  // The insert queue is deliberately kept: its inserts still wait for their zones.
  if (!retryWithWait(stop, "[recheck]", "loadAll", kLoadRetryWait, &Node::loadAll)) {
    return;
  }
  if (!retryWithWait(stop, "[recheck]", "fetchExcluded", kExcludedRetryWait,
                     &Node::fetchExcluded)) {
    return;
  }
  // The fresh inventory may have freed zones that inserts wait for; give them out before this
  // commit so the zone goes straight to its new master.
  feed_.ProcessQueue();
  env_.activation->Resync();
  commitAndReport();
  logging::Print("[recheck] Full re-initialization complete.");
}

}  // namespace mhaven::node
