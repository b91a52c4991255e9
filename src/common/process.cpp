#include "common/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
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
  auto killGroup = [&] {
    if (!killed) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
      out.timed_out = true;
    }
  };

  if (pipe) {
    char buf[16384];
    while (true) {
      int waitMs = -1;
      if (hasDeadline && !killed) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          killGroup();
          continue;
        }
        waitMs = static_cast<int>(std::min<long long>(left + 1, 60'000));
      }
      if (killed) {
        // Whatever is still buffered is collected; a grandchild that escaped the group cannot
        // hold the call open forever.
        waitMs = 100;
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
    const pid_t w = ::waitpid(pid, &status, hasDeadline && !killed ? WNOHANG : 0);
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
    // Still running with a deadline pending (no capture, or the pipe closed early).
    if (Clock::now() >= deadline) {
      killGroup();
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
