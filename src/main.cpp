// The entry: panic guard, root check, options, and the modes (help, version and health report,
// plan, removal approval, daemon).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <ostream>
#include <pwd.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <fcntl.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/build_info.h"
#include "common/fd.h"
#include "common/format.h"
#include "common/path.h"
#include "check/check.h"
#include "check/zones.h"
#include "common/signal_capture.h"
#include "config/locator.h"
#include "controller/client.h"
#include "bind/healthcheck.h"
#include "bind/namedconf.h"
#include "host/host.h"
#include "node/node.h"
#include "node/plan.h"
#include "node/rebase.h"
#include "common/random.h"
#include "logging/logging.h"
#include "proclock/proclock.h"
#include "status/status.h"
#include "status/summary.h"
#include "common/unicode.h"

namespace {

using namespace mhaven;

struct nodeCLIOptions {
  std::string cfgPath;
  bool help = false;
  bool verbose = false;
  bool version = false;
  bool allowUnsafeConfigPath = false;
  bool check = false;
  bool approveRemoval = false;
  bool rebase = false;
  bool plan = false;
  bool zones = false;
  bool zonesAll = false;  // --zones=all
  bool askMasters = false;
  bool status = false;
  bool json = false;
};

struct parsedArgs {
  nodeCLIOptions options;
  std::vector<std::string> rest;  // words after the options; ignored
};

void printNodeUsage(std::ostream& out, const std::string& program) {
  out << "Usage of " << program << ":\n"
      << "  -c, --config <path>\n"
      << "      Path to configuration file\n"
      << "  -h, --help\n"
      << "      Show help and exit\n"
      << "  --allow-unsafe-config-path\n"
      << "      Allow config files outside safe directories and bypass symlink restrictions\n"
      << "  -v\n"
      << "      Print version and exit\n"
      << "  -version\n"
      << "      Print version and exit\n"
      << "\n"
      << "Modes besides -v (without one, the daemon runs):\n"
      << "  --check\n"
      << "      Check the configuration, the controller and BIND, changing nothing; exit 1 and one\n"
      << "      line on standard error per problem\n"
      << "  --plan\n"
      << "      Print what a full load would change in the zones file, changing nothing\n"
      << "  --approve-removal\n"
      << "      Let the running daemon apply, once, the removal it holds\n"
      << "  --rebase\n"
      << "      bind_activation=hybrid: fold the zones added at run time into the zones file with\n"
      << "      one reconfig (by the running daemon at its next tick, else here); print the outcome\n"
      << "  --zones[=all] [--ask-masters]\n"
      << "      List the zones BIND does not serve, or serves stale (=all: every zone), changing\n"
      << "      nothing; exit 1 when any\n"
      << "  --status [--json]\n"
      << "      Summarise the running daemon's status file (--json: print it); exit 0 when fresh, 1\n"
      << "      when stale or failing to commit, 3 when no daemon runs; needs no root\n"
      << "See mhavennode(8) and mhavennode.conf(5).\n";
  out.flush();
}

std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// Options take one or two dashes; a value follows as the next word or after "="; booleans take
// their bare name or "=true"/"=false". Parsing stops at the first word that is not an option, or
// after "--". Errors are written to `out` with the usage, and returned.
Result<parsedArgs> parseNodeCLIArgs(const std::vector<std::string>& args, std::ostream& out,
                                    const std::string& program) {
  nodeCLIOptions o;
  auto fail = [&](const std::string& msg) -> Result<parsedArgs> {
    out << msg << "\n";
    printNodeUsage(out, program);
    return Fail(msg);
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word.size() < 2 || word[0] != '-') {
      break;
    }
    std::size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = word.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + word);
    }
    std::optional<std::string> value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }

    bool* flag = nullptr;
    if (name == "h" || name == "help") {
      flag = &o.help;
    } else if (name == "v") {
      flag = &o.verbose;
    } else if (name == "version") {
      flag = &o.version;
    } else if (name == "allow-unsafe-config-path") {
      flag = &o.allowUnsafeConfigPath;
    } else if (name == "check") {
      flag = &o.check;
    } else if (name == "approve-removal") {
      flag = &o.approveRemoval;
    } else if (name == "rebase") {
      flag = &o.rebase;
    } else if (name == "plan") {
      flag = &o.plan;
    } else if (name == "zones" && value && *value == "all") {
      o.zones = o.zonesAll = true;
      continue;
    } else if (name == "zones") {
      flag = &o.zones;
    } else if (name == "ask-masters") {
      flag = &o.askMasters;
    } else if (name == "status") {
      flag = &o.status;
    } else if (name == "json") {
      flag = &o.json;
    } else if (name == "c" || name == "config") {
      if (!value) {
        if (i + 1 >= args.size()) {
          return fail("flag needs an argument: -" + name);
        }
        value = args[++i];
      }
      o.cfgPath = *value;
      continue;
    } else {
      return fail("flag provided but not defined: -" + name);
    }
    if (!value) {
      *flag = true;
      continue;
    }
    const auto b = parseBool(*value);
    if (!b) {
      return fail(fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name));
    }
    *flag = *b;
  }
  return parsedArgs{o, std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end())};
}

