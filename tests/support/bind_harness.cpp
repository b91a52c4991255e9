/*
 * Drives a bash script that sets up and runs the BIND test servers, one script subcommand per
 * method, and adds helpers that query them with dig and rndc. Script runs go through runScript
 * with a 60-second limit and combined output, which is put into error messages. running_ records
 * that servers may be up, so Stop, also called by the destructor, runs the script's stop once; a
 * move clears the flag in the source. AddedZones reads the secondary's added-zone database through
 * named-nzd2nzf.
 */
#include "support/bind_harness.h"

#include <fstream>
#include <sstream>
#include <thread>
#include <algorithm>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/process.h"
#include "common/strings.h"

namespace mhaven::testing {

namespace {

using namespace std::chrono_literals;

// The script is found through the MHAVEN_SOURCE_DIR macro, not the working directory.
std::string scriptPath() { return std::string(MHAVEN_SOURCE_DIR) + "/tests/e2e/bind_harness.sh"; }

proc::Outcome runScript(const std::vector<std::string>& args) {
  std::vector<std::string> all;
  all.reserve(args.size() + 1);
  all.push_back(scriptPath());
  all.insert(all.end(), args.begin(), args.end());
  return proc::Run({.program = "bash", .args = std::move(all), .timeout = 60s, .capture = proc::Capture::kCombined});
}

// Strips trailing line feeds and spaces only; leading whitespace and carriage returns stay.
std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
    s.pop_back();
  }
  return s;
}

}  // namespace

Result<BindHarness> BindHarness::Start(const std::string& dir, const std::vector<std::string>& zones) {
  std::vector<std::string> args = {"start", dir};
  args.insert(args.end(), zones.begin(), zones.end());
  auto out = runScript(args);
  BindHarness h(dir);
  // Whatever started is stopped again when the half-made harness goes away.
  h.running_ = true;
  if (!out.ok()) {
    return Fail(fmt::format("bind_harness.sh start: {}\n{}", out.error->message(), out.output));
  }
  return h;
}

BindHarness::BindHarness(BindHarness&& o) noexcept : dir_(std::move(o.dir_)), running_(std::exchange(o.running_, false)) {}

BindHarness::~BindHarness() { Stop(); }

void BindHarness::Stop() {
  if (!running_) {
    return;
  }
  running_ = false;
  runScript({"stop", dir_});
}

Status BindHarness::RestartSecondary() {
  auto out = runScript({"restart-secondary", dir_});
  if (!out.ok()) {
    return Fail(fmt::format("bind_harness.sh restart-secondary: {}\n{}", out.error->message(), out.output));
  }
  return {};
}

std::string BindHarness::TemplateConfigValue() const {
  // The script's outcome is not checked here: a failed run yields its trimmed output, which may be
  // error text or empty.
  auto out = runScript({"template", dir_});
  return trimRight(out.output);
}

// Each two-character backslash-n becomes a real line feed, so "a\nb" written literally turns into
// two lines.
std::string BindHarness::Template() const { return ReplaceAll(TemplateConfigValue(), "\\n", "\n"); }

std::string BindHarness::Render(std::string_view zone, std::string_view master) const {
  // Placeholders are replaced zone first, then master.
  return ReplaceAll(ReplaceAll(Template(), "[%DOMAIN_NAME%]", zone), "[%SERVER_IP%]", master);
}

std::string BindHarness::SecondaryLog() const {
  // A missing log gives an empty string, since the stream cannot open and nothing is read.
  std::ifstream in(dir_ + "/secondary/named.log");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Status BindHarness::SetZonesFileIncluded(bool included) const {
  auto out = runScript({"include", dir_, included ? "on" : "off"});
  if (!out.ok()) {
    return Fail(fmt::format("bind_harness.sh include: {}\n{}", out.error->message(), out.output));
  }
  return {};
}

Status BindHarness::RestartSecondary(bool loseAddedZones) const {
  std::vector<std::string> args = {"restart-secondary", dir_};
  if (loseAddedZones) {
    // The extra argument "fresh" makes the script remove the added-zone database while the
    // secondary is down.
    args.emplace_back("fresh");
  }
  auto out = runScript(args);
  if (!out.ok()) {
    return Fail(fmt::format("bind_harness.sh restart-secondary: {}\n{}", out.error->message(), out.output));
  }
  return {};
}

std::vector<std::string> BindHarness::AddedZones() const {
  std::vector<std::string> out;
  const std::string db = dir_ + "/secondary/_default.nzd";
  // No database file means nothing was added, so named-nzd2nzf is not run.
  if (::access(db.c_str(), F_OK) != 0) {
    return out;
  }
  auto r = proc::Run({.program = "named-nzd2nzf", .args = {db}, .timeout = 30s, .capture = proc::Capture::kStdout});
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    const auto q1 = line.find('"');
    const auto q2 = line.find('"', q1 + 1);
    const auto m = line.find("masters { ");
    if (q1 == std::string::npos || q2 == std::string::npos || m == std::string::npos) {
      continue;
    }
    out.push_back(line.substr(q1 + 1, q2 - q1 - 1) + " " + line.substr(m + 10, line.find(';', m) - m - 10));
  }
  // Sorted so a test's comparison does not depend on the database's order.
  std::sort(out.begin(), out.end());
  return out;
}

std::string Dig(std::string_view server, std::string_view type, std::string_view name) {
  // One query without recursion, one try with a one-second wait, printing only record data, within
  // a five-second process limit.
  auto out = proc::Run({.program = "dig",
                        .args = {fmt::format("@{}", server), "+time=1", "+tries=1", "+norec", "+short",
                                 std::string(name), std::string(type)},
                        .timeout = 5s,
                        .capture = proc::Capture::kStdout});
  if (!out.ok()) {
    // A failed or timed-out dig reads as no answer.
    return "";
  }
  // Answers with several records become one line: "A\nB\n" turns into "A B".
  return trimRight(ReplaceAll(trimRight(out.output), "\n", " "));
}

std::string PrimaryTxt(std::string_view primary) { return fmt::format("\"primary {}\"", primary); }

Status Rndc(const std::vector<std::string>& args) {
  auto out = proc::Run({.program = "rndc", .args = args, .timeout = 15s, .capture = proc::Capture::kCombined});
  if (!out.ok()) {
    return Failf("rndc {}: {} ({})", fmt::join(args, " "), out.error->message(), trimRight(out.output));
  }
  return {};
}

// done is checked once even with a zero timeout, and the last check can come up to `every` after
// the deadline.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout, std::chrono::milliseconds every) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (done()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    std::this_thread::sleep_for(every);
  }
}

std::string WaitForAnswer(std::string_view name, std::string_view type, std::string_view want,
                          std::chrono::milliseconds timeout) {
  std::string last;
  WaitUntil(
      [&] {
        // Always queries the secondary; last keeps the final answer even on timeout, so callers
        // can show what came back.
        last = Dig(kSecondary, type, name);
        return last == want;
      },
      timeout);
  return last;
}

}  // namespace mhaven::testing
