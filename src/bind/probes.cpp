#include "bind/probes.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "common/fd.h"
#include "common/format.h"
#include "common/unicode.h"

namespace mhaven::bind {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

proc::Outcome RunCommand(Deadline deadline, const std::string& program,
                         const std::vector<std::string>& args) {
  const auto left = deadline - Clock::now();
  if (left <= 0ns) {
    proc::Outcome o;
    o.timed_out = true;
    o.error = Error("context deadline exceeded");
    return o;
  }
  return proc::Run({program, args, left, proc::Capture::kCombined});
}

Probes RealProbes() {
  Probes p;
  p.run = RunCommand;
  return p;
}

const std::map<std::string, std::string, std::less<>> verdicts = {
    {"ok-ok", "Looking sharp — DNS port wide open"},
    {"ok-fail", "Pings fine but port 53 is MIA — firewall ate it?"},
    {"fail-ok", "ICMP blocked but DNS works — stealth mode engaged"},
    {"fail-fail", "Ghost node — nothing responds. Check if it's alive!"},
};

namespace {

std::int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Connects to a numeric host and port; true once the handshake completed within `timeout`.
bool connectWithTimeout(const std::string& host, const std::string& port,
                        std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // Master addresses are addresses: a name here is not looked up, so the probe never waits on
  // the resolver and never asks anyone about it.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
    return false;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, ::freeaddrinfo);

  Fd sock(::socket(res->ai_family, res->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, res->ai_protocol));
  if (!sock) {
    return false;
  }
  if (::connect(sock.get(), res->ai_addr, res->ai_addrlen) == 0) {
    return true;
  }
  if (errno != EINPROGRESS && errno != EINTR) {
    return false;
  }
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) {
      return false;
    }
    pollfd pfd{sock.get(), POLLOUT, 0};
    const int pr = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
    if (pr < 0 && errno == EINTR) {
      continue;
    }
    if (pr <= 0) {
      return false;
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) {
      return false;
    }
    return soErr == 0;
  }
}

NodeConnResult probeOne(const Probes& probes, const std::string& addr) {
  NodeConnResult r;
  r.IP = std::string(unicode::TrimSpace(addr));
  const auto ping = probePing(probes, r.IP);
  r.PingOK = ping.ok;
  r.PingMs = ping.ms;
  const auto tcp = probeTCP53(probes, r.IP);
  r.TCP53OK = tcp.ok;
  r.TCP53Ms = tcp.ms;
  r.Summary = formatNodeLine(r.IP, r.PingOK, r.PingMs, r.TCP53OK, r.TCP53Ms, r.Summary);
  return r;
}

}  // namespace

CommandResult runCommandWithTimeout(const CommandRunner& run, std::chrono::nanoseconds timeout,
                                    const std::string& program,
                                    const std::vector<std::string>& args) {
  const Deadline deadline = Clock::now() + timeout;
  proc::Outcome o = run(deadline, program, args);
  CommandResult r;
  r.output = std::move(o.output);
  r.timedOut = o.timed_out || Clock::now() >= deadline;
  r.err = std::move(o.error);
  return r;
}

bool isProcessRunning2(const Probes& probes, const std::string& name) {
  auto r = runCommandWithTimeout(probes.run, probes.commandTimeout, "pgrep", {"-x", name});
  if (!r.err && !r.timedOut) {
    return true;
  }
  r = runCommandWithTimeout(probes.run, probes.commandTimeout, "pgrep", {name});
  return !r.err && !r.timedOut;
}

ProbeResult probePing(const Probes& probes, const std::string& addr) {
  const auto start = Clock::now();
  // The address comes from the controller: "--" keeps one that starts with a dash from being
  // read as an option of a command that runs as root.
  const auto r = runCommandWithTimeout(probes.run, probes.commandTimeout, "ping",
                                       {"-c", "1", "-W", "3", "--", addr});
  if (r.err || r.timedOut) {
    return {false, -1};
  }
  return {true, millisSince(start)};
}

std::string tcpProbeAddress(std::string_view addr, std::string_view port) {
  if (addr.find(':') == std::string_view::npos) {
    return fmt::format("{}:{}", addr, port);
  }
  return fmt::format("[{}]:{}", addr, port);
}

ProbeResult probeTCP53(const Probes& probes, const std::string& addr) {
  // Split the dial form again the way a host:port parser would, so that an address which
  // already carries brackets or a port fails instead of being guessed at.
  const std::string dial = tcpProbeAddress(addr, probes.tcpPort);
  const auto colon = dial.rfind(':');
  std::string host = dial.substr(0, colon);
  const std::string port = dial.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) {
      return {false, -1};
    }
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string::npos) {
      return {false, -1};
    }
  } else if (host.find_first_of("[]:") != std::string::npos) {
    return {false, -1};
  }
  const auto start = Clock::now();
  if (!connectWithTimeout(host, port, probes.tcpConnectTimeout)) {
    return {false, -1};
  }
  return {true, millisSince(start)};
}

std::vector<NodeConnResult> probeNodes(const Probes& probes,
                                       const std::vector<std::string>& addrs) {
  std::vector<NodeConnResult> out(addrs.size());
  // Workers take the next address until none is left. Each writes only its own slots, so
  // gathering needs no lock; joining is the receipt.
  std::atomic<std::size_t> next{0};
  const auto work = [&out, &addrs, &next, &probes] {
    for (std::size_t i = next++; i < addrs.size(); i = next++) {
      out[i] = probeOne(probes, addrs[i]);
    }
  };
  // The calling thread is one of the workers.
  const std::size_t helpers = std::min(addrs.size(), kMaxProbesInFlight) - (addrs.empty() ? 0 : 1);
  std::vector<std::thread> tasks;
  tasks.reserve(helpers);
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      tasks.emplace_back(work);
    } catch (const std::system_error&) {
      // Out of threads: fewer workers get through the same list.
      break;
    }
  }
  work();
  for (auto& t : tasks) {
    t.join();
  }
  return out;
}

std::string formatNodeLine(const std::string& ip, bool pingOK, std::int64_t pingMs, bool tcpOK,
                           std::int64_t tcpMs, const std::string& /*summary*/) {
  const std::string key = std::string(pingOK ? "ok" : "fail") + "-" + (tcpOK ? "ok" : "fail");
  const std::string pingPart = pingOK ? fmt::format("✓ ping ({}ms)", pingMs) : "✗ ping";
  const std::string tcpPart = tcpOK ? fmt::format("✓ tcp/53 ({}ms)", tcpMs) : "✗ tcp/53";
  return fmt::format("  {} {} | {}  — {}", PadRight(ip, 18), pingPart, tcpPart, verdicts.find(key)->second);
}

}  // namespace mhaven::bind