void requireRoot() {
  const uid_t euid = ::geteuid();
  if (euid == 0) {
    return;
  }
  std::string name;
  struct passwd pw{};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(euid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    name = found->pw_name;
  }
  if (name.empty()) {
    // Without a user database entry the login name can only come from the environment.
    if (const char* user = std::getenv("USER"); user != nullptr) {
      name = user;
    }
  }
  if (name.empty()) {
    name = "uid=" + std::to_string(euid);
  }
  std::fputs(fmt::format("mhavennode requires root (current user: {}). Try running with sudo.\n", name)
                 .c_str(),
             stderr);
  std::exit(1);
}

// A fatal start-up failure: the message goes to the process log (and to standard error when the
// log goes to the file only) and the process ends at once. Nothing is unwound; the system drops
// the lock and closes the log file with the process.
[[noreturn]] void fatal(const std::string& message) {
  logging::PrintFatal(message);
  std::exit(1);
}

std::string absOrAsIs(const std::string& p) {
  auto abs = path::Abs(p);
  return abs ? *abs : p;
}

int runReport(const nodeCLIOptions& o, const host::Host& h) {
  std::cout << fmt::format("mhavennode {} (built {}, commit {})\n", kVersion, kBuildTime, kCommit)
            << std::flush;
  auto loaded = config::LoadDefault(h.config, o.cfgPath, o.allowUnsafeConfigPath);
  if (!loaded) {
    std::cout << "Config: could not load (" << loaded.error().message() << ")\n" << std::flush;
    // The report of a configuration it cannot read is still a report, but a -c path that does
    // not exist is the operator's mistake, and fatal in every mode.
    return config::RequireGivenPath(o.cfgPath) ? 0 : 1;
  }
  std::cout << "Config: " << absOrAsIs(loaded->path) << "\n" << std::flush;

  // The report keeps the client's default User-Agent, and a controller that cannot be reached
  // only empties the list of masters to probe.
  auto client = controller::NewFromConfig(loaded->config, h.Controller());
  std::vector<std::string> ips;
  if (auto agents = client->FetchAgents()) {
    for (const auto& a : *agents) {
      if (!a.IP.empty()) {
        ips.push_back(a.IP);
      }
    }
  }
  const auto report = bind::RunNodeHealthCheck(h.dns, ips, loaded->config);
  std::cout << report.String() << std::flush;
  return 0;
}

