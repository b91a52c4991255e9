#include "proclock/proclock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace mhaven::proclock {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Two candidate directories of our own instead of /run and /tmp.
class ProclockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(first().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(second().c_str(), 01777), 0);
  }

  std::string first() const { return root_.Join("run"); }
  std::string second() const { return root_.Join("tmp"); }
  std::string pidLine() const { return std::to_string(::getpid()) + "\n"; }

  Result<Lock> Acquire(const std::string& name) const {
    return proclock::Acquire(name, {first(), second()});
  }

  TempDir root_;
};

TEST_F(ProclockTest, HoldsExcludesAndReleases) {
  const std::string lockPath = first() + "/mhavennode.lock";
  // A longer number left by a killed holder must not survive in the rewritten file.
  WriteFile(lockPath, "1234567890\n", 0600);

  auto lock = Acquire("mhavennode");
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(ReadFile(lockPath), pidLine());

  // flock excludes every other open of the file, ours included.
  auto second = Acquire("mhavennode");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "another instance is already running (lock held on " + lockPath + ")");

  lock->Release();
  lock->Release();
  EXPECT_EQ(ReadFile(lockPath), pidLine());
  auto again = Acquire("mhavennode");
  ASSERT_TRUE(again) << again.error().message();
}

TEST_F(ProclockTest, FallsBackWhenFirstDirectoryFails) {
  ASSERT_EQ(::rmdir(first().c_str()), 0);
  auto lock = Acquire("x");
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(ReadFile(second() + "/x.lock"), pidLine());

  ASSERT_EQ(::rmdir(second().c_str()), -1);  // not empty
  lock->Release();
  ::unlink((second() + "/x.lock").c_str());
  ASSERT_EQ(::rmdir(second().c_str()), 0);
  auto none = Acquire("x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "cannot create lock file: open " + second() + "/x.lock: no such file or directory");
}

// What may be planted in a shared directory: a link (to an existing or a not yet existing file),
// a hard link to someone's file, a file of another user, a pipe. Each is refused, left as it
// was, and the lock goes to the next directory; when that one is planted too, its refusal is the
// error.
TEST_F(ProclockTest, RefusesPlantedLockFiles) {
  const std::string victim = root_.Join("victim");
  WriteFile(victim, "precious\n", 0644);
  struct Case {
    std::string name;
    std::function<void(const std::string& lockPath)> plant;
    std::string err;  // %s stands for the lock path
  };
  const std::vector<Case> cases = {
      {"symlink to a file",
       [&](const std::string& p) { ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0); },
       "open %s: too many levels of symbolic links"},
      {"dangling symlink",
       [&](const std::string& p) {
         ASSERT_EQ(::symlink(root_.Join("created").c_str(), p.c_str()), 0);
       },
       "open %s: too many levels of symbolic links"},
      {"hard link",
       [&](const std::string& p) { ASSERT_EQ(::link(victim.c_str(), p.c_str()), 0); },
       "refusing lock file %s: it has 3 hard links"},
      {"another user's file",
       [&](const std::string& p) {
         WriteFile(p, "42\n", 0666);
         ASSERT_EQ(::chown(p.c_str(), 1000, 1000), 0);
       },
       "refusing lock file %s: owned by uid 1000, not by the running user (uid 0)"},
      {"named pipe", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "refusing lock file %s: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = first() + "/m.lock";
    const std::string b = second() + "/m.lock";
    c.plant(a);
    {
      auto lock = Acquire("m");
      ASSERT_TRUE(lock) << lock.error().message();
      EXPECT_EQ(ReadFile(b), pidLine());
    }
    ::unlink(b.c_str());
    c.plant(b);
    auto refused = Acquire("m");
    ASSERT_FALSE(refused);
    std::string want = "cannot create lock file: " + c.err;
    want.replace(want.find("%s"), 2, b);
    EXPECT_EQ(refused.error().message(), want);
    EXPECT_EQ(ReadFile(victim), "precious\n");
    EXPECT_NE(::access(root_.Join("created").c_str(), F_OK), 0);
    ::unlink(a.c_str());
    ::unlink(b.c_str());
  }
}

TEST(LockDirs, RunThenTmpdirOrTmp) {
  const char* saved = std::getenv("TMPDIR");
  const std::string keep = saved != nullptr ? saved : "";
  struct Case {
    const char* tmpdir;  // nullptr: unset
    std::string want;
  };
  const Case cases[] = {{nullptr, "/tmp"}, {"", "/tmp"}, {"/var/tmp/x/", "/var/tmp/x/"}};
  for (const auto& c : cases) {
    if (c.tmpdir == nullptr) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", c.tmpdir, 1);
    }
    EXPECT_EQ(DefaultDirs(), (std::vector<std::string>{"/run", c.want}));
  }
  if (saved != nullptr) {
    ::setenv("TMPDIR", keep.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace mhaven::proclock
