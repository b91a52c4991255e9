#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "bind/runtime.h"
#include "bind/writer.h"
#include "common/error.h"

// How the node's zones reach BIND, one implementation per bind_activation mode: the committer
// hands each commit to the mode and applies the outcome the same way whatever the mode did.
//
// Use from the commit:
//
//   if (auto st = activation.Refusal(); !st) ...        // nothing may reach BIND now
//   Outcome o = activation.Commit(target, set, changed); // the zones file written, BIND told
//   while (activation.Unsent() > 0) activation.Continue(target);  // slice by slice
//   activation.Retransfer(target, zones, stop);           // zones whose master changed
//   if (activation.TracksBind() && activation.BindRestarted()) ...  // commit again
namespace mhaven::bind {

// Where a commit goes, read from the configuration at each call.
struct Target {
  std::string zonesFile;
  std::string tmpl;
  std::string rndcPath;
  // Told of the commit's long single steps (the whole file's check, a reconfig); unset: nobody.
  StepWatch watch{};
};

// What a commit came to.
enum class Verdict {
  kRefused,       // nothing may reach BIND now; nothing was written
  kNotWritten,    // the zones file could not be written; BIND was not told
  kUnchanged,     // the file BIND last accepted, byte for byte: nothing was done
  kRestored,      // BIND refused the new file, and the one it last accepted is back in place
  kReloadFailed,  // the file was replaced but BIND was not reconfigured
  kPartlyTaken,   // the file was written and BIND took some of the changes; the rest are retried
  kTaken,         // the file was written and BIND took all of it
  kUnderWay,      // the file was written and BIND took all it was sent; the rest follows (Continue)
};

struct Outcome {
  Verdict verdict = Verdict::kNotWritten;
  // Entries written to the zones file.
  std::size_t count = 0;
  // Of them, those BIND did not take (kept in the file as the node's record).
  std::size_t notTaken = 0;
  // Why, for the alert of a verdict that has one.
  std::optional<Error> error;
};

class Activation {
 public:
  virtual ~Activation() = default;

  // bind_activation as the status file names it.
  virtual std::string_view Mode() const = 0;

  // Why nothing may reach BIND now; the commit asks before anything else.
  virtual Status Refusal() const { return {}; }

  // True when Commit uses the names whose master may have changed since the previous commit.
  virtual bool TakesChanges() const { return false; }
  // Writes the zones file of `zones` and brings BIND to hold them. `changed`, when given, names
  // every zone whose master may differ from the previous commit's.
  virtual Outcome Commit(const Target& target, const ZoneSource& zones,
                         const std::vector<ZoneChange>* changed) = 0;

  // Asks BIND to re-transfer `zones`; once `stop` is requested the rest are skipped.
  virtual void Retransfer(const Target& target, const std::vector<std::string>& zones,
                          std::stop_token stop) = 0;

  // --- A mode that tells BIND each change by command sends a large batch in slices: a Commit
  // (and each Continue) sends until `clock` reaches the time `end` gives as it starts, so the
  // node's loop keeps its heartbeat and its change feed while a first fill of many zones runs.
  // Unset: a commit sends its whole batch.
  virtual void SetSlice(Clock& /*clock*/, std::function<Clock::time_point()> /*end*/) {}
  // Commands of the last commit still to send; a later Commit takes them into its own.
  virtual std::size_t Unsent() const { return 0; }
  // Sends the next slice of them. kUnderWay while some are left, kTaken once all went and BIND
  // took them, kPartlyTaken when BIND failed some (the next commit retries them); `count` is
  // the last commit's.
  virtual Outcome Continue(const Target& /*target*/) {
    return Outcome{.verdict = Verdict::kTaken, .count = 0, .notTaken = 0, .error = std::nullopt};
  }

