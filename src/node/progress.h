#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "status/metrics_file.h"
#include "status/status.h"

// How far the long step running now has come: a retransfer of many zones, a batch of BIND
// commands, a full reload. An operator who sees a step move waits for it; one who sees nothing for
// minutes restarts the daemon, which only starts the step again.
//
//   progress.Begin("retransfer", "zones", 800);
//   for (...) { ...; progress.Advance(n); }   // publishes and logs when due
//   progress.End("retransfer");
//
// A step that begins while another runs (a commit's BIND commands while retransfers still wait)
// is shown until it ends; then the other one is shown again. Steps that run beside each other
// across ticks (BIND commands sent in slices, retransfers drained in slices) are each advanced
// and ended by name.
namespace mhaven::node {

class Progress {
 public:
  // The status file is refreshed at least this often while a step runs...
  static constexpr std::chrono::seconds kPublishEvery{2};
  // ...and the log says how far it has come at most this often.
  static constexpr std::chrono::seconds kLogEvery{10};

  struct Step {
    std::string name;
    std::string unit;  // what is counted: "zones", "commands", "agents"
    std::int64_t done = 0;
    std::int64_t total = 0;
    Clock::time_point startedAt;
    std::chrono::system_clock::time_point startedWall;
    // When the step ends at its rate so far; none before anything is done.
    std::optional<std::chrono::system_clock::time_point> estimatedEnd;
    double perSecond = 0;
    // A step that cannot count its work: done and total are seconds, run and expected.
    bool timed = false;
    Clock::duration expected{};
  };

  // `publish` writes the status (and metrics) file; it is called from Advance when due.
  Progress(Clock& clock, std::function<std::chrono::system_clock::time_point()> wallNow,
           std::function<void()> publish);

  // Starts a step with `total` units to do. A step of the same name that runs already grows by
  // `total` instead, so work added while it runs counts in the same figures.
  void Begin(const std::string& name, const std::string& unit, std::int64_t total);
  // `n` more units done of the step shown (or of the step `name`); refreshes the figures and
  // publishes and logs when due.
  void Advance(std::int64_t n);
  void Advance(const std::string& name, std::int64_t n);
  // The step `name` at `done` of `total`: begun when it does not run, ended once done reaches
  // total. For work whose total changes as it runs.
  void Track(const std::string& name, const std::string& unit, std::int64_t done, std::int64_t total);
  // The step `name` ended (done, or given up); logs its end when it lasted long enough to be
  // logged. Nothing when no such step runs.
  void End(const std::string& name);

  // A single step that cannot count its work as it goes (BIND's checker on the whole zones file,
  // a reconfig), expected to take `expected`: shown in seconds, run of expected, brought up to
  // date by Tick. Past its estimate it shows as running over, never as nearly done.
  void BeginTimed(const std::string& name, Clock::duration expected);
  // The timed step running now brought up to the time; publishes and logs when due.
  void Tick();

  // The step shown; null when none runs.
  const Step* current() const { return steps_.empty() ? nullptr : &steps_.back().step; }
  // The `progress` member of the status file while a step runs.
  void AddStatus(status::Fields& out) const;
  // The done and total gauges while a step runs; nothing otherwise, so a node that never runs a
  // long step writes the same file as before.
  void AddMetrics(std::vector<status::Metric>& out) const;

  // "retransfer: 120/800 zones, 14/s, about 49 s left"; a timed step:
  // "zones file check: 34/80 s, about 46 s left", "reconfig: 95/80 s, 15 s over its estimate"
  static std::string Line(const Step& s, Clock::time_point now);

 private:
  struct Running {
    Step step;
    std::optional<Clock::time_point> loggedAt;
  };
  void refresh(Step& s, Clock::time_point now);
  Running* find(const std::string& name);
  void advance(Running& r, std::int64_t n);

  Clock& clock_;
  std::function<std::chrono::system_clock::time_point()> wallNow_;
  std::function<void()> publish_;
  std::vector<Running> steps_;  // the outer ones first
  Clock::time_point publishedAt_;
};

}  // namespace mhaven::node
