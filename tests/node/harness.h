#pragma once

// Stand-ins for the node's world: a scripted controller, a virtual clock, and recorders for the
// zones file writer, retransfers, status writes and the health check.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "controller/api.h"
#include "common/clock.h"
#include "node/change_feed.h"
#include "node/commit.h"
#include "node/holdings.h"
#include "node/node.h"
#include "node/rejections.h"
#include "node/server_index.h"
#include "node/unique_set.h"

namespace mhaven::node::testing {

using controller::Change;
using controller::Excluded;
using controller::Server;
using controller::Zone;

class FakeApi : public controller::Api {
 public:
  // Served data.
  std::vector<Server> agents;
  std::map<std::string, std::vector<Zone>> zones;  // by agent Name as sent
  std::vector<Excluded> excluded;
  // Scripted answers, consumed front first; when empty the defaults below apply.
  std::deque<Result<std::vector<Server>>> agentAnswers;
  std::deque<Result<std::vector<Change>>> feeds;      // default: empty feed
  std::deque<Result<std::string>> heartbeats;         // default: ""
  std::deque<Result<std::vector<Excluded>>> excludedAnswers;
  std::set<std::string> failZonesFor;                  // agent names whose zone fetch fails
  int failCount = 0;                                   // fail the next N SendZonesCount
  // Hook run at the start of every call, with the operation's name.
  std::function<void(const std::string&)> onCall;

  // Record.
  std::vector<std::string> calls;
  std::vector<std::int64_t> counts;
  std::vector<std::string> versions;

  Result<std::vector<Server>> FetchAgents() override {
    note("FetchAgents");
    if (!agentAnswers.empty()) {
      auto r = agentAnswers.front();
      agentAnswers.pop_front();
      return r;
    }
    return agents;
  }
  Result<std::vector<Zone>> FetchAgentZones(const std::string& serverName) override {
    note("FetchAgentZones " + serverName);
    if (failZonesFor.contains(serverName)) {
      return Fail("zones unavailable");
    }
    auto it = zones.find(serverName);
    return it == zones.end() ? std::vector<Zone>{} : it->second;
  }
  Result<std::vector<Change>> FetchChanges() override {
    note("FetchChanges");
    if (feeds.empty()) {
      return std::vector<Change>{};
    }
    auto r = feeds.front();
    feeds.pop_front();
    return r;
  }
  Result<std::vector<Excluded>> FetchExcluded() override {
    note("FetchExcluded");
    if (!excludedAnswers.empty()) {
      auto r = excludedAnswers.front();
      excludedAnswers.pop_front();
      return r;
    }
    return excluded;
  }
  Status SendZonesCount(std::int64_t count) override {
    note("SendZonesCount");
    counts.push_back(count);
    if (failCount > 0) {
      --failCount;
      return Fail("count refused");
    }
    return {};
  }
  Status SendVersion(const std::string& version) override {
    note("SendVersion");
    versions.push_back(version);
    return {};
  }
  Result<std::string> SendLastSeenMsg() override {
    note("SendLastSeenMsg");
    if (heartbeats.empty()) {
      return std::string();
    }
    auto r = heartbeats.front();
    heartbeats.pop_front();
    return r;
  }

  int count(const std::string& op) const {
    int n = 0;
    for (const auto& c : calls) {
      n += (c == op || c.starts_with(op + " ")) ? 1 : 0;
    }
    return n;
  }

 private:
  void note(const std::string& op) {
    calls.push_back(op);
    if (onCall) {
      onCall(op);
    }
  }
};

// Virtual time: waits return at once with the clock moved to their deadline, unless the hook
// asks for a stop first.
class FakeClock : public Clock {
 public:
  time_point now{std::chrono::hours(1000)};
  std::vector<duration> waits;   // deadline - now of each WaitUntil
  std::vector<duration> sleeps;  // each Sleep
  // Called before a wait completes, with the wait's length; may request a stop.
  std::function<void(duration)> onWait;

