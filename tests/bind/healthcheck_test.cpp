/*
 * Tests RunNodeHealthCheck end to end against a temporary root. HealthCheckTest points host_'s
 * candidate paths under root_ and answers pgrep from runningNames while recording each call. It
 * writes shell scripts into bin_ for rndc and named-checkconf, and by default makes
 * named-checkconf impossible to find. Each test adjusts cfg or host_, calls run(), and picks
 * results by check name. The tests cover check order, process detection, rndc status parsing and
 * time limits, zones-file probing that follows no link and opens no unread FIFO, and the slaves
 * directory. They also cover the template, named-checkconf, runtime-mode option checks, many-zone
 * time limits, master connectivity and the report's text layout.
 */
#include "bind/healthcheck.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include <sys/stat.h>

#include "bind/checkconf.h"
#include "bind/namedconf.h"
#include "bind/probes.h"
#include "support/temp_dir.h"

namespace mhaven::bind {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mhaven::testing::ReadFile;
using mhaven::testing::TempDir;
using mhaven::testing::WriteFile;

// Its file path is the relative slaves/. SetUp creates only /var/cache/bind/slaves among the base
// directories, and the healthy run reports that directory.
constexpr std::string_view kGoodTemplate =
    "zone \"[%DOMAIN_NAME%]\" { type secondary; primaries { [%SERVER_IP%]; }; "
    "file \"slaves/[%DOMAIN_NAME%].db\"; };";

// The whole health check against a temporary root: BIND's files under it, rndc and
// named-checkconf as generated scripts, and the process test answered by a stub that says named
// runs. Each test changes what it is about.
class HealthCheckTest : public ::testing::Test {
 protected:
  // Paths are pointed under root_ before any file is written. Among the candidates only
  // named.conf.local is created, and it includes the zones file, so zones-included passes by
  // default.
  void SetUp() override {
    host_.bind.namedConfCandidates = {at("/etc/named.conf"), at("/etc/bind/named.conf"),
                                      at("/etc/bind/named.conf.local"),
                                      at("/usr/local/etc/named.conf")};
    host_.bind.slaveBaseDirs = {at("/var/named"), at("/var/cache/bind"), at("/etc/bind"),
                                at("/etc/named")};
    host_.probes.run = [this](Deadline d, const std::string& program,
                              const std::vector<std::string>& args) {
      if (program == "pgrep") {
        pgrepCalls.push_back(args);
        proc::Outcome o;
        // The name pgrep looks for is always the last argument, whether it is called with -x or
        // without.
        const bool running = std::find(runningNames.begin(), runningNames.end(), args.back()) != runningNames.end();
        o.exit_code = running ? 0 : 1;
        if (!running) {
          // Only a failing lookup carries an error, matching an exit status of 1.
          o.error = Error("exit status 1");
        }
        return o;
      }
      // Every other program, such as the rndc scripts or ping, really runs under the same
      // deadline.
      return RunCommand(d, program, args);
    };
    // By default no named-checkconf is found, which means the healthy default report has no
    // named-checkconf entry.
    host_.checker.lookPath = [](const std::string& name) -> Result<std::string> {
      return Failf("exec: \"{}\": executable file not found in $PATH", name);
    };

    fs::create_directories(at("/etc/bind"));
    fs::create_directories(at("/var/cache/bind/slaves"));
    zonesFile = at("/etc/bind/zones.slave");
    WriteFile(zonesFile, "// zones\n");
    WriteFile(at("/etc/bind/named.conf.local"), "include \"" + zonesFile + "\";\n");
    cfg.ZoneFile = zonesFile;
    cfg.ZoneTemplate = std::string(kGoodTemplate);
    // The default rndc answers "status" with a version line and exit 0, so rndc-status passes
    // unless a test replaces it.
    cfg.RndcPath = rndc("version: 9.18.1 (Extended Support Version)\nrunning on localhost\n", 0);
  }

  // Plain string concatenation, so p must start with '/' to land inside root_.
  std::string at(std::string_view p) const { return root_.path() + std::string(p); }

  // A script standing in for a program: checks its arguments, waits, prints, exits.
  std::string script(std::string_view name, std::string_view wantArgs, std::string_view output, int status,
                     std::string_view delay = "0") {
    // The output goes to a separate file that the script cats, so any text needs no shell quoting.
    // The arguments are compared as "$*" against wantArgs. A mismatch prints "unexpected
    // arguments" and exits 99, so a wrong call shows up in the message under test.
    const std::string out = bin_.Join(std::string(name) + ".out");
    WriteFile(out, output);
    const std::string path = bin_.Join(name);
    // Doubled braces are literal braces for fmt. wantArgs sits in single quotes, so it must not
    // contain one.
    WriteFile(path,
              fmt::format("#!/bin/sh\n[ \"$*\" = '{}' ] || {{ echo \"unexpected arguments: $*\"; exit 99; }}\n"
                          "sleep {}\ncat '{}'\nexit {}\n",
                          wantArgs, delay, out, status),
              0755);
    return path;
  }
  std::string rndc(std::string_view output, int status, std::string_view delay = "0") {
    return script("rndc", "status", output, status, delay);
  }
  // Expects no arguments. Replacing lookPath makes every lookup return this script, so
  // named-checkconf runs from then on.
  void checkconfScript(std::string_view output, int status, std::string_view delay = "0") {
    const std::string path = script("named-checkconf", "", output, status, delay);
    host_.checker.lookPath = [path](const std::string&) -> Result<std::string> { return path; };
  }

