#include "common/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include "common/fd.h"
#include "common/format.h"

extern char** environ;

namespace mhaven::proc {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return false;
  }
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) {
    return fmt::format("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = sigdescr_np(sig);
    std::string text = name != nullptr ? name : fmt::format("signal {}", sig);
    if (!text.empty()) {
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return "signal: " + text;
  }
  return fmt::format("wait status {}", status);
}

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Fail(Error::Sys("pipe", "", errno));
  }
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// What a child that hides files sends back before it could exec: the step that failed, its errno
// and, for a mount over a file, which one.
struct ChildFailure {
  enum Step : int { kExec, kStart, kUnshare, kPrivate, kBind } step = kExec;
  int err = 0;
  int index = 0;
};

// Starts `exe` like posix_spawn below does (own process group, default signals, standard streams,
// nothing else inherited), but first gives it a mount namespace of its own in which each of
// `hidden` is covered by /dev/null. posix_spawn cannot run steps of ours before the exec, so this
// forks; between fork and exec the child makes system calls only, as a forked copy of a threaded
// program must. Returns the errno of a failed fork or exec, 0 once the program runs; a step
// before the exec that failed is put in `setup`.
int spawnHiding(pid_t* pid, const std::string& exe, char* const* argv, int nullfd, int outTarget,
                int errTarget, const std::vector<std::string>& hidden, std::optional<Error>& setup) {
  auto report = makePipe();
  if (!report) {
    setup = report.error();
    return 0;
  }
  // The report's end must survive the moves onto the standard three.
  if (report->write.get() <= STDERR_FILENO) {
    const int moved = ::fcntl(report->write.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
      setup = Error::Sys("fcntl", "", errno);
      return 0;
    }
    report->write = Fd(moved);
  }
  const int reportFd = report->write.get();
  std::vector<const char*> paths;
  paths.reserve(hidden.size());
  for (const auto& h : hidden) {
    paths.push_back(h.c_str());
  }
  const char* const exePath = exe.c_str();

  // No handler of ours may run in the child before its signals are back to their defaults.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t child = ::fork();
  if (child == 0) {
    auto fail = [&](ChildFailure::Step step, int index = 0) {
      const ChildFailure f{step, errno, index};
      [[maybe_unused]] const ssize_t n = ::write(reportFd, &f, sizeof f);
      ::_exit(127);
    };
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and unused numbers
    }
    if (::setpgid(0, 0) != 0) {
      fail(ChildFailure::kStart);
    }
    if (::unshare(CLONE_NEWNS) != 0) {
      fail(ChildFailure::kUnshare);
    }
    // Without this the mounts below would show through shared mounts on the whole machine.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      fail(ChildFailure::kPrivate);
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (::mount("/dev/null", paths[i], nullptr, MS_BIND, nullptr) != 0) {
        fail(ChildFailure::kBind, static_cast<int>(i));
      }
    }
    if (::dup2(nullfd, STDIN_FILENO) < 0 || ::dup2(outTarget, STDOUT_FILENO) < 0 ||
        ::dup2(errTarget, STDERR_FILENO) < 0) {
      fail(ChildFailure::kStart);
    }
    // Libraries' descriptors without close-on-exec stay out; the report's end closes at exec.
    if (reportFd > STDERR_FILENO + 1) {
      ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(reportFd) - 1, 0);
    }
    ::close_range(static_cast<unsigned>(reportFd) + 1, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(exePath, argv, environ);
    fail(ChildFailure::kExec);
  }
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (child < 0) {
    return forkErr;
  }
  report->write.reset();
  ChildFailure f;
  ssize_t n = 0;
  do {
    n = ::read(report->read.get(), &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof f)) {
    *pid = child;
    return 0;  // closed by the exec: the program runs
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  switch (f.step) {
    case ChildFailure::kExec:
      return f.err;
    case ChildFailure::kStart:
      setup = Error(fmt::format("start {}: {}", exe, SysErrorText(f.err)));
      break;
    case ChildFailure::kUnshare:
      setup = Error(fmt::format("cannot hide files from {}: unshare: {}", exe, SysErrorText(f.err)));
      break;
    case ChildFailure::kPrivate:
      setup = Error(fmt::format("cannot hide files from {}: mount --make-rprivate /: {}", exe,
                                SysErrorText(f.err)));
      break;
    case ChildFailure::kBind:
      setup = Error(fmt::format("cannot hide {} from {}: mount --bind /dev/null: {}",
                                hidden.at(static_cast<std::size_t>(f.index)), exe,
                                SysErrorText(f.err)));
      break;
  }
  return 0;
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  const std::string n(name);
  if (n.find('/') != std::string::npos) {
    struct stat st {};
    if (::stat(n.c_str(), &st) != 0) {
      return Fail(fmt::format("exec: {}: {}", Quote(n), Error::Sys("stat", n, errno).message()));
    }
    if (!isExecutableFile(n)) {
      return Fail(fmt::format("exec: {}: permission denied", Quote(n)));
    }
    return n;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) {
      dir = ".";
    }
    std::string candidate = dir + "/" + n;
    if (isExecutableFile(candidate)) {
      return candidate;
    }
    if (colon == std::string_view::npos) {
      break;
    }
    dirs.remove_prefix(colon + 1);
  }
  return Fail(fmt::format("exec: {}: executable file not found in $PATH", Quote(n)));
}

