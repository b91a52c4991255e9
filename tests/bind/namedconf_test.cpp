/*
 * Tests the helpers that read BIND's configuration. They read include lines, decide whether the
 * node's zones file is reachable from a candidate named.conf, derive the slave directory from a
 * zone template, probe whether a directory is writable, list top-level zone statements, and use
 * BindOwnZones to run named-checkconf and list the operator's zones. NamedConfTest points every
 * candidate path and base directory into a temporary root, so the code under test sees a fake
 * filesystem. inChild runs mounts and uid changes in a forked process so they cannot reach the
 * test process.
 */
#include "bind/namedconf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/fd.h"
#include "common/process.h"
#include "bind/checkconf.h"
#include "logging/logging.h"
#include "support/temp_dir.h"

namespace mhaven::bind {
namespace {

namespace fs = std::filesystem;
using mhaven::testing::ReadFile;
using mhaven::testing::TempDir;
using mhaven::testing::WriteFile;

// Sorting makes the comparisons independent of directory_iterator order. A missing directory makes
// the iterator throw rather than return an empty list.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A temporary root standing in for /: BIND's candidate files and slave directories live under it.
class NamedConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Order matters: when several candidates include the zones file, the one listed first is named
    // in the message, as the "first candidate wins" case checks.
    bind_.namedConfCandidates = {at("/etc/named.conf"), at("/etc/bind/named.conf"),
                                 at("/etc/bind/named.conf.local"), at("/usr/local/etc/named.conf")};
    // Base directories are tried in this order and the first that holds the path wins.
    // SlaveDirectoryFromTheTemplate creates them from last to first, so each new one takes over.
    bind_.slaveBaseDirs = {at("/var/named"), at("/var/cache/bind"), at("/etc/bind"),
                           at("/etc/named")};
  }

  // Plain concatenation, so p must start with '/' to land inside the root.
  std::string at(std::string_view p) const { return root_.path() + std::string(p); }
  void file(std::string_view p, std::string_view content) {
    // Parents are created first so a case can write a file at any depth without preparing
    // directories.
    fs::create_directories(fs::path(at(p)).parent_path());
    WriteFile(at(p), content);
  }
  void dir(std::string_view p) { fs::create_directories(at(p)); }

  TempDir root_;
  BindPaths bind_;
};

TEST_F(NamedConfTest, IncludeLinesAreReadAsWritten) {
  file("/etc/bind/named.conf",
       "options { directory \"/var/cache/bind\"; };\n"
       "// include \"/commented.conf\";\n"
       "# include \"/hashed.conf\";\n"
       "   INCLUDE \"/x/y.conf\" ;\n"
       "include \"zones.slave\";\n"
       "\tinclude \"sub/../other.conf\"; include \"/second-on-line.conf\";\n"
       "includes \"/odd.conf\";\n"
       "include noquotes;\n"
       "include \"/unterminated;\n"
       "Include \"\";\n"
       "/*\n"
       "include \"/in-block-comment.conf\";\n"
       "*/\n"
       "include \"/crlf.conf\";\r\n"
       "include \"//etc/bind//double.conf\";");
  const std::vector<std::string> want = {
      "/x/y.conf",
      at("/etc/bind/zones.slave"),
      at("/etc/bind/other.conf"),
      "/odd.conf",
      at("/etc/bind"),
      "/in-block-comment.conf",
      "/crlf.conf",
      "//etc/bind//double.conf",
  };
  // Results come back in file order, so the vector compares element by element.
  EXPECT_EQ(readNamedConfIncludes(at("/etc/bind/named.conf")), want);
  // A missing file and a directory both give an empty list, not an error.
  EXPECT_TRUE(readNamedConfIncludes(at("/etc/bind/missing.conf")).empty());
  EXPECT_TRUE(readNamedConfIncludes(at("/etc")).empty());
}

TEST_F(NamedConfTest, ReadingStopsAtAnOverlongLine) {
  // A line of 65535 characters plus its newline still passes. The next one, one character longer,
  // ends the read, so only the includes before it are returned.
  const std::string longest(64 * 1024 - 1, 'x');
  file("/a.conf", "include \"/before.conf\";\n" + longest + "\ninclude \"/after-longest.conf\";\n" +
                      longest + "y\ninclude \"/after-too-long.conf\";\n");
  const std::vector<std::string> want = {"/before.conf", "/after-longest.conf"};
  EXPECT_EQ(readNamedConfIncludes(at("/a.conf")), want);
}