  HealthReport run(const std::vector<std::string>& ips = {}) {
    return RunNodeHealthCheck(host_, ips, cfg);
  }

  // Returns the first result with that check name, or nullopt when the check was not run at all.
  static std::optional<HealthResult> result(const HealthReport& r, std::string_view check) {
    for (const auto& res : r.Results) {
      if (res.Check == check) {
        return res;
      }
    }
    return std::nullopt;
  }

  // Starts from the real host parts, so anything a test leaves alone (timeouts, the TCP port, file
  // hiding) keeps its real behaviour. SetUp then overrides the paths, the process runner and
  // lookPath.
  HostParts host_ = RealHostParts();
  TempDir root_;
  TempDir bin_;
  config::Config cfg;
  std::string zonesFile;
  // pgrep reports a process only for these names, so by default named is found on the first call.
  std::vector<std::string> runningNames = {"named"};
  std::vector<std::vector<std::string>> pgrepCalls;
};

TEST_F(HealthCheckTest, HealthyNodeRunsEveryCheckInOrder) {
  checkconfScript("", 0);
  const auto r = run();
  // All eight checks in this exact order. named-checkconf appears because checkconfScript
  // installed a checker, and NodeConns stays empty because no master IPs are given.
  const std::vector<std::tuple<std::string, bool, std::string>> want = {
      {"named-running", true, "named/bind process is running"},
      {"rndc-binary", true, cfg.RndcPath},
      {"rndc-status", true, "rndc OK (9.18.1 (Extended Support Version))"},
      {"zones-file", true, zonesFile + " (writable)"},
      {"zones-included", true, zonesFile + " is included in " + at("/etc/bind/named.conf.local")},
      {"slaves-dir", true, at("/var/cache/bind/slaves") + " (exists, writable)"},
      {"zone-template", true, "template has required placeholders and structure"},
      {"named-checkconf", true, "syntax OK"},
  };
  std::vector<std::tuple<std::string, bool, std::string>> got;
  for (const auto& res : r.Results) {
    got.emplace_back(res.Check, res.OK, res.Message);
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(r.Healthy);
  EXPECT_EQ(r.ServerType, "node");
  EXPECT_EQ(r.ConfPath, zonesFile);
  EXPECT_TRUE(r.NodeConns.empty());
  // The check changes nothing it looks at.
  EXPECT_EQ(ReadFile(zonesFile), "// zones\n");
  // The writability and directory probes must leave no file behind in the slaves directory.
  EXPECT_TRUE(fs::is_empty(at("/var/cache/bind/slaves")));
}

TEST_F(HealthCheckTest, NamedRunningTriesNamedThenBind) {
  struct Case {
    std::vector<std::string> running;
    bool ok;
    std::size_t calls;
  };
  // pgrep is tried as "-x named", "named", "-x bind", "bind", stopping at the first success.
  // "bind" is found on the third call, and nothing running uses all four.
  const Case cases[] = {
      {{"named"}, true, 1},
      {{"bind"}, true, 3},  // "-x named", "named", "-x bind"
      {{}, false, 4},
  };
  for (const auto& c : cases) {
    // The call counts differ per case, so they serve as trace labels.
    SCOPED_TRACE(c.calls);
    runningNames = c.running;
    pgrepCalls.clear();
    const auto r = run();
    const auto res = result(r, "named-running");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->OK, c.ok);
    EXPECT_EQ(res->Message, c.ok ? "named/bind process is running"
                                 : "named/bind is NOT running — rndc reconfig/retransfer will fail");
    EXPECT_EQ(r.Healthy, c.ok);
    EXPECT_EQ(pgrepCalls.size(), c.calls);
  }
  // Holds only the last case's calls, the full sequence for nothing running.
  const std::vector<std::vector<std::string>> all = {{"-x", "named"}, {"named"}, {"-x", "bind"}, {"bind"}};
  EXPECT_EQ(pgrepCalls, all);
}

TEST_F(HealthCheckTest, RndcStatusOutcomes) {
  struct Case {
    std::string output;
    int status;
    bool ok;
    std::string want;
  };
  // The whole output is trimmed first. Then the first line starting exactly with "version:"
  // (case-sensitive, not indented) supplies the version, trimmed. If that value is empty the
  // generic "rndc status OK" is used, with no fall-through to later lines. On failure the message
  // is the first line of output.
  const Case cases[] = {
      {"version: 9.18.1 (Extended Support Version)\nrunning on ns2\n", 0, true,
       "rndc OK (9.18.1 (Extended Support Version))"},
      {"boot time: Mon, 01 Jan 2024\nversion: BIND 9.16.1  \nversion: later\n", 0, true, "rndc OK (BIND 9.16.1)"},
      // Trimmed as a whole: leading blank lines go, so this version line comes first.
      {"\n\n   version: 9.20.0\n", 0, true, "rndc OK (9.20.0)"},
      {"server is up and running\n  version: 9.18.1\n", 0, true, "rndc status OK"},
      {"Version: 9.18.1\n", 0, true, "rndc status OK"},
      {"version:   \nversion: 9.18.1\n", 0, true, "rndc status OK"},
      {"", 0, true, "rndc status OK"},
      {"rndc: connect failed: 127.0.0.1#953: connection refused\nsecond line\n", 1, false,
       "rndc status failed: rndc: connect failed: 127.0.0.1#953: connection refused"},
      {"", 1, false, "rndc status failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    cfg.RndcPath = rndc(c.output, c.status);
    const auto res = result(run(), "rndc-status");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->OK, c.ok);
    EXPECT_EQ(res->Message, c.want);
  }
}

TEST_F(HealthCheckTest, RndcStatusThatHangsIsKilled) {
  // The default limit is 12s. It is lowered to 300ms while the script sleeps 10s, so finishing in
  // under 5s proves the child is killed rather than waited for.
  EXPECT_EQ(host_.probes.commandTimeout, 12s);
  host_.probes.commandTimeout = 300ms;
  cfg.RndcPath = rndc("version: 9.18.1\n", 0, "10");
  const auto start = std::chrono::steady_clock::now();
  const auto r = run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const auto res = result(r, "rndc-status");
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->OK);
  EXPECT_EQ(res->Message, "rndc status timed out after 300ms");
  EXPECT_FALSE(r.Healthy);
}