// Read-only and strict: every problem is one line on standard error, and only a clean result
// exits 0, so a deployment can be gated on it.
int runCheck(const nodeCLIOptions& o, const host::Host& h) {
  check::Outcome outcome;
  std::string logged;
  {
    // What the parts log on the way (a retried request, a detected program) is context, not a
    // finding: it goes to standard output, and standard error holds the problems alone.
    logging::Capture capture;
    outcome = check::Run({o.cfgPath, o.allowUnsafeConfigPath},
                         check::DefaultEnv(h.config, h.Controller(), h.dns));
    logged = capture.Text();
  }
  std::cout << logged << outcome.drift;
  for (const auto& line : outcome.problems) {
    std::cerr << line << "\n";
  }
  std::cerr << std::flush;
  if (!outcome.Passed()) {
    std::cout << fmt::format("check: {} problem{} found\n", outcome.problems.size(),
                             outcome.problems.size() == 1 ? "" : "s")
              << std::flush;
    return 1;
  }
  std::cout << fmt::format("check: passed ({}, {} agents)\n", absOrAsIs(outcome.configPath),
                           outcome.agents)
              << std::flush;
  return 0;
}

// Prints what a full load would change in the zones file; reads the controller and the file
// and changes nothing. A controller that cannot be read fails the plan (exit 1): a plan made
// without its data would list every zone as removed.
int runPlan(const nodeCLIOptions& o, const host::Host& h) {
  auto loaded = config::LoadDefault(h.config, o.cfgPath, o.allowUnsafeConfigPath);
  if (!loaded) {
    std::cout << "Config: could not load (" << loaded.error().message() << ")\n" << std::flush;
    return 1;
  }
  std::cout << "Config: " << absOrAsIs(loaded->path) << "\n" << std::flush;
  auto client = controller::NewFromConfig(loaded->config, h.Controller());
  client->SetUserAgent(std::string("mhavennode/") + kVersion);
  const config::Config& cfg = loaded->config;
  node::AddedZonesReader readAdded;
  if (cfg.RuntimeActivation() || cfg.HybridActivation()) {
    readAdded = [&] {
      return bind::ReadAddedZones(h.dns.checker, cfg.NamedConfPath,
                                  cfg.HybridActivation() ? cfg.ZoneFile : std::string());
    };
  }
  auto plan = node::MakePlan(*client, cfg, readAdded);
  if (!plan) {
    std::cout << "Plan: " << plan.error().message() << "\n" << std::flush;
    return 1;
  }
  std::cout << plan->String() << std::flush;
  return 0;
}

// Lets the running daemon apply the removal it holds, once: the approval names the held
// removal as the daemon last published it, so a removal that changed in the meantime is not
// let through.
int runApproveRemoval(const host::Host& h) {
  const std::string statusPath = h.status->Dir() + "/mhavennode-status.json";
  auto text = ReadFile(statusPath, O_NOFOLLOW);
  if (!text) {
    std::cout << fmt::format(
                     "cannot read {}: {} \u2014 is mhavennode running with max_removal_percent "
                     "set?\n",
                     statusPath, text.error())
              << std::flush;
    return 1;
  }
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    std::cout << fmt::format("cannot read {}: not a status file\n", statusPath) << std::flush;
    return 1;
  }
  const auto held = doc.find("removal_held");
  const auto id = doc.find("removal_held_id");
  if (held == doc.end() || !held->is_boolean() || !held->get<bool>() || id == doc.end() ||
      !id->is_string() || id->get<std::string>().empty()) {
    std::cout << fmt::format("no removal is held (per {}): nothing to approve\n", statusPath)
              << std::flush;
    return 1;
  }
  const std::string heldId = id->get<std::string>();
  const auto pending = doc.value("removal_pending", std::int64_t{0});
  if (auto st = node::WriteRemovalApproval(h.status->Dir(), heldId); !st) {
    std::cout << fmt::format("cannot write the approval: {}\n", st.error()) << std::flush;
    return 1;
  }
  std::cout << fmt::format(
                   "approved the held removal {} ({} zones); mhavennode applies it at its next "
                   "tick and logs \"[write] held removal {} approved by the operator\"\n",
                   heldId, pending, heldId)
            << std::flush;
  return 0;
}

