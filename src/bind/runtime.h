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
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/strings.h"
#include "bind/control_channel.h"
#include "bind/writer.h"

// Runtime activation (bind_activation=runtime): instead of a reconfig of the whole zones file,
// each commit's difference reaches BIND as `addzone`, `delzone` and `modzone` + `retransfer`,
// which BIND keeps in its own added-zone database. The zones file is still written by the
// commit; here it is only the node's record of what BIND should hold, and the statements that
// go to BIND are checked on their way instead.
//
// Use from the commit:
//
//   RuntimeActivation rt(tmpl, NewRndcControl(rndcPath), readAdded, refuse, recordedNames);
//   rt.Commit(uniqueSet);      // after the zones file was written; false: retry next tick
//   if (rt.BindRestarted()) ...  // once a tick: BIND's boot time changed, commit again
//   rt.Resync();               // after a recheck: read what BIND holds before the next commit
namespace mhaven::bind {

// One command as rndc's arguments: {"addzone", "a.test", "{ type slave; ... };"}.
using ControlCommand = std::vector<std::string>;

struct ControlReply {
  bool ok = false;
  // BIND's text: its answer on success, its complaint on failure, or why BIND was not reached.
  std::string text;
};

// BIND's answer to a command for a zone it does not hold (delzone, modzone, showzone, ...).
inline bool notFound(std::string_view text) {
  return text.find("not found") != std::string_view::npos;
}

// How commands reach BIND's control channel: the one way the program sends BIND commands one
// at a time or in bulk, over the channel where it can and with rndc otherwise.
class BindControl {
 public:
  virtual ~BindControl() = default;
  // One reply per command, in order; a failed command never stops the ones after it.
  virtual std::vector<ControlReply> Send(const std::vector<ControlCommand>& commands) = 0;
  // The same, except that once `stop` is requested the commands not yet started are not sent:
  // the replies are those of the commands sent, in order, so fewer replies than commands means
  // the rest were skipped. A stop must not wait for a hung BIND command by command.
  virtual std::vector<ControlReply> SendUntilStopped(const std::vector<ControlCommand>& commands,
                                                     std::stop_token stop) {
    return stop.stop_requested() ? std::vector<ControlReply>{} : Send(commands);
  }
};

// One rndc process per command, each under the rndc time limit.
std::unique_ptr<BindControl> NewRndcControl(std::string rndcPath);

// Asks BIND through `control` to re-transfer each zone of `zones` except those `skip` names
// (normalised); names the validator refuses are left out. Failures are logged one a line and
// counted; once `stop` is requested the zones not yet asked for are skipped and counted in one
// log line.
void Retransfer(BindControl& control, const std::vector<std::string>& zones, std::stop_token stop = {},
                const std::unordered_set<std::string>* skip = nullptr);

// The rndc the package installs, and where it finds BIND's control channel and key.
inline constexpr std::string_view kPackagedRndc = "/usr/sbin/rndc";
inline constexpr std::string_view kRndcConf = "/etc/bind/rndc.conf";
inline constexpr std::string_view kRndcKey = "/etc/bind/rndc.key";

// How long rndc stands in for a control channel that failed where rndc got an answer: a stall
// of BIND's that passed must not cost every later command an rndc process (a full
// synchronisation of a million zones would take hours). A channel that fails again at its next
// try waits twice as long, up to the longest pause.
inline constexpr std::chrono::seconds kChannelRetryFirst{60};
inline constexpr std::chrono::seconds kChannelRetryMax{15 * 60};

// Commands over BIND's control channel at `endpoint`, a batch over one connection (opened again
// when BIND closed it). When the channel cannot be opened but `rndcPath` gets an answer from
// BIND, one rndc process per command takes over until the channel is tried again, after the
// pauses above as `clock` counts them. `topic` is the tag of its log lines.
std::unique_ptr<BindControl> NewChannelControl(control::Endpoint endpoint, std::string rndcPath,
                                               Clock& clock = RealClock(),
                                               std::string_view topic = "runtime");

// The transport for `rndc_path`: the control channel with rndc's own key and server when it is
// the packaged rndc and its key can be read; one rndc process per command otherwise. The choice
// is logged under `topic`.
std::unique_ptr<BindControl> NewBindControl(const std::string& rndcPath,
                                            std::string_view topic = "runtime");

// One name whose wanted state may differ from the zones of the previous Apply: its master now,
// or none when it is no longer wanted.
struct ZoneChange {
  std::string_view name;
  std::optional<std::string_view> ip;
};

// Zones BIND added at run time: name → the master address it transfers from ("" when its
// configuration names no single master).
using HeldZones = std::unordered_map<std::string, std::string>;

// The zone statements of an added-zone database as named-nzd2nzf prints them, which is also the
// text of a `.nzf` file: one `zone "name" { ... };` per line. Names are normalised; lines that
// are not zone statements are skipped.
HeldZones ParseAddedZones(std::string_view text);

// The value of the "boot time:" line of `rndc status`; "" when there is none.
std::string BootTime(std::string_view status);

// The zone names of a zones file rendered from `tmpl`: the node's record of the zones it asked
// BIND to hold. Names that do not pass the zone-name validator are left out.
std::vector<std::string> RecordedZoneNames(std::string_view content, std::string_view tmpl);

// The configuration `addzone` and `modzone` take for one zone: the zone rendered from the
// template, from its first "{" on. An address that fails CheckMasterAddress is refused first.
Result<std::string> ZoneConfig(std::string_view tmpl, std::string_view name, std::string_view ip);

// The ledger: the durable list of the zones the node added to BIND at run time, beside the zones
// file as `.<zones file name>.added`. A name goes in (and reaches the disk) before its `addzone`
// is sent and leaves only once BIND confirmed its `delzone` or said it has no such zone, so
// neither a crash nor a command BIND refused makes the node forget a zone it may have added.
std::string LedgerPath(const std::string& zonesFile);

// The names of the ledger at `path`; none when there is no ledger yet. Lines that are not zone
// names (the comment at its head) are skipped.
Result<std::optional<std::vector<std::string>>> ReadLedger(const std::string& path);

// Replaces the ledger at `path` with the names `each` hands to its sink, flushed to disk before
// it returns (see fileutil::AtomicWriteStreamWith).
using NameSink = std::function<void(std::string_view name)>;
Status WriteLedger(const std::string& path, const std::function<void(const NameSink&)>& each);

// Reads what BIND added at run time: finds its working directory (and new-zones-directory)
// with `named-checkconf -p` on `namedConf` (BIND's default configuration when it is empty or
// missing), then prints `_default.nzd` with `named-nzd2nzf` (or reads
// `_default.nzf` where BIND keeps a text file). No database yet means no added zones. The checker
// is the one `checker` finds; `included`, when not empty, is the node's zones file that BIND's
// configuration includes (hybrid activation's base), hidden from the checker where it can be.
Result<HeldZones> ReadAddedZones(const checkconf::HostParts& checker,
                                 const std::string& namedConf, const std::string& included = {});

// How many zones one verification asks BIND about by name: `showzone` costs BIND a lookup of the
// zone, not a walk of all of them.
inline constexpr std::size_t kServedProbes = 8;

// Of `names`, the zones BIND itself does not know (`showzone` answers "not found"); an error
// when BIND could not be asked. A zone BIND's database lists but BIND does not serve is one its
// configuration dropped.
Result<std::vector<std::string>> NotServed(BindControl& control, const std::vector<std::string>& names);

// BIND's pid file as `named-checkconf -p` on `namedConf` shows it, else BIND's default;
// `included` as for ReadAddedZones.
Result<std::string> BindPidFile(const checkconf::HostParts& checker, const std::string& namedConf,
                                const std::string& included = {});

// Which process runs as BIND: "<pid> <start time>" of the process `pidFile` names, when `proc`
// shows it is named; none when that cannot be told (no pid file, no such process, another
// program under that number, or a /proc this host does not share with BIND).
std::optional<std::string> BindProcess(const std::string& pidFile, const std::string& proc = "/proc");

class RuntimeActivation {
 public:
  struct Deps {
    std::unique_ptr<BindControl> control;
    // What BIND's added-zone database holds.
    std::function<Result<HeldZones>()> readAdded;
    // Fails while the zones file is included by named.conf: nothing is added in that state.
    std::function<Status()> refuse;
    // Judges the zones about to be added or moved, as BIND would read their statements; a
    // refusal sends nothing. Unset: not checked.
    std::function<Status(const std::vector<Zone>& zones)> check;
    // Which process runs as BIND, as BindProcess tells it; unset or none: not known.
    std::function<std::optional<std::string>()> process;
    // Where the ledger is kept (see LedgerPath); empty: the node's ownership lives only as long
    // as the process.
    std::string ledger;
  };
  // `recorded`: the zones of the previous zones file, the node's own when there is no ledger yet
  // (the first start of a version that keeps one): the ledger starts from them. Only zones of
  // the ledger are ever deleted from BIND; zones someone else added stay, unless the controller
  // lists them, which makes them the node's (adopted, with one log line).
  RuntimeActivation(std::string tmpl, Deps deps, std::vector<std::string> recorded);

