#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/process.h"
#include "bind/report.h"

// Contact with the world outside this process for the health check: commands under a deadline,
// the process test, and the ping and TCP/53 probes towards the masters.
namespace mhaven::bind {

using Deadline = std::chrono::steady_clock::time_point;

// Runs `program` with `args` until it ends or `deadline` passes (then it is killed), standard
// output and standard error interleaved in Outcome::output. A program name without a slash is
// looked up in PATH.
using CommandRunner = std::function<proc::Outcome(Deadline deadline, const std::string& program,
                                                  const std::vector<std::string>& args)>;

// Runs `program` for real under `deadline`; a deadline already gone runs nothing.
proc::Outcome RunCommand(Deadline deadline, const std::string& program,
                         const std::vector<std::string>& args);

// What the health check's commands and probes take from the machine. Tests stand scripts in for
// the host's programs and a listener on an ephemeral port in for the masters' port 53.
struct Probes {
  CommandRunner run;
  // Every external command of the health check runs under this time-out.
  std::chrono::nanoseconds commandTimeout{std::chrono::seconds(12)};
  // Port of the TCP probe.
  std::string tcpPort = "53";
  // How long the TCP probe waits for the connection to be established.
  std::chrono::milliseconds tcpConnectTimeout{std::chrono::seconds(3)};
};

// This machine's: commands run for real, port 53.
Probes RealProbes();

// One line of verdict per "<ping>-<tcp>" outcome, each part "ok" or "fail".
extern const std::map<std::string, std::string, std::less<>> verdicts;

struct CommandResult {
  std::string output;
  bool timedOut = false;
  std::optional<Error> err;
};

CommandResult runCommandWithTimeout(const CommandRunner& run, std::chrono::nanoseconds timeout,
                                    const std::string& program,
                                    const std::vector<std::string>& args);

// True when a process called exactly `name` runs, or else one whose name contains it.
bool isProcessRunning2(const Probes& probes, const std::string& name);

struct ProbeResult {
  bool ok = false;
  std::int64_t ms = -1;
};

ProbeResult probePing(const Probes& probes, const std::string& addr);
ProbeResult probeTCP53(const Probes& probes, const std::string& addr);
// The host:port form the TCP probe dials: "10.0.0.5:53", "[2001:db8::1]:53".
std::string tcpProbeAddress(std::string_view addr, std::string_view port);

// At most this many addresses are probed at the same time: a node with thousands of masters
// must not start thousands of threads and pings at once.
inline constexpr std::size_t kMaxProbesInFlight = 32;

// Probes the addresses, up to kMaxProbesInFlight at a time; the results come back in input
// order.
std::vector<NodeConnResult> probeNodes(const Probes& probes, const std::vector<std::string>& addrs);

std::string formatNodeLine(const std::string& ip, bool pingOK, std::int64_t pingMs, bool tcpOK,
                           std::int64_t tcpMs, const std::string& summary);

}  // namespace mhaven::bind
