#include "node/progress.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "common/format.h"
#include "logging/logging.h"

namespace mhaven::node {

namespace {
std::int64_t wholeSeconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}
}  // namespace

Progress::Progress(Clock& clock, std::function<std::chrono::system_clock::time_point()> wallNow,
                   std::function<void()> publish)
    : clock_(clock), wallNow_(std::move(wallNow)), publish_(std::move(publish)) {}

void Progress::Begin(const std::string& name, const std::string& unit, std::int64_t total) {
  if (step_ && step_->name == name) {
    step_->total += total;
    return;
  }
  const Clock::time_point now = clock_.Now();
  step_.emplace();
  step_->name = name;
  step_->unit = unit;
  step_->total = total;
  step_->startedAt = now;
  step_->startedWall = wallNow_();
  // The first figures go out once the step has run a while: a step of a few zones that ends at
  // once neither rewrites the status file nor logs.
  publishedAt_ = now;
  loggedAt_.reset();
}

void Progress::refresh(Clock::time_point now) {
  Step& s = *step_;
  const double seconds = std::chrono::duration<double>(now - s.startedAt).count();
  s.perSecond = seconds > 0 ? static_cast<double>(s.done) / seconds : 0;
  if (s.done > 0 && seconds > 0) {
    const double left = static_cast<double>(std::max<std::int64_t>(s.total - s.done, 0)) / s.perSecond;
    s.estimatedEnd = wallNow_() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                      std::chrono::duration<double>(left));
  } else {
    s.estimatedEnd.reset();
  }
}

void Progress::Advance(std::int64_t n) {
  if (!step_) {
    return;
  }
  step_->done += n;
  const Clock::time_point now = clock_.Now();
  if (now - publishedAt_ < kPublishEvery) {
    return;
  }
  refresh(now);
  publishedAt_ = now;
  if (!loggedAt_ ? now - step_->startedAt >= kLogEvery : now - *loggedAt_ >= kLogEvery) {
    loggedAt_ = now;
    logging::Printf("[progress] {}", Line(*step_, now));
  }
  if (publish_) {
    publish_();
  }
}

void Progress::End() {
  if (!step_) {
    return;
  }
  const Clock::time_point now = clock_.Now();
  // Only a step whose progress was logged says that it ended: the log of a quiet node stays as
  // it was.
  if (loggedAt_) {
    logging::Printf("[progress] {}: {}/{} {} in {}", step_->name, step_->done, step_->total, step_->unit,
                    FormatDuration(std::chrono::seconds(wholeSeconds(now - step_->startedAt))));
  }
  step_.reset();
}

std::string Progress::Line(const Step& s, Clock::time_point now) {
  std::string line = fmt::format("{}: {}/{} {}", s.name, s.done, s.total, s.unit);
  const double seconds = std::chrono::duration<double>(now - s.startedAt).count();
  if (s.done == 0 || seconds <= 0) {
    // A step whose count has not moved says for how long, so a stuck one shows as stuck.
    return line + fmt::format(", none done in {} s", static_cast<std::int64_t>(seconds));
  }
  const double rate = static_cast<double>(s.done) / seconds;
  const double left = static_cast<double>(std::max<std::int64_t>(s.total - s.done, 0)) / rate;
  line += rate >= 10 ? fmt::format(", {:.0f}/s", rate) : fmt::format(", {:.1f}/s", rate);
  return line + fmt::format(", about {} s left", static_cast<std::int64_t>(std::ceil(left)));
}

void Progress::AddStatus(status::Fields& out) const {
  if (!step_) {
    return;
  }
  const Step& s = *step_;
  status::Object p{
      {"step", s.name},
      {"unit", s.unit},
      {"done", s.done},
      {"total", s.total},
      {"started_at", status::UTCStamp(s.startedWall)},
  };
  if (s.estimatedEnd) {
    p["estimated_end"] = status::UTCStamp(*s.estimatedEnd);
  }
  out["progress"] = std::move(p);
}

void Progress::AddMetrics(std::vector<status::Metric>& out) const {
  if (!step_) {
    return;
  }
  const Step& s = *step_;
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
