/*
 * Watches how BIND serves the node's zones and reports the result as metrics, status fields and
 * log lines. ReadIfDue either reads the whole zone list in one call, or starts a paced sweep on a
 * worker thread that asks BIND through the control channel; a later due call collects that pass
 * with takePass. Both paths end in judge, which has the tracker classify the zones, asks some
 * failing zones' masters for their serials, and keeps the counts that AddMetrics and AddStatus
 * report. Only one pass runs at a time, and a joinable worker_ marks a pass started but not yet
 * collected.
 */
#include "node/zone_state.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/format.h"
#include "bind/control_channel.h"
#include "logging/logging.h"
#include "bind/runtime.h"
#include "zonestate/report.h"
#include "zonestate/zone_list.h"

namespace mhaven::node {
namespace {

using zonestate::State;

// The unserved figure is the Counts' own total; the three states in brackets after it break it
// down.
std::string summary(const zonestate::Counts& c, std::int64_t wanted) {
  return fmt::format(
      "{} of {} zones healthy; unserved {} (not in BIND {}, never loaded {}, expired {}), refresh "
      "overdue {}, behind master {}",
      c[State::kHealthy], wanted, c.unserved(), c[State::kNotInBind], c[State::kNeverLoaded],
      c[State::kExpired], c[State::kRefreshOverdue], c[State::kBehindMaster]);
}

}  // namespace

zonestate::AskBind OpenControlChannel(std::chrono::milliseconds timeout) {
  auto ep = bind::control::FindEndpoint(std::string(bind::kRndcConf), std::string(bind::kRndcKey));
  if (!ep) {
    // A channel that cannot be located makes every command fail with the same reason, rather than
    // failing here, so callers handle it like any failed command.
    return [error = ep.error().message()](std::string_view) -> Result<zonestate::StatusReply> {
      return Fail("BIND's control channel cannot be spoken: " + error);
    };
  }
  // Shared, so every copy of the returned function talks over this one channel.
  auto channel = std::make_shared<bind::control::Channel>(std::move(*ep), timeout);
  return [channel](std::string_view command) -> Result<zonestate::StatusReply> {
    auto r = channel->Command(command);
    if (!r) {
      return Fail(r.error().message());
    }
    // A reply that BIND marked not ok is still a reply, carried with ok false and its text; only a
    // failure to ask at all becomes an error.
    return zonestate::StatusReply{r->ok, std::move(r->text)};
  };
}

// Stops and joins the sweep before any member is destroyed, because the worker uses `this`, sweep_
// and clock_ while it runs.
ZoneWatch::~ZoneWatch() {
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

void ZoneWatch::ReadIfDue(std::span<const zonestate::Want> wanted, Clock::time_point now, std::int64_t wall) {
  if (!Due(now)) {
    return;
  }
  // A started pass is collected on the next due call; the join inside takePass waits for the
  // worker if it is still sweeping.
  if (worker_.joinable()) {
    takePass(wall);
    return;
  }
  // Marks only the start of a read; collecting a pass leaves it alone.
  readAt_ = now;
  // The sweep needs a clock to pace it and a way to open the control channel. Without either, or
  // when UseStatisticsChannel picks the other source for this many zones, the whole list is read
  // at once below.
  if (clock_ != nullptr && deps_.openControl && !UseStatisticsChannel(source_, wanted.size())) {
    passStartWall_ = wall;
    startPass(wanted);
    return;
  }
  // Timed from before the read to after judge, so lastReadSeconds_ includes parsing and any
  // questions to masters.
  const auto start = std::chrono::steady_clock::now();
  auto body = deps_.readZoneList(channel_);
  Result<std::vector<zonestate::BindZone>> zones =
      body ? zonestate::ParseZoneList(*body) : Result<std::vector<zonestate::BindZone>>(std::unexpected(body.error()));
  body = std::string();  // the text can be hundreds of megabytes; the zones are all that is kept
  if (!zones) {
    ++failures_;
    // Said when it starts failing and when the reason changes, not at every read.
    if (zones.error().message() != lastError_) {
      lastError_ = zones.error().message();
      logging::Printf("[zones] cannot read BIND's zone states: {}", lastError_);
    }
    return;
  }
  // Cleared on success, so a later failure with the same message is logged again.
  lastError_.clear();
  // A single read is judged at the moment it was taken, so both times are `wall`.
  judge(wanted, *zones, wall, wall);
  lastReadSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void ZoneWatch::startPass(std::span<const zonestate::Want> wanted) {
  if (!sweep_) {
    sweep_.emplace(*clock_);
  }
  // The wanted zones are copied because the worker uses them long after this call returns.
  sweep_->Begin(std::vector<zonestate::Want>(wanted.begin(), wanted.end()),
                std::chrono::duration_cast<std::chrono::milliseconds>(interval_));
  passDone_ = false;
  passStart_ = clock_->Now();
  worker_ = std::jthread([this](std::stop_token stop) {
    // Nothing may escape a thread: a pass that runs out of memory ends, and the next one starts
    // over at its time.
    try {
      sweepPass(stop);
    } catch (const std::exception& e) {
      logging::Printf("[zones] cannot read BIND's zone states: {}", e.what());
    }
    // passEnd_ is set however the pass ends; takePass reads it only after the join.
    passEnd_ = clock_->Now();
    passDone_ = true;
  });
}

void ZoneWatch::sweepPass(std::stop_token stop) {
  // Opened on the worker thread, once per pass.
  const zonestate::AskBind ask = deps_.openControl();
  // The loop ends when the sweep is done or WaitUntil returns false; a sweep still running
  // afterwards is what takePass treats as cut short.
  while (sweep_->Running() && clock_->WaitUntil(sweep_->NextAt(), stop)) {
    const auto note = sweep_->Step(ask);
    // Copied each step for AddMetrics, which reads it from another thread while the pass runs.
    sweepFailures_ = sweep_->FailedAttempts();
    if (note.kind == zonestate::Sweep::Note::Kind::kFailing) {
      logging::Printf(
          "[zones] cannot read BIND's zone states: {}; the sweep waits {} and asks again, each wait "
          "twice the last, at most {}",
          note.error, FormatDuration(note.retryIn), FormatDuration(zonestate::kBackoffMax));
    } else if (note.kind == zonestate::Sweep::Note::Kind::kRecovered) {
      logging::Printf("[zones] BIND's control channel answers again after {} failed attempts; the sweep goes on",
                      note.failures);
    }
  }
}

void ZoneWatch::takePass(std::int64_t wall) {
  worker_.join();
  // A fresh empty thread object, so worker_ is no longer joinable and the next due read starts a
  // new pass.
  worker_ = std::jthread();
  if (sweep_->Running()) {
    // Cut short: the zones not yet asked would all look absent from BIND.
    ++failures_;
    return;
  }
  std::vector<zonestate::BindZone> zones = sweep_->TakePass();
  if (sweep_->OddAnswers() > 0) {
    logging::Printf("[zones] {} of BIND's zonestatus answers were not a zone's state, so those zones count as "
                    "not in BIND; the first: {}",
                    sweep_->OddAnswers(), sweep_->FirstOddAnswer());
  }
  // Judged against the zones the pass began with, which can differ from the node's zones now, and
  // at the wall time the pass started.
  judge(sweep_->Zones(), zones, passStartWall_, wall);
  lastReadSeconds_ = std::chrono::duration<double>(passEnd_ - passStart_).count();
}

void ZoneWatch::judge(std::span<const zonestate::Want> wanted, std::vector<zonestate::BindZone>& zones,
                      std::int64_t judgeAt, std::int64_t wall) {
  zonestate::Assessment a = tracker_.Update(wanted, zones, judgeAt);
  // The BIND answers are no longer needed once the tracker has them, so their memory is freed
  // before the masters are asked.
  zones.clear();
  zones.shrink_to_fit();

  // The masters of zones whose refreshes fail, a few per read, each read going on where the last
  // stopped: is the zone merely stale, or behind a master that has moved on?
  std::vector<std::size_t> failing;
  for (std::size_t i = 0; i < a.findings.size(); ++i) {
    const auto& f = a.findings[i];
    if ((f.state == State::kRefreshOverdue || f.state == State::kBehindMaster) && !f.master.empty()) {
      failing.push_back(i);
    }
  }
  if (!failing.empty() && deps_.askSerials) {
    // At most kAskPerRead per read, taken round-robin from askFrom_. With 5 failing findings, n =
    // 2 and askFrom_ = 4, it asks failing[4] and failing[0] and leaves askFrom_ at 1. The modulo
    // also wraps an askFrom_ left larger by an earlier, longer list.
    const std::size_t n = std::min(failing.size(), kAskPerRead);
    std::vector<std::size_t> pick;
    std::vector<zonestate::SoaQuestion> questions;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = failing[(askFrom_ + k) % failing.size()];
      pick.push_back(i);
      questions.push_back({a.findings[i].name, a.findings[i].master});
    }
    askFrom_ = (askFrom_ + n) % failing.size();
    const auto answers = deps_.askSerials(questions);
    // Answers pair with questions by position; a missing answer, or one without a serial, leaves
    // that finding as the tracker made it.
    for (std::size_t k = 0; k < pick.size() && k < answers.size(); ++k) {
      if (answers[k].serial) {
        tracker_.NoteMasterSerial(a, pick[k], *answers[k].serial);
      }
    }
  }
  lastReadWall_ = wall;
  // The summary is logged on the first read, and afterwards only when the counts by state or the
  // number of wanted zones change.
  const bool changed = !counts_ || counts_->byState != a.counts.byState || wanted_ != static_cast<std::int64_t>(wanted.size());
  counts_ = a.counts;
  wanted_ = static_cast<std::int64_t>(wanted.size());
  if (changed) {
    logging::Printf("[zones] {}", summary(a.counts, wanted_));
  }
  // Findings are saved at every judged read, changed or not.
  if (deps_.saveFindings) {
    deps_.saveFindings(zonestate::FindingsJSON(a.findings, wall));
  }
}

void ZoneWatch::AddMetrics(std::vector<status::Metric>& out) const {
  // With the sweep, each command that BIND could not be asked counts.
  out.push_back({"zone_state_read_failures_total", "Reads of BIND's zone states that failed.", true,
                 static_cast<double>(failures_ + sweepFailures_.load())});
  // Before the first judged read, only the failure counter is reported.
  if (!counts_) {
    return;
  }
  const auto& c = *counts_;
  auto gauge = [&](std::string name, std::string help, std::int64_t v) {
    out.push_back({std::move(name), std::move(help), false, static_cast<double>(v)});
  };
  gauge("zone_state_zones", "Zones of the node at the last read of BIND's zone states.", wanted_);
  gauge("zone_state_unserved", "Zones BIND does not serve: not in BIND, never loaded or expired.", c.unserved());
  gauge("zone_state_not_in_bind", "Zones BIND does not hold at all.", c[State::kNotInBind]);
  gauge("zone_state_never_loaded", "Zones BIND holds but has never transferred.", c[State::kNeverLoaded]);
  gauge("zone_state_expired", "Zones whose data expired before a refresh succeeded.", c[State::kExpired]);
  gauge("zone_state_refresh_overdue", "Served zones whose refreshes fail.", c[State::kRefreshOverdue]);
  gauge("zone_state_behind_master",
        "Served zones whose serial is behind the master's, where the master was asked.",
        c[State::kBehindMaster]);
  out.push_back({"zone_state_read_timestamp_seconds", "Unix time of the last read of BIND's zone states.",
                 false, static_cast<double>(lastReadWall_)});
  out.push_back({"zone_state_read_duration_seconds", "How long the last read of BIND's zone states took.",
                 false, lastReadSeconds_});
}

void ZoneWatch::AddStatus(status::Fields& out) const {
  // No fields until a read has been judged.
  if (!counts_) {
    return;
  }
  const auto& c = *counts_;
  out["zones_unserved"] = c.unserved();
  out["zones_not_in_bind"] = c[State::kNotInBind];
  out["zones_never_loaded"] = c[State::kNeverLoaded];
  out["zones_expired"] = c[State::kExpired];
  out["zones_refresh_overdue"] = c[State::kRefreshOverdue];
  out["zones_behind_master"] = c[State::kBehindMaster];
  out["zone_state_read_at"] = zonestate::Stamp(lastReadWall_);
}

}  // namespace mhaven::node