// Which zones BIND does not serve, or serves stale; exits 1 when any, so a monitor can run it.
int runZones(const nodeCLIOptions& o, const host::Host& h) {
  auto loaded = config::LoadDefault(h.config, o.cfgPath, o.allowUnsafeConfigPath);
  if (!loaded) {
    std::cerr << "Config: could not load (" << loaded.error().message() << ")\n" << std::flush;
    return 1;
  }
  auto env = check::DefaultZonesEnv(
      [&h](const config::Config& cfg) -> std::unique_ptr<controller::Api> {
        auto client = controller::NewFromConfig(cfg, h.Controller());
        client->SetUserAgent(std::string("mhavennode/") + kVersion);
        return client;
      },
      h.status->Dir());
  // Requests to the controller log their retries; the report on standard output stays clean.
  logging::Capture quiet;
  return check::RunZones(loaded->config, {.all = o.zonesAll, .askMasters = o.askMasters}, env, std::cout,
                         std::cerr);
}

// The daemon's state for a person (or a monitor, by the exit status). Reads only files that the
// daemon leaves readable to everyone, so it needs no root; the configuration, when readable,
// gives the tick interval and the metrics file.
int runStatus(const nodeCLIOptions& o) {
  const std::string statusPath = std::string(status::kDir) + "/mhavennode-status.json";
  status::SummaryInput in;
  in.statusPath = statusPath;
  in.now = std::chrono::system_clock::now();
  in.terminal = ::isatty(STDOUT_FILENO) == 1;
  if (auto text = ReadFile(statusPath, O_NOFOLLOW)) {
    in.status = std::move(*text);
  } else {
    in.statusError = text.error().message();
  }
  {
    // Only root reads the configuration (mode 0600); anyone else gets the default interval.
    logging::Capture quiet;
    if (::geteuid() == 0 || !o.cfgPath.empty()) {
      if (auto loaded = config::LoadDefault(host::Real().config, o.cfgPath, o.allowUnsafeConfigPath)) {
        if (loaded->config.Interval > 0) {
          in.interval = std::chrono::seconds(loaded->config.Interval);
        }
        if (!loaded->config.MetricsFile.empty()) {
          if (auto metrics = ReadFile(loaded->config.MetricsFile, O_NOFOLLOW)) {
            in.metrics = std::move(*metrics);
          }
        }
      }
    }
  }
  if (in.status) {
    if (const auto pid = status::StatusPid(*in.status)) {
      // A pid the kernel has since given to another program is no daemon.
      auto comm = ReadFile(fmt::format("/proc/{}/comm", *pid));
      in.running = comm && unicode::TrimSpace(*comm) == "mhavennode";
    }
  }
  const status::Summary summary = status::Summarize(in, o.json);
  std::cout << summary.text << std::flush;
  return summary.exitCode;
}

