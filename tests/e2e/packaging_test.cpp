#include <gtest/gtest.h>

#include <string>

#include "common/process.h"
#include "common/strings.h"
#include "support/temp_dir.h"

namespace mhaven::testing {
namespace {

using namespace std::chrono_literals;

// systemd refuses a unit it cannot parse or whose program is missing at boot, long after the
// package was installed; check it here with the built program standing in for the installed one.
TEST(Packaging, SystemdAcceptsTheUnit) {
  if (!proc::LookPath("systemd-analyze")) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  TempDir tmp;
  const std::string unit =
      ReplaceAll(ReadFile(std::string(MHAVEN_SOURCE_DIR) + "/packaging/mhavennode.service"), "/usr/sbin/mhavennode",
                 MHAVEN_BINARY);
  WriteFile(tmp.Join("mhavennode.service"), unit);
  auto out = proc::Run({.program = "systemd-analyze",
                        .args = {"verify", "--man=no", tmp.Join("mhavennode.service")},
                        .timeout = 60s,
                        .capture = proc::Capture::kCombined});
  EXPECT_TRUE(out.ok()) << out.error->message();
  EXPECT_EQ(out.output, "");
}

// The manual pages render without a warning from the formatter and name every option the
// program accepts and every signal it handles.
TEST(Packaging, ManualPagesRenderCleanly) {
  if (!proc::LookPath("man")) {
    GTEST_SKIP() << "man is not installed";
  }
  for (const char* page : {"mhavennode.8", "mhavennode.conf.5"}) {
    SCOPED_TRACE(page);
    auto out = proc::Run({.program = "sh",
                          .args = {"-c", "LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l \"$1\" 2>&1 >/dev/null", "sh",
                                   std::string(MHAVEN_SOURCE_DIR) + "/packaging/man/" + page},
                          .timeout = 60s,
                          .capture = proc::Capture::kStdout});
    EXPECT_TRUE(out.ok()) << out.output;
    EXPECT_EQ(out.output, "");
  }
  const std::string eight = ReadFile(std::string(MHAVEN_SOURCE_DIR) + "/packaging/man/mhavennode.8");
  for (const char* word : {"\\-\\-config", "\\-\\-help", "\\-\\-allow\\-unsafe\\-config\\-path",
                           "\\-version", "\\-\\-check", "SIGHUP", "SIGUSR1", "SIGTERM", "[shutdown]",
                           "[signal]"}) {
    EXPECT_NE(eight.find(word), std::string::npos) << word;
  }
}

}  // namespace
}  // namespace mhaven::testing
