/*
 * Tests how the config locator picks a configuration file, decides whether a path lies in an
 * allowed directory, checks and repairs the file's owner and mode, and loads it. Each fixture test
 * builds a temporary tree standing in for /etc, the executable's directory and the working
 * directory, points a HostParts at it and enters it, so ResolvePath, isAllowedConfigPath,
 * ensureStrictPerms and LoadDefault see only that tree. The fixture clears the three config
 * variables, then restores them and the working directory afterwards, so no case leaks into
 * another or into the host. Several tests chown files to other uids and switch the effective uid,
 * so they need to run as root.
 */
#include "config/locator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "config/internal.h"
#include "logging/logging.h"
#include "support/temp_dir.h"

namespace mhaven::config {
namespace {

using testing::TempDir;
using testing::WriteFile;

// The variables ResolvePath reads, in the order the search tests expect them to win: agent, then
// node, then shared. SetUp and TearDown walk the same list to clear and restore them.
constexpr const char* kEnv[] = {"MHAVENAGENT_CONFIG", "MHAVENNODE_CONFIG", "MHAVEN_CONFIG"};

// A tree standing in for the host: <root>/etc for /etc, <root>/bin for the executable's
// directory, <root>/cwd as working directory, <root>/home for a place outside all of them.
class LocatorTest : public ::testing::Test {
 protected:
  // Saves the working directory and any config variables that are set, then unsets them, so
  // candidates come only from the tree. The chdir into <root>/cwd comes last, once the directories
  // exist, so relative candidates resolve inside the tree.
  void SetUp() override {
    savedCwd_ = std::filesystem::current_path();
    for (const char* name : kEnv) {
      if (const char* v = std::getenv(name)) {
        savedEnv_.emplace_back(name, v);
      }
      ::unsetenv(name);
    }
    for (const char* d : {"etc", "bin", "cwd", "home"}) {
      ASSERT_EQ(::mkdir(root_.Join(d).c_str(), 0755), 0);
    }
    // Only etcDir and executablePath are redirected; the other parts of host_ keep what
    // RealHostParts returned.
    host_.etcDir = root_.Join("etc");
    setExeName("mhavennode");
    ASSERT_EQ(::chdir(root_.Join("cwd").c_str()), 0);
  }
  // Restores the working directory first, since tests chdir into the tree or to "/". Then it
  // unsets all three variables and re-sets only those that held a value in SetUp, so a variable
  // that was absent stays absent.
  void TearDown() override {
    std::filesystem::current_path(savedCwd_);
    for (const char* name : kEnv) {
      ::unsetenv(name);
    }
    for (const auto& [k, v] : savedEnv_) {
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }

  // The callback always succeeds with <root>/bin/<name>, whether or not that file exists. The name
  // decides the role, node or agent, and bin is the directory searched next to the executable.
  void setExeName(const std::string& name) {
    const std::string exe = root_.Join("bin/" + name);
    host_.executablePath = [exe]() -> Result<std::string> { return exe; };
  }
  std::string at(const std::string& rel) const { return root_.Join(rel); }
  // Writes a minimal valid config, a single token line. The default mode 0600 means permission
  // repair happens only where a test passes another mode.
  void conf(const std::string& rel, mode_t mode = 0600) { WriteFile(at(rel), "token=t\n", mode); }

  TempDir root_;
  HostParts host_ = RealHostParts();

 private:
  std::filesystem::path savedCwd_;
  std::vector<std::pair<std::string, std::string>> savedEnv_;
};

// Each case creates its files and variables, resolves, then removes them again, so cases share one
// fixture without seeing each other's files.
TEST_F(LocatorTest, ResolvePathTakesFirstExistingCandidate) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // relative to the root
    std::string cli;                 // relative to the root, "" for none
    std::vector<std::pair<std::string, std::string>> env;
    std::string exeName;
    std::string want;  // relative to the root, or as returned when it starts with '='
  };
  // The cases fix the search order: -c if it exists, then the agent, node and shared variables,
  // then the executable's directory, then the working directory, then /etc. In /etc the node role
  // takes mhavennode.conf before mhavenagent.conf, and other names take the agent file first; an
  // executable named MhavenNODE-test counts as the node role. A missing candidate is passed over.
  // A directory given with -c is returned, because only its existence is tested.
  const std::vector<Case> cases = {
      {"missing -c falls through to /etc",
       {"etc/mhavennode.conf"}, "home/missing.conf", {}, "mhavennode", "etc/mhavennode.conf"},
      {"-c first", {"home/x.conf", "etc/mhavennode.conf"}, "home/x.conf", {}, "mhavennode",
       "home/x.conf"},
      {"agent variable before node variable",
       {"home/a.conf", "home/n.conf"}, "",
       {{"MHAVENAGENT_CONFIG", "home/a.conf"}, {"MHAVENNODE_CONFIG", "home/n.conf"}},
       "mhavennode", "home/a.conf"},
      {"node variable before shared variable",
       {"home/n.conf", "home/s.conf"}, "",
       {{"MHAVENNODE_CONFIG", "home/n.conf"}, {"MHAVEN_CONFIG", "home/s.conf"}}, "mhavennode",
       "home/n.conf"},
      {"variable naming a missing file is passed over",
       {"home/s.conf"}, "",
       {{"MHAVENAGENT_CONFIG", "home/none.conf"}, {"MHAVEN_CONFIG", "home/s.conf"}},
       "mhavennode", "home/s.conf"},
      {"next to the executable before the working directory",
       {"bin/mhavenagent.conf", "cwd/mhavennode.conf"}, "", {}, "mhavennode",
       "bin/mhavenagent.conf"},
      {"working directory gives a relative path",
       {"cwd/mhavennode.conf", "etc/mhavennode.conf"}, "", {}, "mhavennode", "=mhavennode.conf"},
      {"node role prefers the node file",
       {"etc/mhavenagent.conf", "etc/mhavennode.conf"}, "", {}, "mhavennode",
       "etc/mhavennode.conf"},
      {"role from a case-insensitive name", {"etc/mhavenagent.conf", "etc/mhavennode.conf"}, "",
       {}, "MhavenNODE-test", "etc/mhavennode.conf"},
      {"other names prefer the agent file",
       {"etc/mhavenagent.conf", "etc/mhavennode.conf"}, "", {}, "mhavenagent",
       "etc/mhavenagent.conf"},
      {"a directory counts here", {}, "home", {}, "mhavennode", "home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : c.files) {
      conf(f);
    }
    for (const auto& [k, v] : c.env) {
      ::setenv(k.c_str(), at(v).c_str(), 1);
    }
    setExeName(c.exeName);
    // An empty cli means no -c was given; otherwise the case's path is made absolute inside the
    // tree.
    auto got = ResolvePath(host_, c.cli.empty() ? "" : at(c.cli));
    ASSERT_TRUE(got) << got.error().message();
    // A leading "=" marks a value to compare verbatim. It is used for the working-directory
    // candidate, which comes back as the relative name mhavennode.conf. Every other want is made
    // absolute with at().
    EXPECT_EQ(*got, c.want.starts_with('=') ? c.want.substr(1) : at(c.want));
    for (const auto& f : c.files) {
      ::unlink(at(f).c_str());
    }
    // Clearing the variables per case, and not only in TearDown, stops one case's variables from
    // winning in the next.
    for (const char* name : kEnv) {
      ::unsetenv(name);
    }
  }
}

// When executablePath fails, the search skips the executable's directory instead of failing, so
// bin/mhavennode.conf is ignored. With no executable name to take a role from, /etc yields the
// agent file first.
TEST_F(LocatorTest, ResolvePathWithoutExecutableOrCandidates) {
  conf("etc/mhavenagent.conf");
  conf("etc/mhavennode.conf");
  conf("bin/mhavennode.conf");
  host_.executablePath = []() -> Result<std::string> { return Fail("no /proc"); };
  auto got = ResolvePath(host_, "");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, at("etc/mhavenagent.conf"));