// Each case rebuilds the fake /etc and /usr and then runs both the include-mode and the
// runtime-mode checks against the same files.
TEST_F(NamedConfTest, InclusionOfTheZonesFile) {
  const std::string zones = at("/etc/bind/zones.slave");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    bool ok;
    std::string from;  // the candidate named in the message
  };
  const Case cases[] = {
      {"absolute include in named.conf.local",
       {{"/etc/bind/named.conf", "include \"" + at("/etc/bind/other.conf") + "\";\n"},
        {"/etc/bind/named.conf.local", "include \"" + zones + "\";\n"}},
       true,
       "/etc/bind/named.conf.local"},
      {"first candidate wins",
       {{"/etc/named.conf", "include \"" + zones + "\";\n"},
        {"/etc/bind/named.conf.local", "include \"" + zones + "\";\n"}},
       true,
       "/etc/named.conf"},
      {"relative include resolves against the file's directory",
       {{"/etc/bind/named.conf", "include \"zones.slave\";\n"}},
       true,
       "/etc/bind/named.conf"},
      {"doubled slash matches after cleaning",
       {{"/usr/local/etc/named.conf", "include \"" + at("/etc/bind//zones.slave") + "\";\n"}},
       true,
       "/usr/local/etc/named.conf"},
      {"commented out", {{"/etc/bind/named.conf", "// include \"" + zones + "\";\n"}}, false, ""},
      // BIND reads what its files include at any depth: the file holding the line is named.
      {"included from a file that is not a candidate",
       {{"/etc/bind/named.conf", "include \"" + at("/etc/bind/middle.conf") + "\";\n"},
        {"/etc/bind/middle.conf", "include \"" + zones + "\";\n"}},
       true,
       "/etc/bind/middle.conf"},
      {"three deep through a pattern and a relative include",
       {{"/etc/named.conf", "include \"" + at("/etc/bind/conf.d/*.conf") + "\";\n"},
        {"/etc/bind/conf.d/10-local.conf", "include \"../deep/last.conf\";\n"},
        {"/etc/bind/deep/last.conf", "include \"" + zones + "\";\n"}},
       true,
       "/etc/bind/deep/last.conf"},
      {"a pattern that names the zones file before it exists",
       {{"/etc/bind/named.conf", "include \"" + at("/etc/bind/zones.*") + "\";\n"}},
       true,
       "/etc/bind/named.conf"},
      {"a loop of includes that never names it",
       {{"/etc/bind/named.conf", "include \"" + at("/etc/bind/loop.conf") + "\";\n"},
        {"/etc/bind/loop.conf", "include \"named.conf\";\ninclude \"loop.conf\";\n"}},
       false,
       ""},
      {"no candidate exists", {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing both trees stops files from one case leaking into the next, because candidates live
    // under both.
    fs::remove_all(at("/etc"));
    fs::remove_all(at("/usr"));
    for (const auto& [p, content] : c.files) {
      file(p, content);
    }
    HealthReport r;
    checkZonesFileIncluded(bind_, r, zones);
    // Each check adds exactly one result named "zones-included", and Healthy follows that result's
    // OK.
    ASSERT_EQ(r.Results.size(), 1u);
    EXPECT_EQ(r.Results[0].Check, "zones-included");
    EXPECT_EQ(r.Results[0].OK, c.ok);
    EXPECT_EQ(r.Healthy, c.ok);
    if (c.ok) {
      EXPECT_EQ(r.Results[0].Message, zones + " is included in " + at(c.from));
    } else {
      EXPECT_EQ(r.Results[0].Message,
                zones + " is NOT included in any named.conf — BIND won't load the slave zones!");
    }

    // Runtime activation reads the same includes with the opposite verdict, and the daemon
    // refuses to start exactly when the health check fails.
    HealthReport rt;
    // The same include lookup with the verdict inverted: being included is the failure here.
    checkZonesFileNotIncluded(bind_, rt, zones);
    ASSERT_EQ(rt.Results.size(), 1u);
    EXPECT_EQ(rt.Results[0].Check, "zones-included");
    EXPECT_EQ(rt.Results[0].OK, !c.ok);
    EXPECT_EQ(rt.Healthy, !c.ok);
    config::Config cfg;
    cfg.ZoneFile = zones;
    // A default Config is in include mode, where a value, not an error, comes back whatever the
    // files say.
    EXPECT_TRUE(CheckRuntimeActivation(bind_, cfg).has_value()) << "include mode never refuses";
    cfg.BindActivation = config::Config::kActivationRuntime;
    // In runtime mode an error is returned exactly when the zones file is included, and its text
    // equals the runtime check's message.
    const auto refusal = CheckRuntimeActivation(bind_, cfg);
    EXPECT_EQ(refusal.has_value(), !c.ok);
    if (c.ok) {
      const std::string want = zones + " is included in " + at(c.from) +
                               ", but bind_activation=runtime adds its zones at run time — BIND would "
                               "hold them twice and refuse to start; remove the include line and run "
                               "rndc reconfig";
      EXPECT_EQ(rt.Results[0].Message, want);
      EXPECT_EQ(refusal.error().message(), want);
    } else {
      EXPECT_EQ(rt.Results[0].Message,
                zones + " is not included by any named.conf (bind_activation=runtime: zones are added at "
                        "run time)");
    }
  }

  HealthReport r;
  // An empty zones path adds no result and leaves the report healthy, so a report starts out
  // healthy.
  checkZonesFileIncluded(bind_, r, "");
  EXPECT_TRUE(r.Results.empty());
  EXPECT_TRUE(r.Healthy);
}

// With the working directory at the fake /etc, "bind/./zones.slave" resolves and cleans to the
// same path the relative include in named.conf yields.
TEST_F(NamedConfTest, RelativeZonesFileIsResolvedAgainstTheWorkingDirectory) {
  file("/etc/bind/named.conf", "include \"zones.slave\";\n");
  const auto cwd = fs::current_path();
  fs::current_path(at("/etc"));
  HealthReport r;
  checkZonesFileIncluded(bind_, r, "bind/./zones.slave");
  // The directory is restored before the assertions, because a failing ASSERT returns early and
  // later tests would run from inside a tree that is about to be deleted.
  fs::current_path(cwd);
  ASSERT_EQ(r.Results.size(), 1u);
  EXPECT_TRUE(r.Results[0].OK) << r.Results[0].Message;
}

TEST_F(NamedConfTest, SlaveDirectoryFromTheTemplate) {
  const std::string zones = at("/srv/zones.slave");
  // The directory of the quoted path after "file" is returned, and the file name carrying
  // [%DOMAIN_NAME%] is dropped.
  EXPECT_EQ(detectSlavesDir(bind_,
                            "zone \"[%DOMAIN_NAME%]\" { type slave; file "
                            "\"/var/named/slaves/[%DOMAIN_NAME%].db\"; };",
                            zones),
            "/var/named/slaves");
  // A file directly under / gives "/", not an empty string.
  EXPECT_EQ(detectSlavesDir(bind_, "file \"/[%DOMAIN_NAME%].db\";", zones), "/");
  // The keyword matches in any case, the path keeps its case, and [%SERVER_IP%] in a directory
  // becomes 127.0.0.1.
  EXPECT_EQ(detectSlavesDir(bind_, "FILE \"/Var/[%SERVER_IP%]/x.db\";", zones), "/Var/127.0.0.1");
  EXPECT_EQ(detectSlavesDir(bind_, "file\t\"/tabbed/[%DOMAIN_NAME%].db\";", zones), "/tabbed");
  EXPECT_EQ(detectSlavesDir(bind_,
                            "zone \"[%DOMAIN_NAME%]\" { type slave; masters { [%SERVER_IP%]; }; };",
                            zones),
            "");
  // With no closing quote there is no path, so the result is empty.
  EXPECT_EQ(detectSlavesDir(bind_, "file \"unterminated;", zones), "");
  EXPECT_EQ(detectSlavesDir(bind_, "profile \"/a/b.db\";", zones), "/a")
      << "\"file \" inside a longer word counts";
  // A character whose lower case is shorter than itself before the statement does not shift it.
  EXPECT_EQ(detectSlavesDir(
                bind_, "zone \"İİİİ\" { type slave; FILE \"/var/named/x/[%DOMAIN_NAME%].db\"; };",
                zones),
            "/var/named/x");

  // A relative path is looked for under each base directory in turn, then beside the zones file.
  const std::string rel = "zone \"[%DOMAIN_NAME%]\" { type slave; file \"slaves/[%DOMAIN_NAME%].db\"; };";
  // No base directory holds "slaves" yet, so the path falls back to the zones file's directory,
  // /srv.
  EXPECT_EQ(detectSlavesDir(bind_, rel, zones), at("/srv/slaves"));
  // Without a zones file the relative path is returned unchanged.
  EXPECT_EQ(detectSlavesDir(bind_, rel, ""), "slaves");
  for (const char* base : {"/etc/named", "/etc/bind", "/var/cache/bind", "/var/named"}) {
    dir(std::string(base) + "/slaves");
    EXPECT_EQ(detectSlavesDir(bind_, rel, zones), at(base) + "/slaves");
  }
  // A bare file name takes the first base directory that exists. By now all four exist, so
  // /var/named, first in the list, wins.
  EXPECT_EQ(detectSlavesDir(bind_, "file \"[%DOMAIN_NAME%].db\";", zones), at("/var/named"));
}

TEST_F(NamedConfTest, SlaveDirectoryWithoutAnyBaseDirectory) {
  // With no base directory present, a bare file name falls back to the zones file's directory, or
  // to "." when there is none.
  EXPECT_EQ(detectSlavesDir(bind_, "file \"[%DOMAIN_NAME%].db\";", at("/srv/zones.slave")),
            at("/srv"));
  EXPECT_EQ(detectSlavesDir(bind_, "file \"[%DOMAIN_NAME%].db\";", ""), ".");
}

// dirWritable probes by writing into the directory and must remove what it wrote. An empty path, a
// missing path and a regular file all count as not writable.
TEST(DirWritable, LeavesNothingBehind) {
  TempDir d;
  EXPECT_TRUE(dirWritable(d.path()));
  EXPECT_TRUE(entries(d.path()).empty());
  EXPECT_FALSE(dirWritable(""));
  EXPECT_FALSE(dirWritable(d.Join("missing")));
  WriteFile(d.Join("plain"), "x");
  EXPECT_FALSE(dirWritable(d.Join("plain")));
}

// The directory may belong to BIND's user, who can plant links where a root process looks.
TEST(DirWritable, NeverFollowsOrTruncatesAPlantedLink) {
  TempDir outside;
  TempDir d;
  const std::string victim = outside.Join("victim");
  WriteFile(victim, "precious\n");
  // Both probe names are taken by links, one to an existing file and one to a path that does not
  // exist yet. The probe must still succeed without opening either.
  ASSERT_EQ(::symlink(victim.c_str(), d.Join(".mhaven-writetest").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Join("created-through-link").c_str(), d.Join(".mhaven-writetest-0").c_str()), 0);

  EXPECT_TRUE(dirWritable(d.path()));

  // The linked file keeps its content and nothing new appears outside, so neither link was written
  // through. Both links are still in place.
  EXPECT_EQ(ReadFile(victim), "precious\n");
  EXPECT_EQ(entries(outside.path()), std::vector<std::string>{"victim"});
  EXPECT_EQ(entries(d.path()), (std::vector<std::string>{".mhaven-writetest", ".mhaven-writetest-0"}));
  EXPECT_TRUE(fs::is_symlink(d.Join(".mhaven-writetest")));
}

// Runs `fn` in a child process with its own mount namespace, so mounts made there vanish with it.
// Returns fn's complaint ("" when none), or "skip: ..." when namespaces are not available.
std::string inChild(const std::function<std::string()>& fn) {
  int fds[2];
  // O_CLOEXEC keeps the pipe out of any program the child may start.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return "pipe failed";
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string msg;
    // The new namespace starts sharing mounts with the host. Marking / recursively private stops
    // the read-only bind mount from propagating back.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      msg = "skip: no private mount namespace";
    } else {
      msg = fn();
    }
    // The message always travels through the pipe, including skip messages, and the child then
    // leaves with _exit so no gtest or static destructors run twice.
    WriteAll(fds[1], msg);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string msg;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
    msg.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A crash or a non-zero exit turns into "child failed", which no caller treats as a skip, so the
  // test fails.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child failed";
  }
  return msg;
}

