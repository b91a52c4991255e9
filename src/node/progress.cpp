/*
 * Keeps a stack of running steps, newest last, and only the last one is written to the status and
 * metrics files. Begin, BeginTimed and Track push steps, while Advance, Track and Tick feed them
 * through advance, and End removes them by name. All steps share one publishedAt_ time, so a
 * publish for any step holds back the others for kPublishEvery. Done counts are always current.
 * Rate and estimated end are recomputed by refresh only when a publish falls due, or once when a
 * timed step begins.
 */
#include "node/progress.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "common/format.h"
#include "logging/logging.h"

namespace mhaven::node {

namespace {
// Truncates toward zero, so 2.9 s reads as 2.
std::int64_t wholeSeconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}
}  // namespace

Progress::Progress(Clock& clock, std::function<std::chrono::system_clock::time_point()> wallNow,
                   std::function<void()> publish)
    : clock_(clock), wallNow_(std::move(wallNow)), publish_(std::move(publish)) {}

Progress::Running* Progress::find(const std::string& name) {
  // Searches newest first. Begin, BeginTimed and Track reuse a running step of the same name, so
  // names stay unique. The pointer is into steps_ and is lost at the next push_back.
  const auto it = std::find_if(steps_.rbegin(), steps_.rend(), [&name](const Running& r) { return r.step.name == name; });
  return it == steps_.rend() ? nullptr : &*it;
}

void Progress::Begin(const std::string& name, const std::string& unit, std::int64_t total) {
  // The existing step keeps its unit and start. For example, 800 zones and then Begin with 200
  // more gives a total of 1000 with done unchanged.
  if (Running* r = find(name)) {
    r->step.total += total;
    return;
  }
  const Clock::time_point now = clock_.Now();
  Running r;
  r.step.name = name;
  r.step.unit = unit;
  r.step.total = total;
  r.step.startedAt = now;
  // The wall time is kept beside the Clock time because the status file shows UTC stamps, while
  // durations come from the Clock.
  r.step.startedWall = wallNow_();
  steps_.push_back(std::move(r));
  // The first figures go out once the step has run a while: a step of a few zones that ends at
  // once neither rewrites the status file nor logs.
  publishedAt_ = now;
}

void Progress::refresh(Step& s, Clock::time_point now) {
  if (s.timed) {
    // A step past its estimate has no end to announce: it is running over.
    s.done = wholeSeconds(now - s.startedAt);
    s.perSecond = 0;
    // The end of a timed step does not move with its progress. With an expected 80 s, it stays
    // startedWall plus 80 s until 80 s have run, then it is cleared.
    if (now - s.startedAt < s.expected) {
      s.estimatedEnd = s.startedWall + std::chrono::duration_cast<std::chrono::system_clock::duration>(s.expected);
    } else {
      s.estimatedEnd.reset();
    }
    return;
  }
  const double seconds = std::chrono::duration<double>(now - s.startedAt).count();
  // The rate is taken over the whole run since the start, not over a recent window.
  s.perSecond = seconds > 0 ? static_cast<double>(s.done) / seconds : 0;
  if (s.done > 0 && seconds > 0) {
    // The units left are clamped at 0, so a step past its total gets an end of now. For example,
    // 120 of 800 in 8.5 s gives about 14.1/s and 680 / 14.1 ≈ 48 s left.
    const double left = static_cast<double>(std::max<std::int64_t>(s.total - s.done, 0)) / s.perSecond;
    s.estimatedEnd = wallNow_() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                      std::chrono::duration<double>(left));
  } else {
    s.estimatedEnd.reset();
  }
}

void Progress::BeginTimed(const std::string& name, Clock::duration expected) {
  // A second at least, so that the total never reads 0.
  expected = std::max<Clock::duration>(expected, std::chrono::seconds(1));
  // Rounds up, so an estimate of 1.2 s gives a total of 2.
  const std::int64_t total = (std::chrono::ceil<std::chrono::seconds>(expected)).count();
  // A step already running under this name keeps its start and takes the new estimate.
  if (Running* r = find(name)) {
    r->step.expected = expected;
    r->step.total = total;
    return;
  }
  Begin(name, "s", total);
  Step& s = steps_.back().step;
  s.timed = true;
  s.expected = expected;
  // Refreshed at its own start, so the fixed end estimate is there before any publish.
  refresh(s, s.startedAt);
}

void Progress::Tick() {
  // Takes the newest timed step, even when an untimed step was begun after it. Its seconds are
  // refreshed at every Tick. advance with 0 then applies the usual publish and log throttling.
  const auto it = std::find_if(steps_.rbegin(), steps_.rend(), [](const Running& r) { return r.step.timed; });
  if (it == steps_.rend()) {
    return;
  }
  refresh(it->step, clock_.Now());
  advance(*it, 0);
}

void Progress::Advance(std::int64_t n) {
  if (!steps_.empty()) {
    advance(steps_.back(), n);
  }
}

void Progress::Advance(const std::string& name, std::int64_t n) {
  if (Running* r = find(name)) {
    advance(*r, n);
  }
}

