#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "common/error.h"

namespace mhaven::testing {

// A program started in the background for a test, the way a service manager starts a daemon:
// its own process group, standard input from /dev/null, standard output and error appended to
// one file. Killed and reaped when the object goes away if it still runs.
class BackgroundProcess {
 public:
  struct Options {
    std::string program;  // a path
    std::vector<std::string> args;
    // Added to (or replacing in) the test's own environment.
    std::vector<std::pair<std::string, std::string>> env;
    std::string cwd = "/";
    std::string output_file;  // standard output and error; /dev/null when empty
  };

  static Result<BackgroundProcess> Start(const Options& opts);

  BackgroundProcess(BackgroundProcess&& o) noexcept;
  BackgroundProcess& operator=(BackgroundProcess&&) = delete;
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  ~BackgroundProcess();

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits up to `timeout` for the program to end; returns its wait status (as waitpid gives it),
  // or nothing while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

 private:
  explicit BackgroundProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// "exit status 0", "signal 9": a wait status for messages.
std::string DescribeWaitStatus(int status);

}  // namespace mhaven::testing
