// The program as operators meet it: command line, exit statuses, configuration search under /etc,
// the instance lock and the log output. Every run as root happens in a private mount namespace
// with its own /run, /var/log and /etc, so the machine's own files are never touched.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sys/stat.h>

#include "common/build_info.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "support/test_controller.h"

namespace mhaven {
namespace {

using testing::Binary;
using testing::ChildResult;
using testing::ChildSpec;
using testing::RunChild;
using testing::ShellQuote;
using testing::TempDir;
using testing::TestController;
using testing::WriteFile;

std::string usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -c, --config <path>\n"
         "      Path to configuration file\n"
         "  -h, --help\n"
         "      Show help and exit\n"
         "  --allow-unsafe-config-path\n"
         "      Allow config files outside safe directories and bypass symlink restrictions\n"
         "  -v\n"
         "      Print version and exit\n"
         "  -version\n"
         "      Print version and exit\n"
         "\n"
         "Modes besides -v (without one, the daemon runs):\n"
         "  --check\n"
         "      Check the configuration, the controller and BIND, changing nothing; exit 1 and one\n"
         "      line on standard error per problem\n"
         "  --plan\n"
         "      Print what a full load would change in the zones file, changing nothing\n"
         "  --approve-removal\n"
         "      Let the running daemon apply, once, the removal it holds\n"
         "  --rebase\n"
         "      bind_activation=hybrid: fold the zones added at run time into the zones file with\n"
         "      one reconfig (by the running daemon at its next tick, else here); print the outcome\n"
         "  --zones[=all] [--ask-masters]\n"
         "      List the zones BIND does not serve, or serves stale (=all: every zone), changing\n"
         "      nothing; exit 1 when any\n"
         "  --status [--json]\n"
         "      Summarise the running daemon's status file (--json: print it); exit 0 when fresh, 1\n"
         "      when stale or failing to commit, 3 when no daemon runs; needs no root\n"
         "See mhavennode(8) and mhavennode.conf(5).\n";
}

std::string versionLine() {
  return std::string("mhavennode ") + kVersion + " (built " + kBuildTime + ", commit " + kCommit +
         ")\n";
}

// Removes the process log's date and time prefixes.
std::string unprefixed(const std::string& text) {
  static const std::regex prefix(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_replace(text, prefix, "$1");
}

// The daemon as root, isolated, with INVOCATION_ID unset unless the test sets it.
ChildResult runIsolated(std::vector<std::string> argv, const std::string& setup = "",
                        const std::string& cwd = "", std::vector<std::string> env = {}) {
  ChildSpec spec;
  spec.argv = std::move(argv);
  spec.isolate = true;
  spec.setup = setup;
  spec.cwd = cwd;
  spec.setEnv = std::move(env);
  spec.unsetEnv = {"INVOCATION_ID", "MHAVENAGENT_CONFIG", "MHAVENNODE_CONFIG", "MHAVEN_CONFIG"};
  return RunChild(spec);
}

// Every mode needs root; help does not, so that anyone can read how to run the program.
TEST(Entry, EveryModeNeedsRoot) {
  struct Case {
    uid_t uid;
    std::vector<std::string> env;
    std::string shown;
  };
  const Case cases[] = {
      {65534, {}, "nobody"},
      // No user database entry: the name from the environment, else the numeric id.
      {54321, {"USER=alice"}, "alice"},
      {54321, {}, "uid=54321"},
  };
  for (const auto& c : cases) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-v"}, {"-x"}, {"--check"}, {"--plan"}, {"--approve-removal"},
          {"--rebase"}, {"--zones"}, {}}) {
      SCOPED_TRACE(c.shown + " " + (args.empty() ? "(daemon)" : args[0]));
      ChildSpec spec;
      spec.argv = {Binary()};
      spec.argv.insert(spec.argv.end(), args.begin(), args.end());
      spec.uid = c.uid;
      spec.unsetEnv = {"USER"};
      spec.setEnv = c.env;
      spec.isolate = true;
      const auto r = RunChild(spec);
      EXPECT_EQ(r.exitCode, 1) << r.failure;
      EXPECT_EQ(r.err,
                "mhavennode requires root (current user: " + c.shown + "). Try running with sudo.\n");
      EXPECT_EQ(r.out, "");
    }
    ChildSpec help;
    help.argv = {Binary(), "--help"};
    help.uid = c.uid;
    help.unsetEnv = {"USER"};
    help.setEnv = c.env;
    help.isolate = true;
    const auto r = RunChild(help);
    EXPECT_EQ(r.exitCode, 0) << r.failure;
    EXPECT_EQ(r.out, usage(Binary()));
    EXPECT_EQ(r.err, "");
  }
}

