#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/strings.h"
#include "config/config.h"
#include "controller/api.h"
#include "controller/records.h"
#include "dns/healthcheck.h"
#include "dns/namedconf.h"
#include "node/brake.h"
#include "node/change_feed.h"
#include "node/drift.h"
#include "node/holdings.h"
#include "node/inventory.h"
#include "node/rejections.h"
#include "node/server_index.h"
#include "node/unique_set.h"
#include "node/writer/runtime.h"
#include "node/writer/writer.h"
#include "node/observed_api.h"
#include "status/metrics_file.h"
#include "status/status.h"

// The node engine: what the node knows about the controller's agents, their zones, the
// exclusions and the pending inserts; the commit that turns it into BIND's zones include file;
// and the run loop that keeps it in step with the controller.
//
// Use from the daemon:
//
//   auto n = node::New(api, kVersion, kBuildTime, kCommit, cfg, hostParts);
//   n->Run(stopToken);   // returns once stopToken is stopped; never fails
//
// Everything runs on the calling thread; the stop token is only looked at while the node waits
// (between ticks and during start-up retries), so a tick in progress always finishes.
namespace mhaven::node {

struct Metadata {
  std::string Version;
  std::string BuildTime;
  std::string Commit;
};

// The node's ties to BIND, the health check, the status file and time. New() binds the real
// ones; tests replace them.
struct Env {
  std::function<Result<writer::Written>(const std::string& zonesFile, const std::string& tmpl,
                                        const std::string& rndcPath,
                                        const writer::ZoneSource& zones)>
      writeZones;
  std::function<void(const std::string& rndcPath, const std::vector<std::string>& zones,
                     std::stop_token stop)>
      retransfer;
  std::function<dns::HealthReport(const std::vector<std::string>& nodeIPs,
                                  const config::Config& cfg)>
      healthCheck;
  std::function<void(const std::string& name, status::Fields fields)> writeStatus;
  // True once after the operator asked for a full re-synchronisation (SIGHUP); unset means never.
  std::function<bool()> takeResyncRequest;
  // Clears what an earlier process left of its writes beside the zones file; none when unset.
  std::function<void(const std::string& zonesFile)> removeLeftovers;
  // Replaces the metrics file (the `metrics_file` key) after every tick; unset means never.
  std::function<void(const std::string& path, const std::vector<status::Metric>& metrics)>
      writeMetrics;
  // The time of day stamped on successes; unset means the clock's.
  std::function<std::chrono::system_clock::time_point()> wallNow;
  // Takes the operator's approval of a held removal, if one waits (see TakeRemovalApproval);
  // unset means none ever does.
  std::function<std::optional<std::string>(std::string* refused)> takeRemovalApproval;
  // Measures the drift between the zones file, BIND and the data directory for the metrics file;
  // unset means never.
  std::function<Result<Drift>(const config::Config& cfg)> measureDrift;
  Clock* clock = nullptr;
  // The zones BIND's own configuration defines, which the zones file must never declare again
  // (BIND would refuse the whole file); unset: none known.
  std::function<Result<std::shared_ptr<const dns::OwnZones>>(
      const std::string& zonesFile, const std::string& tmpl, std::size_t candidates)>
      bindOwnZones;
  // What the bound writer remembers between commits (the file BIND last accepted); null when the
  // writer keeps nothing.
  std::shared_ptr<writer::State> writerState;
  // Set with bind_activation=runtime: each commit's difference goes to BIND zone by zone (and
  // writeZones only writes the record). Null in include mode.
  std::shared_ptr<writer::RuntimeActivation> runtime;
};

// What the node takes from the machine: the clock it waits on and stamps with, and the writer of
// its status file (whose directory also receives the operator's removal approval).
struct HostParts {
  Clock* clock = nullptr;
  std::shared_ptr<status::Writer> status;
};

// The program's bindings: writer::WriteZonesFrom (remembering what BIND accepted),
// writer::Retransfer, dns::RunNodeHealthCheck, writer::RemoveLeftovers, and the status writer
// and clock of `host`.
Env DefaultEnv(const HostParts& host);

// DefaultEnv, with runtime activation bound when `cfg` asks for it.
Env EnvFor(const config::Config& cfg, const HostParts& host);

// Waits and limits of the engine.
inline constexpr std::chrono::seconds kLoadRetryWait{10};
inline constexpr std::chrono::seconds kExcludedRetryWait{30};
inline constexpr std::chrono::seconds kRetransferPause{2};
inline constexpr std::chrono::seconds kFallbackInterval{30};

class Node {
 public:
  Node(controller::Api& ctrl, Metadata meta, config::Config cfg, Env env);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Drives the node from start-up until `stop` is requested.
  void Run(std::stop_token stop);
  // Where the run loop learns of an operator's re-synchronisation request (see Env).
  void SetResyncRequests(std::function<bool()> take) { env_.takeResyncRequest = std::move(take); }
  // One pass of the run loop; the status file is written however it ends.
  void tick(std::stop_token stop);

