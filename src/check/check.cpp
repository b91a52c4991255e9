#include "check/check.h"

#include <fmt/format.h>

#include "common/build_info.h"
#include "config/locator.h"
#include "controller/client.h"

namespace mhaven::check {

namespace {

// The health check's failures, one line each: its own items, then every master that cannot be
// reached by ping or on TCP port 53.
void addHealthProblems(const dns::HealthReport& report, std::vector<std::string>& problems) {
  for (const auto& r : report.Results) {
    if (!r.OK) {
      problems.push_back(fmt::format("[health] {}: {}", r.Check, r.Message));
    }
  }
  for (const auto& c : report.NodeConns) {
    if (!c.PingOK || !c.TCP53OK) {
      problems.push_back(fmt::format("[health] master {}: {}", c.IP, c.Summary));
    }
  }
}

}  // namespace

Env DefaultEnv(const config::HostParts& files, const controller::HostParts& net,
               const dns::HostParts& health) {
  Env e;
  e.config = files;
  e.newClient = [net](const config::Config& cfg) -> std::unique_ptr<controller::Api> {
    auto client = controller::NewFromConfig(cfg, net);
    client->SetUserAgent(std::string("mhavennode/") + kVersion);
    return client;
  };
  e.healthCheck = [health](const std::vector<std::string>& nodeIPs, const config::Config& cfg) {
    return dns::RunNodeHealthCheck(health, nodeIPs, cfg);
  };
  e.measureDrift = [bind = health.bind](const config::Config& cfg) {
    return node::MeasureNodeDrift(bind, cfg);
  };
  return e;
}

Outcome Run(const Options& opts, const Env& env) {
  Outcome out;
  auto loaded = config::LoadForCheck(env.config, opts.cfgPath, opts.allowUnsafeConfigPath,
                                     out.problems);
  if (!loaded) {
    out.problems.push_back(fmt::format("[config] could not load: {}", loaded.error().message()));
    return out;
  }
  out.configPath = loaded->path;
  const config::Config& cfg = loaded->config;
  if (auto valid = cfg.ValidateForDaemon(loaded->path); !valid) {
    out.problems.push_back(fmt::format("[config] {}", valid.error().message()));
  }

  std::vector<std::string> ips;
  if (!cfg.Controller.empty() && !cfg.Token.empty()) {
    auto client = env.newClient(cfg);
    auto agents = client->FetchAgents();
    if (!agents) {
      out.problems.push_back(fmt::format("[controller] agents: {}", agents.error().message()));
    } else {
      out.agents = agents->size();
      for (const auto& a : *agents) {
        if (!a.IP.empty()) {
          ips.push_back(a.IP);
        }
      }
    }
  }
  addHealthProblems(env.healthCheck(ips, cfg), out.problems);
  if (env.measureDrift) {
    if (auto drift = env.measureDrift(cfg)) {
      out.drift = drift->String();
    } else {
      out.problems.push_back(fmt::format("[drift] {}", drift.error().message()));
    }
  }
  return out;
}

}  // namespace mhaven::check