int runDaemon(const nodeCLIOptions& o, const host::Host& h) {
  // From here on a SIGHUP, SIGUSR1 or SIGUSR2 can no longer end the daemon, not even during
  // start-up; they wait, blocked, until the signal capture reads them.
  if (auto held = SignalCapture::HoldOperatorSignals(); !held) {
    fatal("startup: " + held.error().message());
  }
  // The lock comes first: a second instance must fail before it touches the log or the
  // configuration.
  auto lock = proclock::Acquire("mhavennode", h.lockDirs);
  if (!lock) {
    fatal("startup: " + lock.error().message());
  }
  auto logFile = logging::SetupOutput("/var/log/mhavennode.log");
  if (!logFile) {
    fatal(logFile.error().message());
  }
  auto loaded = config::LoadDefault(h.config, o.cfgPath, o.allowUnsafeConfigPath);
  if (!loaded) {
    fatal("load config: " + loaded.error().message());
  }
  if (auto valid = loaded->config.ValidateForDaemon(loaded->path); !valid) {
    fatal("config: " + valid.error().message());
  }
  // Zones added at run time that BIND also finds in an included file make its next reconfig
  // fail and its next start abort: never begin adding them in that state.
  if (auto runtime = bind::CheckRuntimeActivation(h.dns.bind, loaded->config); !runtime) {
    fatal("config: " + runtime.error().message());
  }
  if (auto hybrid = bind::CheckHybridActivation(h.dns.bind, loaded->config); !hybrid) {
    fatal("config: " + hybrid.error().message());
  }
  if (loaded->config.Daemonize) {
    logging::Print("[compat] DAEMONIZE=TRUE is deprecated and ignored in systemd mode");
  }
  logging::Printf("[config] Using: {}", absOrAsIs(loaded->path));

  auto client = controller::NewFromConfig(loaded->config, h.Controller());
  client->SetUserAgent(std::string("mhavennode/") + kVersion);
  auto node = node::New(*client, kVersion, kBuildTime, kCommit, loaded->config, h.Node());

  // Signals are captured only now, once nothing else has started a thread, so every thread the
  // node or the HTTP layer starts inherits the blocked mask and none of them can die of SIGTERM.
  SignalCapture signals([](int sig) {
    logging::Printf("[signal] {} received and ignored", sig == SIGUSR1 ? "SIGUSR1" : "SIGUSR2");
  });
  if (auto started = signals.Start(); !started) {
    fatal("startup: " + started.error().message());
  }
  node->SetResyncRequests([&signals] { return signals.TakeHangup(); });
  node->Run(signals.token());
  const int stopSignal = signals.StopSignal();
  logging::Printf("[shutdown] {}; exiting",
                  stopSignal == SIGINT    ? "SIGINT received"
                  : stopSignal == SIGTERM ? "SIGTERM received"
                                          : "stop requested");

  // Shutdown in the reverse order of start-up: signals get their default effect back, then the
  // log file is closed, then the lock is released (the destructors of `logFile` and `lock`).
  signals.Stop();
  return 0;
}

