#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/process.h"

// Validation of BIND configuration files with BIND's own checker.
namespace mhaven::dns::checkconf {

// How long the checker may take before it is killed and the file counts as rejected.
inline constexpr std::chrono::seconds kTimeout{20};

// Checks `file` with named-checkconf when the program is installed; without it every file counts
// as accepted, so a host without BIND's tools can still be written to.
Status Run(const std::string& file);

// Runs the checker at `program` on `file` (BIND's default configuration when `file` is blank),
// killing it after `timeout`.
Status run(const std::string& program, const std::string& file,
           std::chrono::nanoseconds timeout = kTimeout);

// Replaceable for tests; the program itself never rebinds them.
// Finds a program in the executable search path.
extern std::function<Result<std::string>(const std::string& name)> lookPath;
// Runs `program` with `args` until `deadline`, standard output and error captured together.
extern std::function<proc::Outcome(std::chrono::steady_clock::time_point deadline,
                                   const std::string& program,
                                   const std::vector<std::string>& args)>
    runCombined;

}  // namespace mhaven::dns::checkconf
