/*
 * Tests the node probes. It checks how each node's summary line is formatted, runs the TCP probe
 * against real loopback listeners, and runs the ping and process checks through a replaced command
 * runner. It also checks that probeNodes probes in parallel with a bounded number in flight, yet
 * returns results in input order. Each test starts from RealProbes() and overrides only `run` or
 * `tcpPort`, so everything else behaves as on this machine. The command runner is exercised for
 * merged output, exit errors and deadlines.
 */
#include "bind/probes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/fd.h"
#include "support/background_process.h"
#include "support/loopback_ports.h"
#include "support/temp_dir.h"

namespace mhaven::bind {
namespace {

using namespace std::chrono_literals;
using mhaven::testing::TempDir;

// Each test starts from this machine's probes and replaces what it stands in for.
class ProbesTest : public ::testing::Test {
 protected:
  // Fresh per test, so changes to `run` or `tcpPort` in one test never leak into another.
  Probes probes_ = RealProbes();
};

// A TCP listener on a loopback address and an ephemeral port; it never accepts, the kernel
// completes the handshakes.
class Listener {
 public:
  // Port 0 lets the kernel pick an ephemeral port. IPv6 is chosen whenever the address contains a
  // colon.
  explicit Listener(const std::string& addr, int port = 0) {
    const bool v6 = addr.find(':') != std::string::npos;
    fd_ = Fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(fd_.valid());
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET6, addr.c_str(), &sa->sin6_addr);
      len = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, addr.c_str(), &sa->sin_addr);
      len = sizeof *sa;
    }
    // ok_ is true only if both bind and listen succeed. On a host without IPv6, "::1" fails here,
    // and callers check ok() before relying on it.
    ok_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_.get(), 16) == 0;
    // getsockname treats len as the buffer's capacity on input, so it is reset to the full storage
    // size. Reading the address back yields the port the kernel chose when 0 was asked for.
    len = sizeof ss;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  bool ok() const { return ok_; }
  // Returned as a string because Probes::tcpPort is assigned from it.
  std::string port() const { return std::to_string(port_); }

 private:
  Fd fd_;
  bool ok_ = false;
  int port_ = 0;
};

// Builds the Outcome a run hook returns. It always sets the exit code and adds an "exit status N"
// error only for a nonzero status; for example, exited(3) carries "exit status 3" and exited(0)
// carries no error.
proc::Outcome exited(int status) {
  proc::Outcome o;
  o.exit_code = status;
  if (status != 0) {
    o.error = Error(fmt::format("exit status {}", status));
  }
  return o;
}

