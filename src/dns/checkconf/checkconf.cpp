/*
 * Checks a BIND configuration with named-checkconf through two replaceable hooks: `lookPath` finds
 * the program and `runCombined` runs it against a steady-clock deadline, with its output captured
 * together. `Run` looks the program up and hands it to `run`, which builds the argument list, runs
 * the checker once and turns the outcome into a status that carries the checker's output.
 */
#include "dns/checkconf/checkconf.h"

#include <fmt/format.h>

#include "common/format.h"
#include "common/unicode.h"

namespace mhaven::dns::checkconf {

std::function<Result<std::string>(const std::string& name)> lookPath =
    [](const std::string& name) { return proc::LookPath(name); };

std::function<proc::Outcome(std::chrono::steady_clock::time_point deadline,
                            const std::string& program, const std::vector<std::string>& args)>
    runCombined = [](std::chrono::steady_clock::time_point deadline, const std::string& program,
                     const std::vector<std::string>& args) {
      auto left = deadline - std::chrono::steady_clock::now();
      // A deadline already gone still runs nothing for long: the smallest positive limit.
      if (left <= std::chrono::nanoseconds::zero()) {
        left = std::chrono::nanoseconds(1);
      }
      return proc::Run({program, args, std::chrono::duration_cast<std::chrono::nanoseconds>(left),
                        proc::Capture::kCombined});
    };

Status Run(const std::string& file) {
  auto found = lookPath("named-checkconf");
  if (!found) {
    return {};
  }
  return run(*found, file);
}

Status run(const std::string& program, const std::string& file, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> args;
  // Surrounding whitespace is dropped from the path before it becomes the checker's only argument.
  if (const auto trimmed = unicode::TrimSpace(file); !trimmed.empty()) {
    args.emplace_back(trimmed);
  }
  const proc::Outcome out = runCombined(deadline, program, args);
  if (out.ok()) {
    return {};
  }
  // A failure reported at or past the deadline counts as a timeout even when the outcome does not
  // flag one, so a checker killed at the limit is not reported as a rejection.
  if (out.timed_out || std::chrono::steady_clock::now() >= deadline) {
    return Failf("named-checkconf timed out after {}", FormatDuration(timeout));
  }
  return Failf("named-checkconf rejected the configuration: {}: {}", *out.error,
               unicode::TrimSpace(out.output));
}

}  // namespace mhaven::dns::checkconf