Outcome Run(const Command& cmd) {
  Outcome out;
  // A path is handed to the system as it is, so its own error names what is wrong with it; a
  // bare name is searched first.
  std::string exe = cmd.program;
  if (exe.find('/') == std::string::npos) {
    auto found = LookPath(cmd.program);
    if (!found) {
      out.error = found.error();
      return out;
    }
    exe = *found;
  }

  auto devnull = OpenFile("/dev/null", O_RDWR);
  if (!devnull) {
    out.error = devnull.error();
    return out;
  }
  std::optional<Pipe> pipe;
  if (cmd.capture != Capture::kNone) {
    auto p = makePipe();
    if (!p) {
      out.error = p.error();
      return out;
    }
    pipe = std::move(*p);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own, so a deadline kills whatever the program started as well.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  const int nullfd = devnull->get();
  const int outTarget = (cmd.capture == Capture::kStdout || cmd.capture == Capture::kCombined) ? pipe->write.get() : nullfd;
  const int errTarget = (cmd.capture == Capture::kStderr || cmd.capture == Capture::kCombined) ? pipe->write.get() : nullfd;
  posix_spawn_file_actions_adddup2(&actions, nullfd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outTarget, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errTarget, STDERR_FILENO);
  // Our own descriptors are close-on-exec, but libraries (the HTTP and DNS layers) open sockets
  // of their own; none of them may reach rndc, named-checkconf or ping.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  std::vector<std::string> argStore;
  argStore.reserve(cmd.args.size() + 1);
  argStore.push_back(cmd.program);
  for (const auto& a : cmd.args) {
    argStore.push_back(a);
  }
  std::vector<char*> argv;
  argv.reserve(argStore.size() + 1);
  for (auto& a : argStore) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  pid_t pid = -1;
  std::optional<Error> setup;
  const int rc = cmd.hidden.empty()
                     ? posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ)
                     : spawnHiding(&pid, exe, argv.data(), nullfd, outTarget, errTarget, cmd.hidden,
                                   setup);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (setup) {
    out.error = std::move(setup);
    out.setup_failed = true;
    return out;
  }
  if (rc != 0) {
    out.error = Error(fmt::format("fork/exec {}: {}", exe, SysErrorText(rc)));
    return out;
  }
  if (pipe) {
    pipe->write.reset();
  }

  using Clock = std::chrono::steady_clock;
  const bool hasDeadline = cmd.timeout.count() > 0;
  const auto deadline = Clock::now() + cmd.timeout;
  bool killed = false;
  auto killGroup = [&](bool timedOut = true) {
    if (!killed) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
      out.timed_out = timedOut;
    }
  };
  const bool watched = static_cast<bool>(cmd.whileRunning);
  // The caller's function may take a while (a request over the network): a program that ended
  // meanwhile is seen as ended, not as one that overran its deadline (what it left running in
  // its group is still killed). Looked at without reaping, so the wait below still collects its
  // status.
  auto overran = [&] {
    if (!watched) {
      return true;
    }
    siginfo_t info{};
    return !(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == pid);
  };
  const auto every = std::max<std::chrono::nanoseconds>(cmd.every, std::chrono::milliseconds(1));
  auto nextCall = Clock::now() + every;
  // Calls the caller's function when it is due; true when it was called.
  auto callIfDue = [&] {
    if (!watched || killed || Clock::now() < nextCall) {
      return false;
    }
    cmd.whileRunning();
    nextCall = Clock::now() + every;
    return true;
  };
  auto msUntil = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  };

  if (pipe) {
    char buf[16384];
    while (true) {
      if (callIfDue()) {
        continue;
      }
      int waitMs = -1;
      if (hasDeadline && !killed) {
        const auto left = msUntil(deadline);
        if (left <= 0) {
          killGroup(overran());
          continue;
        }
        waitMs = static_cast<int>(std::min<long long>(left + 1, 60'000));
      }
      if (killed) {
        // Whatever is still buffered is collected; a grandchild that escaped the group cannot
        // hold the call open forever.
        waitMs = 100;
      } else if (watched) {
        const auto untilCall = static_cast<int>(std::clamp<long long>(msUntil(nextCall) + 1, 0, 60'000));
        waitMs = waitMs < 0 ? untilCall : std::min(waitMs, untilCall);
      }
      pollfd pfd{pipe->read.get(), POLLIN, 0};
      const int pr = ::poll(&pfd, 1, waitMs);
      if (pr < 0) {
        if (errno == EINTR) {
          continue;
        }
        break;
      }
      if (pr == 0) {
        if (killed) {
          break;
        }
        continue;
      }
      const ssize_t n = ::read(pipe->read.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) {
          continue;
        }
        break;
      }
      if (n == 0) {
        break;
      }
      out.output.append(buf, static_cast<std::size_t>(n));
    }
    pipe->read.reset();
  }

  int status = 0;
  while (true) {
    const bool looking = (hasDeadline || watched) && !killed;
    const pid_t w = ::waitpid(pid, &status, looking ? WNOHANG : 0);
    if (w == pid) {
      break;
    }
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      out.error = Error::Sys("wait", "", errno);
      return out;
    }
    // Still running with a deadline or a caller's function pending (no capture, or the pipe
    // closed early).
    if (callIfDue()) {
      continue;
    }
    if (hasDeadline && Clock::now() >= deadline) {
      killGroup(overran());
      continue;
    }
    ::usleep(2000);
  }
  if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    out.error = Error(waitStatusText(status));
  }
  if (out.timed_out && !out.error) {
    out.error = Error("signal: killed");
  }
  return out;
}

}  // namespace mhaven::proc
