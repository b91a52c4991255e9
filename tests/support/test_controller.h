#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/random.h"
#include "controller/client.h"
#include "netx/netx.h"
#include "support/background_process.h"
#include "support/temp_dir.h"

namespace mhaven::testing {

// The network layer's host parts for tests: a machine without a resolver configuration falls
// back to a closed loopback port, never to a resolver off this machine.
inline netx::HostParts LoopbackNet() {
  netx::HostParts net;
  net.fallbackResolvers = {"127.0.0.1:1"};
  return net;
}

// A real controller for tests: tests/support/controller/server.js run by node over TLS on
// 127.0.0.1 with a self-signed certificate made for the occasion. Killed on destruction.
class TestController {
 public:
  struct Options {
    bool http1Only = false;
    std::string token = "test-token";
    std::string listenHost = "127.0.0.1";
  };

  TestController() : TestController(Options{}) {}
  explicit TestController(Options opts);
  ~TestController();
  TestController(const TestController&) = delete;
  TestController& operator=(const TestController&) = delete;

  int port() const { return port_; }
  // Accepts TCP connections and never answers: a TLS handshake that never ends.
  int hangPort() const { return hangPort_; }
  // An HTTP proxy that tunnels (CONNECT) to loopback targets.
  int proxyPort() const { return proxyPort_; }
  // The controller with a TLS handshake slowed by the state's handshakeDelayMs.
  int slowHandshakePort() const { return slowHandshakePort_; }
  // "127.0.0.1:<port>", the form a configuration's controller setting takes.
  std::string host() const;
  const std::string& token() const { return opts_.token; }
  // The certificate, valid for 127.0.0.1, ::1, localhost and controller.test.
  const std::string& certFile() const { return cert_; }
  // What a controller client needs to reach this controller: its certificate trusted, waits on
  // `clock`.
  controller::HostParts ClientHost(Clock& clock) const {
    netx::HostParts net = LoopbackNet();
    net.trustedRoots = cert_;
    return {&clock, &SystemRandom(), controller::PhasedHTTPClients(std::move(net))};
  }
  const std::string& dir() const { return dir_; }

  // Admin calls (see server.js). Each fails the current test on error.
  void SetState(const nlohmann::json& partial);
  void PushChanges(const nlohmann::json& changes);
  void QueueMessage(const std::string& message);
  // Answers every request for `path` with exactly `bytes` (valid UTF-8 or not), in place of the
  // built-in answer; a "raw" text answer for the same path comes first.
  void SetRawAnswer(const std::string& path, std::string_view bytes);
  // {"path": "/api/x", "count": N (-1: every request), "status": S, "body": "...",
  //  "bodyBytes": N, "delayMs": N, "closeMidBody": true, "stallBodyMs": N, "location": "..."}
  void Fault(const nlohmann::json& fault);
  void Reset();
  nlohmann::json Requests();
  nlohmann::json Connections();
  nlohmann::json Recorded();

  nlohmann::json Admin(const std::string& method, const std::string& path,
                       const nlohmann::json& body = nullptr);

 private:
  void start();
  Options opts_;
  TempDir tmp_;
  std::string dir_;
  std::string cert_;
  std::string key_;
  std::unique_ptr<BackgroundProcess> proc_;
  int port_ = 0;
  int hangPort_ = 0;
  int proxyPort_ = 0;
  int slowHandshakePort_ = 0;
};

// Makes a self-signed certificate and key in `dir` (cert.pem, key.pem) for the names given as
// subjectAltName entries ("DNS:x", "IP:1.2.3.4").
void MakeCertificate(const std::string& dir, const std::string& altNames);

}  // namespace mhaven::testing
