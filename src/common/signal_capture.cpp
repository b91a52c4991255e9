#include "common/signal_capture.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace mhaven {

namespace {

sigset_t captured() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

Status SignalCapture::Start() {
  if (started_) {
    return {};
  }
  const sigset_t set = captured();
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Fail(Error::Sys("sigprocmask", "", rc));
  }
  const int sfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) {
    const int err = errno;
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return Fail(Error::Sys("signalfd", "", err));
  }
  signalFd_.reset(sfd);
  const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) {
    const int err = errno;
    signalFd_.reset();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return Fail(Error::Sys("eventfd", "", err));
  }
  wakeFd_.reset(efd);
  started_ = true;
  thread_ = std::thread([this] {
    pollfd fds[2] = {{signalFd_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        return;
      }
      if ((fds[0].revents & POLLIN) != 0) {
        signalfd_siginfo info{};
        // Drain every queued signal; only the first one matters, the rest are swallowed.
        while (::read(signalFd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          source_.request_stop();
        }
      }
    }
  });
  return {};
}

void SignalCapture::Stop() {
  if (!started_) {
    return;
  }
  started_ = false;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wakeFd_.get(), &one, sizeof one);
  if (thread_.joinable()) {
    thread_.join();
  }
  signalFd_.reset();
  wakeFd_.reset();
  const sigset_t set = captured();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace mhaven
