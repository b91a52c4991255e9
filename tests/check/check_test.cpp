/*
 * Tests how the check command reads unit restrictions and reports metrics and added-zone problems.
 * ParseUnitPaths turns key=value lines of unit properties into UnitPaths only for a loaded unit
 * with ProtectSystem=strict. The other tests drive check::Run with an Env whose executable lookup,
 * program search, health check, unit paths and added-zone comparison are all lambdas. They write a
 * config file into a temporary directory and filter the returned problems for the lines under
 * test.
 */
#include "check/check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace mhaven::check {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(UnitPaths, OnlyAStrictLoadedUnitLimitsWrites) {
  struct Case {
    std::string name;
    std::string shown;
    std::optional<std::vector<std::string>> writable;
  };
  // The "-" prefix of "-/var/lib/bind" is dropped from the parsed path, and key order does not
  // matter. An empty ReadWritePaths= under strict gives an empty list rather than no value, while
  // full, not-found and empty text all give none.
  const std::vector<Case> cases = {
      {"strict",
       "LoadState=loaded\nProtectSystem=strict\nReadWritePaths=/etc/bind -/var/lib/bind /run/x.lock\n",
       std::vector<std::string>{"/etc/bind", "/var/lib/bind", "/run/x.lock"}},
      {"strict, nothing writable", "ReadWritePaths=\nProtectSystem=strict\nLoadState=loaded\n",
       std::vector<std::string>{}},
      {"full leaves /var and /run writable", "LoadState=loaded\nProtectSystem=full\nReadWritePaths=\n",
       std::nullopt},
      {"not installed", "LoadState=not-found\nProtectSystem=no\nReadWritePaths=\n", std::nullopt},
      {"nothing said", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ParseUnitPaths("u.service", c.shown);
    // Whether a value is returned is checked first, so the list comparison below only runs when
    // both sides hold one.
    ASSERT_EQ(got.has_value(), c.writable.has_value());
    if (got) {
      EXPECT_EQ(got->unit, "u.service");
      EXPECT_EQ(got->writable, *c.writable);
    }
  }
}

// A metrics directory that exists and root may write still fails the check when the installed
// service could not write it.
TEST(Check, MetricsDirectoryMustBeWritableUnderTheUnit) {
  // The directory exists with mode 0755, so any problem reported comes from the unit's write list
  // and not from the file system.
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("textfiles").c_str(), 0755), 0);
  const std::string metrics = dir.Join("textfiles/node.prom");
  struct Case {
    std::string name;
    std::optional<UnitPaths> unit;
    std::string problem;  // the metrics_file line, empty when none
  };
  // No unit means no restriction. Listing the directory or any directory above it passes, but
  // "textfile" is only a string prefix of "textfiles" and must not count, so matching is by whole
  // path components.
  const std::vector<Case> cases = {
      {"no restricting unit", std::nullopt, ""},
      {"directory listed", UnitPaths{"u.service", {"/etc/bind", dir.Join("textfiles")}}, ""},
      {"a directory above listed", UnitPaths{"u.service", {dir.path()}}, ""},
      {"a sibling's prefix is not the directory",
       UnitPaths{"u.service", {dir.Join("textfile")}},
       "[config] metrics_file " + metrics + ": directory " + dir.Join("textfiles") +
           " is read-only under u.service (not in its ReadWritePaths=) \u2014 add it with "
           "systemctl edit u.service, or change metrics_file"},
      {"not listed", UnitPaths{"u.service", {"/etc/bind"}},
       "[config] metrics_file " + metrics + ": directory " + dir.Join("textfiles") +
           " is read-only under u.service (not in its ReadWritePaths=) \u2014 add it with "
           "systemctl edit u.service, or change metrics_file"},
  };
  // One config file serves every case; only the Env changes between iterations.
  WriteFile(dir.Join("mhavennode.conf"), "metrics_file=" + metrics + "\n", 0600);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.config.etcDir = dir.path();
    // The executable path is fixed and every program search finds nothing, so no real binary is
    // looked up.
    env.config.executablePath = [&] { return Result<std::string>(dir.Join("mhavennode")); };
    env.config.which = [](const std::string&) { return std::optional<std::string>(); };
    // An empty health report keeps BIND out of the check.
    env.healthCheck = [](const std::vector<std::string>&, const config::Config&) {
      return bind::HealthReport{};
    };
    // Captures the case by reference; check::Run calls it within this iteration, while c is still
    // alive.
    env.unitWritablePaths = [&] { return c.unit; };
    const Outcome out = check::Run({dir.Join("mhavennode.conf"), false}, env);
    std::vector<std::string> lines;
    for (const auto& p : out.problems) {
      // Other problems, such as programs not found, are ignored; only metrics_file lines are
      // compared.
      if (p.starts_with("[config] metrics_file")) {
        lines.push_back(p);
      }
    }
    EXPECT_EQ(lines, c.problem.empty() ? std::vector<std::string>{}
                                       : std::vector<std::string>{c.problem});
  }
}

// The zones added at run time are compared with BIND's in both modes that add them, and never in
// include mode, which has none.
TEST(Check, AddedZonesComparedWhereTheDaemonAddsThem) {
  TempDir dir;
  // Each const char* of the list is converted to a std::string, so the + concatenations below
  // work.
  for (const std::string mode : {"include", "runtime", "hybrid"}) {
    SCOPED_TRACE(mode);
    WriteFile(dir.Join("mhavennode.conf"), "bind_activation=" + mode + "\n", 0600);
    Env env;
    env.config.etcDir = dir.path();
    env.config.executablePath = [&] { return Result<std::string>(dir.Join("mhavennode")); };
    env.config.which = [](const std::string&) { return std::optional<std::string>(); };
    env.healthCheck = [](const std::vector<std::string>&, const config::Config&) { return bind::HealthReport{}; };
    // The stub echoes the configured BindActivation in its problem line, so finding the expected
    // line proves both that the comparison ran and that it saw this mode's config.
    env.checkAdded = [](const config::Config& cfg) {
      return std::vector<std::string>{"[" + cfg.BindActivation + "] BIND lacks 1 zone"};
    };
    const Outcome out = check::Run({dir.Join("mhavennode.conf"), false}, env);
    const bool compared =
        std::find(out.problems.begin(), out.problems.end(), "[" + mode + "] BIND lacks 1 zone") != out.problems.end();
    // The line must be present for runtime and hybrid and absent for include.
    EXPECT_EQ(compared, mode != "include");
  }
}

}  // namespace
}  // namespace mhaven::check
