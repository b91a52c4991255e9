#include "node/node.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "logging/logging.h"
#include "node/rebase.h"

namespace mhaven::node {

namespace {
constexpr const char* kBindCommandsStep = "bind commands";
constexpr const char* kFullLoadStep = "full load";

Env withDefaults(Env env) {
  if (env.clock == nullptr) {
    env.clock = &RealClock();
  }
  if (!env.wallNow) {
    env.wallNow = [clock = env.clock] { return clock->WallNow(); };
  }
  if (!env.localTimeOfDay) {
    env.localTimeOfDay = [](std::chrono::system_clock::time_point t) {
      const std::time_t at = std::chrono::system_clock::to_time_t(t);
      std::tm local{};
      if (::localtime_r(&at, &local) == nullptr) {
        return std::chrono::seconds(-1);
      }
      return std::chrono::seconds(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
    };
  }
  return env;
}
}  // namespace

Node::Node(controller::Api& ctrl, Metadata meta, config::Config cfg, Env env)
    : cfg_(std::move(cfg)),
      env_(withDefaults(std::move(env))),
      observed_(ctrl, env_.wallNow),
      ctrl_(observed_),
      meta_(std::move(meta)) {
  {
    // A first synchronisation or a mass change sends thousands of commands: its progress shows
    // while the commit runs.
    env_.activation->SetProgress([this](std::size_t done, std::size_t total) {
      progress_.Track(kBindCommandsStep, "commands", static_cast<std::int64_t>(done),
                      static_cast<std::int64_t>(total));
    });
    // ...in slices, so that it never holds the heartbeat and the change feed up: the rest goes
    // out in the time left before the next tick (sendUnsentCommands), tick after tick.
    env_.activation->SetSlice(*env_.clock, [this] {
      const Clock::time_point end = env_.clock->Now() + kCommandSlice;
      return nextTickAt_ ? std::min(end, *nextTickAt_) : end;
    });
  }
  if (cfg_.HybridActivation() && !cfg_.RebaseHours.empty()) {
    // The daemon's validation refused a value that does not parse.
    if (auto window = config::ParseDailyWindow(cfg_.RebaseHours)) {
      rebaseHours_ = *window;
    }
  }
  committer_.SetStepWatch(bind::StepWatch{
      .begin = [this](std::string_view step, std::size_t zones,
                      std::chrono::nanoseconds firstGuess) { stepBegan(step, zones, firstGuess); },
      .running = [this] { whileStepRuns(); },
      .end = [this](std::string_view step, bool ok) { stepEnded(step, ok); },
  });
  if (cfg_.ZoneStateInterval > 0 && env_.zoneWatch.readZoneList) {
    zoneWatch_ = std::make_unique<ZoneWatch>(std::chrono::seconds(cfg_.ZoneStateInterval),
                                             cfg_.BindStatisticsChannel, env_.zoneWatch,
                                             ZoneStateSourceFromName(cfg_.ZoneStateSource), env_.clock);
  }
}

void Node::stepBegan(std::string_view step, std::size_t zones, std::chrono::nanoseconds firstGuess) {
  Clock::duration expected = std::chrono::duration_cast<Clock::duration>(firstGuess);
  if (const auto last = stepTimes_.find(step); last != stepTimes_.end() && last->second.second > 0) {
    const auto& [took, then] = last->second;
    expected = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(took) * (static_cast<double>(zones) / static_cast<double>(then)));
  }
  timedStep_ = TimedStep{std::string(step), zones, env_.clock->Now()};
  progress_.BeginTimed(timedStep_->name, expected);
}

void Node::whileStepRuns() {
  progress_.Tick();
  // The controller takes a node that stops calling in for a dead one. The answer is only
  // noted: a recheck waits for the tick after the step, as the commit must end first.
  if (!heartbeatAt_ || env_.clock->Now() - *heartbeatAt_ < tickInterval()) {
    return;
  }
  const std::string_view step = timedStep_ ? std::string_view(timedStep_->name) : "commit";
  if (auto hb = heartbeat(true); !hb) {
    logging::Printf("[heartbeat] last_seen error: {}", hb.error());
  } else if (*hb == "recheck" && !std::exchange(recheckHeld_, true)) {
    logging::Printf("[heartbeat] command: recheck, served once the {} has ended", step);
  }
}

void Node::stepEnded(std::string_view step, bool ok) {
  if (timedStep_ && timedStep_->name == step) {
    if (ok) {
      stepTimes_[timedStep_->name] = {env_.clock->Now() - timedStep_->startedAt, timedStep_->zones};
    }
    timedStep_.reset();
  }
  progress_.End(std::string(step));
}

Node::~Node() {
  env_.activation->SetProgress(nullptr);
  env_.activation->SetSlice(*env_.clock, nullptr);
}

bool Node::rebaseIfAsked() {
  if (!env_.takeRebaseRequest) {
    return false;
  }
  std::string refused;
  const auto id = env_.takeRebaseRequest(&refused);
  if (!refused.empty()) {
    logging::Printf("[hybrid][alert] rebase request refused: {}", refused);
  }
  if (!id) {
    return false;
  }
  logging::Printf("[hybrid] rebase asked for by the operator ({})", *id);
  rebasedAt_ = env_.wallNow();
  auto done = env_.activation->Rebase(committer_.target());
  if (!done) {
    logging::Printf("[hybrid][alert] rebase failed: {}", done.error());
  }
  if (env_.reportRebase) {
    env_.reportRebase(*id, done.has_value(), done ? *done : done.error().message());
  }
  return true;
}

void Node::rebaseInQuietHours() {
  if (!rebaseHours_) {
    return;
  }
  const auto now = env_.wallNow();
  const auto timeOfDay = env_.localTimeOfDay(now);
  if (timeOfDay < std::chrono::seconds(0)) {
    return;
  }
  const auto open = OpenFor(*rebaseHours_, timeOfDay);
  if (!open || (rebasedAt_ && *rebasedAt_ >= now - *open)) {
    return;
  }
  // Once per window whatever its outcome: a rebase that failed takes zones out of BIND for a
  // while, and is not tried again before the next window.
  rebasedAt_ = now;
  const std::string window = rebaseHours_->String();
  logging::Printf("[hybrid] rebase_hours {}: folding the zones added at run time into the zones file",
                  window);
  auto done = env_.activation->Rebase(committer_.target());
  if (!done) {
    logging::Printf("[hybrid][alert] rebase_hours {}: rebase failed: {}", window, done.error());
    return;
  }
  logging::Printf("[hybrid] rebase_hours {}: rebase: {}", window, *done);
}

bool Node::loadAll() {
  const bool loaded = holdings_.Load(ctrl_, uniqueSet_, [this](std::size_t done, std::size_t total) {
    if (done == 0) {
      progress_.Begin(kFullLoadStep, "agents", static_cast<std::int64_t>(total));
    } else {
      progress_.Advance(1);
    }
  });
  progress_.End(kFullLoadStep);
  if (loaded) {
    fullLoadAt_ = env_.clock->Now();
  }
  return loaded;
}

// ---------------------------------------------------------------------------------------------
// A tick's change step and the retransfers after a commit

void Node::processChanges(const std::vector<controller::Change>& changes, std::stop_token stop) {
  std::vector<std::string> candidates = feed_.Apply(ctrl_, changes);
  feed_.ProcessQueue();
  commitAndReport();
  if (committer_.held().held) {
    // BIND still runs the file it had: transfers now would go to the old masters. The commit
    // that ends the hold retransfers the zones whose master it changed. What BIND was last
    // given still goes out.
    sendUnsentCommands(stop);
    return;
  }
  retransferAfterCommit(std::move(candidates), stop);
}

void Node::retransferAfterCommit(std::vector<std::string> candidates, std::stop_token stop) {
  std::erase_if(candidates, [this](const std::string& z) { return !holdings_.Exists(z); });
  std::vector<std::string> moved = committer_.TakeMastersChanged();
  candidates.insert(candidates.end(), std::make_move_iterator(moved.begin()),
                    std::make_move_iterator(moved.end()));
  // A zone still waiting from an earlier commit is not asked for twice: its one retransfer, still
  // to come, reaches whichever master this commit gave it.
  std::erase_if(candidates,
                [this](const std::string& z) { return !retransferQueued_.insert(z).second; });
  // BIND's commands before the retransfers: a zone not added yet has nothing to transfer, and a
  // moved one is retransferred with its move. The pause and a slice of retransfers still fit
  // before the next tick.
  const bool retransfers = !candidates.empty() || !retransferQueue_.empty();
  sendUnsentCommands(stop, retransfers ? kRetransferPause + kRetransferSlice : Clock::duration{});
  if (!candidates.empty()) {
    env_.clock->Sleep(kRetransferPause);
    committer_.zoneLines().Retransfer(candidates, uniqueSet_, holdings_.zones(), servers_.servers());
    progress_.Begin("retransfer", "zones", static_cast<std::int64_t>(candidates.size()));
    retransferQueue_.insert(retransferQueue_.end(), std::make_move_iterator(candidates.begin()),
                            std::make_move_iterator(candidates.end()));
  }
  drainRetransfers(stop);
}

void Node::sendUnsentCommands(std::stop_token stop, Clock::duration reserve) {
  const Clock::time_point deadline = nextTickAt_.value_or(tickStartedAt_ + tickInterval()) - reserve;
  // At least one slice a call, so that an interval shorter than a slice still moves the batch.
  for (bool first = true; env_.activation->Unsent() > 0 && !stop.stop_requested(); first = false) {
    if (!first && env_.clock->Now() + kCommandSlice > deadline) {
      break;
    }
    committer_.ContinueAndReport(ctrl_);
  }
}

void Node::drainRetransfers(std::stop_token stop) {
  if (retransferQueue_.empty()) {
    return;
  }
  if (stop.stop_requested()) {
    abandonRetransfers(stop);
    return;
  }
  const Clock::time_point deadline = nextTickAt_.value_or(tickStartedAt_ + tickInterval());
  // One process per zone in include mode (about 30 ms each), one exchange on the control channel
  // in runtime mode: the first slice is small, the next ones last about kRetransferSlice.
  constexpr std::size_t kFirstSlice = 8;
  constexpr std::size_t kMaxSlice = 10'000;
  std::vector<std::string> slice;
  for (bool first = true; !retransferQueue_.empty(); first = false) {
    const Clock::time_point start = env_.clock->Now();
    if (!first && (stop.stop_requested() || start + kRetransferSlice > deadline)) {
      break;
    }
    const double perSlice = retransferRate_ * std::chrono::duration<double>(kRetransferSlice).count();
    const std::size_t want =
        retransferRate_ > 0 ? std::clamp<std::size_t>(static_cast<std::size_t>(perSlice), 1, kMaxSlice)
                            : kFirstSlice;
    slice.clear();
    std::int64_t taken = 0;
    while (slice.size() < want && !retransferQueue_.empty()) {
      std::string z = std::move(retransferQueue_.front());
      retransferQueue_.pop_front();
      retransferQueued_.erase(z);
      ++taken;
      // Removed since it was queued (by a later change or a reload): BIND no longer has it.
      if (holdings_.Exists(z)) {
        slice.push_back(std::move(z));
      }
    }
    if (!slice.empty()) {
      env_.activation->Retransfer(committer_.target(), slice, stop);
      const double took = std::chrono::duration<double>(env_.clock->Now() - start).count();
      // A slice that took no measurable time sizes the next one at the most.
      retransferRate_ = took > 0 ? static_cast<double>(slice.size()) / took : static_cast<double>(kMaxSlice);
    }
    progress_.Advance("retransfer", taken);
  }
  if (retransferQueue_.empty()) {
    progress_.End("retransfer");
  } else if (stop.stop_requested()) {
    abandonRetransfers(stop);
  }
}

void Node::abandonRetransfers(std::stop_token stop) {
  if (retransferQueue_.empty()) {
    return;
  }
  std::vector<std::string> left(std::make_move_iterator(retransferQueue_.begin()),
                                std::make_move_iterator(retransferQueue_.end()));
  retransferQueue_.clear();
  retransferQueued_.clear();
  // The writer skips them with the stop requested and logs how many: a skipped zone is fetched
  // at its next refresh, or by the next commit that touches it.
  env_.activation->Retransfer(committer_.target(), left, stop);
  progress_.End("retransfer");
}

}  // namespace mhaven::node