TEST(DirWritable, ReadOnlyDirectories) {
  TempDir d;
  WriteFile(d.Join("existing"), "x");
  // The child works on a copy of the parent's memory, so capturing d by reference still reaches
  // the same path.
  const std::string msg = inChild([&]() -> std::string {
    // Root ignores permission bits: a read-only mount is what stops it.
    if (::mount(d.path().c_str(), d.path().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, d.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      // Bind-mounting the directory onto itself and remounting read-only needs mount rights.
      // Without them the test is skipped, not failed.
      return "skip: cannot mount read-only";
    }
    if (dirWritable(d.path())) {
      return "read-only mount reported writable";
    }
    return "";
  });
  if (msg.starts_with("skip")) {
    GTEST_SKIP() << msg;
  }
  EXPECT_EQ(msg, "");
  // Checked in the parent after the mount is gone: the probe left nothing behind even when it
  // failed.
  EXPECT_EQ(entries(d.path()), std::vector<std::string>{"existing"});

  // An ordinary user and a directory that is not theirs.
  ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
  const std::string user = inChild([&]() -> std::string {
    // The group is dropped before the user, because after setuid the process may no longer change
    // its gid.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      return "skip: cannot become nobody";
    }
    return dirWritable(d.path()) ? "root-owned 0755 directory reported writable to nobody" : "";
  });
  // A skip message is ignored, but "child failed" or a complaint still fails here.
  if (!user.starts_with("skip")) {
    EXPECT_EQ(user, "");
  }
  EXPECT_EQ(entries(d.path()), std::vector<std::string>{"existing"});
}