  struct Applied {
    std::size_t added = 0;
    std::size_t deleted = 0;
    std::size_t moved = 0;  // master changed: modzone + retransfer
    std::size_t failed = 0;
    // Of the failed: adds BIND answered "already exists" for while its database lacks them.
    std::size_t memoryOnly = 0;
  };
  // Brings BIND to hold exactly `zones`, reading first what it holds when that is not known. A
  // zone whose command fails keeps its old state here, so the next call tries it again. An error
  // means nothing was sent.
  //
  // `changed`, when given, names every zone whose master may differ from the `zones` of the
  // previous call (more names are harmless). Then, if the previous call left BIND exactly as
  // asked, only those names are looked at; otherwise the whole of `zones` is, as without it.
  Result<Applied> Apply(const ZoneSource& zones, const std::vector<ZoneChange>* changed = nullptr);
  Result<Applied> Apply(const std::vector<Zone>& zones);

  // Apply with the log lines of a commit; false when anything failed and is left for the next
  // tick. Commands a slice left unsent (Unsent) are not a failure: Continue sends them.
  bool Commit(const ZoneSource& zones, const std::vector<ZoneChange>* changed = nullptr);
  bool Commit(const std::vector<Zone>& zones);

  // Bounds how long one Apply (or Continue) sends commands: parts go out until `clock` reaches
  // the time `end` gives as the call starts, at least one part a call. The commands beyond it
  // wait here for Continue; a later Apply takes them into its own difference, so what is left
  // always follows the newest set (a zone dropped meanwhile is not added, a newer master wins).
  // Unset: every call sends its whole batch.
  void SetSlice(Clock& clock, std::function<Clock::time_point()> end) {
    sliceClock_ = &clock;
    sliceEnd_ = std::move(end);
  }
  // Commands of the last Apply that its slices have not sent yet.
  std::size_t Unsent() const { return batch_.pending.size() - batch_.sent; }
  // The zones of those commands that are adds: wanted, not held yet, their addzone decided.
  StringSet UnsentAdds() const;
  // Forgets the commands not sent yet; the next Apply looks at every zone again.
  void DropUnsent() {
    dropUnsent();
    exact_ = false;
  }
  // The next slice of those commands, with the log lines of a commit; false as for Commit, or
  // when BIND must be read again first (the next commit's whole pass then sends what is left).
  bool Continue();

