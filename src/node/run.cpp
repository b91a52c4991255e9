// The node's run loop: start-up, the ticker and one tick.
#include <algorithm>

#include "common/format.h"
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

bool Node::loadWithRetry(std::stop_token stop, std::string_view tag) {
  while (!loadAll()) {
    logging::Printf("{} loadAll failed; retrying in 10s...", tag);
    // No tick runs while a full load is retried, which can last as long as the controller is
    // down: without this the status file would look like a dead daemon, or like a healthy one.
    writeStatusNow();
    if (!env_.clock->WaitUntil(env_.clock->Now() + kLoadRetryWait, stop)) {
      return false;
    }
  }
  return true;
}

bool Node::fetchExcludedWithRetry(std::stop_token stop, std::string_view tag) {
  while (!fetchExcluded()) {
    logging::Printf("{} fetchExcluded failed; retrying in 30s...", tag);
    writeStatusNow();
    if (!env_.clock->WaitUntil(env_.clock->Now() + kExcludedRetryWait, stop)) {
      return false;
    }
  }
  return true;
}

void Node::startupHealthCheck() {
  std::vector<std::string> ips;
  for (const auto& s : servers_) {
    if (!s.IP.empty()) {
      ips.push_back(s.IP);
    }
  }
  const dns::HealthReport report = env_.healthCheck(ips, cfg_);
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
  // A daemon killed in the middle of a commit left its temporary copy beside the zones file; the
  // first commit may be a long way off when the controller is down.
  if (env_.removeLeftovers) {
    env_.removeLeftovers(cfg_.ZoneFile);
  }

  if (auto st = ctrl_.SendVersion(meta_.Version); !st) {
    logging::Printf("[controller] SendVersion: {}", st.error());
  }
  // A "recheck" this early is only logged: the full load follows anyway.
  if (auto hb = ctrl_.SendLastSeenMsg(); !hb) {
    logging::Printf("[heartbeat] last_seen error: {}", hb.error());
  } else {
    logging::Printf("[heartbeat] last_seen: {}", *hb);
  }

  if (!loadWithRetry(stop, "[init]")) {
    return;
  }
  startupHealthCheck();
  if (!fetchExcludedWithRetry(stop, "[init]")) {
    return;
  }
  commitAndReport();

  // A ticker that drops the ticks that fall due while a tick runs: at most one is pending when
  // a long tick ends, and the schedule stays on its original grid.
  Clock& clock = *env_.clock;
  Clock::time_point next = clock.Now() + interval;
  for (;;) {
    if (!clock.WaitUntil(next, stop)) {
      return;
    }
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
  return status::Fields{
      {"version", version},
      {"agents", static_cast<std::int64_t>(servers_.size())},
      {"dirty", dirty_},
      {"insert_queue", static_cast<std::int64_t>(insertQueue_.size())},
      {"insert_queue_dropped_total", m.insertQueueDroppedTotal.Value()},
      {"rejected_zones_total", m.rejectedZonesTotal.Value()},
      {"zones_committed", lastCommitted_},
  };
}

void Node::writeStatusNow() { env_.writeStatus(kStatusName, statusFields(meta_.Version)); }

void Node::tick(std::stop_token stop) {
  // The status file describes the node as the tick leaves it, whichever way the tick ends.
  struct StatusOnExit {
    Node& n;
    ~StatusOnExit() { n.writeStatusNow(); }
  } statusOnExit{*this};

  // Taken before the heartbeat so that a request that comes with a "recheck" is served by it.
  const bool resyncRequested = env_.takeResyncRequest && env_.takeResyncRequest();
  if (auto hb = ctrl_.SendLastSeenMsg(); !hb) {
    logging::Printf("[heartbeat] last_seen error: {}", hb.error());
  } else if (*hb == "recheck") {
    reinitialise(stop, "[heartbeat] command: recheck...");
    retransferAfterCommit({}, stop);
    return;
  }
  if (resyncRequested) {
    reinitialise(stop, "[signal] SIGHUP received: full re-initialization as on \"recheck\"");
    retransferAfterCommit({}, stop);
    return;
  }

  if (dirty_) {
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
    if (processInsertQueue() > 0) {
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
  if (!loadWithRetry(stop, "[recheck]")) {
    return;
  }
  if (!fetchExcludedWithRetry(stop, "[recheck]")) {
    return;
  }
  // The fresh inventory may have freed zones that inserts wait for; give them out before this
  // commit so the zone goes straight to its new master.
  processInsertQueue();
  commitAndReport();
  logging::Print("[recheck] Full re-initialization complete.");
}

}  // namespace mhaven::node
