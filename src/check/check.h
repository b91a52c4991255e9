#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "controller/api.h"
#include "controller/client.h"
#include "bind/healthcheck.h"
#include "bind/drift.h"

// The read-only check that gates a deployment: the configuration strictly, the controller with
// the configured token, and the node's BIND set-up. Nothing is written, repaired or reloaded.
//
//   auto env = check::DefaultEnv(host.config, host.Controller(), host.dns);
//   auto outcome = check::Run({cfgPath, allowUnsafe}, env);
//   for (const auto& line : outcome.problems) std::cerr << line << "\n";
//
// Each step adds its problems as lines of their own; a new kind of check is one more step in Run.
namespace mhaven::check {

struct Options {
  std::string cfgPath;
  bool allowUnsafeConfigPath = false;
};

// What the service manager lets the installed unit write: the paths of its ReadWritePaths=, an
// optional one ("-/var/lib/bind") without its dash.
struct UnitPaths {
  std::string unit;
  std::vector<std::string> writable;
};

// Parses `systemctl show -p LoadState -p ProtectSystem -p ReadWritePaths <unit>`: nothing unless
// the unit is loaded with ProtectSystem=strict.
std::optional<UnitPaths> ParseUnitPaths(const std::string& unit, const std::string& shown);

// The check's ties to the outside; tests put fakes in their place.
struct Env {
  // Where the configuration is looked for, and what loading it asks of the machine.
  config::HostParts config;
  std::function<std::unique_ptr<controller::Api>(const config::Config& cfg)> newClient;
  std::function<bind::HealthReport(const std::vector<std::string>& nodeIPs,
                                  const config::Config& cfg)>
      healthCheck;
  // The zones file against BIND and the data directory; unset: not looked at.
  std::function<Result<bind::Drift>(const config::Config& cfg)> measureDrift;
  // The only paths the installed service may write (its ProtectSystem=strict and
  // ReadWritePaths=), or nothing when the service does not restrict them or cannot be asked;
  // unset: not asked.
  std::function<std::optional<UnitPaths>()> unitWritablePaths;
  // With bind_activation=runtime or hybrid: one line for each kind of zone the daemon added at run
  // time that BIND lacks (see bind::CheckAddedZones); unset: not looked at.
  std::function<std::vector<std::string>(const config::Config& cfg)> checkAdded;
};

// The configuration found and loaded with `files`, the controller client of the daemon (made with
// `net`), and the real health check and drift measurement on `health`.
Env DefaultEnv(const config::HostParts& files, const controller::HostParts& net,
               const bind::HostParts& health);

struct Outcome {
  std::vector<std::string> problems;  // one line each, in the order found
  std::string configPath;             // as found; empty when none was
  std::size_t agents = 0;             // agents the controller listed
  // The drift report for standard output; empty when it was not measured. A drift alone is no
  // problem: a zone added a minute ago has not transferred yet, and a leftover file harms nothing.
  std::string drift;
  bool Passed() const { return problems.empty(); }
};

Outcome Run(const Options& opts, const Env& env);

}  // namespace mhaven::check