// Only zone statements at the top level count. A keyword in any case works, names may be bare or
// quoted, and quoted names keep their inner characters and any trailing dot. Comments of all three
// styles are skipped.
TEST(DeclaredZones, TopLevelZoneStatementsOnly) {
  struct Case {
    std::string_view text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"zone \"a.test\" { type slave; masters { 192.0.2.1; }; };\nzone \"B.test.\" in { };",
       {"a.test", "B.test."}},
      {"zone bare.test { };", {"bare.test"}},
      // Comments of every kind, and a quoted name holding what looks like syntax.
      {"# zone \"c1\" {};\n// zone \"c2\" {};\n/* zone \"c3\" {}; */ zone \"x;{y\" {};",
       {"x;{y"}},
      // A zone named inside another statement is a reference, not a definition.
      {"options { response-policy { zone \"rpz\"; }; };\nview \"v\" { zone \"in.view\" {}; };",
       {}},
      {"ZONE \"upper.test\" {};", {"upper.test"}},
      {"", {}},
      {"zone", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(declaredZones(c.text), c.want);
  }
}

// BIND's own zones from a real named-checkconf: an operator's configuration with views, default
// zones and an include of the node's file.
class BindOwnZonesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping from SetUp also skips the test body, so every test in this fixture needs a real
    // checker.
    if (!proc::LookPath("named-checkconf")) {
      GTEST_SKIP() << "named-checkconf is not installed";
    }
    zones_ = dir_.Join("mhaven-zones.conf");
    main_ = dir_.Join("named.conf");
    local_ = dir_.Join("named.conf.local");
    // The node's file holds two slave zones. The operator's configuration holds op.test, the root
    // hint and two default zones, and the main file includes both files.
    WriteFile(zones_, zoneStmt("a.test") + zoneStmt("b.test"));
    WriteFile(local_, "zone \"op.test\" { type master; file \"op.db\"; };\n");
    WriteFile(main_, fmt::format(
                         "options {{ directory \"{0}\"; }};\n"
                         "zone \".\" {{ type hint; file \"/usr/share/dns/root.hints\"; }};\n"
                         "zone \"localhost\" {{ type master; file \"db.local\"; }};\n"
                         "zone \"0.IN-ADDR.ARPA.\" in {{ type master; file \"db.0\"; }};\n"
                         "include \"{1}\";\ninclude \"{2}\";\n",
                         dir_.path(), local_, zones_));
  }

  // Braces are doubled because fmt would otherwise read them as replacement fields.
  static std::string zoneStmt(std::string_view name) {
    return fmt::format("zone \"{0}\" {{ type slave; masters {{ 192.0.2.1; }}; file \"{0}.db\"; }};\n",
                       name);
  }
  // Flattens each zone and view pair to "name/view" and sorts, so a zone without a view shows as
  // "name/".
  static std::vector<std::string> names(const OwnZones& own) {
    std::vector<std::string> out;
    for (const auto& [name, view] : own) {
      out.push_back(name + "/" + view);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  std::string zones_, main_, local_;
};

TEST_F(BindOwnZonesTest, ListsTheOperatorsZonesButNotTheNodesOwn) {
  BindOwnZones own(BindPaths{}, checkconf::RealHostParts(), main_);
  // The third argument matches the number of zone statements written to the node's file before
  // each call.
  auto got = own.Get(zones_, "", 2);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Names come back in lower case without the trailing dot, and the root hint zone is absent.
  EXPECT_EQ(names(**got), (std::vector<std::string>{"0.in-addr.arpa/_default", "localhost/_default",
                                                    "op.test/_default"}));
  // runs() counts checker executions, which lets the next steps see when a cached list is reused.
  EXPECT_EQ(own.runs(), 1);

  // Nothing of the operator's changed: no new run, even though the node's file did.
  WriteFile(zones_, zoneStmt("a.test"));
  // Only the node's file changed, so the cached list is returned without running the checker
  // again.
  ASSERT_TRUE(own.Get(zones_, "", 1).has_value());
  EXPECT_EQ(own.runs(), 1);

  // An included file of the operator's changed: listed again.
  WriteFile(local_, "zone \"op.test\" { type master; file \"op.db\"; };\n"
                    "zone \"op2.test\" { type master; file \"op.db\"; };\n");
  // The operator's included file changed, so the checker runs again and the new zone appears.
  got = own.Get(zones_, "", 1);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(own.runs(), 2);
  EXPECT_TRUE((*got)->contains("op2.test"));
}

// With runtime activation BIND never reads the node's file, which is only its record: a zone the
// record names and BIND's configuration defines too is BIND's own all the same.
TEST_F(BindOwnZonesTest, ARecordBindNeverReadsHidesNoneOfBindsOwnZones) {
  WriteFile(main_, fmt::format("options {{ directory \"{0}\"; }};\ninclude \"{1}\";\n", dir_.path(), local_));
  WriteFile(zones_, zoneStmt("a.test") + zoneStmt("op.test"));
  // kRecordOnly: main_ does not include the node's file, yet op.test, named in both files, is
  // still listed as BIND's own.
  BindOwnZones own(BindPaths{}, checkconf::RealHostParts(), main_, BindOwnZones::NodeFile::kRecordOnly);
  auto got = own.Get(zones_, "", 2);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(names(**got), std::vector<std::string>{"op.test/_default"});
}

TEST_F(BindOwnZonesTest, ZonesInEveryViewCount) {
  // The zone inside view "inside" is listed with that view. The node's zones, included only in
  // "outside", are left out.
  WriteFile(main_, fmt::format("options {{ directory \"{0}\"; }};\n"
                               "view \"inside\" {{ match-clients {{ 10.0.0.0/8; }};\n"
                               "  zone \"intra.test\" {{ type master; file \"i.db\"; }}; }};\n"
                               "view \"outside\" {{ include \"{1}\"; }};\n",
                               dir_.path(), zones_));
  BindOwnZones own(BindPaths{}, checkconf::RealHostParts(), main_);
  auto got = own.Get(zones_, "", 2);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(names(**got), std::vector<std::string>{"intra.test/inside"});
}

// The checker never reads the node's file where it can be hidden from it: however the file is
// included (or not at all), whatever it holds, BIND's own zones alone are listed, a zone both
// declare among them with its view, and at once rather than after a clash.
TEST_F(BindOwnZonesTest, TheNodesFileHiddenFromTheChecker) {
  // Hiding the node's file from the checker needs root, so other users skip this test.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "hiding the zones file needs root";
  }
  const std::string head = fmt::format(
      "options {{ directory \"{0}\"; }};\n"
      "zone \"localhost\" {{ type master; file \"db.local\"; }};\n"
      "include \"{1}\";\n",
      dir_.path(), local_);
  struct Case {
    std::string_view name;
    std::string conf;
  };
  const Case cases[] = {
      {"included", head + fmt::format("include \"{}\";\n", zones_)},
      {"through a glob", head + fmt::format("include \"{}\";\n", dir_.Join("mhaven-*.conf"))},
      {"not included", head},
  };
  const std::vector<std::string> want{"localhost/_default", "op.test/_default"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(main_, c.conf);
    // A clash with two of BIND's zones, and a file the checker would refuse if it read it.
    WriteFile(zones_, zoneStmt("a.test") + zoneStmt("localhost") + zoneStmt("op.test"));
    BindOwnZones own(BindPaths{}, checkconf::RealHostParts(), main_);
    // The node's file clashes with localhost and op.test, yet the result comes from one run with
    // views filled in, so the checker never saw the clash.
    auto got = own.Get(zones_, "", 3);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(names(**got), want);
    EXPECT_EQ(own.runs(), 1);
    WriteFile(zones_, "not a zone statement\n");
    // A fresh instance has no cache, so a second run over a file the checker could not parse still
    // succeeds only if the file is hidden from it.
    BindOwnZones fresh(BindPaths{}, checkconf::RealHostParts(), main_);
    got = fresh.Get(zones_, "", 3);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(names(**got), want);
    // Nothing of the node's file is left behind on the machine.
    EXPECT_EQ(ReadFile(zones_), "not a zone statement\n");
  }
}