TEST(FormatNodeLine, OneVerdictPerOutcome) {
  struct Case {
    std::string ip;
    bool pingOK;
    std::int64_t pingMs;
    bool tcpOK;
    std::int64_t tcpMs;
    std::string want;
  };
  const Case cases[] = {
      {"10.0.0.5", true, 12, true, 3,
       "  10.0.0.5           ✓ ping (12ms) | ✓ tcp/53 (3ms)  — Looking sharp — DNS port wide open"},
      {"10.0.0.5", true, 0, false, -1,
       "  10.0.0.5           ✓ ping (0ms) | ✗ tcp/53  — Pings fine but port 53 is MIA — firewall ate it?"},
      {"10.0.0.5", false, -1, true, 7,
       "  10.0.0.5           ✗ ping | ✓ tcp/53 (7ms)  — ICMP blocked but DNS works — stealth mode engaged"},
      {"10.0.0.5", false, -1, false, -1,
       "  10.0.0.5           ✗ ping | ✗ tcp/53  — Ghost node — nothing responds. Check if it's alive!"},
      // Longer than the column: not cut, one space still follows.
      {"2001:db8:aaaa:bbbb::1", false, -1, false, -1,
       "  2001:db8:aaaa:bbbb::1 ✗ ping | ✗ tcp/53  — Ghost node — nothing responds. Check if it's alive!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The last argument's text appears in none of the expected lines.
    EXPECT_EQ(formatNodeLine(c.ip, c.pingOK, c.pingMs, c.tcpOK, c.tcpMs, "ignored"), c.want);
  }
}

TEST_F(ProbesTest, TcpProbeDialsPort53WithBracketsForIPv6) {
  // The real probes dial port "53". An IPv6 address is bracketed so that its colons are not
  // confused with the port separator.
  EXPECT_EQ(tcpProbeAddress("10.0.0.5", probes_.tcpPort), "10.0.0.5:53");
  EXPECT_EQ(tcpProbeAddress("2001:db8::1", probes_.tcpPort), "[2001:db8::1]:53");
}

TEST_F(ProbesTest, TcpProbeConnectsToLoopbackListeners) {
  Listener v4("127.0.0.1");
  ASSERT_TRUE(v4.ok());
  probes_.tcpPort = v4.port();
  auto r = probeTCP53(probes_, "127.0.0.1");
  EXPECT_TRUE(r.ok);
  EXPECT_GE(r.ms, 0);

  // Same port, another loopback address with nobody listening: refused at once.
  r = probeTCP53(probes_, "127.0.0.2");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.ms, -1);

  Listener v6("::1");
  // Skipped quietly when the host has no IPv6 loopback.
  if (v6.ok()) {
    probes_.tcpPort = v6.port();
    EXPECT_TRUE(probeTCP53(probes_, "::1").ok);
  }

  // Addresses that are not addresses fail without asking any resolver.
  for (const char* bad : {"", "[::1]", "127.0.0.1:53", "localhost", "not an address"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(probeTCP53(probes_, bad).ok);
  }
}

TEST_F(ProbesTest, PingRunsOneEchoAndKeepsTheAddressAnOperand) {
  std::vector<std::string> seen;
  // Records the program followed by its arguments, so the whole command line can be compared.
  probes_.run = [&](Deadline, const std::string& program, const std::vector<std::string>& args) {
    seen = args;
    seen.insert(seen.begin(), program);
    return exited(0);
  };
  // "-V" placed after "--" reaches ping as the host operand, not as an option. "-c 1" sends one
  // echo and "-W 3" bounds the wait.
  EXPECT_TRUE(probePing(probes_, "-V").ok);
  const std::vector<std::string> want = {"ping", "-c", "1", "-W", "3", "--", "-V"};
  EXPECT_EQ(seen, want);

  // Any nonzero exit makes the ping probe fail, with ms -1.
  probes_.run = [](Deadline, const std::string&, const std::vector<std::string>&) {
    return exited(1);
  };
  const auto r = probePing(probes_, "127.0.0.1");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.ms, -1);
}

TEST_F(ProbesTest, RealPingOfLoopback) {
  // Looked up on PATH; without ping the test is skipped rather than failed.
  if (!proc::LookPath("ping")) {
    GTEST_SKIP() << "ping is not installed";
  }
  const auto r = probePing(probes_, "127.0.0.1");
  EXPECT_TRUE(r.ok);
  EXPECT_GE(r.ms, 0);
}