  for (const char* f : {"etc/mhavenagent.conf", "etc/mhavennode.conf", "bin/mhavennode.conf"}) {
    ::unlink(at(f).c_str());
  }
  // With no file left and -c naming a missing path, the search fails with a message listing each
  // source it tried.
  got = ResolvePath(host_, at("home/none.conf"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "no configuration file found (use -c, MHAVEN{AGENT,NODE,_}CONFIG, next to the binary, "
            "CWD, or OS default)");
}

TEST_F(LocatorTest, AllowedDirectories) {
  struct Case {
    std::string path;
    bool allowed;
    std::string shown;  // the absolute form in the reason
  };
  const std::vector<Case> cases = {
      {at("etc/x.conf"), true, ""},
      {at("etc"), true, ""},
      {at("etc/sub/x.conf"), true, ""},
      {at("bin/x.conf"), true, ""},
      {"x.conf", true, ""},
      {"./sub/../x.conf", true, ""},
      {at("etc/../home/x.conf"), false, at("home/x.conf")},
      {at("etcetera/x.conf"), false, at("etcetera/x.conf")},
      {at("home/x.conf"), false, at("home/x.conf")},
      {"../home/x.conf", false, at("home/x.conf")},
      {at("etc//../etc/x.conf"), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = isAllowedConfigPath(host_, c.path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->allowed, c.allowed);
    EXPECT_EQ(got->reason,
              c.allowed ? "" : "path is outside allowed directories (" + c.shown + ")");
  }

  // Working from "/" admits "/" itself and nothing more.
  ASSERT_EQ(::chdir("/"), 0);
  EXPECT_TRUE(isAllowedConfigPath(host_, "/")->allowed);
  EXPECT_FALSE(isAllowedConfigPath(host_, "/srv/x.conf")->allowed);
  // A relative path is still made absolute against "/" in the reason.
  EXPECT_EQ(isAllowedConfigPath(host_, "srv/x.conf")->reason,
            "path is outside allowed directories (/srv/x.conf)");
}

// Uses lstat, so a symlink is reported as itself and not as its target. A failed call is recorded
// as a test failure and the zeroed struct is returned.
struct stat statOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Run as root on a file in /etc, ensureStrictPerms makes the owner uid 0 while keeping the group,
// and sets the mode to 0600. It logs one line per repair, owner before permissions. The old mode
// is logged as the permission bits in octal, without a leading zero or set-id bits, so 02640 is
// logged as 640. A root-owned 0600 file, or one that differs only by the setuid bit, logs nothing.
TEST_F(LocatorTest, RepairsOwnerAndMode) {
  struct Case {
    std::string name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::string log;  // with %s for the path
  };
  const Case cases[] = {
      {"root 0644", 0, 0, 0644, "[config] fixed permissions on %s: 644 -> 0600\n"},
      {"uid 1000 0600", 1000, 1000, 0600, "[config] fixed owner on %s: uid=1000 -> uid=0\n"},
      {"uid 1000 02640", 1000, 1001, 02640,
       "[config] fixed owner on %s: uid=1000 -> uid=0\n"
       "[config] fixed permissions on %s: 640 -> 0600\n"},
      {"setuid bits alone are not looked at", 0, 0, 04600, ""},
      {"already right", 0, 0, 0600, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = at("etc/mhavennode.conf");
    conf("etc/mhavennode.conf", c.mode);
    ASSERT_EQ(::chown(p.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);  // chown clears set-id bits
    logging::Capture cap;
    auto got = ensureStrictPerms(host_, p, false);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, p);
    std::string want = c.log;
    // Every %s is replaced, because a log with two repairs names the path twice.
    for (auto pos = want.find("%s"); pos != std::string::npos; pos = want.find("%s")) {
      want.replace(pos, 2, p);
    }
    EXPECT_EQ(cap.Messages(), want);
    const auto st = statOf(p);
    EXPECT_EQ(st.st_uid, 0u);
    // The group is never touched and stays as the case set it.
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// Drops the effective uid for the length of a scope.
class AsUser {
 public:
  // Only the effective uid changes, so the destructor can switch back to 0. A failure in either
  // direction counts as a test failure.
  explicit AsUser(uid_t uid) { EXPECT_EQ(::seteuid(uid), 0); }
  ~AsUser() { EXPECT_EQ(::seteuid(0), 0); }
};

// As uid 65534 the owner is never changed. The process's own file gets only its mode repaired and
// keeps uid 65534. On a file owned by another uid the chmod fails, and the error wraps the failing
// call together with the target mode.
TEST_F(LocatorTest, NonRootNeverChangesTheOwner) {
  const std::string p = at("etc/mhavennode.conf");
  conf("etc/mhavennode.conf", 0644);
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  // Opens the tree root so the unprivileged effective uid can reach etc inside it.
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  {
    AsUser nobody(65534);
    logging::Capture cap;
    auto got = ensureStrictPerms(host_, p, false);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(cap.Messages(), "[config] fixed permissions on " + p + ": 644 -> 0600\n");
  }
  EXPECT_EQ(statOf(p).st_uid, 65534u);

  // Someone else's file: the mode cannot be repaired, and the error says which repair failed.
  ASSERT_EQ(::chown(p.c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  // This AsUser lasts until the end of the test, so uid 0 returns only after the assertions below.
  AsUser nobody(65534);
  auto got = ensureStrictPerms(host_, p, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "chmod " + p + " to 0600: chmod " + p + ": operation not permitted");
}

// Without the override, a symlink, a directory, a FIFO, a path outside the allowed directories and
// a missing path each fail before any repair. Nothing is logged, and the link's target and the
// directory keep their modes. The mode in a message is the symbolic form produced by modeString.
TEST_F(LocatorTest, RefusalsLeaveTheFileAlone) {
  conf("home/real.conf", 0644);
  const std::string real = at("home/real.conf");
  // The link lies in /etc but points into home. It is refused as a link, and its 0644 target is
  // left unchanged.
  ASSERT_EQ(::symlink(real.c_str(), at("etc/mhavennode.conf").c_str()), 0);
  ASSERT_EQ(::mkdir(at("etc/dir.conf").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(at("etc/fifo.conf").c_str(), 0644), 0);

  struct Case {
    std::string path;
    std::string err;
  };
  const Case cases[] = {
      {at("etc/mhavennode.conf"),
       "refusing symlink config path \"" + at("etc/mhavennode.conf") +
           "\" for safety (use --allow-unsafe-config-path to override)"},
      {at("etc/dir.conf"),
       "refusing non-regular config path \"" + at("etc/dir.conf") + "\" (mode=drwxr-xr-x)"},
      {at("etc/fifo.conf"),
       "refusing non-regular config path \"" + at("etc/fifo.conf") + "\" (mode=prw-r--r--)"},
      {real, "refusing config path \"" + real + "\": path is outside allowed directories (" + real +
                 ") (allowed base directories: /etc, executable dir, current working directory; "
                 "use --allow-unsafe-config-path to override)"},
      {at("etc/none.conf"), "lstat config \"" + at("etc/none.conf") + "\": lstat " +
                                at("etc/none.conf") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    logging::Capture cap;
    auto got = ensureStrictPerms(host_, c.path, false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
    EXPECT_EQ(cap.Messages(), "");
  }
  EXPECT_EQ(statOf(real).st_mode & 0777, 0644u);
  EXPECT_EQ(statOf(at("etc/dir.conf")).st_mode & 0777, 0755u);
}

// With the override a file of root's anywhere is accepted and repaired, and a link is followed
// exactly once to a regular file, which is what gets checked, repaired and read.
TEST_F(LocatorTest, OverrideAdmitsOutsidePathsAndOneLink) {
  conf("home/real.conf", 0644);
  const std::string real = at("home/real.conf");
  {
    logging::Capture cap;
    auto got = ensureStrictPerms(host_, real, true);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, real);
    EXPECT_EQ(cap.Messages(), "[config] fixed permissions on " + real + ": 644 -> 0600\n");
  }

  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  // The relative link target is joined to the link's directory without normalising. The result,
  // <root>/etc/../home/real.conf, is the path that is returned, logged and named in later errors.
  ASSERT_EQ(::symlink("../home/real.conf", at("etc/mhavennode.conf").c_str()), 0);
  {
    logging::Capture cap;
    auto got = ensureStrictPerms(host_, at("etc/mhavennode.conf"), true);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, at("etc/../home/real.conf"));
    EXPECT_EQ(cap.Messages(), "[config] fixed permissions on " + *got + ": 640 -> 0600\n");
    EXPECT_EQ(statOf(real).st_mode & 0777, 0600u);
  }

  // The override never hands root another user's file: the link in /etc does not make its
  // target one of /etc's files.
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  // The same link, but the target now belongs to uid 1000. It is refused under the resolved path,
  // with no log, and its owner and mode stay as they were.
  ASSERT_EQ(::chown(real.c_str(), 1000, 1000), 0);
  {
    logging::Capture cap;
    auto got = ensureStrictPerms(host_, at("etc/mhavennode.conf"), true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "refusing config path \"" + at("etc/../home/real.conf") +
                  "\": owned by uid 1000, not root \u2014 move it to /etc, or make it and every "
                  "directory above it owned by root and writable only by root");
    EXPECT_EQ(cap.Messages(), "");
    const auto st = statOf(real);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }

  // A link to a link is refused: only one hop is followed.
  ASSERT_EQ(::symlink(at("etc/mhavennode.conf").c_str(), at("etc/chain.conf").c_str()), 0);
  auto chained = ensureStrictPerms(host_, at("etc/chain.conf"), true);
  ASSERT_FALSE(chained);
  EXPECT_EQ(chained.error().message(), "refusing config path \"" + at("etc/chain.conf") +
                                           "\": its target \"" + at("etc/mhavennode.conf") +
                                           "\" is another symlink");

  // A link to a directory passes the link check, but its target fails the regular-file check, and
  // the error names the target.
  ASSERT_EQ(::symlink(at("home").c_str(), at("etc/todir.conf").c_str()), 0);
  auto toDir = ensureStrictPerms(host_, at("etc/todir.conf"), true);
  ASSERT_FALSE(toDir);
  EXPECT_EQ(toDir.error().message(),
            "refusing non-regular config path \"" + at("home") + "\" (mode=drwxr-xr-x)");
}

// Root takes nothing from outside /etc that another user controls: a file they own, or one in a
// directory that they own or can write (where they could swap the file after the check). Such a
// file is refused whichever way it was found, and never chowned, chmodded or read.
TEST_F(LocatorTest, RootRefusesFilesOtherUsersControlOutsideEtc) {
  struct Case {
    std::string name;
    std::string cli;        // -c, or "" to be found by the search
    std::string file;       // relative to the tree
    uid_t uid;              // the file's owner
    std::vector<std::tuple<std::string, uid_t, mode_t>> dirs;  // directories as set up
    bool allowUnsafe;
    std::string reason;     // "" when accepted
  };
  const std::string tail =
      " \u2014 move it to /etc, or make it and every directory above it owned by root and "
      "writable only by root";
  // The reasons show the checks: the file's owner first, then the directories above the file up to
  // the tree root. A directory fails if it is not owned by root, or if group or others can write
  // it. A root-owned sticky directory passes. Under /etc the same state is repaired instead of
  // refused, even with /etc owned by uid 1000 and mode 0777. A relative -c resolves against the
  // working directory.
  const std::vector<Case> cases = {
      {"working directory, another user's file", "", "cwd/mhavennode.conf", 1000, {}, false,
       "owned by uid 1000, not root"},
      {"named with -c", "mhavennode.conf", "cwd/mhavennode.conf", 1000, {}, false,
       "owned by uid 1000, not root"},
      {"next to the program, directory writable by all", "", "bin/mhavennode.conf", 0,
       {{"bin", 0, 0777}}, false,
       "directory " + at("bin") + " is writable by other users (mode=drwxrwxrwx)"},
      {"next to the program, directory of another user", "", "bin/mhavennode.conf", 0,
       {{"bin", 1000, 0755}}, false,
       "directory " + at("bin") + " is owned by uid 1000, not root"},
      {"group-writable directory further up", "", "cwd/mhavennode.conf", 0, {{"", 0, 0775}},
       false,
       "directory " + root_.path() + " is writable by other users (mode=drwxrwxr-x)"},
      {"override keeps the rule", at("home/x.conf"), "home/x.conf", 1000, {}, true,
       "owned by uid 1000, not root"},
      {"root's file in root's directories", "", "cwd/mhavennode.conf", 0, {}, false, ""},
      {"root's sticky directory lets nobody swap root's file", "", "cwd/mhavennode.conf", 0,
       {{"cwd", 0, 01777}}, false, ""},
      {"/etc keeps its repair", "", "etc/mhavennode.conf", 1000, {{"etc", 1000, 0777}}, false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from root-owned 0755 directories with no config file in them. That way only
    // the case's own file and directory changes are present.
    for (const char* d : {"etc", "bin", "cwd", "home"}) {
      ASSERT_EQ(::chown(at(d).c_str(), 0, 0), 0);
      ASSERT_EQ(::chmod(at(d).c_str(), 0755), 0);
      std::filesystem::remove(at(std::string(d) + "/mhavennode.conf"));
    }
    // Keeps the tree root from being reported as writable by others in cases that do not set it
    // themselves.
    ASSERT_EQ(::chmod(root_.path().c_str(), 0700), 0);
    const std::string p = at(c.file);
    WriteFile(p, "token=t\n", 0644);
    ASSERT_EQ(::chown(p.c_str(), c.uid, c.uid), 0);
    // Running chmod after chown sets the exact 0644 mode, whatever mode the file was created with.
    ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
    for (const auto& [d, uid, mode] : c.dirs) {
      const std::string dp = d.empty() ? root_.path() : at(d);
      ASSERT_EQ(::chown(dp.c_str(), uid, uid), 0);
      ASSERT_EQ(::chmod(dp.c_str(), mode), 0);
    }
    logging::Capture cap;
    // LoadDefault searches, checks and parses in one call. For a refused case the stat below shows
    // the file was not repaired: its owner and its 0644 mode survive, and nothing is logged.
    auto got = LoadDefault(host_, c.cli, c.allowUnsafe);
    const auto st = statOf(p);
    if (c.reason.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->config.Token, "t");
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      continue;
    }
    ASSERT_FALSE(got);
    // The failure message ends with the reason followed by the shared advice tail.
    EXPECT_TRUE(got.error().message().ends_with(": " + c.reason + tail)) << got.error().message();
    EXPECT_TRUE(got.error().message().starts_with("refusing config path \""))
        << got.error().message();
    EXPECT_EQ(cap.Messages(), "");
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

// Before the nine permission characters comes one letter for each attribute that applies, or a
// single "-" when none does. The letters are d for a directory, L for a link, D for a device, p
// for a FIFO, S for a socket, u for setuid, g for setgid, c for a character device and t for
// sticky. Their order follows the cases, for example d before g or t, and D before c. So a setuid
// regular file reads urwxr-xr-x with no "-", and a character device starts with Dc.
TEST(ModeString, SymbolicForm) {
  struct Case {
    mode_t mode;
    std::string_view want;
  };
  const Case cases[] = {
      {S_IFREG | 0600, "-rw-------"},
      {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFIFO | 0644, "prw-r--r--"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"},
      {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFSOCK | 0777, "Srwxrwxrwx"},
      {S_IFLNK | 0777, "Lrwxrwxrwx"},
      {S_IFREG | 04755, "urwxr-xr-x"},
      {S_IFDIR | 02775, "dgrwxrwxr-x"},
      {S_IFDIR | 01777, "dtrwxrwxrwx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(modeString(c.mode), c.want);
  }
}

TEST_F(LocatorTest, LoadDefaultFindsChecksAndLoads) {
  WriteFile(at("cwd/mhavennode.conf"), "token=abc\ncontroller_url=https://c.example\n", 0644);
  logging::Capture cap;
  auto got = LoadDefault(host_, "", false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->path, "mhavennode.conf");
  EXPECT_EQ(got->config.Token, "abc");
  EXPECT_EQ(got->config.Controller, "c.example");
  EXPECT_EQ(cap.Messages(), "[config] fixed permissions on mhavennode.conf: 644 -> 0600\n");

  WriteFile(at("home/x.conf"), "token=abc\n", 0600);
  auto refused = LoadDefault(host_, at("home/x.conf"), false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("refusing config path")) << refused.error().message();
}

}  // namespace
}  // namespace mhaven::config