  time_point Now() override { return now; }
  // The node takes its time of day from the harness's wallNow; nothing reads this one.
  std::chrono::system_clock::time_point WallNow() override { return {}; }
  bool WaitUntil(time_point deadline, std::stop_token stop) override {
    if (stop.stop_requested()) {
      return false;
    }
    const duration d = deadline - now;
    waits.push_back(d);
    if (onWait) {
      onWait(d);
    }
    if (stop.stop_requested()) {
      return false;
    }
    if (deadline > now) {
      now = deadline;
    }
    return true;
  }
  void Sleep(duration d) override {
    sleeps.push_back(d);
    now += d;
  }
};

// A node with every outside tie recorded.
struct Harness {
  FakeApi api;
  FakeClock clock;
  config::Config cfg;
  std::vector<std::vector<bind::Zone>> writes;
  // The writer's answer; default: every zone written, no errors.
  std::function<Result<bind::Written>(const std::vector<bind::Zone>&)> writeResult;
  std::vector<std::vector<std::string>> retransfers;
  // Whether the stop had been requested when each retransfer was asked for.
  std::vector<bool> retransferStopped;
  std::vector<status::Fields> statuses;
  std::vector<std::pair<std::string, std::vector<status::Metric>>> metricWrites;
  std::chrono::system_clock::time_point wallNow{std::chrono::seconds(1767268800)};  // 2026-01-01T12:00:00Z
  int healthChecks = 0;
  std::vector<std::string> healthIPs;
  bind::HealthReport report;
  std::function<void(const std::string& zonesFile)> removeLeftovers;
  // The operator's removal approval, taken by the next tick.
  std::optional<std::string> approval;
  // The drift measure; unset: the node has none.
  std::function<Result<bind::Drift>(const config::Config&)> measureDrift;
  // Runtime activation; null: include mode.
  std::shared_ptr<bind::RuntimeActivation> runtime;
  std::unique_ptr<Node> node;

  Harness() {
    cfg.Interval = 60;
    cfg.ZoneFile = "/etc/bind/zones.conf";
    cfg.ZoneTemplate = "zone \"[%DOMAIN_NAME%]\" { type slave; masters { [%SERVER_IP%]; }; };";
    cfg.RndcPath = "/usr/sbin/rndc";
  }

  // The harness's recording writer: every write is kept in `writes` and answered by
  // `writeResult`.
  bind::WriteFn writer() {
    return [this](const bind::Target&, const bind::ZoneSource& source) -> Result<bind::Written> {
      std::vector<bind::ZoneRef> refs(source.size());
      source.read(0, refs);
      std::vector<bind::Zone> zs;
      for (const auto& r : refs) {
        zs.push_back({std::string(r.Name), std::string(r.IP)});
      }
      writes.push_back(zs);
      Result<bind::Written> w = bind::Written{};
      if (writeResult) {
        w = writeResult(zs);
      } else {
        for (const auto& z : zs) {
          w->names.push_back(z.Name);
        }
      }
      // Answers written for the name list count what they list.
      if (w && w->count == 0) {
        w->count = w->names.size();
      }
      return w;
    };
  }
  // The activation of the harness's mode (`runtime` set: runtime mode), writing with `write`
  // and retransferring with `retransfer`; unset: the harness's recorders.
  std::shared_ptr<bind::Activation> activation(bind::WriteFn write = {},
                                               bind::RetransferFn retransfer = {}) {
    if (!write) {
      write = writer();
    }
    if (!retransfer) {
      retransfer = [this](const bind::Target&, const std::vector<std::string>& zs,
                          std::stop_token stop) {
        retransfers.push_back(zs);
        retransferStopped.push_back(stop.stop_requested());
      };
    }
    if (runtime) {
      return std::make_shared<bind::RuntimeModeActivation>(runtime, std::move(write),
                                                           std::move(retransfer));
    }
    return std::make_shared<bind::IncludeActivation>(std::move(write), std::move(retransfer));
  }

