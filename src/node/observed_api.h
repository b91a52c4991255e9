#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/format.h"
#include "controller/api.h"
#include "logging/logging.h"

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
    const auto now = now_();
    if (r.has_value()) {
      // Each failure had its line; without this one the log never says that they ended.
      if (failedInARow_ > 0) {
        logging::Printf("[controller] answering again after {} failed request{} in {}",
                        failedInARow_, failedInARow_ == 1 ? "" : "s",
                        FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(
                            now - failingSince_)));
      }
      failedInARow_ = 0;
      lastSuccess_ = now;
    } else {
      if (failedInARow_++ == 0) {
        failingSince_ = now;
      }
      ++failures_;
    }
    return r;
  }

  controller::Api& inner_;
  WallClock now_;
  std::int64_t failures_ = 0;
  std::int64_t failedInARow_ = 0;
  std::chrono::system_clock::time_point failingSince_;
  std::optional<std::chrono::system_clock::time_point> lastSuccess_;
};

}  // namespace mhaven::node
