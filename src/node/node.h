#pragma once

#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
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
#include "bind/healthcheck.h"
#include "bind/namedconf.h"
#include "node/brake.h"
#include "node/change_feed.h"
#include "node/commit.h"
#include "bind/drift.h"
#include "node/holdings.h"
#include "node/inventory.h"
#include "node/rejections.h"
#include "node/server_index.h"
#include "node/unique_set.h"
#include "bind/activation.h"
#include "bind/runtime.h"
#include "bind/writer.h"
#include "node/observed_api.h"
#include "node/progress.h"
#include "node/zone_state.h"
#include "status/metrics_file.h"
#include "status/status.h"

// The node: the owner of its units (the server index, the holdings, the change feed with its
// insert queue, the unique set and the commit that turns it into BIND's zones include file) and
// the run loop that keeps them in step with the controller.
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
  // How the zones reach BIND: the zones file written, BIND told, retransfers asked for.
  std::shared_ptr<bind::Activation> activation;
  std::function<bind::HealthReport(const std::vector<std::string>& nodeIPs,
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
  // The local time of day (after midnight) at a time wallNow gave, for rebase_hours; unset: the
  // host's time zone.
  std::function<std::chrono::seconds(std::chrono::system_clock::time_point)> localTimeOfDay;
  // Takes the operator's approval of a held removal, if one waits (see TakeRemovalApproval);
  // unset means none ever does.
  std::function<std::optional<std::string>(std::string* refused)> takeRemovalApproval;
  // Takes the operator's request (--rebase) to fold the zones added at run time into the zones
  // file, if one waits, and hands its outcome back; unset means none ever does.
  std::function<std::optional<std::string>(std::string* refused)> takeRebaseRequest;
  std::function<void(const std::string& id, bool ok, const std::string& text)> reportRebase;
  // Measures the drift between the zones file, BIND and the data directory for the metrics file;
  // unset means never.
  std::function<Result<bind::Drift>(const config::Config& cfg)> measureDrift;
  Clock* clock = nullptr;
  // The zones BIND's own configuration defines, which the zones file must never declare again
  // (BIND would refuse the whole file); unset: none known.
  std::function<Result<std::shared_ptr<const bind::OwnZones>>(
      const std::string& zonesFile, const std::string& tmpl, std::size_t candidates)>
      bindOwnZones;
  // The zones file as the previous process left it, read once before the first commit replaces
  // it, so that commit's `[zone]` lines name what changed since; unset: they name nothing.
  std::function<Result<bind::ZonesFileContent>(const std::string& zonesFile, const std::string& tmpl)>
      readZonesFile;
  // How the zone states are read (zone_state_interval); without readZoneList they are not.
  ZoneWatchDeps zoneWatch;
};

// What the node takes from the machine: the clock it waits on and stamps with, the writer of its
// status file (whose directory also receives the operator's removal approval), and the health
// check's commands and BIND's places.
struct HostParts {
  Clock* clock = nullptr;
  std::shared_ptr<status::Writer> status;
  bind::HostParts dns;
};

// The program's bindings: include activation (bind::WriteZonesFrom, remembering what BIND
// accepted, and bind::Retransfer over BIND's control channel), bind::RunNodeHealthCheck,
// bind::RemoveLeftovers, and the status writer and clock of `host`.
Env DefaultEnv(const HostParts& host);

// DefaultEnv, with runtime activation bound when `cfg` asks for it.
Env EnvFor(const config::Config& cfg, const HostParts& host);

// Waits and limits of the engine.
inline constexpr std::chrono::seconds kLoadRetryWait{10};
inline constexpr std::chrono::seconds kExcludedRetryWait{30};
inline constexpr std::chrono::seconds kRetransferPause{2};
// Retransfers go to BIND in slices of about this length, so the loop looks at the clock (and at a
// stop) between them.
inline constexpr std::chrono::seconds kRetransferSlice{1};
// A large batch of BIND commands goes out in slices of about this length, in the time left before
// the next tick.
inline constexpr std::chrono::seconds kCommandSlice{1};
inline constexpr std::chrono::seconds kFallbackInterval{30};
// While a removal is held the controller's full lists are read again at most this often (and at
// most a tenth of the time, for lists that take long to read), so a fixed controller releases
// the hold without a SIGHUP.
inline constexpr std::chrono::minutes kHeldReloadEvery{5};

