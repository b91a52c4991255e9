#include "node/node.h"

#include <algorithm>
#include <utility>

namespace mhaven::node {

namespace {
Env withDefaults(Env env) {
  if (env.clock == nullptr) {
    env.clock = &RealClock();
  }
  if (!env.wallNow) {
    env.wallNow = [clock = env.clock] { return clock->WallNow(); };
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
  if (cfg_.ZoneStateInterval > 0 && env_.zoneWatch.readZoneList) {
    zoneWatch_ = std::make_unique<ZoneWatch>(std::chrono::seconds(cfg_.ZoneStateInterval),
                                             cfg_.BindStatisticsChannel, env_.zoneWatch);
  }
}

// ---------------------------------------------------------------------------------------------
// A tick's change step and the retransfers after a commit

void Node::processChanges(const std::vector<controller::Change>& changes, std::stop_token stop) {
  std::vector<std::string> candidates = feed_.Apply(ctrl_, changes);
  feed_.ProcessQueue();
  commitAndReport();
  if (committer_.held().held) {
    // BIND still runs the file it had: transfers now would go to the old masters. The commit
    // that ends the hold retransfers the zones whose master it changed.
    return;
  }
  retransferAfterCommit(std::move(candidates), stop);
}

void Node::retransferAfterCommit(std::vector<std::string> candidates, std::stop_token stop) {
  std::erase_if(candidates, [this](const std::string& z) { return !holdings_.Exists(z); });
  std::vector<std::string> moved = committer_.TakeMastersChanged();
  candidates.insert(candidates.end(), std::make_move_iterator(moved.begin()),
                    std::make_move_iterator(moved.end()));
  if (candidates.empty()) {
    return;
  }
  env_.clock->Sleep(kRetransferPause);
  StringSet seen;
  std::erase_if(candidates, [&seen](const std::string& z) { return !seen.insert(z).second; });
  committer_.zoneLines().Retransfer(candidates, uniqueSet_, holdings_.zones(), servers_.servers());
  env_.retransfer(cfg_.RndcPath, candidates, stop);
}

}  // namespace mhaven::node
