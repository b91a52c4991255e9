/*
 * Runs the read-only deployment check. Run loads the configuration strictly, then checks the
 * metrics file's directory, asks the controller for its agents, runs the health check on those
 * agents' addresses, and may also measure drift and check zones added at run time. Each step
 * appends lines to Outcome::problems and the run goes on; only a failed load returns early.
 * DefaultEnv binds every Env function to the real host parts. ParseUnitPaths turns systemctl's
 * output into the paths the sandboxed service may write, which the metrics check compares with the
 * directory.
 */
#include "check/check.h"

#include <cerrno>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/build_info.h"
#include "common/path.h"
#include "common/process.h"
#include "config/locator.h"
#include "controller/client.h"

namespace mhaven::check {

namespace {

// The health check's failures, one line each: its own items, then every master that cannot be
// reached by ping or on TCP port 53.
void addHealthProblems(const bind::HealthReport& report, std::vector<std::string>& problems) {
  // Each failed item of the health report becomes its own line tagged [health].
  for (const auto& r : report.Results) {
    if (!r.OK) {
      problems.push_back(fmt::format("[health] {}: {}", r.Check, r.Message));
    }
  }
  // A master fails if either reachability test fails; its summary tells which.
  for (const auto& c : report.NodeConns) {
    if (!c.PingOK || !c.TCP53OK) {
      problems.push_back(fmt::format("[health] master {}: {}", c.IP, c.Summary));
    }
  }
}

// The metrics file is replaced in its directory after every tick; the daemon only logs, once,
// that it cannot, so a directory it will never be able to write is found here.
void addMetricsFileProblems(const config::Config& cfg, const Env& env,
                            std::vector<std::string>& problems) {
  if (cfg.MetricsFile.empty()) {
    return;
  }
  // The directory is what is tested, since the file itself may not exist yet and is replaced
  // there.
  const std::string dir = path::Dir(path::Clean(cfg.MetricsFile));
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    // errno is saved at once so that no later call can overwrite it before the message is built.
    const int err = errno;
    problems.push_back(fmt::format(
        "[config] metrics_file {}: directory {}: {} \u2014 create it or change metrics_file",
        cfg.MetricsFile, dir, Error::FromErrno(err).message()));
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    problems.push_back(fmt::format("[config] metrics_file {}: {} is not a directory \u2014 change metrics_file",
                                   cfg.MetricsFile, dir));
    return;
  }
  // access() tests with the real user and group IDs, so the result holds for the user running the
  // check.
  if (::access(dir.c_str(), W_OK) != 0) {
    const int err = errno;
    problems.push_back(fmt::format(
        "[config] metrics_file {}: directory {} is not writable: {} \u2014 change metrics_file or "
        "the directory",
        cfg.MetricsFile, dir, Error::FromErrno(err).message()));
    return;
  }
  // Without the function, or when the unit does not restrict writes, passing the plain permission
  // test is enough.
  if (!env.unitWritablePaths) {
    return;
  }
  const auto unit = env.unitWritablePaths();
  if (!unit) {
    return;
  }
  for (const auto& w : unit->writable) {
    const std::string base = path::Clean(w);
    // The directory passes when it equals a listed path or lies below one, and "/" covers all; the
    // added "/" keeps "/var/lib/bind2" from matching "/var/lib/bind".
    if (dir == base || base == "/" || dir.starts_with(base + "/")) {
      return;
    }
  }
  problems.push_back(fmt::format(
      "[config] metrics_file {}: directory {} is read-only under {} (not in its "
      "ReadWritePaths=) \u2014 add it with systemctl edit {}, or change metrics_file",
      cfg.MetricsFile, dir, unit->unit, unit->unit));
}

}  // namespace

std::optional<UnitPaths> ParseUnitPaths(const std::string& unit, const std::string& shown) {
  std::string load;
  std::string protect;
  std::string writable;
  // Lines are KEY=VALUE; a later line with the same key replaces the earlier value, and a last
  // line without a line feed ends at the end of the text.
  for (std::size_t at = 0; at < shown.size();) {
    auto nl = shown.find('\n', at);
    if (nl == std::string::npos) {
      nl = shown.size();
    }
    const std::string_view line(shown.data() + at, nl - at);
    at = nl + 1;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    const auto key = line.substr(0, eq);
    const std::string value(line.substr(eq + 1));
    if (key == "LoadState") {
      load = value;
    } else if (key == "ProtectSystem") {
      protect = value;
    } else if (key == "ReadWritePaths") {
      writable = value;
    }
  }
  // Only "strict" makes the whole file system read-only but for the listed paths; "full" and
  // "yes" leave /var and /run writable, and a missing unit says nothing.
  if (load != "loaded" || protect != "strict") {
    return std::nullopt;
  }
  UnitPaths out{unit, {}};
  // Splits on single spaces and drops the empty pieces that doubled spaces leave, so
  // "-/var/lib/bind /run/x" gives "/var/lib/bind" and "/run/x".
  for (std::size_t at = 0; at < writable.size();) {
    auto sp = writable.find(' ', at);
    if (sp == std::string::npos) {
      sp = writable.size();
    }
    std::string p = writable.substr(at, sp - at);
    at = sp + 1;
    if (p.starts_with('-')) {
      p.erase(0, 1);
    }
    if (!p.empty()) {
      out.writable.push_back(std::move(p));
    }
  }
  return out;
}