  // --- Zone inventory and exclusions --------------------------------------------------------
  bool loadAll() { return holdings_.Load(ctrl_, uniqueSet_); }
  bool fetchExcluded() { return holdings_.FetchExcluded(ctrl_); }

  // --- Change feed and insert queue ---------------------------------------------------------
  // The whole change step of a tick: apply, queue pass, commit, pause, retransfer. The commit
  // always finishes; a stop skips the retransfers not yet started.
  void processChanges(const std::vector<controller::Change>& changes, std::stop_token stop = {});
  // After a commit: pauses, then asks BIND to retransfer the candidates that are still in the
  // inventory and every zone whose master address changed at a commit since the last call,
  // each once. Does nothing when there is nothing to retransfer. Once `stop` is requested the
  // retransfers not yet started are skipped.
  void retransferAfterCommit(std::vector<std::string> candidates, std::stop_token stop = {});

  // --- Unique zone set and commit -----------------------------------------------------------
  // The set in file order. Brings the node's kept set up to date and logs the conflicts, as a
  // commit does.
  std::vector<writer::Zone> buildUniqueZonesExclusionsFirst();
  // Brings the kept unique set up to date with the inventory and exclusions and logs the
  // conflict lines; every commit starts with it.
  void refreshUniqueSet();
  // Drops the kept unique set, so that the next refresh rebuilds it from scratch.
  void forgetUniqueSet() { uniqueSet_.clear(holdings_.zones()); }
  const UniqueSet& uniqueSet() const { return uniqueSet_; }
  struct Committed {
    std::size_t count = 0;  // entries written
    bool written = false;
  };
  Committed commitAllZones();
  // The positions in the unique set of BIND's own zones, which the commit leaves out, raising an
  // alert for each one not already refused at the previous commit.
  std::vector<std::size_t> dropBindOwnZones(const dns::OwnZones& own);
  void commitAndReport();
  Status updateCount(std::int64_t count);

  // What a load and a set build reported besides the log: the conflict lines and the rejected
  // names, for the plan. Not owned; null stops the collection.
  struct Notes {
    std::vector<std::string> conflicts;
    std::vector<std::string> rejected;
  };
  void collectNotes(Notes* notes) {
    notes_ = notes;
    rejections_.CollectInto(notes != nullptr ? &notes->rejected : nullptr);
  }

  // --- Mass-removal brake (max_removal_percent above 0) -------------------------------------
  bool removalBrakeOn() const { return cfg_.MaxRemovalPercent > 0; }
  // The held commit's counts; `held` is false when nothing is held.
  const RemovalCheck& heldRemoval() const { return held_; }

