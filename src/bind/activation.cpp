/*
 * Turns what the zones-file writer and the runtime engine report into one Outcome per commit, for
 * the two bind_activation modes. OutcomeOf maps a Written result to a verdict, and include mode
 * returns that verdict as is. Runtime mode first sends the difference to the engine, then writes
 * the record, and lowers kTaken when the engine did not take everything. It remembers the record's
 * entry count so that Continue, which writes nothing, can still report it.
 */
#include "bind/activation.h"

#include <algorithm>
#include <utility>

#include "config/config.h"

namespace mhaven::bind {

Outcome NothingDone(Verdict verdict, Error why) {
  return Outcome{.verdict = verdict, .count = 0, .notTaken = 0, .error = std::move(why)};
}

Outcome OutcomeOf(const Result<Written>& written) {
  if (!written) {
    return NothingDone(Verdict::kNotWritten, written.error());
  }
  Outcome o{
      .verdict = Verdict::kTaken, .count = written->count, .notTaken = 0, .error = std::nullopt};
  // The checks run in this order, so an unchanged file wins over a reload error it may also carry;
  // only kRestored and kReloadFailed copy reloadError.
  if (written->unchanged) {
    o.verdict = Verdict::kUnchanged;
  } else if (written->restored) {
    o.verdict = Verdict::kRestored;
    o.error = written->reloadError;
  } else if (written->reloadError) {
    o.verdict = Verdict::kReloadFailed;
    o.error = written->reloadError;
  }
  return o;
}

std::string_view IncludeActivation::Mode() const { return config::Config::kActivationInclude; }

Outcome IncludeActivation::Commit(const Target& target, const ZoneSource& zones,
                                  const std::vector<ZoneChange>* /*changed*/) {
  return OutcomeOf(write_(target, zones));
}

void IncludeActivation::Retransfer(const Target& target, const std::vector<std::string>& zones,
                                   std::stop_token stop) {
  retransfer_(target, zones, stop);
}

std::string_view RuntimeModeActivation::Mode() const { return config::Config::kActivationRuntime; }

Outcome RuntimeModeActivation::Commit(const Target& target, const ZoneSource& zones,
                                      const std::vector<ZoneChange>* changed) {
  // BIND gets the difference before the record is written: the record is a full rewrite, linear
  // in the zone count, and BIND's part is not. A crash in between leaves an added zone out of the
  // record, which the next start finds in BIND and keeps while it is wanted.
  const bool applied = engine_->Commit(zones, changed);
  Outcome o = OutcomeOf(record_(target, zones));
  // A failed apply wins over unsent commands. For example, a record of 10 entries with some
  // commands failed gives kPartlyTaken, and all sent commands taken with some still unsent gives
  // kUnderWay.
  if (o.verdict == Verdict::kTaken && !applied) {
    o.verdict = Verdict::kPartlyTaken;
  } else if (o.verdict == Verdict::kTaken && engine_->Unsent() > 0) {
    o.verdict = Verdict::kUnderWay;
  }
  if (o.verdict == Verdict::kTaken || o.verdict == Verdict::kPartlyTaken ||
      o.verdict == Verdict::kReloadFailed || o.verdict == Verdict::kUnderWay) {
    // Clamped to count, so notTaken never exceeds the entries written; the other verdicts keep 0.
    o.notTaken = std::min(o.count, engine_->NotTaken());
  }
  // A failed write leaves recorded_ at the previous record's count, which Continue keeps
  // reporting.
  if (o.verdict != Verdict::kNotWritten) {
    recorded_ = o.count;
  }
  return o;
}

Outcome RuntimeModeActivation::Continue(const Target& /*target*/) {
  const bool applied = engine_->Continue();
  Verdict v = Verdict::kTaken;
  if (!applied) {
    v = Verdict::kPartlyTaken;
  } else if (engine_->Unsent() > 0) {
    v = Verdict::kUnderWay;
  }
  return Outcome{.verdict = v,
                 .count = recorded_,
                 .notTaken = std::min(recorded_, engine_->NotTaken()),
                 .error = std::nullopt};
}

void RuntimeModeActivation::Retransfer(const Target& target, const std::vector<std::string>& zones,
                                       std::stop_token stop) {
  // A supplied function takes precedence over the engine's own retransfer.
  if (retransfer_) {
    retransfer_(target, zones, stop);
  } else {
    engine_->Retransfer(zones, stop);
  }
}

}  // namespace mhaven::bind