  // Why nothing may reach BIND now (the zones file is included by BIND's configuration); Apply
  // asks the same first.
  Status Refusal() const { return deps_.refuse ? deps_.refuse() : Status{}; }

  // The next Apply reads what BIND holds first.
  void Resync() { known_ = false; }
  // Reads what BIND holds now unless it is known already, as the next Apply would; that Apply
  // then looks at every zone it is given.
  Status ReadIfUnknown() {
    if (known_) {
      return {};
    }
    exact_ = false;
    return reconcile();
  }
  // Whether BIND is known to hold `name` as an added zone, and how many it holds so.
  bool Holds(std::string_view name) const { return held_.contains(name); }
  std::size_t HeldCount() const { return held_.size(); }
  // The zones BIND is known to hold that the node added (or adopted), with their masters.
  std::vector<Zone> OwnedHeld() const {
    std::vector<Zone> out;
    for (const auto& [name, h] : held_) {
      if (h.owned) {
        out.push_back({name, h.master});
      }
    }
    return out;
  }

  // Told how far a long batch of BIND commands (a first fill, a mass change) has come: (0, total)
  // before its first part, then (done, total) after each part, across the slices of the batch;
  // done == total when it ended (or was given up). Work a later Apply adds to an unfinished batch
  // raises its total. Unset: not told.
  void SetProgress(std::function<void(std::size_t done, std::size_t total)> progress) {
    progress_ = std::move(progress);
  }

