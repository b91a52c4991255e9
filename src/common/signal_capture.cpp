/*
 * Routes SIGINT, SIGTERM, SIGHUP, SIGUSR1 and SIGUSR2 into a signalfd that a dedicated thread
 * polls together with an eventfd. Stop signals set the stop source and record the first signal,
 * SIGHUP sets a flag that TakeHangup clears, and the rest go to the callback. Stop writes to the
 * eventfd, joins the thread, then unblocks only the stop signals.
 */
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

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

sigset_t operatorSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  return set;
}

sigset_t captured() {
  sigset_t set = stopSignals();
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  return set;
}

}  // namespace

Status SignalCapture::HoldOperatorSignals() {
  const sigset_t set = operatorSignals();
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Fail(Error::Sys("sigprocmask", "", rc));
  }
  return {};
}

Status SignalCapture::Start() {
  if (started_) {
    return {};
  }
  // The signals must be blocked before the signalfd exists; otherwise one could arrive first and
  // take its default action instead of queuing for the descriptor.
  const sigset_t set = captured();
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Fail(Error::Sys("sigprocmask", "", rc));
  }
  const int sfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) {
    const int err = errno;
    const sigset_t stops = stopSignals();
    // On failure only the stop signals are unblocked again, so the operator signals stay held just
    // as after HoldOperatorSignals.
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    return Fail(Error::Sys("signalfd", "", err));
  }
  signalFd_.reset(sfd);
  const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) {
    const int err = errno;
    signalFd_.reset();
    const sigset_t stops = stopSignals();
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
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
      // The wake descriptor is checked first, so once Stop has written to it the thread exits even
      // when signals are still queued.
      if ((fds[1].revents & POLLIN) != 0) {
        return;
      }
      if ((fds[0].revents & POLLIN) != 0) {
        signalfd_siginfo info{};
        // Drain every queued signal; only the first stop signal matters, later ones are
        // swallowed.
        while (::read(signalFd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          const int sig = static_cast<int>(info.ssi_signo);
          if (sig == SIGINT || sig == SIGTERM) {
            int none = 0;
            // The exchange succeeds only while the value is still 0, so a later SIGTERM cannot
            // replace an earlier SIGINT.
            stopSignal_.compare_exchange_strong(none, sig);
            source_.request_stop();
          } else if (sig == SIGHUP) {
            hangup_.store(true);
          } else if (onIgnored_) {
            onIgnored_(sig);
          }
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
  // Cleared first, so a second Stop, such as the one in the destructor, returns at once.
  started_ = false;
  // An eventfd accepts only 8-byte writes; any nonzero value makes it readable and wakes the poll.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wakeFd_.get(), &one, sizeof one);
  if (thread_.joinable()) {
    thread_.join();
  }
  signalFd_.reset();
  wakeFd_.reset();
  // Only the stop signals get their default effect back; the operator signals stay blocked for
  // the rest of the process, so one sent during shutdown cannot turn a clean exit into a death.
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace mhaven