// Folds the zones added at run time into the zones file. A running daemon holds the lock and
// BIND's state: it is asked, and does it at its next tick; without one it is done here, under the
// daemon's lock so that none starts meanwhile.
int runRebase(const nodeCLIOptions& o, const host::Host& h) {
  auto loaded = config::LoadDefault(h.config, o.cfgPath, o.allowUnsafeConfigPath);
  if (!loaded) {
    std::cout << "Config: could not load (" << loaded.error().message() << ")\n" << std::flush;
    return 1;
  }
  const config::Config& cfg = loaded->config;
  if (!cfg.HybridActivation()) {
    std::cout << fmt::format("rebase: bind_activation is {}; only hybrid has zones added at run time to "
                             "fold into the zones file\n",
                             Quote(cfg.BindActivation))
              << std::flush;
    return 1;
  }
  if (auto lock = proclock::Acquire("mhavennode", h.lockDirs)) {
    if (auto st = bind::CheckHybridActivation(h.dns.bind, cfg); !st) {
      std::cout << "rebase: " << st.error().message() << "\n" << std::flush;
      return 1;
    }
    node::Env env = node::EnvFor(cfg, h.Node());
    auto done = env.activation->Rebase(bind::Target{cfg.ZoneFile, cfg.ZoneTemplate, cfg.RndcPath});
    std::cout << "rebase: " << (done ? *done : "failed: " + done.error().message()) << "\n" << std::flush;
    return done ? 0 : 1;
  }
  const std::string dir = h.status->Dir();
  const std::string id = fmt::format("{:016x}", SystemRandom().Uint64());
  if (auto st = node::WriteRebaseRequest(dir, id); !st) {
    std::cout << fmt::format("rebase: cannot ask the running daemon: {}\n", st.error()) << std::flush;
    return 1;
  }
  std::cout << fmt::format("rebase: asked the running daemon ({}); it folds the zones at its next tick\n", id)
            << std::flush;
  const auto limit = node::RebaseTakeLimit(cfg.Interval);
  auto wait = node::AwaitRebase(dir, id, *h.clock, limit,
                                [&h] { return !proclock::Acquire("mhavennode", h.lockDirs).has_value(); });
  switch (wait.end) {
    case node::RebaseWaitEnd::kAnswered:
      std::cout << "rebase: " << (wait.result.ok ? "" : "failed: ") << wait.result.text << "\n" << std::flush;
      return wait.result.ok ? 0 : 1;
    case node::RebaseWaitEnd::kNotTaken:
      if (wait.notWithdrawn) {
        std::cout
            << fmt::format(
                   "rebase: the running daemon did not take the request within {}, and it cannot "
                   "be withdrawn ({}): the daemon may still take it and fold the zones at a later "
                   "tick \u2014 remove the request file to stop that, or see the daemon's log and "
                   "mhavennode --status for the outcome\n",
                   FormatDuration(limit), *wait.notWithdrawn)
            << std::flush;
        return 1;
      }
      std::cout << fmt::format("rebase: the running daemon did not take the request within {}; it is withdrawn "
                               "and nothing was folded \u2014 the daemon may be stuck in a long tick (see its "
                               "log and mhavennode --status); run mhavennode --rebase again\n",
                               FormatDuration(limit))
                << std::flush;
      return 1;
    case node::RebaseWaitEnd::kDaemonStopped:
      if (wait.notWithdrawn) {
        std::cout
            << fmt::format(
                   "rebase: the daemon stopped before it answered, and its request cannot be "
                   "withdrawn ({}): a daemon started later may take it and fold the zones unasked "
                   "\u2014 remove the request file before starting the daemon again\n",
                   *wait.notWithdrawn)
            << std::flush;
        return 1;
      }
      break;
  }
  std::cout << "rebase: the daemon stopped before it answered; run mhavennode --rebase again\n" << std::flush;
  return 1;
}

int run(int argc, char** argv) {
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "mhavennode";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Help is for anyone who wants to know how to run the program; everything else, a command
  // line error included, is for root only.
  std::ostringstream parseErrors;
  auto parsed = parseNodeCLIArgs(args, parseErrors, program);
  if (parsed && parsed->options.help) {
    printNodeUsage(std::cout, program);
    return 0;
  }
  // Like help, for anyone: it reads what the daemon publishes for everyone.
  if (parsed && parsed->options.status) {
    return runStatus(parsed->options);
  }
  requireRoot();
  if (!parsed) {
    std::cerr << parseErrors.str() << std::flush;
    logging::Printf("invalid flags: {}", parsed.error());
    return 2;
  }
  const nodeCLIOptions& o = parsed->options;
  const host::Host h = host::Real();
  if (o.verbose || o.version) {
    return runReport(o, h);
  }
  if (o.check) {
    return runCheck(o, h);
  }
  if (o.approveRemoval) {
    return runApproveRemoval(h);
  }
  if (o.rebase) {
    return runRebase(o, h);
  }
  if (o.plan) {
    return runPlan(o, h);
  }
  if (o.zones) {
    return runZones(o, h);
  }
  return runDaemon(o, h);
}

std::string describeCurrentException() {
  const auto ep = std::current_exception();
  if (!ep) {
    return "terminate called without an active exception";
  }
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Last resort for what escapes the guard in main: an exception leaving another thread or a
// noexcept function.
[[noreturn]] void onTerminate() {
  logging::Printf("fatal: panic: {}", describeCurrentException());
  std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(onTerminate);
  try {
    return run(argc, argv);
  } catch (...) {
    // The daemon's lock and log file have been released by the unwinding that brought us here.
    logging::Printf("fatal: panic: {}", describeCurrentException());
    return 2;
  }
}
