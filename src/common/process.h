#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// The one way this program starts another program: an argument vector (never a shell), standard
// input from /dev/null, a deadline after which the child and everything it started are killed
// and reaped, and the output the caller asked for captured in memory.
namespace mhaven::proc {

enum class Capture {
  kNone,      // both streams discarded
  kStdout,    // standard output captured, standard error discarded
  kStderr,    // standard error captured, standard output discarded
  kCombined,  // both captured, interleaved in one buffer
};

struct Command {
  // A path, or a bare name looked up in PATH.
  std::string program;
  std::vector<std::string> args;
  // Zero or negative: no deadline.
  std::chrono::nanoseconds timeout{0};
  Capture capture = Capture::kCombined;
  // Files the program must find empty: it runs in a mount namespace of its own in which each is
  // covered by /dev/null, so nothing else on the machine sees a difference. Needs root
  // (CAP_SYS_ADMIN); each path must exist.
  std::vector<std::string> hidden{};
  // Called on the caller's thread about every `every` while the program runs, from the runner's
  // own wait, so that a caller held up by a long program can still say that it lives. Time spent
  // in it is not held against the program: one that ended meanwhile has not timed out. Unset:
  // never called.
  std::function<void()> whileRunning{};
  std::chrono::nanoseconds every{std::chrono::seconds(1)};
};

struct Outcome {
  std::string output;
  // The deadline passed and the child was killed.
  bool timed_out = false;
  // Set when the program could not be started or did not exit with status 0. Worded like
  // "exit status 1", "signal: killed", or the start failure
  // ("exec: \"x\": executable file not found in $PATH").
  std::optional<Error> error;
  // The exit status when the child exited normally; -1 otherwise.
  int exit_code = -1;
  // The files to hide could not be hidden (no private mount namespace, a path missing): the
  // program never ran, and `error` says why.
  bool setup_failed = false;

  bool ok() const { return !error.has_value(); }
};

Outcome Run(const Command& cmd);

// Finds a program like a shell would: a name with a slash is used as is (when executable),
// otherwise each PATH entry is tried.
Result<std::string> LookPath(std::string_view name);

}  // namespace mhaven::proc
