/*
 * Starts a program with posix_spawn in its own process group, with standard input from /dev/null
 * and standard output and error appended to one file, and tracks it until it is reaped. Start
 * builds the environment and argument arrays. Wait polls waitpid without blocking and keeps the
 * status once the child is reaped, and Signal and the destructor act only while no status is kept.
 * The destructor kills the whole group and then reaps for up to ten seconds, while
 * DescribeWaitStatus turns a status into text.
 */
#include "support/background_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace mhaven::testing {

Result<BackgroundProcess> BackgroundProcess::Start(const Options& opts) {
  // A sorted map merges the inherited environment with opts.env: a name given in both takes the
  // opts value, and inherited entries without '=' are dropped.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) {
      env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (const auto& [k, v] : opts.env) {
    env[k] = v;
  }
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env) {
    envStore.push_back(k + "=" + v);
  }
  // argv[0] is the program path itself; argv and envp point into argStore and envStore, so those
  // vectors must not change before posix_spawn.
  std::vector<std::string> argStore = {opts.program};
  argStore.insert(argStore.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (auto& a : argStore) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  for (auto& e : envStore) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  const std::string out = opts.output_file.empty() ? "/dev/null" : opts.output_file;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Standard error is duplicated from the already opened standard output, so this action must
  // follow the open; both then share one append-mode file.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, opts.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 together with POSIX_SPAWN_SETPGROUP makes the child lead a new group whose id equals
  // its pid, which is what lets the destructor signal -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigfillset(&defaults);
  // Every signal is reset to its default action and none is blocked, so signals the test process
  // ignores or masks do not carry over to the child.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, opts.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawn returns the error number rather than setting errno.
    return Failf("spawn {}: {}", opts.program, std::strerror(rc));
  }
  return BackgroundProcess(pid);
}

BackgroundProcess::BackgroundProcess(BackgroundProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), status_(std::move(o.status_)) {}

BackgroundProcess::~BackgroundProcess() {
  // Kills the group and the child itself, then reaps within a bounded wait so the destructor
  // cannot hang.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

void BackgroundProcess::Signal(int sig) const {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, sig);
  }
}

std::optional<int> BackgroundProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) {
    return status_;
  }
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs; the reaped status is kept so later
    // calls return it without a second waitpid.
    const pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) {
      status_ = status;
      return status_;
    }
    // EINTR just polls again; any other error reports nothing, the same answer as a child that
    // still runs.
    if (w < 0 && errno != EINTR) {
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= end) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// With a zero timeout this is one waitpid check, which also reaps a child that has already exited.
bool BackgroundProcess::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) {
    return fmt::format("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return fmt::format("signal {}", WTERMSIG(status));
  }
  return fmt::format("wait status {}", status);
}

}  // namespace mhaven::testing
