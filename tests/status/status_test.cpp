/*
 * Tests the status Writer, which writes <name>-status.json under a status directory as JSON sorted
 * by key with two-space indents. The writer adds pid and updated_at on its own, taking updated_at
 * from the clock's wall time cut to whole seconds, and it replaces the whole file on each write.
 * It creates a missing directory with mode 0755 and the file with 0644, but leaves the mode of an
 * existing directory alone. A writer logs only its first failure, whatever the cause, and keeps
 * trying on later writes. Each test gets a fresh temporary directory, a manual clock and a umask
 * of 022.
 */
#include "status/status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include "logging/logging.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace mhaven::status {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mhaven::testing::ReadFile;
using mhaven::testing::TempDir;
using mhaven::testing::WriteFile;

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 2024-03-05 07:08:09.750 UTC: the fraction is dropped.
    clock_.wall = std::chrono::system_clock::time_point(1709622489s + 750ms);
    // The umask is fixed so that the 0644 and 0755 checks do not depend on the umask of whoever
    // runs the tests; TearDown puts the old one back.
    oldUmask_ = ::umask(022);
  }
  void TearDown() override { ::umask(oldUmask_); }

  std::string file() const { return statusDir + "/mhavennode-status.json"; }
  // Each Write goes to the current writer_, and newWriter swaps in a fresh one, which clears the
  // record that it has already warned.
  void Write(const std::string& name, Fields fields) { writer_->Write(name, std::move(fields)); }
  // A writer that has not warned yet, as in a new process.
  void newWriter() { writer_ = std::make_unique<Writer>(statusDir, clock_); }

  TempDir tmp_;
  // Members are built in declaration order: tmp_ must exist before statusDir calls Join on it, and
  // writer_ is declared last so that statusDir and clock_ are ready when it is built.
  const std::string statusDir = tmp_.Join("run/marlhaven");
  testing::ManualClock clock_;

 private:
  std::unique_ptr<Writer> writer_ = std::make_unique<Writer>(statusDir, clock_);
  mode_t oldUmask_ = 0;
};

TEST_F(StatusTest, WritesSortedIndentedJsonAndCreatesTheDirectory) {
  // Keys are given out of order, and the caller's pid of 1 and updated_at of "yesterday" are
  // expected to be replaced by the real pid and the clock time.
  Write("mhavennode", Fields{
                          {"zones_committed", std::int64_t{42}},
                          {"version", std::string("1.4.0-ü \"rc\" \\ \t\x01")},
                          {"rejected_zones_total", std::int64_t{1}},
                          {"pid", std::int64_t{1}},
                          {"updated_at", std::string("yesterday")},
                          {"insert_queue_dropped_total", std::int64_t{12}},
                          {"insert_queue", std::int64_t{0}},
                          {"dirty", true},
                          {"agents", std::int64_t{3}},
                      });
  const std::string want = fmt::format(
      "{{\n"
      "  \"agents\": 3,\n"
      "  \"dirty\": true,\n"
      "  \"insert_queue\": 0,\n"
      "  \"insert_queue_dropped_total\": 12,\n"
      "  \"pid\": {},\n"
      "  \"rejected_zones_total\": 1,\n"
      "  \"updated_at\": \"2024-03-05T07:08:09Z\",\n"
      "  \"version\": \"1.4.0-ü \\\"rc\\\" \\\\ \\t\\u0001\",\n"
      "  \"zones_committed\": 42\n"
      "}}\n",
      ::getpid());
  EXPECT_EQ(ReadFile(file()), want);

  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(statusDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // The next write replaces the file as a whole.
  clock_.wall = std::chrono::system_clock::time_point(1709622490s);
  // An empty Fields still produces pid and updated_at, and every key from the earlier write is
  // gone.
  Write("mhavennode", {});
  EXPECT_EQ(ReadFile(file()),
            fmt::format("{{\n  \"pid\": {},\n  \"updated_at\": \"2024-03-05T07:08:10Z\"\n}}\n", ::getpid()));
  // Nothing else was left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(statusDir), fs::directory_iterator()), 1);
}

TEST_F(StatusTest, InvalidUtf8IsReplacedNotFatal) {
  // The byte 0xFF is not valid UTF-8; the write still succeeds and stores EF BF BD, the UTF-8
  // encoding of U+FFFD.
  Write("mhavennode", Fields{{"version", std::string("v\xff")}});
  EXPECT_NE(ReadFile(file()).find("\"version\": \"v\xEF\xBF\xBD\""), std::string::npos) << ReadFile(file());
}

TEST_F(StatusTest, ExistingDirectoryIsUsedAsItIs) {
  fs::create_directories(statusDir);
  // Mode 0700 differs from the 0755 the writer would use, so a chmod by the writer would show up
  // in the check below.
  ASSERT_EQ(::chmod(statusDir.c_str(), 0700), 0);
  Write("other", {});
  EXPECT_TRUE(fs::exists(statusDir + "/other-status.json"));
  struct stat st {};
  ASSERT_EQ(::stat(statusDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(StatusTest, OnlyTheFirstFailureIsLoggedAndLaterWritesStillHappen) {
  logging::Capture cap;
  // A regular file where a parent directory should be.
  WriteFile(tmp_.Join("run"), "");
  Write("mhavennode", {});
  const std::string createWarning = "[status] cannot create " + statusDir + ": mkdir " + tmp_.Join("run") +
                                    ": not a directory — status file disabled\n";
  EXPECT_EQ(cap.Messages(), createWarning);

  // Now the directory exists but the file cannot be replaced: a link sits in its place.
  fs::remove(tmp_.Join("run"));
  fs::create_directories(statusDir);
  fs::create_symlink(tmp_.Join("elsewhere"), file());
  Write("mhavennode", {});
  // The symlink makes this write fail as well, yet no second warning appears: the writer warns
  // once in its life, not once per cause.
  EXPECT_EQ(cap.Messages(), createWarning);
  // The link's target was never created, so the writer did not write through the link.
  EXPECT_FALSE(fs::exists(tmp_.Join("elsewhere")));

  // Once the cause is gone the file is written again, silently.
  fs::remove(file());
  Write("mhavennode", {});
  EXPECT_TRUE(fs::is_regular_file(file()));
  EXPECT_EQ(cap.Messages(), createWarning);

  // The write warning, when it comes first.
  newWriter();
  cap.Clear();
  fs::remove(file());
  fs::create_symlink(tmp_.Join("elsewhere"), file());
  Write("mhavennode", {});
  EXPECT_EQ(cap.Messages(), "[status] cannot write " + file() + ": destination path is a symlink: " + file() +
                                " — status file disabled\n");
}

}  // namespace
}  // namespace mhaven::status