  Env env() {
    Env e;
    e.activation = activation();
    e.healthCheck = [this](const std::vector<std::string>& ips, const config::Config&) {
      ++healthChecks;
      healthIPs = ips;
      return report;
    };
    e.writeStatus = [this](const std::string& name, status::Fields f) {
      f["name"] = name;
      statuses.push_back(std::move(f));
    };
    e.removeLeftovers = [this](const std::string& zonesFile) {
      if (removeLeftovers) {
        removeLeftovers(zonesFile);
      }
    };
    e.writeMetrics = [this](const std::string& path, const std::vector<status::Metric>& m) {
      metricWrites.emplace_back(path, m);
    };
    e.wallNow = [this] { return wallNow; };
    e.takeRemovalApproval = [this](std::string*) { return std::exchange(approval, std::nullopt); };
    e.measureDrift = measureDrift;
    e.clock = &clock;
    return e;
  }

  Node& make() {
    node = std::make_unique<Node>(api, Metadata{"2026.01.02.0304", "2026-01-02T03:04:05", "abc1234"},
                                  cfg, env());
    return *node;
  }

  // Builds the node and runs its start-up (the full load, the exclusions and the first commit),
  // stopped at the ticker's first wait; the clock does not move.
  Node& started() {
    Node& n = make();
    std::stop_source stop;
    auto hook = std::exchange(clock.onWait, [&stop](Clock::duration) { stop.request_stop(); });
    n.Run(stop.get_token());
    clock.onWait = std::move(hook);
    return n;
  }

  // The last written set as "name ip" strings.
  std::vector<std::string> lastWrite() const {
    std::vector<std::string> out;
    if (!writes.empty()) {
      for (const auto& z : writes.back()) {
        out.push_back(z.Name + " " + z.IP);
      }
    }
    return out;
  }
};

// The node's units wired as the node wires them, without a node around them.
struct Units {
  ServerIndex servers;
  Rejections rejections;
  Holdings holdings{servers, rejections};
  UniqueSet set;
  ChangeFeed feed{servers, rejections, holdings};

  bool load(controller::Api& api) { return holdings.Load(api, set); }
  // The zones of the agent with server key `key`, in list order.
  std::vector<Zone> zonesOf(std::string_view key) const { return holdings.zones().List(key); }
};

// The commit over the units, tied to a harness's recorders (its writer, controller and
// configuration) as the node ties it.
struct CommitUnits {
  explicit CommitUnits(Harness& harness) : h(harness), env(harness.env()) {}
  CommitUnits(const CommitUnits&) = delete;
  CommitUnits& operator=(const CommitUnits&) = delete;

  // The full load and the exclusions, as at the node's start-up.
  void loaded() {
    EXPECT_TRUE(u.load(h.api));
    EXPECT_TRUE(u.holdings.FetchExcluded(h.api));
  }
  void commitAndReport() { commit.CommitAndReport(h.api); }
  // The set in file order, brought up to date as a commit does.
  std::vector<bind::Zone> uniqueZones() {
    commit.RefreshSet();
    return UniqueZones(u.set, u.holdings.zones());
  }

  Harness& h;
  Env env;
  Units u;
  Committer commit{h.cfg, env, u.servers, u.holdings, u.rejections, u.set};
};

inline std::vector<std::string> names(const std::vector<Zone>& zs) {
  std::vector<std::string> out;
  for (const auto& z : zs) {
    out.push_back(z.Name);
  }
  return out;
}

// Log lines (without prefixes) as a list.
inline std::vector<std::string> Lines(const std::string& messages) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < messages.size()) {
    std::size_t end = messages.find('\n', start);
    if (end == std::string::npos) {
      end = messages.size();
    }
    out.push_back(messages.substr(start, end - start));
    start = end + 1;
  }
  return out;
}
// Log lines that start with `prefix`.
inline std::vector<std::string> LinesWith(const std::string& messages, std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& l : Lines(messages)) {
    if (l.starts_with(prefix)) {
      out.push_back(std::move(l));
    }
  }
  return out;
}

}  // namespace mhaven::node::testing
