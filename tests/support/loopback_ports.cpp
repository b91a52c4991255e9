/*
 * Makes loopback ports on which connections fail in two ways: one with no listener, and one whose
 * listener's accept queue is full.
 */
#include "support/loopback_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace mhaven::testing {

namespace {

sockaddr_in loopbackAny() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int boundPort(const Fd& s, sockaddr_in& a) {
  socklen_t len = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

int ClosedPort() {
  // Bound but never listening, then closed: the port stays free of listeners.
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopbackAny();
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The port is read while s is still open; s closes when the function returns.
  return boundPort(s, a);
}

FullListener::FullListener() {
  fd = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopbackAny();
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd.get(), 0);
  port = boundPort(fd, a);
  for (int i = 0; i < 3; ++i) {
    Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(std::move(c));
  }
}

}  // namespace mhaven::testing