TEST_F(ProbesTest, NodesComeBackInInputOrderWhateverOrderTheyFinish) {
  Listener v4("127.0.0.1");
  ASSERT_TRUE(v4.ok());
  probes_.tcpPort = v4.port();

  // The first address answers last; the second never answers a ping and refuses TCP.
  std::mutex mu;
  std::vector<std::string> finished;
  probes_.run = [&](Deadline, const std::string&, const std::vector<std::string>& args) {
    const std::string& addr = args.back();
    if (addr == "127.0.0.1") {
      std::this_thread::sleep_for(400ms);
    } else if (addr == "127.0.0.2") {
      std::this_thread::sleep_for(200ms);
    }
    std::lock_guard lock(mu);
    finished.push_back(addr);
    return exited(addr == "127.0.0.2" ? 1 : 0);
  };
  const auto got = probeNodes(probes_, {"127.0.0.1", "  127.0.0.2\t", "127.0.0.3"});
  ASSERT_EQ(got.size(), 3u);

  const std::vector<std::string> reversed = {"127.0.0.3", "127.0.0.2", "127.0.0.1"};
  EXPECT_EQ(finished, reversed) << "the probes did not run side by side";

  EXPECT_EQ(got[0].IP, "127.0.0.1");
  EXPECT_TRUE(got[0].PingOK);
  // The ping time includes the hook's 400ms sleep, so it is measured around the run call.
  EXPECT_GE(got[0].PingMs, 400);
  EXPECT_TRUE(got[0].TCP53OK);
  EXPECT_TRUE(got[0].Summary.ends_with("— Looking sharp — DNS port wide open"));

  EXPECT_EQ(got[1].IP, "127.0.0.2");
  EXPECT_FALSE(got[1].PingOK);
  EXPECT_EQ(got[1].PingMs, -1);
  EXPECT_FALSE(got[1].TCP53OK);
  EXPECT_EQ(got[1].TCP53Ms, -1);
  EXPECT_EQ(got[1].Summary,
            "  127.0.0.2          ✗ ping | ✗ tcp/53  — Ghost node — nothing responds. Check if it's alive!");

  EXPECT_EQ(got[2].IP, "127.0.0.3");
  EXPECT_TRUE(got[2].PingOK);
  EXPECT_FALSE(got[2].TCP53OK);
  EXPECT_TRUE(got[2].Summary.ends_with("— Pings fine but port 53 is MIA — firewall ate it?"));

  // No addresses yield an empty result.
  EXPECT_TRUE(probeNodes(probes_, {}).empty());
}

// A node with many masters probes a bounded number at a time and still reports all of them,
// in input order.
TEST_F(ProbesTest, ManyAddressesAreProbedAtMost32AtATime) {
  // A closed port makes every TCP probe fail at once, so only the ping hook's timing matters.
  probes_.tcpPort = std::to_string(testing::ClosedPort());
  std::atomic<int> inFlight{0};
  std::atomic<int> most{0};
  probes_.run = [&](Deadline, const std::string&, const std::vector<std::string>& args) {
    // Raises `most` to `now` if it is larger. On failure, compare_exchange_weak reloads `seen`,
    // and the loop ends once `most` is at least `now`.
    const int now = ++inFlight;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // Holding each slot for 20ms forces the probes to overlap.
    std::this_thread::sleep_for(20ms);
    --inFlight;
    // Every third address does not answer.
    return exited(std::stoi(args.back().substr(args.back().rfind('.') + 1)) % 3 == 0 ? 1 : 0);
  };
  std::vector<std::string> addrs;
  for (int i = 1; i <= 200; ++i) {
    addrs.push_back("127.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  }
  const auto got = probeNodes(probes_, addrs);
  ASSERT_EQ(got.size(), addrs.size());
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    SCOPED_TRACE(addrs[i]);
    EXPECT_EQ(got[i].IP, addrs[i]);
    EXPECT_EQ(got[i].PingOK, (i + 1) % 3 != 0);
    EXPECT_FALSE(got[i].TCP53OK);
  }
  // The bound is kMaxProbesInFlight, and more than one in flight shows the probes really ran in
  // parallel.
  EXPECT_LE(most.load(), static_cast<int>(kMaxProbesInFlight));
  EXPECT_GT(most.load(), 1) << "the probes did not run side by side";
}

TEST_F(ProbesTest, PingBlockedButTcpOpen) {
  Listener v4("127.0.0.1");
  ASSERT_TRUE(v4.ok());
  probes_.tcpPort = v4.port();
  probes_.run = [](Deadline, const std::string&, const std::vector<std::string>&) {
    return exited(1);
  };
  const auto got = probeNodes(probes_, {"127.0.0.1"});
  ASSERT_EQ(got.size(), 1u);
  // Only the prefix and suffix are checked, because the TCP time varies between runs.
  EXPECT_TRUE(got[0].Summary.starts_with("  127.0.0.1          ✗ ping | ✓ tcp/53 ("));
  EXPECT_TRUE(got[0].Summary.ends_with("ms)  — ICMP blocked but DNS works — stealth mode engaged"));
  EXPECT_GE(got[0].TCP53Ms, 0);
}

TEST_F(ProbesTest, CommandRunnerReportsOutputErrorAndTimeout) {
  // Standard output and standard error end up in one string, in the order sh wrote them. A nonzero
  // exit becomes the error "exit status 3".
  auto r = runCommandWithTimeout(probes_.run, 5s, "sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.output, "out\nerr\n");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "exit status 3");
  EXPECT_FALSE(r.timedOut);

  // The 200ms deadline stops the 5s sleep. Output written before that is kept, and the result
  // carries an error as well as timedOut.
  r = runCommandWithTimeout(probes_.run, 200ms, "sh", {"-c", "echo started; sleep 5"});
  EXPECT_TRUE(r.timedOut);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.output, "started\n");

  // A command that comes back successfully only after the deadline still counts as timed out.
  probes_.run = [](Deadline d, const std::string&, const std::vector<std::string>&) {
    std::this_thread::sleep_until(d + 10ms);
    return exited(0);
  };
  r = runCommandWithTimeout(probes_.run, 50ms, "anything", {});
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.err);
}