// Where the file cannot be hidden (not root), the checker reads it as well, which is said once;
// a file that already clashes (written before this check existed) names the clashing zones at
// once, and the full list follows once the file no longer clashes.
TEST_F(BindOwnZonesTest, ClashesWithTheNodesFileAreNamedAndListedAgain) {
  logging::Capture log;
  checkconf::HostParts noHiding = checkconf::RealHostParts();
  int hidings = 0;
  // Replacing runHiding with one that always fails setup imitates a host where unshare is not
  // permitted, and counts the attempts.
  noHiding.runHiding = [&hidings](auto, const std::string& program, const auto&,
                                  const std::string&) {
    ++hidings;
    proc::Outcome out;
    out.error = Error(fmt::format("cannot hide files from {}: unshare: operation not permitted",
                                  program));
    out.setup_failed = true;
    return out;
  };
  WriteFile(zones_, zoneStmt("a.test") + zoneStmt("localhost") + zoneStmt("op.test"));
  BindOwnZones own(BindPaths{}, noHiding, main_);
  auto got = own.Get(zones_, "", 3);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The first run clashes, so only the clashing zones are named, without views.
  EXPECT_EQ(names(**got), (std::vector<std::string>{"localhost/", "op.test/"}));

  WriteFile(zones_, zoneStmt("a.test"));
  // Once the file no longer clashes, a second run lists all of the operator's zones with their
  // views.
  got = own.Get(zones_, "", 1);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(own.runs(), 2);
  EXPECT_EQ(names(**got), (std::vector<std::string>{"0.in-addr.arpa/_default", "localhost/_default",
                                                    "op.test/_default"}));
  // Hiding was attempted once, and the warning was logged once, despite two runs.
  EXPECT_EQ(hidings, 1);
  EXPECT_EQ(log.Messages(),
            fmt::format("[write] cannot hide files from {}: unshare: operation not permitted; "
                        "BIND's own zones are listed with the zones file read as well, which "
                        "takes minutes at a million zones\n",
                        *proc::LookPath("named-checkconf")));
}

TEST_F(BindOwnZonesTest, BrokenOperatorConfigurationOrNoCheckerAtAll) {
  // The missing semicolon after the file name makes the operator's file invalid.
  WriteFile(local_, "zone \"op.test\" { type master; file \"op.db\" };\n");
  BindOwnZones own(BindPaths{}, checkconf::RealHostParts(), main_);
  auto got = own.Get(zones_, "", 2);
  ASSERT_FALSE(got.has_value());
  // The error carries the checker's exit status followed by its output, which begins with the
  // broken file's path.
  EXPECT_TRUE(got.error().message().starts_with("named-checkconf -l: exit status 1: " + local_))
      << got.error().message();

  checkconf::HostParts noChecker = checkconf::RealHostParts();
  // Without a checker on the path the result is an empty list, not an error, and nothing runs.
  noChecker.lookPath = [](const std::string& name) -> Result<std::string> {
    return Failf("exec: \"{}\": executable file not found in $PATH", name);
  };
  BindOwnZones none(BindPaths{}, noChecker, main_);
  got = none.Get(zones_, "", 2);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE((*got)->empty());
  EXPECT_EQ(none.runs(), 0);
}

}  // namespace
}  // namespace mhaven::bind