  // Asks BIND for its boot time; true (and a resync) when it changed since the last look.
  bool BindRestarted();
  // True when BIND's process is known and is the one that gave the last boot time: it has not
  // restarted, and BindRestarted would cost BIND a count of its zones for nothing.
  bool SameBindProcess() const;

  // Whether BIND still holds the zones of the ledger it was given, without waiting for it to
  // restart: its added-zone database read again, and `showzone` for a few of them in turn (a
  // BIND whose configuration no longer allows new zones drops every added zone at a reconfig
  // while its database still lists them). Zones BIND lacks are no longer taken as held, so the
  // next commit adds them again; true when there are any. Nothing is looked at before the first
  // read of BIND.
  bool VerifyHeld();

  // Retransfers for the change feed's candidates, except the zones the last Apply just added or
  // moved (BIND is already fetching those) and those whose command is still unsent (their add or
  // move brings the transfer). Once `stop` is requested the rest are skipped.
  void Retransfer(const std::vector<std::string>& zones, std::stop_token stop = {});

  // What the node believes BIND holds (for tests and the status).
  HeldZones held() const;

  // Of the zones the last Apply was given, how many BIND did not take: adds it refused or
  // answered for from memory only, and, when nothing could be sent, every zone not known to be
  // held.
  std::size_t NotTaken() const { return notTaken_; }
  // Zones BIND holds in memory only: it answered "already exists" but its added-zone database
  // lacks them (a full database), so a restart of BIND loses them.
  std::size_t MemoryOnly() const { return memoryOnly_.size(); }

 private:
  struct Held {
    std::string master;
    std::uint64_t seen = 0;  // the Apply pass that last met the zone among the wanted ones
    bool owned = false;      // recorded by the node or asked for by it
  };

  Status reconcile();
  std::string bootTime();
  // Sets notTaken_ to the zones of `zones` not among those BIND is known to hold.
  void countNotHeld(const ZoneSource& zones);
  // Takes the ledger from disk (or starts it from the record) the first time it is needed.
  Status loadLedger();
  // Writes the ledger when its names changed since it was last written.
  Status storeLedger();
  // Makes a held zone the node's: one the controller lists, found in BIND without being in the
  // ledger, is adopted.
  void claim(const std::string& name, Held& h);

  // What must change for BIND to hold `zones`, found from the whole of them or from `changed`.
  struct Change {
    std::string name;
    std::string ip;
    bool add = false;
  };
  struct Difference {
    std::vector<std::string> deletes;
    std::vector<Change> changes;  // adds and moves, in file order
  };
  Difference wholeDifference(const ZoneSource& zones);
  Difference changedDifference(const std::vector<ZoneChange>& changed);
  // A held zone that is not wanted: its deletion when the node owns it.
  void unwanted(const std::string& name, const Held& h, Difference& diff);

