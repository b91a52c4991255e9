#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "controller/api.h"

namespace mhaven::node {

// The controller as the node sees it, with the outcome of every call kept for the metrics: how
// many calls failed, and when one last succeeded. Each call is one controller operation, its
// retries included.
class ObservedApi final : public controller::Api {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  ObservedApi(controller::Api& inner, WallClock now) : inner_(inner), now_(std::move(now)) {}

  Result<std::vector<controller::Server>> FetchAgents() override { return note(inner_.FetchAgents()); }
  Result<std::vector<controller::Zone>> FetchAgentZones(const std::string& serverName) override {
    return note(inner_.FetchAgentZones(serverName));
  }
  Result<std::vector<controller::Change>> FetchChanges() override { return note(inner_.FetchChanges()); }
  Result<std::vector<controller::Excluded>> FetchExcluded() override {
    return note(inner_.FetchExcluded());
  }
  Status SendZonesCount(std::int64_t count) override { return note(inner_.SendZonesCount(count)); }
  Status SendVersion(const std::string& version) override { return note(inner_.SendVersion(version)); }
  Result<std::string> SendLastSeenMsg() override { return note(inner_.SendLastSeenMsg()); }

  std::int64_t failures() const { return failures_; }
  const std::optional<std::chrono::system_clock::time_point>& lastSuccess() const { return lastSuccess_; }

 private:
  template <class R>
  R note(R r) {
    if (r.has_value()) {
      lastSuccess_ = now_();
    } else {
      ++failures_;
    }
    return r;
  }

  controller::Api& inner_;
  WallClock now_;
  std::int64_t failures_ = 0;
  std::optional<std::chrono::system_clock::time_point> lastSuccess_;
};

}  // namespace mhaven::node