// A step that is not running and is already complete is never begun, so nothing is shown or logged
// for it.
void Progress::Track(const std::string& name, const std::string& unit, std::int64_t done, std::int64_t total) {
  Running* r = find(name);
  if (r == nullptr) {
    if (done >= total) {
      return;
    }
    Begin(name, unit, total);
    r = &steps_.back();
  }
  // Replaces the total, unlike Begin, which adds to it. The difference passed to advance sets done
  // to exactly `done`, and a lower figure moves it back.
  r->step.total = total;
  advance(*r, done - r->step.done);
  if (done >= total) {
    End(name);
  }
}

void Progress::advance(Running& r, std::int64_t n) {
  r.step.done += n;
  const Clock::time_point now = clock_.Now();
  // Begin resets publishedAt_, so nothing is published until kPublishEvery after the latest begin.
  if (now - publishedAt_ < kPublishEvery) {
    return;
  }
  refresh(r.step, now);
  // The shown step is refreshed too, so the status file carries fresh figures when an older step
  // is the one advanced.
  if (&r != &steps_.back()) {
    refresh(steps_.back().step, now);  // the one the status file shows
  }
  publishedAt_ = now;
  // The first log comes kLogEvery after the start, then every kLogEvery after the last log.
  // Logging only happens on a publish. For example, with publishes every 2 s, the first log is at
  // the first publish at or after 10 s.
  if (!r.loggedAt ? now - r.step.startedAt >= kLogEvery : now - *r.loggedAt >= kLogEvery) {
    r.loggedAt = now;
    logging::Printf("[progress] {}", Line(r.step, now));
  }
  if (publish_) {
    publish_();
  }
}

void Progress::End(const std::string& name) {
  const auto it = std::find_if(steps_.rbegin(), steps_.rend(), [&name](const Running& r) { return r.step.name == name; });
  if (it == steps_.rend()) {
    return;
  }
  // Moved out before the erase, which would destroy it. std::next(it).base() is the forward
  // iterator to the same element. End neither publishes nor touches publishedAt_.
  const Running r = std::move(*it);
  steps_.erase(std::next(it).base());
  const Clock::time_point now = clock_.Now();
  // Only a step whose progress was logged says that it ended: the log of a quiet node stays as
  // it was.
  if (r.loggedAt && r.step.timed) {
    logging::Printf("[progress] {}: ended after {} s, expected {} s", r.step.name,
                    wholeSeconds(now - r.step.startedAt), r.step.total);
  } else if (r.loggedAt) {
    logging::Printf("[progress] {}: {}/{} {} in {}", r.step.name, r.step.done, r.step.total, r.step.unit,
                    FormatDuration(std::chrono::seconds(wholeSeconds(now - r.step.startedAt))));
  }
}

std::string Progress::Line(const Step& s, Clock::time_point now) {
  if (s.timed) {
    const std::int64_t run = wholeSeconds(now - s.startedAt);
    std::string line = fmt::format("{}: {}/{} s", s.name, run, s.total);
    // A run equal to its total reads "about 0 s left".
    if (run <= s.total) {
      return line + fmt::format(", about {} s left", s.total - run);
    }
    return line + fmt::format(", {} s over its estimate", run - s.total);
  }
  std::string line = fmt::format("{}: {}/{} {}", s.name, s.done, s.total, s.unit);
  const double seconds = std::chrono::duration<double>(now - s.startedAt).count();
  // The seconds are truncated, so 0.7 s reads "none done in 0 s".
  if (s.done == 0 || seconds <= 0) {
    // A step whose count has not moved says for how long, so a stuck one shows as stuck.
    return line + fmt::format(", none done in {} s", static_cast<std::int64_t>(seconds));
  }
  const double rate = static_cast<double>(s.done) / seconds;
  const double left = static_cast<double>(std::max<std::int64_t>(s.total - s.done, 0)) / rate;
  // One decimal below 10/s: 3.5/s shows as "3.5/s", while 14.2/s shows as "14/s".
  line += rate >= 10 ? fmt::format(", {:.0f}/s", rate) : fmt::format(", {:.1f}/s", rate);
  // Rounds up, so 0.2 s left reads as 1 s rather than 0.
  return line + fmt::format(", about {} s left", static_cast<std::int64_t>(std::ceil(left)));
}

void Progress::AddStatus(status::Fields& out) const {
  if (steps_.empty()) {
    return;
  }
  const Step& s = steps_.back().step;
  status::Object p{
      {"step", s.name},
      {"unit", s.unit},
      {"done", s.done},
      {"total", s.total},
      {"started_at", status::UTCStamp(s.startedWall)},
  };
  // The estimated end is left out before anything is done, and left out for a timed step running
  // over.
  if (s.estimatedEnd) {
    p["estimated_end"] = status::UTCStamp(*s.estimatedEnd);
  }
  out["progress"] = std::move(p);
}

// All three gauges carry the step name as a label, so each step gives its own series.
void Progress::AddMetrics(std::vector<status::Metric>& out) const {
  if (steps_.empty()) {
    return;
  }
  const Step& s = steps_.back().step;
  out.push_back({"progress_done", "Units of the long step running now that are done.", false,
                 static_cast<double>(s.done), {{"step", s.name}}});
  out.push_back({"progress_total", "Units of the long step running now, done or not.", false,
                 static_cast<double>(s.total), {{"step", s.name}}});
  out.push_back({"progress_started_timestamp_seconds", "Unix time the long step running now began.", false,
                 static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                         s.startedWall.time_since_epoch())
                                         .count()),
                 {{"step", s.name}}});
}

}  // namespace mhaven::node
