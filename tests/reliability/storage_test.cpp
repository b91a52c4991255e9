// The zones file under the faults an operator's disk and BIND tools meet: a directory that is
// full, read-only or gone, an rndc that hangs, and a daemon killed with SIGKILL in the middle of
// its commits. In every case the zones file is the old or the new complete file, and nothing is
// left to pile up beside it.
//
// The kill scenario runs small here; the long run of the same test (200,000 zones, many kills)
// is started with scripts/reliability.sh (see docs/reliability.md).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/fd.h"
#include "logging/logging.h"
#include "bind/writer.h"
#include "support/temp_dir.h"

namespace mhaven::bind {
namespace {

using namespace std::chrono_literals;
using mhaven::testing::ReadFile;
using mhaven::testing::TempDir;
using mhaven::testing::WriteFile;
namespace fs = std::filesystem;

constexpr std::string_view kTemplate =
    "zone \"[%DOMAIN_NAME%]\" {\n    type slave;\n    masters { [%SERVER_IP%]; };\n"
    "    file \"/var/cache/bind/slaves/[%DOMAIN_NAME%].db\";\n};\n";

std::vector<Zone> inventory(std::size_t n, std::string_view tag) {
  std::vector<Zone> zs;
  zs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    zs.push_back({fmt::format("z{}.{}.example", i, tag), i % 2 == 0 ? "10.0.0.1" : "10.0.0.2"});
  }
  return zs;
}

std::string rendered(const std::vector<Zone>& zs) {
  std::string out;
  for (const auto& z : zs) {
    out += render(kTemplate, z.Name, z.IP);
  }
  return out;
}

std::vector<std::string> tempFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const auto name = e.path().filename().string();
    if (name.starts_with(".tmp-")) {
      out.push_back(name);
    }
  }
  return out;
}

std::size_t envNumber(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10))
                                    : fallback;
}

class StorageFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    bind_ = dir_.Join("bind");
    fs::create_directories(bind_);
    zones_ = bind_ + "/zones.conf";
    // A stand-in rndc that leaves a trace outside the directory under test.
    rndc_ = dir_.Join("rndc");
    WriteFile(rndc_, fmt::format("#!/bin/sh\necho \"$*\" >> '{}'\n", dir_.Join("rndc.calls")),
              0755);
  }

  std::string rndcCalls() const {
    return fs::exists(dir_.Join("rndc.calls")) ? ReadFile(dir_.Join("rndc.calls")) : "";
  }

  // Runs `body` in a child with a mount namespace of its own, so a test can mount a small or
  // read-only file system over its directory without the machine seeing it. The child's answer
  // comes back as text: empty when every check held.
  std::string inOwnMounts(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) {
      return "pipe failed";
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      std::string verdict;
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        verdict = "cannot make a private mount namespace";
      } else {
        verdict = body();
      }
      (void)WriteAll(fds[1], verdict);
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string verdict;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      verdict.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      verdict += fmt::format(" (child status {})", status);
    }
    return verdict;
  }

  TempDir dir_;
  std::string bind_;
  std::string zones_;
  std::string rndc_;
  // Every file counts as accepted: what is under test is the storage, not the checker.
  Validator validate_ = [](const std::string&, std::size_t) { return Status{}; };
};

// A full or read-only zones directory: the write fails with the system's reason, the old file
// stays byte for byte, rndc is not run, and no partial copy is left to fill the disk further.
TEST_F(StorageFaults, FullOrReadOnlyDirectoryKeepsTheOldFile) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root for a private mount namespace";
  }
  struct Case {
    const char* name;
    const char* options;  // of the tmpfs mounted over the zones directory
    bool readOnly;
    const char* err;
  };
  const Case cases[] = {
      {"full", "size=64k", false, "no space left on device"},
      {"read-only", "size=1m", true, "read-only file system"},
  };
  const std::string old = rendered(inventory(3, "old"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_.Join("rndc.calls"));
    const std::string verdict = inOwnMounts([&]() -> std::string {
      if (::mount("tmpfs", bind_.c_str(), "tmpfs", 0, c.options) != 0) {
        return "mount tmpfs failed";
      }
      WriteFile(zones_, old);
      if (c.readOnly &&
          ::mount(nullptr, bind_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        return "remount read-only failed";
      }
      // About 230 kB rendered: more than the full directory holds.
      auto got = WriteZones(validate_, zones_, std::string(kTemplate), rndc_,
                            inventory(2000, "new"));
      std::string why;
      if (got) {
        why += "the write succeeded; ";
      } else if (got.error().message().find(c.err) == std::string::npos) {
        why += "error: " + got.error().message() + "; ";
      }
      if (ReadFile(zones_) != old) {
        why += "the old file changed; ";
      }
      if (!tempFiles(bind_).empty()) {
        why += "a temporary file was left; ";
      }
      if (!rndcCalls().empty()) {
        why += "rndc ran; ";
      }
      // Once the cause is gone, the next commit goes through.
      if (c.readOnly) {
        ::mount(nullptr, bind_.c_str(), nullptr, MS_REMOUNT, nullptr);
      }
      auto next = WriteZones(validate_, zones_, std::string(kTemplate), rndc_,
                             inventory(20, "next"));
      if (!next || ReadFile(zones_) != rendered(inventory(20, "next"))) {
        why += "the next commit failed; ";
      }
      return why;
    });
    EXPECT_EQ(verdict, "");
  }
}