TEST_F(HealthCheckTest, RndcBinaryPath) {
  // Blank means the packaged location; whatever answers there is not asked here.
  std::vector<std::string> ran;
  // Keeps the fixture's runner so that pgrep answers stay as set up.
  const CommandRunner stub = host_.probes.run;
  host_.probes.run = [&](Deadline d, const std::string& program,
                         const std::vector<std::string>& args) {
    if (program != "pgrep") {
      ran.push_back(program);
      // Answers any non-pgrep program at once with a version line and exit 0, and records what was
      // run.
      return proc::Outcome{"version: 9.18.1\n", false, std::nullopt, 0};
    }
    return stub(d, program, args);
  };
  cfg.RndcPath = "  ";
  auto r = run();
  auto res = result(r, "rndc-binary");
  ASSERT_TRUE(res);
  // A blank path means /usr/sbin/rndc on the real machine, so the expected text depends on whether
  // that file exists.
  EXPECT_EQ(res->Message, fs::exists("/usr/sbin/rndc") ? "/usr/sbin/rndc" : "rndc not found at /usr/sbin/rndc");

  ran.clear();
  const std::string script = rndc("", 0);
  // Surrounding whitespace is trimmed before the path is used and before it is reported.
  cfg.RndcPath = " \t" + script + "\n";
  r = run();
  EXPECT_EQ(result(r, "rndc-binary")->Message, script);
  EXPECT_EQ(ran, std::vector<std::string>{script});

  ran.clear();
  cfg.RndcPath = at("/usr/sbin/rndc");
  r = run();
  res = result(r, "rndc-binary");
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->OK);
  EXPECT_EQ(res->Message, "rndc not found at " + at("/usr/sbin/rndc"));
  // When the binary is missing, rndc-status is skipped entirely and nothing is run.
  EXPECT_FALSE(result(r, "rndc-status"));
  EXPECT_TRUE(ran.empty());
}

TEST_F(HealthCheckTest, RealRndcWithoutServerFails) {
  if (!fs::exists("/usr/sbin/rndc")) {
    GTEST_SKIP() << "rndc is not installed";
  }
  cfg.RndcPath = "/usr/sbin/rndc";
  const auto res = result(run(), "rndc-status");
  ASSERT_TRUE(res);
  // Either no key or nothing listening on the loopback control port; in both cases rndc says so
  // on its first line.
  if (res->OK) {
    GTEST_SKIP() << "a BIND server answers rndc on this machine: " << res->Message;
  }
  // Whatever the cause, rndc's own first line follows the fixed prefix.
  EXPECT_TRUE(res->Message.starts_with("rndc status failed: rndc: ")) << res->Message;
}

