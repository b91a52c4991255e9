#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/process.h"

// Validation of BIND configuration files with BIND's own checker.
namespace mhaven::bind::checkconf {

// How long the checker may take before it is killed and the file counts as rejected: never less
// than this, however small the file.
inline constexpr std::chrono::seconds kTimeout{20};

// What the limit grows by for each zone in the file. The checker's time is about linear in the
// zone count but grows faster near the top: measured with BIND 9.18 on 2 cores, 10,000 zones take
// 0.24-0.32 s, 100,000 take 2.5-3.4 s and 1,000,000 take 34-62 s (3.0 GB). 120 µs a zone gives
// 120 s at a million, about twice the slowest run seen, and leaves the 20 s floor in force up to
// about 166,000 zones, six times what 100,000 needed.
inline constexpr std::chrono::microseconds kTimePerZone{120};

// What the checker usually takes a zone, from the same runs (34 s at a million zones on a quiet
// machine, 3.4 s at 100,000): the expected length of a check before one was timed here.
inline constexpr std::chrono::microseconds kTypicalTimePerZone{40};

// The checker's limit for a file of `zones` zones: the larger of the floor and the per-zone rule.
std::chrono::nanoseconds TimeLimit(std::size_t zones);

// What the checker takes from the machine; tests stand a script or a fake in for the program.
struct HostParts {
  // Finds a program in the executable search path.
  std::function<Result<std::string>(const std::string& name)> lookPath;
  // Runs `program` with `args` until `deadline`, standard output and error captured together.
  std::function<proc::Outcome(std::chrono::steady_clock::time_point deadline,
                              const std::string& program, const std::vector<std::string>& args)>
      runCombined;
  // As runCombined, but the program finds the file `hidden` empty while the rest of the machine
  // sees it unchanged; the outcome's setup_failed says it could not be hidden and nothing ran.
  // Unset: hiding is not available.
  std::function<proc::Outcome(std::chrono::steady_clock::time_point deadline,
                              const std::string& program, const std::vector<std::string>& args,
                              const std::string& hidden)>
      runHiding;
  // As runCombined, calling `whileRunning` about every second while the program runs. Unset:
  // runCombined, and nobody is called.
  std::function<proc::Outcome(std::chrono::steady_clock::time_point deadline,
                              const std::string& program, const std::vector<std::string>& args,
                              const std::function<void()>& whileRunning)>
      runWatched;
};

// This machine's: the search path of the environment, programs run for real.
HostParts RealHostParts();

// What a run of the checker with a file hidden from it came to.
struct HiddenRun {
  // The checker's outcome; empty when it did not run with the file hidden, and the caller runs
  // it the ordinary way, the file read as well.
  std::optional<proc::Outcome> outcome;
  // Why the file could not be hidden, when hiding was tried and nothing ran: the caller says so
  // in its own log line. Empty where hiding is not available or the file does not exist.
  std::optional<std::string> failure;
};

// Runs `program` with `args` until `deadline` through `host`, with the file `hidden` hidden from
// it, where `host` can hide files and `hidden` exists.
HiddenRun RunHidden(const HostParts& host, std::chrono::steady_clock::time_point deadline,
                    const std::string& program, const std::vector<std::string>& args,
                    const std::string& hidden);

// Checks `file`, holding about `zones` zones, with named-checkconf when `host` finds the program;
// without it every file counts as accepted, so a host without BIND's tools can still be written
// to. `whileRunning`, when set, is called about every second while the checker runs.
Status Run(const HostParts& host, const std::string& file, std::size_t zones = 0,
           const std::function<void()>& whileRunning = {});

// True when `err` says the checker ran to its end and found the file wrong, as opposed to not
// getting to a verdict at all (not started, killed, timed out, crashed).
bool IsRejection(const Error& err);

// Runs the checker at `program` on `file` (BIND's default configuration when `file` is blank)
// through `host`, killing it after `timeout`.
Status run(const HostParts& host, const std::string& program, const std::string& file,
           std::chrono::nanoseconds timeout = kTimeout,
           const std::function<void()>& whileRunning = {});

}  // namespace mhaven::bind::checkconf