class Node {
 public:
  Node(controller::Api& ctrl, Metadata meta, config::Config cfg, Env env);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Unhooks the node from the activation it shares, which may outlive it.
  ~Node();

  // Drives the node from start-up until `stop` is requested.
  void Run(std::stop_token stop);
  // Where the run loop learns of an operator's re-synchronisation request (see Env).
  void SetResyncRequests(std::function<bool()> take) { env_.takeResyncRequest = std::move(take); }
  // One pass of the run loop; the status file is written however it ends.
  void tick(std::stop_token stop);

  // --- Read access for the daemon's status and for tests ------------------------------------
  const config::Config& cfg() const { return cfg_; }
  const Metadata& meta() const { return meta_; }
  const ServerIndex& serverIndex() const { return servers_; }
  const Holdings& holdings() const { return holdings_; }
  // For tests that change what an agent holds behind the controller's back.
  Holdings& holdings() { return holdings_; }
  const std::vector<queuedZone>& insertQueue() const { return feed_.queue().entries(); }
  bool dirty() const { return committer_.dirty(); }
  std::int64_t lastCommitted() const { return committer_.lastCommitted(); }
  // The held commit's counts; `held` is false when nothing is held.
  const RemovalCheck& heldRemoval() const { return committer_.held(); }
  // The zones waiting for their retransfer, oldest first.
  const std::deque<std::string>& retransferQueue() const { return retransferQueue_; }
  const Progress& progress() const { return progress_; }
  // The tick interval that Run uses (with the fallback applied, no log line).
  Clock::duration tickInterval() const;

 private:
  // Folds the zones added at run time into the zones file when the operator asked for it; true
  // when it did.
  bool rebaseIfAsked();
  // The same, once in each window of rebase_hours, unless a rebase already ran in it.
  void rebaseInQuietHours();
  // The full load, its progress shown agent by agent.
  bool loadAll();
  bool fetchExcluded() { return holdings_.FetchExcluded(ctrl_); }
  // The whole change step of a tick: apply, queue pass, commit, pause, retransfer. The commit
  // always finishes; a stop skips the retransfers not yet started.
  void processChanges(const std::vector<controller::Change>& changes, std::stop_token stop);
  // After a commit: queues the candidates that are still in the inventory and every zone whose
  // master address changed at a commit since the last call, each once (a zone already waiting
  // keeps its place: its one retransfer reaches the newest master), pauses when it queued any,
  // then drains the queue (drainRetransfers).
  void retransferAfterCommit(std::vector<std::string> candidates, std::stop_token stop);
  // Asks BIND to retransfer the queued zones in slices until the queue is empty or the next tick
  // is nearly due (at least one slice per call), so a mass retransfer never holds up the
  // heartbeat and the change feed: the next tick goes on with what is left. Once `stop` is
  // requested what is left is handed to the writer as skipped.
  void drainRetransfers(std::stop_token stop);
  // The queue handed over as skipped (the writer logs how many); at a stop.
  void abandonRetransfers(std::stop_token stop);
  // Sends the BIND commands a commit left unsent, slice by slice (at least one), until none are
  // left, the next tick is nearly due (`reserve` before it) or `stop` is requested; the next tick
  // goes on with what is left.
  void sendUnsentCommands(std::stop_token stop, Clock::duration reserve = {});
  void commitAndReport() { committer_.CommitAndReport(ctrl_); }