TEST(Entry, InvalidCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-v", "--nope=1"}, "flag provided but not defined: -nope"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"-h=maybe"}, "invalid boolean value \"maybe\" for -h: parse error"},
      {{"-v="}, "invalid boolean value \"\" for -v: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    std::vector<std::string> argv = {Binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = runIsolated(argv);
    EXPECT_EQ(r.exitCode, 2) << r.failure;
    EXPECT_EQ(unprefixed(r.err), c.msg + "\n" + usage(Binary()) + "invalid flags: " + c.msg + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(Entry, HelpWinsOverEverything) {
  const std::vector<std::string> cases[] = {
      {"-h"}, {"--help"}, {"-help=true"}, {"-h", "-v"}, {"-version", "-c", "/x", "--h"},
      {"-h", "--allow-unsafe-config-path"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> argv = {Binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = runIsolated(argv);
    EXPECT_EQ(r.exitCode, 0) << r.failure;
    EXPECT_EQ(r.out, usage(Binary()));
    EXPECT_EQ(r.err, "");
  }
}

// The report's first two lines show which configuration the options select.
TEST(Entry, ReportShowsTheConfigurationChosen) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  for (const char* name : {"a.conf", "b.conf", "mhavennode.conf"}) {
    WriteFile(dir.Join(name), "token=t\n", 0600);
  }
  ASSERT_EQ(::mkdir(dir.Join("sub").c_str(), 0755), 0);
  struct Case {
    std::vector<std::string> args;
    std::string config;
  };
  const Case cases[] = {
      {{"-v", "-c", "a.conf"}, dir.Join("a.conf")},
      {{"-version", "--config=a.conf"}, dir.Join("a.conf")},
      {{"--v", "-config", "a.conf", "--c=b.conf"}, dir.Join("b.conf")},
      {{"-v", "-c", "a.conf", "stray.txt", "-c", "b.conf"}, dir.Join("a.conf")},
      {{"-v", "--", "-x"}, dir.Join("mhavennode.conf")},
      {{"-v=false", "-version=1"}, dir.Join("mhavennode.conf")},
      {{"-v", "-c", "sub"},
       "could not load (refusing non-regular config path \"sub\" (mode=drwxr-xr-x))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> argv = {Binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = runIsolated(argv, "", dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.failure << r.err;
    const std::string want = versionLine() + "Config: " + c.config + "\n";
    EXPECT_EQ(r.out.substr(0, want.size()), want);
  }
}

// Searches and repairs that involve /etc, in the namespace's own /etc.
TEST(Entry, EtcCandidatesRolesAndRepairs) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string agentCopy = dir.Join("mhavenagent");
  const std::string outside = dir.Join("outside.conf");
  const std::string bothFiles =
      "printf 'token=agent\\n' > /etc/mhavenagent.conf\n"
      "printf 'token=node\\n' > /etc/mhavennode.conf\n"
      "chmod 600 /etc/mhaven*.conf\n";
  struct Case {
    std::string name;
    std::string setup;
    std::vector<std::string> args;
    std::string config;  // what follows "Config: "
    std::string log = "";    // standard error without prefixes
    std::string after = "";  // shell commands whose output is appended to standard output
    std::string afterOut = "";
  };
  const std::vector<Case> cases = {
      {"node program reads the node file", bothFiles, {Binary(), "-v"}, "/etc/mhavennode.conf"},
      {"other names read the agent file", bothFiles + "cp " + ShellQuote(Binary()) + " " +
                                              ShellQuote(agentCopy) + "\n",
       {agentCopy, "-v"}, "/etc/mhavenagent.conf"},
      {"mode repaired",
       "printf 'token=x\\n' > /etc/mhavennode.conf; chmod 644 /etc/mhavennode.conf\n",
       {Binary(), "-v"}, "/etc/mhavennode.conf",
       "[config] fixed permissions on /etc/mhavennode.conf: 644 -> 0600\n",
       "stat -c '%a %u' /etc/mhavennode.conf", "600 0\n"},
      {"owner repaired, group kept",
       "printf 'token=x\\n' > /etc/mhavennode.conf; chown 1000:1000 /etc/mhavennode.conf; chmod "
       "600 /etc/mhavennode.conf\n",
       {Binary(), "-v"}, "/etc/mhavennode.conf",
       "[config] fixed owner on /etc/mhavennode.conf: uid=1000 -> uid=0\n",
       "stat -c '%a %u %g' /etc/mhavennode.conf", "600 0 1000\n"},
      {"symlink refused",
       "printf 'token=x\\n' > " + ShellQuote(outside) + "; chmod 600 " + ShellQuote(outside) +
           "; ln -s " + ShellQuote(outside) + " /etc/mhavennode.conf\n",
       {Binary(), "-v"},
       "could not load (refusing symlink config path \"/etc/mhavennode.conf\" for safety (use "
       "--allow-unsafe-config-path to override))"},
      {"symlink followed once with the override",
       "printf 'token=x\\n' > " + ShellQuote(outside) + "; chmod 644 " + ShellQuote(outside) +
           "; ln -s " + ShellQuote(outside) + " /etc/mhavennode.conf\n",
       {Binary(), "-v", "--allow-unsafe-config-path"}, "/etc/mhavennode.conf",
       "[config] fixed permissions on " + outside + ": 644 -> 0600\n",
       "stat -c '%a' " + ShellQuote(outside), "600\n"},
      {"outside the allowed directories",
       "printf 'token=x\\n' > " + ShellQuote(outside) + "; chmod 644 " + ShellQuote(outside) + "\n",
       {Binary(), "-v", "-c", outside},
       "could not load (refusing config path \"" + outside +
           "\": path is outside allowed directories (" + outside +
           ") (allowed base directories: /etc, executable dir, current working directory; use "
           "--allow-unsafe-config-path to override))",
       "", "stat -c '%a' " + ShellQuote(outside), "644\n"},
      {"outside accepted and repaired with the override",
       "printf 'token=x\\n' > " + ShellQuote(outside) + "; chmod 644 " + ShellQuote(outside) + "\n",
       {Binary(), "-v", "-c", outside, "--allow-unsafe-config-path"}, outside,
       "[config] fixed permissions on " + outside + ": 644 -> 0600\n",
       "stat -c '%a' " + ShellQuote(outside), "600\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(outside.c_str());
    // Run the program and then the check from one shell, inside one namespace.
    std::string script = "\"$@\"; rc=$?; " + (c.after.empty() ? "" : c.after + "; ") + "exit $rc";
    std::vector<std::string> argv = {"sh", "-c", script, "sh"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = runIsolated(argv, c.setup, "/");
    EXPECT_EQ(r.exitCode, 0) << r.failure << r.err;
    const std::string head = versionLine() + "Config: " + c.config + "\n";
    if (c.config.starts_with("could not load")) {
      EXPECT_EQ(r.out, head + c.afterOut);
    } else {
      // A loaded configuration is followed by the health report (no controller here, so no
      // connectivity section), then whatever the check printed.
      EXPECT_EQ(r.out.substr(0, head.size()), head);
      EXPECT_NE(r.out.find("\n  DNS Health Check (NODE (slave))\n"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("Master Connectivity"), std::string::npos) << r.out;
      EXPECT_TRUE(r.out.ends_with("\n\n" + c.afterOut)) << r.out;
    }
    EXPECT_EQ(unprefixed(r.err), c.log);
  }
}

// The report asks the controller for the agents: an agent without an address is left out, two
// agents sharing one are probed twice, and the daemon's User-Agent is not sent.
TEST(Entry, ReportProbesTheAgentsTheControllerLists) {
  TestController ctl;
  ctl.SetState({{"agents", nlohmann::json::array({
                               {{"id", 1}, {"name", "a"}, {"IP", "127.0.0.1"}},
                               {{"id", 2}, {"name", "b"}, {"IP", ""}},
                               {{"id", 3}, {"name", "c"}, {"IP", "127.0.0.1"}},
                           })}});
  const std::string setup = "printf 'controller_url=" + ctl.host() + "\\ntoken=" + ctl.token() +
                            "\\nallow_insecure_certs=yes\\n' > /etc/mhavennode.conf\n"
                            "chmod 600 /etc/mhavennode.conf\n";
  const auto r = runIsolated({Binary(), "-v"}, setup, "/");
  EXPECT_EQ(r.exitCode, 0) << r.failure << r.err;
  EXPECT_NE(r.out.find("\n  Master (agent) IPs: 127.0.0.1, 127.0.0.1\n"), std::string::npos)
      << r.out;
  const auto conn = r.out.find("  Master Connectivity (can I reach the agents?)\n");
  ASSERT_NE(conn, std::string::npos) << r.out;
  std::size_t lines = 0;
  for (auto at = r.out.find("\n    127.0.0.1 ", conn); at != std::string::npos;
       at = r.out.find("\n    127.0.0.1 ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << r.out;
  bool sawAgents = false;
  for (const auto& req : ctl.Requests()) {
    if (req.value("path", "") == "/api/servers/agents") {
      sawAgents = true;
      EXPECT_FALSE(req.dump().find("mhavennode/") != std::string::npos) << req.dump();
    }
  }
  EXPECT_TRUE(sawAgents);
}

const std::string kGoodConfig =
    "printf 'controller_url=https://127.0.0.1:1\\ntoken=secret\\ndaemonize=yes\\n' > "
    "/etc/mhavennode.conf\nchmod 600 /etc/mhavennode.conf\n";

// Shell helpers: whether a process is still running (a zombie is not), and how to stop a
// daemon once its start-up has finished. SIGTERM only means an orderly stop once the daemon has
// taken over its signals, so it is sent after start-up has been given time to settle; a daemon
// that ends by itself before that is simply collected.
const std::string kShellHelpers = R"(
alive() { s=$(ps -o stat= -p "$1" 2>/dev/null); [ -n "$s" ] && [ "${s#Z}" = "$s" ]; }
waitfor() {  # pid file pattern
  i=0
  while alive "$1" && ! grep -q "$3" "$2" 2>/dev/null && [ $i -lt 400 ]; do
    i=$((i+1)); sleep 0.05
  done
}
stop() {  # pid
  i=0
  while alive "$1" && [ $i -lt 40 ]; do i=$((i+1)); sleep 0.05; done
  kill -TERM "$1" 2>/dev/null
  wait "$1"
}
)";

// Starts the daemon in the background, waits for its start-up to finish, stops it and reports
// its exit status after its standard output, then the log file.
const std::string kRunAndStop = kShellHelpers + R"(
"$@" & pid=$!
waitfor $pid /var/log/mhavennode.log 'Using:'
stop $pid
echo "exit=$?"
echo "--- file"
cat /var/log/mhavennode.log 2>/dev/null
)";

TEST(Daemon, LogsToStdoutAndFileOutsideSystemd) {
  const auto r = runIsolated({"sh", "-c", kRunAndStop, "sh", Binary()}, kGoodConfig, "/");
  ASSERT_EQ(r.failure, "");
  const auto sep = r.out.find("exit=0\n--- file\n");
  ASSERT_NE(sep, std::string::npos) << r.out << r.err;
  const std::string printed = r.out.substr(0, sep);
  const std::string file = r.out.substr(sep + std::string("exit=0\n--- file\n").size());
  EXPECT_EQ(printed, file);
  EXPECT_TRUE(unprefixed(file).starts_with(
      "[compat] DAEMONIZE=TRUE is deprecated and ignored in systemd mode\n"
      "[config] Using: /etc/mhavennode.conf\n"))
      << file;
  EXPECT_EQ(r.err, "");
}

// Under systemd the file has every line, standard output nothing, and the journal (standard
// error) the warnings and errors alone, each with its priority instead of the date.
TEST(Daemon, UnderSystemdTheJournalGetsWarningsWithTheirPriority) {
  const auto r = runIsolated({"sh", "-c", kRunAndStop, "sh", Binary()}, kGoodConfig, "/",
                             {"INVOCATION_ID=abc123"});
  ASSERT_EQ(r.failure, "");
  ASSERT_TRUE(r.out.starts_with("exit=0\n--- file\n")) << r.out << r.err;
  const std::string file = unprefixed(r.out.substr(std::string("exit=0\n--- file\n").size()));
  EXPECT_NE(file.find("[config] Using: /etc/mhavennode.conf\n"), std::string::npos);
  EXPECT_TRUE(r.err.starts_with("<4>[compat] DAEMONIZE=TRUE is deprecated and ignored in systemd mode\n"))
      << r.err;
  // The controller is down: its failures are warnings.
  EXPECT_NE(r.err.find("\n<4>[controller] SendVersion: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Using:"), std::string::npos) << r.err;
  std::size_t at = 0;
  while (at < r.err.size()) {
    const auto nl = r.err.find('\n', at);
    const std::string line = r.err.substr(at, nl - at);
    at = nl == std::string::npos ? r.err.size() : nl + 1;
    ASSERT_TRUE(line.starts_with("<4>") || line.starts_with("<3>")) << line;
    EXPECT_NE(file.find(line.substr(3) + "\n"), std::string::npos) << line;
  }
}

// With the controller down, start-up waits to retry its first load; SIGTERM then ends the
// process at once with status 0, the log file closed and no zones file written.
TEST(Daemon, SigtermDuringFirstLoadRetryExitsPromptly) {
  const std::string setup =
      "printf 'controller_url=https://127.0.0.1:1\\ntoken=secret\\nzone_file=/run/zones/zones.conf\\n"
      "zone_template=zone \"[%%DOMAIN_NAME%%]\" { type slave; masters { [%%SERVER_IP%%]; }; };\\n' > "
      "/etc/mhavennode.conf\nchmod 600 /etc/mhavennode.conf\n";
  const std::string script = kShellHelpers + R"sh(
"$@" & pid=$!
waitfor $pid /var/log/mhavennode.log 'loadAll failed; retrying in 10s'
start=$(date +%s%N)
kill -TERM $pid
wait $pid
echo "exit=$? ms=$(( ($(date +%s%N) - start) / 1000000 ))"
ls /run/zones 2>&1
echo "--- file"
cat /var/log/mhavennode.log
)sh";
  const auto r = runIsolated({"sh", "-c", script, "sh", Binary()}, setup, "/",
                             {"INVOCATION_ID=abc123"});
  ASSERT_EQ(r.failure, "");
  ASSERT_TRUE(r.out.starts_with("exit=0 ms=")) << r.out << r.err;
  const int ms = std::stoi(r.out.substr(std::string("exit=0 ms=").size()));
  EXPECT_LT(ms, 2000) << r.out;
  EXPECT_NE(r.out.find("No such file or directory"), std::string::npos) << r.out;
  const std::string log = unprefixed(r.out.substr(r.out.find("--- file\n") + 9));
  EXPECT_NE(log.find("Starting mHavenNode "), std::string::npos) << log;
  EXPECT_NE(log.find("[init] loadAll failed; retrying in 10s...\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("[write]"), std::string::npos) << log;
}

TEST(Daemon, StartupFailures) {
  struct Case {
    std::string name;
    std::string setup;
    std::string out;  // standard output, prefixes removed
    std::string err;  // standard error, prefixes removed
  };
  const std::string noConfig =
      "load config: no configuration file found (use -c, MHAVEN{AGENT,NODE,_}CONFIG, next to the "
      "binary, CWD, or OS default)\n";
  const std::vector<Case> cases = {
      {"no configuration", "", noConfig, ""},
      {"no token",
       "printf 'controller_url=ctl.example\\n' > /etc/mhavennode.conf; chmod 600 "
       "/etc/mhavennode.conf\n",
       "config: TOKEN is not set — edit /etc/mhavennode.conf and restart\n", ""},
      {"no controller",
       "printf 'token=x\\n' > /etc/mhavennode.conf; chmod 600 /etc/mhavennode.conf\n",
       "config: CONTROLLER_URL (or SERVER_HOSTNAME) is not set — edit /etc/mhavennode.conf and "
       "restart\n",
       ""},
      // Before the log is redirected, the failure goes to standard error.
      {"log file cannot be opened", kGoodConfig + "mount -o remount,ro /var/log\n", "",
       "open /var/log/mhavennode.log: read-only file system\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = runIsolated({Binary()}, c.setup, "/");
    EXPECT_EQ(r.exitCode, 1) << r.failure;
    EXPECT_EQ(unprefixed(r.out), c.out);
    EXPECT_EQ(unprefixed(r.err), c.err);
    // Under systemd the log goes to the file only; the journal still gets the reason on standard
    // error, and the file keeps it too.
    const auto sd = runIsolated(
        {"sh", "-c", "\"$@\"; echo \"exit=$?\" >&2; cat /var/log/mhavennode.log 2>/dev/null; true", "sh",
         Binary()},
        c.setup, "/", {"INVOCATION_ID=abc123"});
    EXPECT_EQ(sd.failure, "");
    EXPECT_EQ(sd.err, "<3>" + c.out + c.err + "exit=1\n");
    EXPECT_EQ(unprefixed(sd.out), c.out);
  }
}

// --check never falls through to another file: a -c path that does not exist is the one
// problem reported, although /etc holds a configuration the daemon would use.
TEST(Entry, CheckRefusesAMissingConfigPath) {
  const auto r = runIsolated({Binary(), "--check", "-c", "/nonexistent.conf"},
                             "printf 'token=x\\n' > /etc/mhavennode.conf; chmod 600 /etc/mhavennode.conf\n", "/");
  EXPECT_EQ(r.exitCode, 1) << r.failure;
  EXPECT_EQ(r.err,
            "[config] could not load: -c \"/nonexistent.conf\": lstat /nonexistent.conf: no such file or "
            "directory\n");
  EXPECT_EQ(r.out, "check: 1 problem found\n");
}

// A -c path that does not exist is fatal in every mode, although /etc holds a configuration the
// search would otherwise find: the node never runs on a file nobody named.
TEST(Entry, MissingConfigPathIsFatalInEveryMode) {
  const std::string setup =
      "printf 'controller_url=https://127.0.0.1:1\\ntoken=x\\n' > /etc/mhavennode.conf; chmod 600 "
      "/etc/mhavennode.conf\n";
  const std::string why = "-c \"/nonexistent.conf\": lstat /nonexistent.conf: no such file or directory";
  struct Case {
    std::vector<std::string> args;
    std::string out;  // standard output, prefixes removed
    std::string err;  // standard error, prefixes removed
  };
  const Case cases[] = {
      {{}, "load config: " + why + "\n", ""},
      {{"-v"}, versionLine() + "Config: could not load (" + why + ")\n", ""},
      {{"--plan"}, "Config: could not load (" + why + ")\n", ""},
      {{"--check"}, "check: 1 problem found\n", "[config] could not load: " + why + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "daemon" : c.args[0]);
    std::vector<std::string> argv = {Binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"-c", "/nonexistent.conf"});
    const auto r = runIsolated(argv, setup, "/");
    EXPECT_EQ(r.exitCode, 1) << r.failure;
    EXPECT_EQ(unprefixed(r.out), c.out);
    EXPECT_EQ(unprefixed(r.err), c.err);
  }
}

// `--status` as anyone may run it: from the status file a running daemon left (a stand-in process
// named mhavennode holds its pid), a bar on a terminal, a plain line in a pipe, the file itself
// with --json, and the exit status a monitor reads.
TEST(Entry, StatusSummarisesTheRunningDaemonWithoutRoot) {
  // A status written `age` seconds ago by a process that runs (or, with `alive` false, is gone).
  const auto setup = [](int age, bool alive, const std::string& extra) {
    std::string s =
        "mkdir -p /run/marlhaven /run/fake\n"
        "cp /bin/sleep /run/fake/mhavennode\n";
    s += alive ? "/run/fake/mhavennode 20 >/dev/null 2>&1 </dev/null &\npid=$!\n"
               : "/run/fake/mhavennode 0; pid=$(( $$ + 100000 ))\n";
    s += "now=$(date -u -d @$(( $(date +%s) - " + std::to_string(age) +
         " )) +%Y-%m-%dT%H:%M:%SZ)\n"
         "started=$(date -u -d @$(( $(date +%s) - 10 )) +%Y-%m-%dT%H:%M:%SZ)\n"
         "cat > /run/marlhaven/mhavennode-status.json <<END\n"
         "{\n  \"agents\": 2,\n  \"dirty\": false,\n  \"insert_queue\": 0,\n"
         "  \"insert_queue_dropped_total\": 0,\n  \"pid\": $pid,\n"
         "  \"rejected_zones_total\": 0,\n  \"updated_at\": \"$now\",\n"
         "  \"version\": \"v1\",\n  \"zones_committed\": 800" +
         extra +
         "\n}\nEND\n";
    return s;
  };
  const std::string progress =
      ",\n  \"progress\": {\"done\": 200, \"total\": 800, \"step\": \"retransfer\", \"unit\": \"zones\", "
      "\"started_at\": \"$started\"}";
  struct Case {
    std::string name;
    std::string setup;
    std::vector<std::string> args;
    bool terminal;
    int exitCode;
    std::vector<std::string> want;  // texts standard output holds
    std::vector<std::string> notWant;
  };
  const Case cases[] = {
      {"pipe", setup(5, true, progress), {"--status"}, false, 0,
       {"mhavennode v1: running (pid ", "  Zones committed:    800\n",
        "  Running:            retransfer: 200/800 zones, "},
       {"[#"}},
      {"terminal", setup(5, true, progress), {"--status"}, true, 0,
       {"  Running:            retransfer [#######-----------------------]  25% 200/800 zones"}, {}},
      {"json", setup(5, true, progress), {"--status", "--json"}, false, 0,
       {"{\n  \"agents\": 2,", "\"step\": \"retransfer\""}, {"Running:"}},
      {"stale", setup(3600, true, ""), {"--status"}, false, 1, {"but its status is stale"}, {}},
      {"daemon gone", setup(5, false, ""), {"--status"}, false, 3, {": not running (the status file is from pid "}, {}},
      {"never ran", "", {"--status"}, false, 3,
       {"mhavennode: not running (cannot read /run/marlhaven/mhavennode-status.json: "}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildSpec spec;
    std::string command = Binary();
    for (const auto& a : c.args) {
      command += " " + a;
    }
    // script(1) gives the program a terminal and copies what it writes there.
    spec.argv = c.terminal ? std::vector<std::string>{"script", "-qefc", command, "/dev/null"}
                           : std::vector<std::string>{"sh", "-c", command};
    spec.uid = 65534;
    spec.isolate = true;
    spec.setup = c.setup;
    const auto r = RunChild(spec);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.failure << r.out << r.err;
    std::string out = r.out;
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    for (const auto& w : c.want) {
      EXPECT_NE(out.find(w), std::string::npos) << w << " not in:\n" << out;
    }
    for (const auto& w : c.notWant) {
      EXPECT_EQ(out.find(w), std::string::npos) << w << " in:\n" << out;
    }
    EXPECT_EQ(r.err, "");
  }
}

// SIGHUP, SIGUSR1 and SIGUSR2 never end the daemon, also while its start-up still waits for the
// controller; SIGTERM then stops it with status 0 and one line in the log.
TEST(Daemon, OperatorSignalsNeverEndTheDaemon) {
  const std::string script = kShellHelpers + R"sh(
"$@" & pid=$!
waitfor $pid /var/log/mhavennode.log 'loadAll failed; retrying in 10s'
for s in HUP USR1 USR2 HUP; do kill -$s $pid; sleep 0.2; done
alive $pid && echo alive
kill -TERM $pid
wait $pid
echo "exit=$?"
echo "--- file"
cat /var/log/mhavennode.log
)sh";
  const auto r = runIsolated({"sh", "-c", script, "sh", Binary()}, kGoodConfig, "/",
                             {"INVOCATION_ID=abc123"});
  ASSERT_EQ(r.failure, "");
  ASSERT_TRUE(r.out.starts_with("alive\nexit=0\n--- file\n")) << r.out << r.err;
  const std::string log = unprefixed(r.out);
  EXPECT_NE(log.find("[signal] SIGUSR1 received and ignored\n[signal] SIGUSR2 received and ignored\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(log.ends_with("[shutdown] SIGTERM received; exiting\n")) << log;
  // Under systemd the journal gets the warnings (the controller is down), not these lines.
  EXPECT_EQ(r.err.find("[signal]"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("[shutdown]"), std::string::npos) << r.err;
}

// The first daemon takes the lock and then waits: its log file is a named pipe that nobody reads
// yet. The second must give up at once; the first then carries on undisturbed.
TEST(Daemon, SecondInstanceIsRefused) {
  TempDir dir;
  const std::string script = kShellHelpers + R"(
mkfifo /var/log/mhavennode.log
"$1" >"$2/first.out" 2>"$2/first.err" & first=$!
i=0
while [ ! -s /run/mhavennode.lock ] && [ $i -lt 400 ]; do i=$((i+1)); sleep 0.05; done
"$1" >"$2/second.out" 2>"$2/second.err"
echo "second=$?"
cat /var/log/mhavennode.log >"$2/first.log" &
waitfor $first "$2/first.log" 'Using:'
stop $first
echo "first=$?"
)";
  const auto r = runIsolated({"sh", "-c", script, "sh", Binary(), dir.path()}, kGoodConfig, "/");
  ASSERT_EQ(r.failure, "") << r.err;
  EXPECT_EQ(r.out, "second=1\nfirst=0\n");
  EXPECT_EQ(unprefixed(testing::ReadFile(dir.Join("second.err"))),
            "startup: another instance is already running (lock held on /run/mhavennode.lock)\n");
  EXPECT_EQ(testing::ReadFile(dir.Join("second.out")), "");
  EXPECT_NE(testing::ReadFile(dir.Join("first.log")).find("[config] Using: /etc/mhavennode.conf"),
            std::string::npos);
}

TEST(Daemon, LockFallsBackToTmpdir) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  const std::string lockPath = dir.Join("mhavennode.lock");
  const std::string victim = dir.Join("victim");
  struct Case {
    std::string name;
    std::string setup;
    int exitCode;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"read-only /run", kGoodConfig + "mount -o remount,ro /run\n", 0, ""},
      {"planted link in the fallback",
       kGoodConfig + "mount -o remount,ro /run\nprintf 'keep\\n' > " + ShellQuote(victim) +
           "\nln -s " + ShellQuote(victim) + " " + ShellQuote(lockPath) + "\n",
       1,
       "<3>startup: cannot create lock file: open " + lockPath +
           ": too many levels of symbolic links\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(lockPath.c_str());
    const auto r = runIsolated({"sh", "-c", kRunAndStop, "sh", Binary()}, c.setup, "/",
                               {"TMPDIR=" + dir.path(), "INVOCATION_ID=x"});
    EXPECT_NE(r.out.find("exit=" + std::to_string(c.exitCode) + "\n"), std::string::npos)
        << r.out;
    // Under systemd standard error is the journal: errors there, besides the warnings of a
    // controller that is down.
    std::string errors;
    for (std::size_t at = 0; at < r.err.size();) {
      const auto nl = r.err.find('\n', at);
      const std::string line = r.err.substr(at, nl == std::string::npos ? nl : nl + 1 - at);
      at = nl == std::string::npos ? r.err.size() : nl + 1;
      if (line.starts_with("<3>")) {
        errors += line;
      }
    }
    EXPECT_EQ(errors, c.err);
    if (c.exitCode == 0) {
      struct stat st{};
      ASSERT_EQ(::lstat(lockPath.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
    } else {
      EXPECT_EQ(testing::ReadFile(victim), "keep\n");
    }
  }
}

}  // namespace
}  // namespace mhaven
