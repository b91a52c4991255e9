/*
 * Runs named-checkconf through HostParts, whose runners tests can replace, and turns the process
 * outcome into a Status. RealHostParts binds each runner to proc::Run and converts the absolute
 * deadline into time left when the call starts. Run finds the checker, sizes its limit from the
 * zone count and hands over to run. run separates acceptance, timeouts, rejections by exit status
 * and other failures, and rejections wrap one shared cause so that IsRejection can recognise them.
 */
#include "bind/checkconf.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "common/format.h"
#include "common/unicode.h"

namespace mhaven::bind::checkconf {

namespace {

std::chrono::nanoseconds timeLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  // A deadline already gone still runs nothing for long: the smallest positive limit.
  if (left <= std::chrono::nanoseconds::zero()) {
    left = std::chrono::nanoseconds(1);
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

}  // namespace

HostParts RealHostParts() {
  HostParts h;
  h.lookPath = [](const std::string& name) { return proc::LookPath(name); };
  h.runCombined = [](std::chrono::steady_clock::time_point deadline, const std::string& program,
                     const std::vector<std::string>& args) {
    // Time left is computed as each call starts, so anything done before it already counts against
    // the deadline.
    return proc::Run({program, args, timeLeft(deadline), proc::Capture::kCombined});
  };
  h.runHiding = [](std::chrono::steady_clock::time_point deadline, const std::string& program,
                   const std::vector<std::string>& args, const std::string& hidden) {
    return proc::Run({program, args, timeLeft(deadline), proc::Capture::kCombined, {hidden}});
  };
  h.runWatched = [](std::chrono::steady_clock::time_point deadline, const std::string& program,
                    const std::vector<std::string>& args, const std::function<void()>& whileRunning) {
    proc::Command cmd{program, args, timeLeft(deadline), proc::Capture::kCombined};
    cmd.whileRunning = whileRunning;
    return proc::Run(cmd);
  };
  return h;
}

HiddenRun RunHidden(const HostParts& host, std::chrono::steady_clock::time_point deadline,
                    const std::string& program, const std::vector<std::string>& args,
                    const std::string& hidden) {
  struct stat st {};
  // With no hidden path, no hiding runner or a file that cannot be stat'ed, both fields stay empty
  // and the caller runs the checker normally.
  if (hidden.empty() || !host.runHiding || ::stat(hidden.c_str(), &st) != 0) {
    return {};
  }
  proc::Outcome out = host.runHiding(deadline, program, args, hidden);
  if (out.setup_failed) {
    return {std::nullopt, out.error ? out.error->message() : "cannot hide the zones file"};
  }
  return {std::move(out), std::nullopt};
}

namespace {

// The cause every rejection carries, so that callers can tell a verdict from a failure to reach
// one without reading the message.
const Error& rejectedCause() {
  // One Error is built on first use and shared; IsRejection compares its message text, not its
  // identity.
  static const Error cause("named-checkconf found errors");
  return cause;
}

}  // namespace

std::chrono::nanoseconds TimeLimit(std::size_t zones) {
  const auto perZone = std::chrono::duration_cast<std::chrono::nanoseconds>(kTimePerZone);
  // Far beyond any real file, but the product must not wrap.
  const std::size_t capped = std::min<std::size_t>(zones, 100'000'000);
  return std::max<std::chrono::nanoseconds>(kTimeout,
                                            perZone * static_cast<std::int64_t>(capped));
}

Status Run(const HostParts& host, const std::string& file, std::size_t zones,
           const std::function<void()>& whileRunning) {
  auto found = host.lookPath("named-checkconf");
  if (!found) {
    return {};
  }
  return run(host, *found, file, TimeLimit(zones), whileRunning);
}

bool IsRejection(const Error& err) {
  return err.cause() != nullptr && err.cause()->message() == rejectedCause().message();
}

Status run(const HostParts& host, const std::string& program, const std::string& file,
           std::chrono::nanoseconds timeout, const std::function<void()>& whileRunning) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> args;
  // A blank file adds no argument, so the checker reads BIND's default configuration.
  if (const auto trimmed = unicode::TrimSpace(file); !trimmed.empty()) {
    args.emplace_back(trimmed);
  }
  // runWatched is used only when both the callback and the runner are set; otherwise the callback
  // is never called.
  const proc::Outcome out = whileRunning && host.runWatched
                                ? host.runWatched(deadline, program, args, whileRunning)
                                : host.runCombined(deadline, program, args);
  if (out.ok()) {
    return {};
  }
  // The clock check also counts as a timeout a failure returned at the deadline without timed_out
  // set.
  if (out.timed_out || std::chrono::steady_clock::now() >= deadline) {
    return Failf("named-checkconf timed out after {}", FormatDuration(timeout));
  }
  std::string msg = fmt::format("named-checkconf rejected the configuration: {}: {}", *out.error,
                                unicode::TrimSpace(out.output));
  // Only an exit status is a verdict; a signal or a failure to start is not.
  if (out.exit_code > 0) {
    // Any other exit code gives a plain failure, for which IsRejection returns false.
    return Fail(Error::Wrapping(std::move(msg), rejectedCause()));
  }
  return Fail(std::move(msg));
}

}  // namespace mhaven::bind::checkconf