  // One Apply's commands, one pending entry a command, and what BIND made of them.
  enum class Kind { kAdd, kDelete, kMove };
  struct Pending {
    Kind kind;
    std::string name;
    std::string ip;
    ControlCommand command;
  };
  struct Batch {
    std::vector<Pending> pending;  // deletions first
    std::size_t sent = 0;          // pending[0, sent) went to BIND
    std::vector<Zone> toCheck;     // the zones added or moved, for deps_.check
    // Over the whole batch, across its slices (and batches it replaced before they ended).
    Applied applied;
    std::size_t failureLines = 0;
    // Of the slice under way.
    std::vector<ControlCommand> retransfers;  // of the zones moved
    std::vector<std::size_t> toVerify;        // adds BIND answered "already exists" for
    bool denied = false;                      // BIND answered "permission denied"
    // Counts a failed command and logs it (the first kFailureLines of a pass).
    void failed(std::string_view verb, std::string_view name, std::string_view why);
  };
  Batch commandsFor(Difference& diff);
  // Makes `batch` the one to send: with `merge`, the unsent rest of the batch under way joins it,
  // less the names `merge` holds (their newer state is in `batch`); without, the rest is dropped
  // (a whole pass found it again). The counts of the batch under way carry over. The adds kept
  // from the rest.
  std::size_t startBatch(Batch batch, const StringSet* merge);
  // Drops the unsent rest; the step shown for it ends.
  void dropUnsent();
  // Sends the batch's next slice and takes BIND's replies; the counts of this slice.
  Applied sendSlice();
  // Applies the replies to pending[from, from + replies.size()).
  void takeReplies(Batch& batch, std::size_t from, const std::vector<ControlReply>& replies);
  void verifyExisting(Batch& batch);
  void retransferMoved(const std::vector<ControlCommand>& retransfers);
  // The log lines of a commit for the counts of a batch that ended or failed; false when anything
  // failed.
  bool report();
  // A zone the node takes as BIND's: added, or added before and confirmed.
  void taken(Batch& batch, const Pending& p);

  std::string tmpl_;
  Deps deps_;
  bool known_ = false;
  // The last Apply left BIND holding exactly what it was asked for, so a list of changed names
  // is enough for the next one.
  bool exact_ = false;
  StringMap<Held> held_;
  std::uint64_t pass_ = 0;
  // The ledger is the flags of held_ and these: the names of the ledger that BIND is not known
  // to hold (before the first read of BIND, all of them; adds BIND refused or whose reply was
  // lost; zones gone from BIND behind the node's back).
  StringSet owned_;
  // The record of the previous run, the ledger's first names when there is none yet.
  std::vector<std::string> recorded_;
  bool ledgerLoaded_ = false;
  // BIND's database was read since the last whole pass.
  bool freshRead_ = false;
  // Names joined the ledger (or left it) since it was last written.
  bool ledgerGrew_ = false;
  bool ledgerShrank_ = false;
  std::size_t adoptedLines_ = 0;  // adoptions logged in this pass
  std::size_t adoptedQuiet_ = 0;  // and the ones beyond kFailureLines, counted
  std::size_t probeAt_ = 0;       // where VerifyHeld's next `showzone` sample starts
  std::unordered_set<std::string> justApplied_;
  std::unordered_set<std::string> foreignLogged_;
  std::string boot_;
  std::optional<std::string> process_;  // BIND's process when boot_ was last answered
  std::size_t notTaken_ = 0;
  StringSet memoryOnly_;
  std::function<void(std::size_t, std::size_t)> progress_;
  // The batch under way, and the counts of one that ended (or failed) for the log.
  Batch batch_;
  std::optional<Applied> toReport_;
  // Commands sent since the step shown for the batch began, and whether one is shown.
  std::size_t stepDone_ = 0;
  bool stepShown_ = false;
  Clock* sliceClock_ = nullptr;
  std::function<Clock::time_point()> sliceEnd_;
  // Commands a second BIND answered at the last part, which sizes the next part of a slice.
  double commandRate_ = 0;
};

}  // namespace mhaven::bind
