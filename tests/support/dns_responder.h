#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"

namespace mhaven::testing {

// A tiny DNS server on 127.0.0.1 (UDP and TCP on the same port) for resolver tests. It answers A
// queries for the names it was given, NODATA for other types of those names, NXDOMAIN for every
// other name, and counts what it was asked.
class DnsResponder {
 public:
  enum class Mode { kAnswer, kServFail, kSilent };

  using Records = std::map<std::string, std::vector<std::string>>;
  // name (lower case, no trailing dot) -> IPv4 addresses
  explicit DnsResponder(Records records);
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  // "127.0.0.1:<port>"
  std::string address() const;
  int port() const { return port_; }
  int udpQueries() const { return udp_.load(); }
  int tcpQueries() const { return tcp_.load(); }
  // Names asked, in order.
  std::vector<std::string> names() const;
  void SetMode(Mode m) { mode_.store(m); }
  // Answers over UDP come back truncated, so the client must ask again over TCP.
  void SetTruncateUdp(bool on) { truncate_.store(on); }

 private:
  void start();
  void serve();
  std::string answer(std::string_view query, bool overUdp);

  std::map<std::string, std::vector<std::string>> records_;
  Fd udpFd_, tcpFd_, wakeRead_, wakeWrite_;
  int port_ = 0;
  std::atomic<int> udp_{0}, tcp_{0};
  std::atomic<Mode> mode_{Mode::kAnswer};
  std::atomic<bool> truncate_{false};
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  std::thread thread_;
};

}  // namespace mhaven::testing
