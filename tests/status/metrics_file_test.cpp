/*
 * Tests that RenderMetrics turns a list of Metric entries into exposition text, and that
 * MetricsWriter::Write stores exactly that text in a file that promtool accepts. The text has a
 * HELP, a TYPE and a sample line for each entry, in input order, with each name prefixed by
 * mhavennode_. A writer that cannot write its file must log the failure once and then stay silent.
 * All three tests share kSample, so a change to it changes the expected text in
 * RendersHelpTypeAndSampleForEach.
 */
#include "status/metrics_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include "common/process.h"
#include "logging/logging.h"
#include "support/temp_dir.h"

namespace mhaven::status {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;

// Fields in order: name, help text, a flag that picks the type (true gives counter, false gauge),
// value, then optional labels. The help texts and the build_info label hold a backslash, a newline
// and quotes, so the escaping is exercised. The values 0.25 and 1767268800 check that fractions
// are kept and that large whole numbers print as integers.
const std::vector<Metric> kSample = {
    {"node_rejected_zones_total", "Zones rejected since the process started.", true, 3},
    {"dirty", "1 while a failed commit \\ waits\nfor a retry.", false, 0},
    {"last_commit_success_timestamp_seconds", "Unix time of the last commit.", false, 1767268800},
    {"last_tick_duration_seconds", "How long the last tick took.", false, 0.25},
    {"build_info", "The running build.", false, 1, {{"version", "1.2 \"rc\\1\"\nx"}, {"commit", "abc"}}},
};

TEST(MetricsFile, RendersHelpTypeAndSampleForEach) {
  // In help texts a backslash is doubled and a newline becomes backslash-n. Label values are
  // escaped the same way and also escape the double quote, and labels keep their given order.
  EXPECT_EQ(RenderMetrics(kSample),
            "# HELP mhavennode_node_rejected_zones_total Zones rejected since the process started.\n"
            "# TYPE mhavennode_node_rejected_zones_total counter\n"
            "mhavennode_node_rejected_zones_total 3\n"
            "# HELP mhavennode_dirty 1 while a failed commit \\\\ waits\\nfor a retry.\n"
            "# TYPE mhavennode_dirty gauge\n"
            "mhavennode_dirty 0\n"
            "# HELP mhavennode_last_commit_success_timestamp_seconds Unix time of the last commit.\n"
            "# TYPE mhavennode_last_commit_success_timestamp_seconds gauge\n"
            "mhavennode_last_commit_success_timestamp_seconds 1767268800\n"
            "# HELP mhavennode_last_tick_duration_seconds How long the last tick took.\n"
            "# TYPE mhavennode_last_tick_duration_seconds gauge\n"
            "mhavennode_last_tick_duration_seconds 0.25\n"
            "# HELP mhavennode_build_info The running build.\n"
            "# TYPE mhavennode_build_info gauge\n"
            "mhavennode_build_info{version=\"1.2 \\\"rc\\\\1\\\"\\nx\",commit=\"abc\"} 1\n");
}

// What a node exporter would read: promtool, the format's own checker, accepts the file as
// written, with the figures and help texts the node really publishes.
TEST(MetricsFile, WrittenFileIsAcceptedByPromtool) {
  TempDir dir;
  const std::string path = dir.Join("mhavennode.prom");
  MetricsWriter().Write(path, kSample);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The test does not set the umask here, so this expects the writer itself to give the file mode
  // 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadFile(path), RenderMetrics(kSample));
  // The skip comes after the file checks, so they still run on machines without promtool.
  if (!proc::LookPath("promtool")) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/install-deps.sh installs it)";
  }
  // The path is passed as the shell's $1 rather than spliced into the command, so the shell never
  // parses it.
  auto out = proc::Run({.program = "sh",
                        .args = {"-c", "promtool check metrics < \"$1\"", "sh", path},
                        .timeout = 60s,
                        .capture = proc::Capture::kCombined});
  EXPECT_TRUE(out.ok()) << out.output;
  // An exit status of zero is not enough: promtool must also print nothing at all.
  EXPECT_EQ(out.output, "");
}

// Both writes fail the same way, yet the log must begin with the warning and hold exactly one
// line, so the second failure stays silent.
TEST(MetricsFile, UnwritableDirectoryWarnsOnce) {
  MetricsWriter writer;
  logging::Capture cap;
  writer.Write("/nonexistent-dir/m.prom", kSample);
  writer.Write("/nonexistent-dir/m.prom", kSample);
  const std::string logged = cap.Messages();
  EXPECT_EQ(logged.find("[status] cannot write metrics file /nonexistent-dir/m.prom: "), 0u) << logged;
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
}

}  // namespace
}  // namespace mhaven::status