TEST_F(HealthCheckTest, ZonesFileCases) {
  TempDir outside;
  // The victim file and the would-be-created target lie outside root_. Any write through a link
  // would show up there.
  const std::string victim = outside.Join("victim");
  WriteFile(victim, "precious\n");
  const std::string d = at("/etc/bind");
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;  // plants something at the path
    std::string zf;
    bool ok;
    std::string want;
  };
  // Live and dangling links get the same message, since the link itself is refused before its
  // target is looked at.
  const std::string linkMsg =
      " exists but is NOT writable: it is a symbolic link, which is never followed — point ZONES_FILE at the "
      "file itself";
  // A missing file passes when its directory is writable. For the FIFO, the expected ENXIO text is
  // what a non-blocking write-only open returns when no reader is present, so the check neither
  // blocks nor succeeds.
  const Case cases[] = {
      {"regular file", [](const std::string& p) { WriteFile(p, "old\n"); }, d + "/z.conf", true,
       d + "/z.conf (writable)"},
      {"missing, directory writable", nullptr, d + "/z.conf", true, d + "/z.conf (will be created in " + d + ")"},
      {"missing, directory missing", nullptr, d + "/nodir/z.conf", false,
       d + "/nodir/z.conf does not exist and " + d + "/nodir is not writable"},
      {"symbolic link to a file", [&](const std::string& p) { fs::create_symlink(victim, p); }, d + "/z.conf",
       false, d + "/z.conf" + linkMsg},
      {"dangling symbolic link",
       [&](const std::string& p) { fs::create_symlink(outside.Join("would-be-created"), p); }, d + "/z.conf",
       false, d + "/z.conf" + linkMsg},
      {"directory", [](const std::string& p) { fs::create_directory(p); }, d + "/z.conf", false,
       d + "/z.conf exists but is NOT writable: open " + d + "/z.conf: is a directory"},
      // Nobody reads the FIFO: the check must neither hang nor pass.
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, d + "/z.conf", false,
       d + "/z.conf exists but is NOT writable: open " + d + "/z.conf: no such device or address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the previous case planted. The FIFO case runs last, and its FIFO is checked
    // afterwards to show the check did not replace it.
    fs::remove_all(d + "/z.conf");
    if (c.make) {
      c.make(c.zf);
    }
    // Padded with spaces: the check trims the value, but ConfPath must show it untouched.
    cfg.ZoneFile = "  " + c.zf + " ";
    const auto r = run();
    const auto res = result(r, "zones-file");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->OK, c.ok);
    EXPECT_EQ(res->Message, c.want);
    EXPECT_EQ(r.ConfPath, cfg.ZoneFile) << "the report shows the configured value as it is";
    EXPECT_EQ(ReadFile(victim), "precious\n");
    EXPECT_FALSE(fs::exists(outside.Join("would-be-created")));
  }
  // The FIFO is still there, so the probe did not remove or recreate it.
  EXPECT_TRUE(fs::is_fifo(d + "/z.conf"));
}

TEST_F(HealthCheckTest, BlankZonesFileSkipsTheInclusionCheck) {
  // Whitespace counts as unset. The inclusion check is then skipped and the report is unhealthy.
  cfg.ZoneFile = " \t ";
  const auto r = run();
  const auto res = result(r, "zones-file");
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->OK);
  EXPECT_EQ(res->Message, "ZONES_FILE is not configured");
  EXPECT_FALSE(result(r, "zones-included"));
  EXPECT_FALSE(r.Healthy);
  // The slave directory is then guessed without the zones file's directory.
  EXPECT_EQ(result(r, "slaves-dir")->Message, at("/var/cache/bind/slaves") + " (exists, writable)");
}