TEST_F(ProbesTest, ProcessTestFallsBackToAPartialName) {
  // A copy of `sleep` under another name puts a process of that name in the process table.
  TempDir dir;
  // A copy of sleep under a distinctive name gives the process table an entry to match.
  const std::string exe = dir.Join("rpcq7bindx");
  std::filesystem::copy_file("/bin/sleep", exe);
  // owner_all includes execute permission, so the copy can be started.
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  testing::BackgroundProcess::Options opts;
  opts.program = exe;
  opts.args = {"30"};
  auto sleeper = testing::BackgroundProcess::Start(opts);
  ASSERT_TRUE(sleeper.has_value()) << sleeper.error().message();

  std::vector<std::vector<std::string>> calls;
  // The real runner is wrapped so every call's arguments are recorded while the commands still
  // really run.
  const CommandRunner real = probes_.run;
  probes_.run = [&](Deadline d, const std::string& program, const std::vector<std::string>& args) {
    calls.push_back(args);
    return real(d, program, args);
  };
  // pgrep may not see the new process before it has exec'd; give it a moment.
  for (int i = 0; i < 50 && !isProcessRunning2(probes_, "rpcq7bindx"); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  // Drops the calls made while polling.
  calls.clear();
  EXPECT_TRUE(isProcessRunning2(probes_, "rpcq7bindx"));
  // The full name matches exactly on the first call, so no second call is made.
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"-x", "rpcq7bindx"}}));

  calls.clear();
  EXPECT_TRUE(isProcessRunning2(probes_, "q7bind"));
  // "q7bind" misses the exact match with "-x", and the partial match finds it, which takes two
  // calls.
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"-x", "q7bind"}, {"q7bind"}}));

  sleeper->Signal(SIGKILL);
  ASSERT_TRUE(sleeper->Wait(5s).has_value());
  // After the kill and the wait, even the partial name matches nothing.
  EXPECT_FALSE(isProcessRunning2(probes_, "q7bind"));
}

TEST_F(ProbesTest, ProcessTestTimeoutCountsAsNotRunning) {
  probes_.run = [](Deadline, const std::string&, const std::vector<std::string>&) {
    // A run that times out counts as not running, even with exit code 0.
    proc::Outcome o = exited(0);
    o.timed_out = true;
    return o;
  };
  EXPECT_FALSE(isProcessRunning2(probes_, "named"));
}

}  // namespace
}  // namespace mhaven::bind
