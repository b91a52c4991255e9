#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/strings.h"
#include "config/config.h"
#include "controller/api.h"
#include "bind/activation.h"
#include "bind/namedconf.h"
#include "node/brake.h"
#include "node/holdings.h"
#include "node/rejections.h"
#include "node/server_index.h"
#include "node/unique_set.h"
#include "node/zone_lines.h"
#include "bind/runtime.h"
#include "bind/writer.h"

namespace mhaven::node {

struct Env;

// Brings `set` up to date with the holdings (the agents as `servers` lists them) and logs a
// conflict line for each zone that more than one agent claims, also appended to `conflicts`
// unless it is null.
void RefreshUniqueSet(UniqueSet& set, const ServerIndex& servers, Holdings& holdings,
                      std::vector<std::string>* conflicts);
// The set in file order, as a commit writes it.
std::vector<bind::Zone> UniqueZones(const UniqueSet& set, const ZoneInventory& zones);

// The commit: the unique set, brought up to date with the holdings, becomes BIND's zones file,
// less the zones BIND's own configuration defines, and with runtime activation also BIND's
// running set. It remembers what a later commit and the status need: whether a failed commit
// waits for a retry, the zones whose master BIND now fetches from elsewhere, and the
// mass-removal brake (max_removal_percent above 0).
class Committer {
 public:
  // Everything is borrowed and must outlive the committer; of `env` it uses the activation, BIND's
  // own zones, the time of day and the removal approval, read at each use.
  Committer(const config::Config& cfg, const Env& env, const ServerIndex& servers,
            Holdings& holdings, Rejections& rejections, UniqueSet& set)
      : cfg_(cfg),
        env_(env),
        servers_(servers),
        holdings_(holdings),
        rejections_(rejections),
        set_(set) {}
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  struct Committed {
    std::size_t count = 0;  // entries written
    bool written = false;
  };
  Committed Commit();
  // A commit whose written count is reported to the controller.
  void CommitAndReport(controller::Api& api);
  // The next slice of BIND commands a commit left unsent (the activation's Unsent), if any; once
  // the last of them went, the commit's success and its count, reported to the controller.
  Committed Continue();
  void ContinueAndReport(controller::Api& api);

  // Brings the set up to date and logs the conflicts; every commit starts with it.
  void RefreshSet();
  // The positions in the unique set of BIND's own zones, which the commit leaves out, raising an
  // alert for each one not already refused at the previous commit.
  std::vector<std::size_t> DropBindOwnZones(const bind::OwnZones& own);

  // Where the activation writes and whom it asks, from the configuration as it is now, and who
  // is told of its long single steps.
  bind::Target target() const;
  void SetStepWatch(bind::StepWatch watch) { stepWatch_ = std::move(watch); }

  // The zones whose master address changed at a commit BIND took, since the last call; a zone
  // BIND defines itself is not among them.
  std::vector<std::string> TakeMastersChanged();
  // The lines per zone of the commits BIND took, and of their retransfers.
  ZoneLines& zoneLines() { return zoneLines_; }

  // --- A tick, for the brake: a held commit's alert is logged once per tick, and the
  // operator's approval is good for the tick that takes it.
  void BeginTick();
  // True when a commit is held and none ran this tick: the end of the tick looks at it again.
  bool HeldWithoutCommit() const { return held_.held && !committedThisTick_; }
  // Discards an approval the tick did not use, saying why.
  void EndTick();

  bool BrakeOn() const { return cfg_.MaxRemovalPercent > 0; }
  // The held commit's counts; `held` is false when nothing is held.
  const RemovalCheck& held() const { return held_; }
  // True while a failed commit waits to be retried.
  bool dirty() const { return dirty_; }
  // The entries of the last commit written.
  std::int64_t lastCommitted() const { return lastCommitted_; }
  std::int64_t failures() const { return failures_; }
  const std::optional<std::chrono::system_clock::time_point>& lastSuccess() const {
    return lastSuccess_;
  }

 private:
  // True when the planned commit must wait; logs the alert once per tick. `readBefore` is the
  // zones file as this commit found it, when it was read already.
  bool holdRemoval(const NameHashes& planned, const Result<bind::ZonesFileContent>* readBefore);
  // The zones runtime activation must look at since its last pass, or none when only the whole
  // set will do.
  std::optional<std::vector<bind::ZoneChange>> changesForBind();
  NameHashes acceptedFromDisk(const Result<bind::ZonesFileContent>* readBefore) const;
  // Applies what the activation made of a commit (or why none was made): the retry, the
  // failures, the last success, the brake's baseline (from `planned`), the [zone] lines and
  // master changes, and the log.
  Committed apply(const bind::Outcome& outcome, std::optional<NameHashes> planned);

  const config::Config& cfg_;
  const Env& env_;
  const ServerIndex& servers_;
  Holdings& holdings_;
  Rejections& rejections_;
  UniqueSet& set_;
  bind::StepWatch stepWatch_;

  bool dirty_ = false;
  std::int64_t lastCommitted_ = 0;
  std::int64_t failures_ = 0;
  std::optional<std::chrono::system_clock::time_point> lastSuccess_;
  // Zones whose master changed at a commit and that are not retransferred yet.
  std::vector<std::string> mastersChanged_;
  ZoneLines zoneLines_;
  bool startRead_ = false;  // the zones file as the previous process left it
  // Zones left out of the last commit because BIND defines them itself.
  StringSet bindOwnRefused_;
  // Those of them left out of the last set runtime activation was given.
  StringSet refusedAtBind_;

  // Mass-removal brake. The zones of the file BIND last accepted, read from the file on disk at
  // the first commit and replaced by each commit BIND accepts.
  std::optional<NameHashes> accepted_;
  RemovalCheck held_;
  std::optional<std::string> approval_;       // taken at the start of a tick, good for it only
  std::uint64_t tickSeq_ = 0;                 // 0 during start-up
  std::optional<std::uint64_t> alertedTick_;  // the tick whose hold alert was logged
  bool committedThisTick_ = false;
};

}  // namespace mhaven::node