  // --- What BIND holds, for a mode that keeps track of it; a mode that leaves BIND to read its
  // files has nothing to look at.
  virtual bool TracksBind() const { return false; }
  // The next commit reads what BIND holds first.
  virtual void Resync() {}
  // True when BIND's process is the one that answered last, so asking for its boot time is not
  // needed.
  virtual bool SameBindProcess() const { return true; }
  // True (and a resync) when BIND restarted since the last look.
  virtual bool BindRestarted() { return false; }
  // True when BIND lacks zones it was given, which the next commit gives again.
  virtual bool VerifyHeld() { return false; }
  // Zones BIND holds in memory only, which a restart of BIND loses; none for a mode without them.
  virtual std::optional<std::size_t> MemoryOnly() const { return std::nullopt; }
  // Told how far a long batch of BIND commands has come; unset: not told.
  virtual void SetProgress(std::function<void(std::size_t done, std::size_t total)> /*progress*/) {}

  // Folds the zones added at run time into the zones file BIND loads, for a mode that has both;
  // what was done, for the operator.
  virtual Result<std::string> Rebase(const Target& /*target*/) {
    return Fail("only bind_activation=hybrid has zones to fold into the zones file");
  }
};

// A commit that came to nothing, and why.
Outcome NothingDone(Verdict verdict, Error why);

// Writes the zones file of a set (and, where the mode has BIND read it, activates it).
using WriteFn = std::function<Result<Written>(const Target& target, const ZoneSource& zones)>;
using RetransferFn = std::function<void(const Target& target, const std::vector<std::string>& zones,
                                        std::stop_token stop)>;

// The outcome of a written (or refused) zones file, before BIND's part beyond it is known.
Outcome OutcomeOf(const Result<Written>& written);

// bind_activation=include: the zones file is included by BIND's configuration and every commit
// that changes it is a reconfig.
class IncludeActivation : public Activation {
 public:
  IncludeActivation(WriteFn write, RetransferFn retransfer)
      : write_(std::move(write)), retransfer_(std::move(retransfer)) {}
  std::string_view Mode() const override;
  Outcome Commit(const Target& target, const ZoneSource& zones,
                 const std::vector<ZoneChange>* changed) override;
  void Retransfer(const Target& target, const std::vector<std::string>& zones,
                  std::stop_token stop) override;

 private:
  WriteFn write_;
  RetransferFn retransfer_;
};

// bind_activation=runtime: BIND gets each commit's difference as commands, and the zones file
// is only the node's record of what BIND should hold.
class RuntimeModeActivation : public Activation {
 public:
  // `record` writes the record; `retransfer` unset: the engine's own.
  RuntimeModeActivation(std::shared_ptr<RuntimeActivation> engine, WriteFn record,
                        RetransferFn retransfer = {})
      : engine_(std::move(engine)),
        record_(std::move(record)),
        retransfer_(std::move(retransfer)) {}
  std::string_view Mode() const override;
  Status Refusal() const override { return engine_->Refusal(); }
  bool TakesChanges() const override { return true; }
  Outcome Commit(const Target& target, const ZoneSource& zones,
                 const std::vector<ZoneChange>* changed) override;
  void Retransfer(const Target& target, const std::vector<std::string>& zones,
                  std::stop_token stop) override;
  bool TracksBind() const override { return true; }
  void Resync() override { engine_->Resync(); }
  bool SameBindProcess() const override { return engine_->SameBindProcess(); }
  bool BindRestarted() override { return engine_->BindRestarted(); }
  bool VerifyHeld() override { return engine_->VerifyHeld(); }
  std::optional<std::size_t> MemoryOnly() const override { return engine_->MemoryOnly(); }
  void SetProgress(std::function<void(std::size_t done, std::size_t total)> progress) override {
    engine_->SetProgress(std::move(progress));
  }
  void SetSlice(Clock& clock, std::function<Clock::time_point()> end) override {
    engine_->SetSlice(clock, std::move(end));
  }
  std::size_t Unsent() const override { return engine_->Unsent(); }
  Outcome Continue(const Target& target) override;

 private:
  std::shared_ptr<RuntimeActivation> engine_;
  WriteFn record_;
  RetransferFn retransfer_;
  // Entries of the last record written.
  std::size_t recorded_ = 0;
};

}  // namespace mhaven::bind