TEST_F(HealthCheckTest, SlavesDirectory) {
  struct Case {
    std::string tmpl;
    std::function<void()> make;
    std::optional<HealthResult> want;
  };
  // The template's file path here is absolute, so the slaves directory is its directory and no
  // base-directory search is involved.
  const std::string abs = at("/srv/slaves");
  const auto tmpl = [](const std::string& file) {
    return "zone \"[%DOMAIN_NAME%]\" { type slave; masters { [%SERVER_IP%]; }; file \"" + file +
           "/[%DOMAIN_NAME%].db\"; };";
  };
  // Only an existing directory counts: a regular file at the path gets the same "does not exist"
  // message. A template with no file clause produces no slaves-dir entry at both.
  const Case cases[] = {
      {tmpl(abs), [&] { fs::create_directories(abs); }, HealthResult{"slaves-dir", true, abs + " (exists, writable)"}},
      {tmpl(abs), nullptr,
       HealthResult{"slaves-dir", false, abs + " does not exist — BIND can't store slave zone files"}},
      {tmpl(abs), [&] { WriteFile(abs, ""); },
       HealthResult{"slaves-dir", false, abs + " does not exist — BIND can't store slave zone files"}},
      {"zone \"[%DOMAIN_NAME%]\" { type slave; masters { [%SERVER_IP%]; }; };", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    // /srv is recreated empty for each case so that one case's directory or file cannot affect the
    // next.
    fs::remove_all(at("/srv"));
    fs::create_directories(at("/srv"));
    if (c.make) {
      c.make();
    }
    cfg.ZoneTemplate = c.tmpl;
    const auto r = run();
    const auto res = result(r, "slaves-dir");
    ASSERT_EQ(res.has_value(), c.want.has_value());
    if (res) {
      EXPECT_EQ(res->OK, c.want->OK);
      EXPECT_EQ(res->Message, c.want->Message);
    }
  }
}

TEST_F(HealthCheckTest, ZoneTemplateChecks) {
  struct Case {
    std::string tmpl;
    bool ok;
    std::string want;
  };
  // A missing placeholder is reported before the type is checked, as the last missing-SERVER_IP
  // case shows. The type check accepts "TYPE SLAVE" regardless of case but fails "type  slave"
  // with two spaces. Upper-case ZONE or a template without quotes and braces still passes, but
  // with the "unusual structure" message.
  const Case cases[] = {
      {std::string(kGoodTemplate), true, "template has required placeholders and structure"},
      {"zone \"[%DOMAIN_NAME%]\" { type slave; masters { [%SERVER_IP%]; }; };", true,
       "template has required placeholders and structure"},
      {"ZONE \"[%DOMAIN_NAME%]\" { TYPE SLAVE; MASTERS { [%SERVER_IP%]; }; };", true,
       "template has placeholders (structure looks unusual — verify manually)"},
      {"zone [%DOMAIN_NAME%] type slave from [%SERVER_IP%]", true,
       "template has placeholders (structure looks unusual — verify manually)"},
      {"zone \"[%DOMAIN_NAME%]\" { type master; masters { [%SERVER_IP%]; }; };", false,
       "ZONE_TEMPLATE should contain 'type slave' — this is a slave/secondary node"},
      {"zone \"[%DOMAIN_NAME%]\" { type  slave; masters { [%SERVER_IP%]; }; };", false,
       "ZONE_TEMPLATE should contain 'type slave' — this is a slave/secondary node"},
      {"zone \"x\" { type slave; masters { [%SERVER_IP%]; }; };", false,
       "ZONE_TEMPLATE missing [%DOMAIN_NAME%] placeholder"},
      {"zone \"[%DOMAIN_NAME%]\" { masters { 192.0.2.1; }; };", false,
       "ZONE_TEMPLATE missing [%SERVER_IP%] placeholder"},
      {" \n\t", false, "ZONE_TEMPLATE is not configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    cfg.ZoneTemplate = c.tmpl;
    const auto r = run();
    const auto res = result(r, "zone-template");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->OK, c.ok);
    EXPECT_EQ(res->Message, c.want);
  }
}

TEST_F(HealthCheckTest, NamedCheckconfOutcomes) {
  // Without a checker the entry is absent and the node still counts as healthy.
  auto r = run();
  EXPECT_FALSE(result(r, "named-checkconf")) << "no checker installed, no entry";
  EXPECT_TRUE(r.Healthy);

  checkconfScript("", 0);
  EXPECT_EQ(result(run(), "named-checkconf")->Message, "syntax OK");

  // Blank lines around the checker's output are trimmed away.
  checkconfScript("\n/etc/bind/named.conf:3: unknown option 'bogus'\n\n", 1);
  r = run();
  auto res = result(r, "named-checkconf");
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->OK);
  EXPECT_EQ(res->Message, "/etc/bind/named.conf:3: unknown option 'bogus'");
  EXPECT_FALSE(r.Healthy);

  // Exit 1 with no output gives an empty message.
  checkconfScript("", 1);
  EXPECT_EQ(result(run(), "named-checkconf")->Message, "");

  host_.probes.commandTimeout = 300ms;
  // An rndc that returns at once, so that the 300ms limit only affects the checker's 10s sleep.
  cfg.RndcPath = rndc("", 0);
  checkconfScript("", 0, "10");
  res = result(run(), "named-checkconf");
  EXPECT_EQ(res->Message, "named-checkconf timed out after 300ms");
}