Env DefaultEnv(const config::HostParts& files, const controller::HostParts& net,
               const bind::HostParts& health) {
  Env e;
  e.config = files;
  // Each call makes a new client that carries the program's version in its user agent.
  e.newClient = [net](const config::Config& cfg) -> std::unique_ptr<controller::Api> {
    auto client = controller::NewFromConfig(cfg, net);
    client->SetUserAgent(std::string("mhavennode/") + kVersion);
    return client;
  };
  e.healthCheck = [health](const std::vector<std::string>& nodeIPs, const config::Config& cfg) {
    return bind::RunNodeHealthCheck(health, nodeIPs, cfg);
  };
  e.measureDrift = [bind = health.bind](const config::Config& cfg) {
    return bind::MeasureNodeDrift(bind, cfg);
  };
  // Asks systemd with a ten-second limit; if systemctl fails, or the unit is not loaded with
  // ProtectSystem=strict, the sandbox is not tested.
  e.unitWritablePaths = []() -> std::optional<UnitPaths> {
    constexpr const char* kUnit = "mhavennode.service";
    const auto shown = proc::Run({"systemctl",
                                  {"show", "-p", "LoadState", "-p", "ProtectSystem", "-p",
                                   "ReadWritePaths", kUnit},
                                  std::chrono::seconds(10),
                                  proc::Capture::kStdout});
    if (!shown.ok()) {
      return std::nullopt;
    }
    return ParseUnitPaths(kUnit, shown.output);
  };
  e.checkAdded = [checker = health.checker](const config::Config& cfg) {
    return bind::CheckNodeAddedZones(checker, cfg);
  };
  return e;
}

Outcome Run(const Options& opts, const Env& env) {
  Outcome out;
  // LoadForCheck may add problems of its own; a failed load ends the run because every later step
  // needs the configuration.
  auto loaded = config::LoadForCheck(env.config, opts.cfgPath, opts.allowUnsafeConfigPath,
                                     out.problems);
  if (!loaded) {
    out.problems.push_back(fmt::format("[config] could not load: {}", loaded.error().message()));
    return out;
  }
  out.configPath = loaded->path;
  const config::Config& cfg = loaded->config;
  for (const auto& p : cfg.DaemonProblems(loaded->path)) {
    out.problems.push_back(fmt::format("[config] {}", p));
  }
  addMetricsFileProblems(cfg, env, out.problems);

  std::vector<std::string> ips;
  // Without both a controller and a token nobody is asked, and the health check runs with no
  // master addresses.
  if (!cfg.Controller.empty() && !cfg.Token.empty()) {
    auto client = env.newClient(cfg);
    auto agents = client->FetchAgents();
    if (!agents) {
      out.problems.push_back(fmt::format("[controller] agents: {}", agents.error().message()));
    } else {
      // Every listed agent is counted, but only those with an address take part in the health
      // check.
      out.agents = agents->size();
      for (const auto& a : *agents) {
        if (!a.IP.empty()) {
          ips.push_back(a.IP);
        }
      }
    }
  }
  addHealthProblems(env.healthCheck(ips, cfg), out.problems);
  // A measured drift goes to out.drift and not to problems; only a failure to measure it is a
  // problem.
  if (env.measureDrift) {
    if (auto drift = env.measureDrift(cfg)) {
      out.drift = drift->String();
    } else {
      out.problems.push_back(fmt::format("[drift] {}", drift.error().message()));
    }
  }
  // Unlike a drift, a zone the daemon added and BIND lost is a fault: it is not served until the
  // daemon notices, and not at all while BIND's configuration drops added zones.
  if (env.checkAdded && (cfg.RuntimeActivation() || cfg.HybridActivation())) {
    for (auto& line : env.checkAdded(cfg)) {
      out.problems.push_back(std::move(line));
    }
  }
  return out;
}

}  // namespace mhaven::check
