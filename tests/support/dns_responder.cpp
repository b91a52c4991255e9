/*
 * Serves fixed A records over UDP and TCP on one loopback port from a background thread, building
 * each reply by hand in DNS wire format. The constructor binds both sockets and starts serve,
 * which polls the two sockets and a wake pipe; the destructor writes to the pipe and joins the
 * thread. Mode, truncation and the query counters are atomics shared with the test thread, and the
 * names asked are kept under mu_. TCP clients are served one connection at a time, each until it
 * closes or stays idle for two seconds.
 */
#include "support/dns_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>

namespace mhaven::testing {

namespace {

// Reads a big-endian 16-bit value; the caller must ensure at+1 is in range.
std::uint16_t get16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(s[at]) << 8) |
                                    static_cast<unsigned char>(s[at + 1]));
}
void put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xff));
}

// Loops over short reads; returns false on error, timeout or a peer close before n bytes arrive.
bool readFull(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) {
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

DnsResponder::DnsResponder(Records records)
    : records_(std::move(records)) {
  start();
}

void DnsResponder::start() {
  // UDP first on any free port, then TCP on the same one (retried if that port is taken).
  for (int tries = 0; tries < 20 && port_ == 0; ++tries) {
    Fd u(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in a lets the kernel choose; getsockname then writes the chosen port back into a for
    // the TCP bind.
    ASSERT_EQ(::bind(u.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(u.get(), reinterpret_cast<sockaddr*>(&a), &len);
    Fd t(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(t.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A TCP bind or listen can fail when that port is already taken for TCP; the loop then drops
    // both sockets and tries a new UDP port, at most 20 times.
    if (::bind(t.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(t.get(), 16) != 0) {
      continue;
    }
    udpFd_ = std::move(u);
    tcpFd_ = std::move(t);
    port_ = ntohs(a.sin_port);
  }
  // A failed ASSERT returns only from start, so the thread is never started and the destructor
  // skips the join.
  ASSERT_NE(port_, 0) << "no free port for the DNS responder";
  int p[2];
  // The pipe exists only to wake serve at shutdown: any byte written makes its read end readable.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  wakeRead_ = Fd(p[0]);
  wakeWrite_ = Fd(p[1]);
  thread_ = std::thread([this] { serve(); });
}

DnsResponder::~DnsResponder() {
  if (thread_.joinable()) {
    // serve returns on the wake-up; if it is inside a TCP connection it first leaves it, after at
    // most the two-second receive timeout.
    WriteAll(wakeWrite_.get(), "x");
    thread_.join();
  }
}

std::string DnsResponder::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> DnsResponder::names() const {
  std::lock_guard lock(mu_);
  return names_;
}

std::string DnsResponder::answer(std::string_view q, bool overUdp) {
  if (q.size() < 12) {
    return "";
  }
  // Question name.
  std::string name;
  std::size_t at = 12;
  while (at < q.size() && q[at] != 0) {
    const auto len = static_cast<unsigned char>(q[at]);
    if (at + 1 + len > q.size()) {
      return "";
    }
    if (!name.empty()) {
      name.push_back('.');
    }
    for (std::size_t i = 0; i < len; ++i) {
      name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(q[at + 1 + i]))));
    }
    at += 1 + len;
  }
  // QTYPE and QCLASS, four bytes, follow the terminating zero byte; the question echoed back runs
  // from offset 12 through QCLASS.
  if (at + 5 > q.size()) {
    return "";
  }
  const std::uint16_t qtype = get16(q, at + 1);
  const std::string question(q.substr(12, at + 5 - 12));
  {
    std::lock_guard lock(mu_);
    names_.push_back(name);
  }

  std::string out;
  out.append(q.substr(0, 2));  // id
  std::uint16_t flags = 0x8000 | 0x0400 | 0x0080;  // QR, AA, RA
  flags |= get16(q, 2) & 0x0100;                    // RD as asked
  const auto it = records_.find(name);
  std::vector<std::string> addrs;
  if (mode_.load() == Mode::kServFail) {
    // RCODE 2, SERVFAIL, which overrides any records the name has.
    flags |= 2;
  } else if (it == records_.end()) {
    flags |= 3;  // NXDOMAIN
  } else if (qtype == 1) {
    addrs = it->second;
  }
  // Truncation applies only when there would be answers: the UDP reply gets TC and no records, so
  // the client asks again over TCP, while NXDOMAIN and NODATA replies come back whole.
  const bool truncated = overUdp && truncate_.load() && !addrs.empty();
  if (truncated) {
    flags |= 0x0200;
    addrs.clear();
  }
  put16(out, flags);
  // Section counts: one question, addrs.size() answers, and no authority or additional records.
  put16(out, 1);
  put16(out, static_cast<std::uint16_t>(addrs.size()));
  put16(out, 0);
  put16(out, 0);
  out += question;
  for (const auto& a : addrs) {
    in_addr ia{};
    inet_pton(AF_INET, a.c_str(), &ia);
    // Each answer's name is a compression pointer to offset 12, the question name, then type A,
    // class IN, TTL 60 split into two 16-bit halves, length 4, and the address.
    put16(out, 0xC00C);
    put16(out, 1);
    put16(out, 1);
    put16(out, 0);
    put16(out, 60);
    put16(out, 4);
    out.append(reinterpret_cast<const char*>(&ia), 4);
  }
  return out;
}

void DnsResponder::serve() {
  for (;;) {
    pollfd p[3] = {{udpFd_.get(), POLLIN, 0}, {tcpFd_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    // Poll errors such as EINTR just lead to polling again.
    if (::poll(p, 3, -1) < 0) {
      continue;
    }
    // Shutdown is checked first, so queries still pending at that moment are not served.
    if (p[2].revents != 0) {
      return;
    }
    if ((p[0].revents & POLLIN) != 0) {
      char buf[1500];
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      const ssize_t n = ::recvfrom(udpFd_.get(), buf, sizeof buf, 0,
                                   reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0) {
        ++udp_;
        // Silent mode counts the query but sends nothing, so the client times out.
        if (mode_.load() != Mode::kSilent) {
          const auto a = answer(std::string_view(buf, static_cast<std::size_t>(n)), true);
          if (!a.empty()) {
            ::sendto(udpFd_.get(), a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
          }
        }
      }
    }
    if ((p[1].revents & POLLIN) != 0) {
      Fd c(::accept4(tcpFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) {
        continue;
      }
      timeval tv{2, 0};
      ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // Every query on the connection, until the client closes it.
      char lenbuf[2];
      while (readFull(c.get(), lenbuf, 2)) {
        // TCP messages carry a two-byte big-endian length prefix, and replies get the same
        // framing.
        const std::size_t len = get16(std::string_view(lenbuf, 2), 0);
        std::string q(len, '\0');
        if (!readFull(c.get(), q.data(), len)) {
          break;
        }
        ++tcp_;
        if (mode_.load() == Mode::kSilent) {
          // A silent query over TCP is counted and left unanswered while the connection stays
          // open.
          continue;
        }
        const auto a = answer(q, false);
        std::string framed;
        put16(framed, static_cast<std::uint16_t>(a.size()));
        framed += a;
        WriteAll(c.get(), framed);
      }
    }
  }
}

}  // namespace mhaven::testing
