#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "bind/activation.h"
#include "bind/runtime.h"
#include "bind/writer.h"
#include "bind/zones_file.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/strings.h"

// Hybrid activation (bind_activation=hybrid): the zones file is the base BIND's configuration
// includes and loads at its own speed, and the node's changes reach BIND at run time as in
// runtime activation.
//
// One rule holds on disk at every instant: no zone is both in the base and in BIND's added-zone
// database, for BIND refuses such a configuration at its next reconfig or start. So a zone
// leaves the base before anything else happens to it at run time, a zone already added never
// goes into the base without its delzone first, and a zone goes into the base only with a
// reconfig that loads it.
//
//   insert                 addzone (the run-time engine, its ledger first)
//   delete of a base zone  delzone, then the base rewritten without it
//   master change of one   modzone + retransfer, then the base rewritten with the new master
//   change of an added one delzone / modzone + retransfer (the engine)
//   many inserts           into the base, with one reconfig, when the commands would take longer
//   many base deletes or   the base rewritten without them or with their new masters, with one
//   master changes         reconfig, likewise
//   a deleted base zone    added (addzone) only once the base on disk no longer holds it
//   inserted again
//
// BIND's part of a change comes before the base's rewrite, which at a million zones is a file of
// 110 MB and most of a second. delzone and modzone of a base zone touch only BIND's memory,
// never its added-zone database, so the order keeps the rule; a zone that left the base this way
// is in neither place until the base no longer holds it, and only then can it be added again.
//
// The copy of the base kept beside it as the accepted one is the base as BIND holds it: what it
// last loaded, with the run-time changes it confirmed. A base that differs from it after a
// crash names the commands BIND may not have had, which are sent again at the next start. The
// commands sent before the base records them are noted first in a small file beside it
// (SentPath): a daemon stopped before the rewrite leaves a base equal to the accepted copy, and
// the next start rewrites the base from that note and sends them again (BIND answers a second
// delzone with "not found", which counts as done).
namespace mhaven::bind {

// What the previous run gave BIND in hybrid mode, for the first commit's [zone] lines and the
// removal limit's first count: the base at `zonesFile`, and the zones of the ledger beside it
// that BIND's added-zone database (read with `readAdded`) holds, with their masters. Zones
// someone else added are not counted. When the database cannot be read, the base alone.
Result<ZonesFileContent> ReadHybridHoldings(const std::string& zonesFile, std::string_view tmpl,
                                            const std::function<Result<HeldZones>()>& readAdded);

// Beside the zones file as `.<zones file name>.sent`: the base zones whose delzone or modzone
// went to BIND before the base was rewritten, one "delzone <name>" or "modzone <name> <master>"
// a line. Written before the commands leave and removed once the base holds them.
std::string SentPath(const std::string& zonesFile);

// A BindControl used by more than one owner.
std::unique_ptr<BindControl> SharedControl(std::shared_ptr<BindControl> control);

// What BIND's work costs, for choosing between commands and one reconfig of the base. Measured
// with BIND 9.18 on 2 cores: an addzone costs about 1.1 ms with 10,000 zones held and 6.1 ms
// with 100,000; a check and reconfig of an included file 0.9 s at 10,000 zones and 8.8 s at
// 100,000.
struct BulkCosts {
  std::chrono::nanoseconds addBase{540'000};
  std::chrono::nanoseconds addPerHeld{56};
  // Before one was measured, a check and reconfig of the whole configuration, per zone.
  std::chrono::nanoseconds reconfigPerZone{88'000};
  std::chrono::nanoseconds reconfigFloor{std::chrono::seconds(1)};
  // A delzone or modzone of a zone BIND's configuration defines walks that configuration's zone
  // statements from the first to that zone's (an added zone's does not): 0.18-0.31 s for the last
  // zone of a base of 1,000,000, during which queries on that thread of BIND wait. Per statement.
  std::chrono::nanoseconds walkPerBaseZone{250};

  // The time of `adds` addzone commands to a BIND holding `held` zones.
  std::chrono::nanoseconds Adds(std::size_t adds, std::size_t held) const;
  // The time of `commands` delzone or modzone commands of zones of a base of `base` zones, each
  // walking half of it on average.
  std::chrono::nanoseconds BaseCommands(std::size_t commands, std::size_t base) const;
};

// Writes the base and has BIND load it: checked whole (unless `checked`: the caller judged it
// already), replaced, `rndc reconfig`, the accepted copy put back on a refusal. `loads` is the
// number of zones BIND reloads.
using LoadFn = std::function<Result<Written>(const Target& target, const ZoneSource& zones,
                                             std::size_t loads, bool checked)>;

class HybridActivation : public Activation {
 public:
  struct Deps {
    std::shared_ptr<RuntimeActivation> engine;
    // Commands for base zones (the engine has its own way to the same BIND).
    std::shared_ptr<BindControl> control;
    // Why nothing may reach BIND now (the base is not included).
    std::function<Status()> refuse;
    // Judges the statements of base zones whose master changes; unset: not checked.
    Validator validate;
    // Replaces the base without a reconfig (WriteBaseFrom).
    WriteFn writeBase;
    LoadFn loadBase;
    Clock* clock = &RealClock();
    BulkCosts costs;
  };
  explicit HybridActivation(Deps deps) : deps_(std::move(deps)) {}

  std::string_view Mode() const override;
  Status Refusal() const override { return deps_.refuse ? deps_.refuse() : Status{}; }
  bool TakesChanges() const override { return true; }
  Outcome Commit(const Target& target, const ZoneSource& zones,
                 const std::vector<ZoneChange>* changed) override;
  void Retransfer(const Target& target, const std::vector<std::string>& zones,
                  std::stop_token stop) override;
  bool TracksBind() const override { return true; }
  void Resync() override;
  bool SameBindProcess() const override { return deps_.engine->SameBindProcess(); }
  bool BindRestarted() override;
  bool VerifyHeld() override {
    // Zones BIND lost are the engine's to add again, in a commit that looks at every zone.
    const bool lost = deps_.engine->VerifyHeld();
    exact_ = exact_ && !lost;
    return lost;
  }
  std::optional<std::size_t> MemoryOnly() const override { return deps_.engine->MemoryOnly(); }
  void SetProgress(std::function<void(std::size_t done, std::size_t total)> progress) override {
    deps_.engine->SetProgress(std::move(progress));
  }
  // The engine's commands go out in slices as in runtime mode; the base's own commands and its
  // write are done within the commit.
  void SetSlice(Clock& clock, std::function<Clock::time_point()> end) override {
    deps_.engine->SetSlice(clock, std::move(end));
  }
  std::size_t Unsent() const override { return deps_.engine->Unsent(); }
  Outcome Continue(const Target& target) override;

  // Folds the zones the node added at run time into the base: each part of at most
  // `kRebasePart` zones is deleted from BIND (its database then no longer holds them), written
  // into the base, and loaded with one reconfig. A zone is out of BIND from its delzone to the
  // end of that reconfig; the report says for how long at most.
  Result<std::string> Rebase(const Target& target) override;
  // Zones folded per reconfig: their delzones (about 1 ms each over the control channel) and
  // one reconfig bound how long any of them is out of BIND.
  std::size_t rebasePart = kRebasePart;
  static constexpr std::size_t kRebasePart = 20'000;

  // The zones of the base as the node last wrote it (for tests and the status).
  std::size_t BaseCount() const { return base_.size(); }
  bool InBase(std::string_view name) const { return base_.contains(name); }

 private:
  struct BaseZone {
    std::string ip;
    std::uint64_t seen = 0;
  };
  // What one commit does, found in one pass over its zones.
  enum class Place : std::uint8_t { kSkip, kBase, kAdded, kNew };
  struct Plan {
    std::vector<Place> place;  // per position of the commit's zones
    // New zones, less those whose addzone an earlier commit decided and the engine has not sent
    // yet (`waiting`): their way into BIND was weighed once already.
    std::size_t news = 0;
    std::size_t waiting = 0;
    std::vector<Zone> moves;           // base zones whose master changes
    std::vector<std::string> deletes;  // base zones no longer wanted
  };

  // Reads the base and what BIND added, and brings them to the rule and to each other.
  Status start(const Target& target);
  // Sends the commands for base zones that BIND may not have had: the base against the accepted
  // copy, the base as BIND last confirmed holding it.
  Status catchUp(const Target& target);
  Plan plan(const ZoneSource& zones);
  // The same from the names that changed since the last commit, which left BIND and the base
  // exactly as asked; `place` stays empty. A change of one zone then costs lookups of that
  // zone, not a pass over a million.
  Plan planChanges(const std::vector<ZoneChange>& changed);
  bool bulkPays(const Plan& p) const;
  // delzone / modzone + retransfer of base zones; the number that failed.
  std::size_t sendBaseCommands(const Target& target, const std::vector<std::string>& deletes,
                               const std::vector<Zone>& moves);
  std::vector<Zone> baseInFileOrder() const;
  // Writes the base as `base_` holds it, without a reconfig.
  Status writeBaseOfMap(const Target& target);
  // Notes the commands about to go for base zones (SentPath) before they leave.
  Status noteSent(const Target& target, const std::vector<std::string>& deletes,
                  const std::vector<Zone>& moves);
  // Takes into `base_` the commands a previous run noted and the base may not record.
  void takeNoted(const Target& target);
  // The base on disk brought to `base_` when BIND was sent changes the base does not record yet;
  // the commands go again with the next catch-up.
  Status settle(const Target& target);

  Deps deps_;
  StringMap<BaseZone> base_;
  std::uint64_t pass_ = 0;
  bool known_ = false;
  // BIND restarted, so it holds the base as it is on disk.
  bool restarted_ = false;
  // A command for a base zone failed: the next commit sends the difference again.
  bool behind_ = false;
  // The base on disk holds zones BIND may never have loaded: the next commit reconfigures.
  bool reload_ = false;
  // `base_` holds deletes and master changes BIND was (or may have been) sent that the base on
  // disk does not record yet: it is rewritten before anything else.
  bool stale_ = false;
  // The last reconfig: how long it took, for how many zones.
  std::optional<std::pair<std::chrono::nanoseconds, std::size_t>> lastReconfig_;
  StringSet justMoved_;
  // The last commit left BIND, the base on disk and `base_` as it asked, so the next may follow
  // a list of changes.
  bool exact_ = false;
  // Entries of the last commit, for its Continue.
  std::size_t committed_ = 0;
};

}  // namespace mhaven::bind