  // --- Read access for the daemon's status and for tests ------------------------------------
  const config::Config& cfg() const { return cfg_; }
  const Metadata& meta() const { return meta_; }
  const ServerIndex& serverIndex() const { return servers_; }
  ServerIndex& serverIndex() { return servers_; }
  const Holdings& holdings() const { return holdings_; }
  Holdings& holdings() { return holdings_; }
  const std::vector<queuedZone>& insertQueue() const { return feed_.queue().entries(); }
  // For the benchmarks, which apply feeds without the commit that follows them in a tick.
  ChangeFeed& changeFeed() { return feed_; }
  bool dirty() const { return dirty_; }
  std::int64_t lastCommitted() const { return lastCommitted_; }
  // The tick interval that Run uses (with the fallback applied, no log line).
  Clock::duration tickInterval() const;

 private:
  // Calls `attempt` until it succeeds; after each failure logs "<tag> <what> failed; retrying
  // in <wait>...", writes the status file and waits. False once `stop` ends a wait.
  bool retryWithWait(std::stop_token stop, std::string_view tag, std::string_view what,
                     Clock::duration wait, bool (Node::*attempt)());
  // A full load, the exclusions and a commit; `cause` is the line that says why.
  void reinitialise(std::stop_token stop, std::string_view cause);
  void startupHealthCheck();
  void heartbeatAtStart();
  status::Fields statusFields(const std::string& version) const;
  void writeStatusNow();

  void tickWork(std::stop_token stop, bool resyncRequested);
  // True when the planned commit must wait; logs the alert once per tick.
  bool holdRemoval(const NameHashes& planned);
  NameHashes acceptedFromDisk() const;
  void takeRemovalApproval();
  // Measures the drift for the metrics file when the last measure is old enough.
  void measureDriftIfDue();

 public:
  // Every figure of the metrics file, in file order; a new figure is one more entry there.
  std::vector<status::Metric> metrics() const;

 private:

  config::Config cfg_;
  Env env_;
  // Every controller call goes through it, so the metrics see each outcome.
  ObservedApi observed_;
  controller::Api& ctrl_;
  Metadata meta_;
  ServerIndex servers_;
  Rejections rejections_;
  Holdings holdings_{servers_, rejections_};
  UniqueSet uniqueSet_;  // follows holdings_ between commits
  ChangeFeed feed_{servers_, rejections_, holdings_};
  bool dirty_ = false;
  std::int64_t lastCommitted_ = 0;
  std::int64_t commitFailures_ = 0;
  std::optional<std::chrono::system_clock::time_point> lastCommitSuccess_;
  Clock::duration lastTickDuration_{};
  // Zones whose master changed at a commit and that are not retransferred yet.
  std::vector<std::string> mastersChanged_;
  // Zones left out of the last commit because BIND defines them itself.
  StringSet bindOwnRefused_;

  // Mass-removal brake. The zones of the file BIND last accepted, read from the file on disk at
  // the first commit and replaced by each commit BIND accepts.
  std::optional<NameHashes> accepted_;
  RemovalCheck held_;
  std::optional<std::string> approval_;        // taken at the start of a tick, good for it only
  std::uint64_t tickSeq_ = 0;                  // 0 during start-up
  std::optional<std::uint64_t> alertedTick_;   // the tick whose hold alert was logged
  bool committedThisTick_ = false;
  Notes* notes_ = nullptr;

  // The drift as last measured for the metrics file: the counts only.
  struct DriftFigures {
    std::int64_t neverTransferred = 0;
    std::int64_t orphanFiles = 0;
    bool filesChecked = false;  // the template names a data file per zone
    std::optional<std::int64_t> bindMissing;
    std::chrono::system_clock::time_point at;
  };
  std::optional<DriftFigures> drift_;
  std::optional<Clock::time_point> driftMeasuredAt_;
};

// Creates the node; no input or output.
std::unique_ptr<Node> New(controller::Api& api, std::string version, std::string buildTime,
                          std::string commit, config::Config cfg, const HostParts& host);

}  // namespace mhaven::node