  // Calls `attempt` until it succeeds; after each failure logs "<tag> <what> failed; retrying
  // in <wait>...", writes the status file and waits. False once `stop` ends a wait.
  bool retryWithWait(std::stop_token stop, std::string_view tag, std::string_view what,
                     Clock::duration wait, bool (Node::*attempt)());
  // A full load, the exclusions and a commit; `cause` is the line that says why.
  void reinitialise(std::stop_token stop, std::string_view cause);
  void startupHealthCheck();
  status::Fields statusFields(const std::string& version) const;
  void writeStatusNow();
  // The status and metrics files of a long step, between those written at the end of each tick.
  void publishProgress();
  // The heartbeat, its time kept for those sent while a long single step runs (`inStep`).
  Result<std::string> heartbeat(bool inStep = false);
  // The commit's long single steps (bind::StepWatch): each shown as a timed step, expected to take
  // what its last run took scaled by the zones, and the heartbeat kept while it runs. Only files
  // are written and the heartbeat sent from there: the commit that runs the step is not re-entered.
  void stepBegan(std::string_view step, std::size_t zones, std::chrono::nanoseconds firstGuess);
  void whileStepRuns();
  void stepEnded(std::string_view step, bool ok);

  void tickWork(std::stop_token stop, bool resyncRequested);
  // Measures the drift for the metrics file when the last measure is old enough.
  void measureDriftIfDue();
  // Runtime activation: whether BIND restarted, asked when the last answer is old enough.
  bool bindRestartedIfDue();
  // While a removal is held: the full lists again, when the last full read is old enough. True
  // when it ran.
  bool reloadWhileHeldIfDue(std::stop_token stop);
  // Reads what BIND serves of the node's zones when zone_state_interval says it is time.
  void readZoneStateIfDue();
  // Runtime activation: whether BIND still holds the zones the node added, looked at when due;
  // true when it lacks some (the next commit adds them again).
  bool bindVerifiedIfDue();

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
  Committer committer_{cfg_, env_, servers_, holdings_, rejections_, uniqueSet_};
  Clock::duration lastTickDuration_{};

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
  // When BIND was last asked for its boot time, and how long the answer took.
  std::optional<Clock::time_point> bootCheckedAt_;
  Clock::duration bootCheckCost_{};
  // When the full lists were last read whole, and how long the last re-read for a held removal
  // took.
  std::optional<Clock::time_point> fullLoadAt_;
  Clock::duration heldReloadCost_{};
  // Set with zone_state_interval above 0.
  std::unique_ptr<ZoneWatch> zoneWatch_;
  std::optional<Clock::time_point> verifiedAt_;
  Clock::duration verifyCost_{};

  // Zones whose retransfer is still to be asked for, oldest first, each once.
  std::deque<std::string> retransferQueue_;
  StringSet retransferQueued_;
  // Retransfers per second of the last slice, which sizes the next one.
  double retransferRate_ = 0;
  // When Run starts the next tick; unset for a tick called on its own, which then counts an
  // interval from its own start.
  std::optional<Clock::time_point> nextTickAt_;
  Clock::time_point tickStartedAt_{};
  std::optional<std::chrono::system_clock::time_point> dirtySince_;
  // rebase_hours of a hybrid node; unset: only the operator's rebase.
  std::optional<config::DailyWindow> rebaseHours_;
  // When the last rebase ran, the operator's or the window's: one in a window is enough.
  std::optional<std::chrono::system_clock::time_point> rebasedAt_;
  // When the heartbeat was last sent, and whether from inside a long single step.
  std::optional<Clock::time_point> heartbeatAt_;
  bool heartbeatInStep_ = false;
  // A "recheck" that came while a single step ran, served by the next tick.
  bool recheckHeld_ = false;
  // The long single step running, and how long the last run of each took for how many zones.
  struct TimedStep {
    std::string name;
    std::size_t zones = 0;
    Clock::time_point startedAt;
  };
  std::optional<TimedStep> timedStep_;
  std::map<std::string, std::pair<Clock::duration, std::size_t>, std::less<>> stepTimes_;
  Progress progress_{*env_.clock, env_.wallNow, [this] { publishProgress(); }};
};

// Creates the node; no input or output.
std::unique_ptr<Node> New(controller::Api& api, std::string version, std::string buildTime,
                          std::string commit, config::Config cfg, const HostParts& host);

}  // namespace mhaven::node