// The directory removed under a running daemon is made again by the next commit.
TEST_F(StorageFaults, MissingDirectoryIsMadeAgain) {
  fs::remove_all(bind_);
  auto got = WriteZones(validate_, zones_, std::string(kTemplate), rndc_, inventory(5, "a"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ReadFile(zones_), rendered(inventory(5, "a")));
  EXPECT_EQ(rndcCalls(), "reconfig\n");
}

// BIND's control channel hung: the reconfig is killed at its time limit, BIND cannot say whether
// it loaded the file, and the failure comes back for the next tick to retry. BIND may never have read the new file, so the one it last
// accepted goes back in its place: a restart of BIND meanwhile loads what it already ran.
TEST_F(StorageFaults, HangingRndcIsCutOffAndTheAcceptedFileGoesBack) {
  auto first = WriteZones(validate_, zones_, std::string(kTemplate), rndc_, inventory(3, "old"));
  ASSERT_TRUE(first && !first->reloadError) << "the accepted commit failed";
  WriteFile(rndc_, "#!/bin/sh\nexec sleep 60\n", 0755);
  const auto start = std::chrono::steady_clock::now();
  auto got = WriteZones(validate_, zones_, std::string(kTemplate), rndc_, inventory(5, "a"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->reloadError.has_value());
  // BIND is asked whether it loaded the file all the same; a hung channel cannot say.
  EXPECT_EQ(got->reloadError->message(),
            "rndc timeout: " + rndc_ +
                " [reconfig] (whether BIND loaded the new file is unknown: rndc status gave no answer "
                "within a further 10s)");
  EXPECT_TRUE(got->restored);
  EXPECT_GE(took, kRndcTimeout);
  EXPECT_LT(took, 2 * kRndcTimeout + 20s);
  EXPECT_EQ(ReadFile(zones_), rendered(inventory(3, "old")));
}

// SIGKILL at random points of commits that alternate between two inventories: after each kill
// the zones file is one of them, complete; a restart (start-up clean-up, then a commit) leaves
// no temporary file and writes its inventory.
//
// MHAVEN_KILL_ZONES and MHAVEN_KILL_ROUNDS make it the long run; the figures go to standard
// output.
TEST_F(StorageFaults, KillDuringCommitsLosesNothing) {
  const std::size_t zones = envNumber("MHAVEN_KILL_ZONES", 20000);
  const std::size_t rounds = envNumber("MHAVEN_KILL_ROUNDS", 12);
  WriteFile(rndc_, "#!/bin/sh\nexit 0\n", 0755);
  const std::vector<Zone> a = inventory(zones, "a");
  const std::vector<Zone> b = inventory(zones, "b");
  const std::string fileA = rendered(a);
  const std::string fileB = rendered(b);

  // How long one commit takes here, to spread the kills over whole commits.
  auto first = WriteZones(validate_, zones_, std::string(kTemplate), rndc_, a);
  ASSERT_TRUE(first) << first.error().message();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(WriteZones(validate_, zones_, std::string(kTemplate), rndc_, b));
  const auto commit = std::max<std::chrono::steady_clock::duration>(
      std::chrono::steady_clock::now() - t0, 5ms);

  std::mt19937 rng(std::random_device{}());
  std::size_t sawA = 0, sawB = 0, leftovers = 0;
  for (std::size_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) {
        (void)WriteZones(validate_, zones_, std::string(kTemplate), rndc_, i % 2 == 0 ? a : b);
      }
    }
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(commit * 3);
    std::uniform_int_distribution<long> after(0, span.count());
    std::this_thread::sleep_for(std::chrono::microseconds(after(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::string now = ReadFile(zones_);
    ASSERT_TRUE(now == fileA || now == fileB) << "a torn zones file of " << now.size() << " bytes";
    (now == fileA ? sawA : sawB)++;
    leftovers += tempFiles(bind_).size();
  }

  // The restart: what the daemon does at start-up, then its first commit.
  {
    logging::Capture cap;
    RemoveLeftovers(zones_);
    EXPECT_EQ(tempFiles(bind_), std::vector<std::string>{});
    auto got = WriteZones(validate_, zones_, std::string(kTemplate), rndc_, a);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(ReadFile(zones_), fileA);
    EXPECT_EQ(tempFiles(bind_), std::vector<std::string>{});
  }
  std::printf(
      "kill during commits: %zu zones (%zu bytes), one commit %.0f ms, %zu kills: old/new file "
      "A %zu, B %zu, temporary files left by the kills %zu, none after the restart\n",
      zones, fileA.size(),
      std::chrono::duration<double, std::milli>(commit).count(), rounds, sawA, sawB, leftovers);
}

}  // namespace
}  // namespace mhaven::bind