// Runtime activation needs two things of BIND's own options: zones added at run time at all
// (without allow-new-zones every addzone is refused) and a database with room for them.
TEST_F(HealthCheckTest, RuntimeModeChecksAllowNewZonesAndTheDatabaseSize) {
  cfg.BindActivation = config::Config::kActivationRuntime;
  // Without the include the zones file is not part of BIND's configuration. This is also why
  // zones-included is not what the healthy flag hinges on here.
  WriteFile(at("/etc/bind/named.conf.local"), "// no include\n");
  // 4,000 zones of 108 bytes each: about 1.2M of database needed, more than 1M.
  std::string big;
  // Each statement is 108 bytes, so 4000 × 108 = 432,000 bytes, reported as 422K. Sizes are
  // rounded up to whole K: the 9-byte "// zones\n" shows as 1K and an empty file as 0K.
  for (int i = 0; i < 4000; ++i) {
    big += fmt::format(
        "zone \"zone-{:04}.example\" {{ type secondary; primaries {{ 192.0.2.1; }}; file "
        "\"slaves/zone-{:04}.example.db\"; }};\n",
        i, i);
  }
  const std::string printed = bin_.Join("printed.conf");
  const std::string checker = bin_.Join("named-checkconf");
  // Checks its argument-less run; prints the configuration for -p.
  WriteFile(checker,
            fmt::format("#!/bin/sh\n[ \"$1\" = -p ] || exit 0\n[ -f '{0}.fail' ] && {{ cat '{0}.fail'; exit 1; }}\n"
                        "cat '{0}'\n",
                        printed),
            0755);
  // The checker exits 0 when called without -p. For -p it prints printed.fail and exits 1 if that
  // file exists, and otherwise prints printed.
  host_.checker.lookPath = [checker](const std::string&) -> Result<std::string> { return checker; };
  const std::string head = "options {\n\tdirectory \"/var/cache/bind\";\n";
  // allow-new-zones and lmdb-mapsize inside a view; the "only in a view" case shows they are not
  // counted there.
  const std::string view = "view \"v\" {\n\tallow-new-zones yes;\n\tlmdb-mapsize 1073741824;\n};\n";
  struct Case {
    std::string name;
    std::string printed;
    std::string zones;  // the zones file
    std::string allowNew;
    std::string mapsize;  // "" when no entry is expected
    bool healthy;
  };
  const std::string no =
      "✗ allow-new-zones is not yes in BIND's options — every rndc addzone is refused (\"permission "
      "denied\"); set allow-new-zones yes; in the options of named.conf";
  // A missing mapsize means the 32M default, and 1048576 and 4194304 show as 1M and 4M. Only
  // allow-new-zones yes in the options block counts. The healthy flag goes false when
  // allow-new-zones fails or the database is too small. When -p fails there is no mapsize entry.
  const Case cases[] = {
      {"allowed, default size", head + "\tallow-new-zones yes;\n};\n", "// zones\n", "✓ allow-new-zones yes",
       "✓ lmdb-mapsize 32M holds 0 zones, 1K of zone statements (needs about 1M)", true},
      {"not set", head + "};\n", "", no, "✓ lmdb-mapsize 32M holds 0 zones, 0K of zone statements (needs about 1M)",
       false},
      {"set to no", head + "\tallow-new-zones no;\n};\n", "", no,
       "✓ lmdb-mapsize 32M holds 0 zones, 0K of zone statements (needs about 1M)", false},
      {"only in a view the daemon does not use", head + "};\n" + view, "", no,
       "✓ lmdb-mapsize 32M holds 0 zones, 0K of zone statements (needs about 1M)", false},
      {"database too small", head + "\tallow-new-zones yes;\n\tlmdb-mapsize 1048576;\n};\n", big,
       "✓ allow-new-zones yes",
       "✗ lmdb-mapsize 1M is too small for 4000 zones, 422K of zone statements: BIND's added-zone "
       "database needs about 2M — raise lmdb-mapsize in the options of named.conf to at least 2M",
       false},
      {"database big enough", head + "\tallow-new-zones yes;\n\tlmdb-mapsize 4194304;\n};\n", big,
       "✓ allow-new-zones yes", "✓ lmdb-mapsize 4M holds 4000 zones, 422K of zone statements (needs about 2M)", true},
      {"the default is big enough", head + "\tallow-new-zones yes;\n};\n", big, "✓ allow-new-zones yes",
       "✓ lmdb-mapsize 32M holds 4000 zones, 422K of zone statements (needs about 2M)", true},
      {"no zones file yet", head + "\tallow-new-zones yes;\n};\n", "-", "✓ allow-new-zones yes",
       "✓ lmdb-mapsize 32M (no zones recorded yet)", true},
      {"options cannot be read", "/etc/bind/named.conf:3: unknown option 'bogus'\n", "",
       "✗ cannot read BIND's options with named-checkconf -p: /etc/bind/named.conf:3: unknown option 'bogus'", "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the last case writes the .fail file, so every earlier case gets the printed options.
    if (c.name == "options cannot be read") {
      WriteFile(printed + ".fail", c.printed);
    } else {
      WriteFile(printed, c.printed);
    }
    // "-" removes the zones file, which yields "no zones recorded yet" instead of counts.
    if (c.zones == "-") {
      fs::remove(zonesFile);
    } else {
      WriteFile(zonesFile, c.zones);
    }
    const auto r = run();
    // Renders a check as its mark and message, or "" when the check is absent.
    const auto line = [&](std::string_view check) {
      const auto res = result(r, check);
      return res ? std::string(res->OK ? "✓ " : "✗ ") + res->Message : std::string();
    };
    EXPECT_EQ(line("allow-new-zones"), c.allowNew);
    EXPECT_EQ(line("lmdb-mapsize"), c.mapsize);
    EXPECT_EQ(r.Healthy, c.healthy) << r.String();
  }
  // Include mode adds no zones at run time: neither is looked at.
  cfg.BindActivation = config::Config::kActivationInclude;
  // The include is restored for include mode, where neither option check runs.
  WriteFile(at("/etc/bind/named.conf.local"), "include \"" + zonesFile + "\";\n");
  EXPECT_FALSE(result(run(), "allow-new-zones"));
  EXPECT_FALSE(result(run(), "lmdb-mapsize"));
}

// Where BIND's configuration includes the zones file, the checker parses it too: at a million
// zones a minute and more, far beyond the limit of any other command. The whole check gets the
// writer's own rate for a file that size (120 µs a zone), and the read of BIND's options in hybrid
// mode hides the file from the checker, or, where it cannot, reads it under the same limit. Here
// 10,000 zones give 1.2 s, and the stand-in checker takes 0.8 s over them, and reads of the file
// show in its answer to -p.
TEST_F(HealthCheckTest, AnIncludedZonesFileOfManyZonesIsGivenTimeOrHidden) {
  // 10,000 zones: at 120 µs a zone the whole check gets 1.2 s, above the checker's 0.8 s sleep and
  // far above the 300ms limit set below.
  std::string big;
  for (int i = 0; i < 10000; ++i) {
    big += fmt::format("zone \"zone-{:05}.example\" {{ type secondary; primaries {{ 192.0.2.1; }}; }};\n", i);
  }
  WriteFile(zonesFile, big);
  const std::string printed = bin_.Join("printed.conf");
  WriteFile(printed, "options {\n\tdirectory \"/var/cache/bind\";\n\tallow-new-zones yes;\n};\n");
  const std::string checker = bin_.Join("named-checkconf");
  // The checker sleeps 0.8 s only when the zones file is non-empty, that is, when it can see it.
  // If it sees the file during -p it fails with "read the zones file"; otherwise -p prints the
  // options.
  WriteFile(checker,
            fmt::format("#!/bin/sh\n"
                        "if [ -s '{0}' ]; then sleep 0.8; [ \"$1\" = -p ] && {{ echo 'read the zones file'; exit 1; }}; fi\n"
                        "[ \"$1\" = -p ] && cat '{1}'\nexit 0\n",
                        zonesFile, printed),
            0755);
  host_.checker.lookPath = [checker](const std::string&) -> Result<std::string> { return checker; };
  host_.probes.commandTimeout = 300ms;
  // An rndc that returns at once, so that only the checker is affected by the 300ms limit.
  cfg.RndcPath = rndc("", 0);
  const auto line = [](const HealthReport& r, std::string_view check) {
    const auto res = result(r, check);
    return res ? std::string(res->OK ? "✓ " : "✗ ") + res->Message : std::string();
  };

  // Include mode: the zones file is in BIND's configuration, so the longer limit covers the 0.8 s
  // sleep.
  EXPECT_EQ(line(run(), "named-checkconf"), "✓ syntax OK") << "include mode";

  cfg.BindActivation = config::Config::kActivationHybrid;
  // The real hiding path is only exercised when running as root. There the -p run does not see the
  // zones file and prints the options.
  if (::geteuid() == 0) {
    const auto r = run();
    EXPECT_EQ(line(r, "named-checkconf"), "✓ syntax OK");
    EXPECT_EQ(line(r, "allow-new-zones"), "✓ allow-new-zones yes");
  }
  // Makes hiding fail at setup. The options are then read with the file visible under the
  // whole-configuration limit, so the checker's refusal message comes through.
  host_.checker.runHiding = [](auto, const std::string& program, const auto&, const std::string&) {
    proc::Outcome out;
    out.error = Error(fmt::format("cannot hide files from {}: unshare: operation not permitted", program));
    out.setup_failed = true;
    return out;
  };
  EXPECT_EQ(line(run(), "allow-new-zones"),
            "✗ cannot read BIND's options with named-checkconf -p: read the zones file")
      << "read whole, within the whole configuration's limit";

  // Runtime mode: the file is not BIND's configuration, and the limit stays.
  cfg.BindActivation = config::Config::kActivationRuntime;
  WriteFile(at("/etc/bind/named.conf.local"), "// no include\n");
  // Runtime mode: the file is not included, so the ordinary 300ms limit applies and the 0.8 s
  // sleep times out.
  EXPECT_EQ(line(run(), "named-checkconf"), "✗ named-checkconf timed out after 300ms");
}

TEST_F(HealthCheckTest, UnreachableMastersDoNotMakeTheNodeUnhealthy) {
  const CommandRunner stub = host_.probes.run;
  host_.probes.run = [&](Deadline d, const std::string& program,
                         const std::vector<std::string>& args) {
    // Every ping fails with exit status 1, so only the TCP probe reaches the network.
    if (program == "ping") {
      return proc::Outcome{"", false, Error("exit status 1"), 1};
    }
    return stub(d, program, args);
  };
  // Nothing listens on the discard port of these loopback addresses: refused at once.
  host_.probes.tcpPort = "9";
  cfg.ZoneFile = zonesFile;
  // Both masters are unreachable, yet Healthy stays true: connectivity is reported but does not
  // count against the node.
  const auto r = run({"127.0.0.2", "127.0.0.3"});
  EXPECT_TRUE(r.Healthy);
  ASSERT_EQ(r.NodeConns.size(), 2u);
  EXPECT_EQ(r.NodeIPs, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
  const std::string text = r.String();
  EXPECT_NE(text.find("  Result: ALL CHECKS PASSED\n\n  Master Connectivity (can I reach the agents?)\n"),
            std::string::npos)
      << text;
  // Each connection line gets two more spaces of indent, with the address padded to a fixed width,
  // and the section closes with a separator and a blank line.
  EXPECT_TRUE(text.ends_with(
      "    127.0.0.3          ✗ ping | ✗ tcp/53  — Ghost node — nothing responds. Check if it's alive!\n"
      "  ─────────────────────────────────────\n\n"))
      << text;
}

// The type is shown upper-cased with " (slave)" appended, and IPs are joined with ", ". Check
// names are left-aligned in 24 columns plus a space: "named-running" (13 characters) is followed
// by 12 spaces. A longer name gets a single space.
TEST(HealthReportString, RendersTheFixedLayout) {
  HealthReport r;
  r.ServerType = "node";
  r.ConfPath = "/etc/bind/zones.slave";
  r.NodeIPs = {"192.0.2.1", "2001:db8::53"};
  r.Results = {
      {"named-running", true, "named/bind process is running"},
      {"named-checkconf", false, "/etc/bind/named.conf:3: unknown option 'bogus'"},
      {"a-check-name-longer-than-24", true, "x"},
  };
  r.Healthy = false;
  // String prints each connection's stored line as it is, with two extra spaces of indent.
  r.NodeConns = {
      {"192.0.2.1", true, 3, true, 1, "  192.0.2.1          ✓ ping (3ms) | ✓ tcp/53 (1ms)  — Looking sharp — DNS port wide open"},
      {"2001:db8::53", false, -1, false, -1, "  2001:db8::53       ✗ ping | ✗ tcp/53  — Ghost node — nothing responds. Check if it's alive!"},
  };
  const std::string sep = "  ─────────────────────────────────────\n";
  EXPECT_EQ(r.String(),
            "\n"
            "  DNS Health Check (NODE (slave))\n"
            "  Config: /etc/bind/zones.slave\n"
            "  Master (agent) IPs: 192.0.2.1, 2001:db8::53\n" +
                sep +
                "  ✓  named-running            named/bind process is running\n"
                "  ✗  named-checkconf          /etc/bind/named.conf:3: unknown option 'bogus'\n"
                "  ✓  a-check-name-longer-than-24 x\n" +
                sep +
                "  Result: ISSUES FOUND — review items marked ✗ above\n"
                "\n"
                "  Master Connectivity (can I reach the agents?)\n" +
                sep +
                "    192.0.2.1          ✓ ping (3ms) | ✓ tcp/53 (1ms)  — Looking sharp — DNS port wide open\n"
                "    2001:db8::53       ✗ ping | ✗ tcp/53  — Ghost node — nothing responds. Check if it's alive!\n" +
                sep + "\n");

  // With no IPs, no results and no ConfPath, the Config line and the connectivity section are
  // omitted. The two separators then sit back to back, followed by the passing result line.
  HealthReport empty;
  empty.ServerType = "node";
  EXPECT_EQ(empty.String(),
            "\n"
            "  DNS Health Check (NODE (slave))\n"
            "  Master IPs: (none available — skipping master connectivity)\n" +
                sep + sep +
                "  Result: ALL CHECKS PASSED\n"
                "\n");
}

}  // namespace
}  // namespace mhaven::bind
