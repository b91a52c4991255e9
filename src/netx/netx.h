#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/random.h"

// Network building blocks of the controller client: the back-off, the transient-failure test, a
// resolver that falls back to public servers when the host has no resolver configuration, and an
// HTTPS client with a limit per phase of an exchange.
namespace mhaven::netx {

// --- What the network layer takes from the machine ------------------------------------------

struct HostParts {
  // The resolver configuration whose absence (or emptiness) selects the fallback resolver.
  std::string resolvConf = "/etc/resolv.conf";
  // The fallback DNS servers, "host:port" or "[v6]:port", tried at random.
  std::vector<std::string> fallbackResolvers = {"1.1.1.1:53", "8.8.8.8:53",
                                                "[2606:4700:4700::1111]:53",
                                                "[2001:4860:4860::8888]:53"};
  // A PEM file of trusted roots to use instead of the platform's; empty means the platform's.
  // Only tests set it (their controller has a self-signed certificate).
  std::string trustedRoots;
  // Draws the fallback server of each query.
  Random* random = &SystemRandom();
};

// --- Back-off ---------------------------------------------------------------------------------

// Sleeps between 90 % and 100 % of base·2^attempt (capped at `cap`) on `clock`, the point in
// that range drawn from `random`.
void Backoff(int attempt, std::chrono::nanoseconds base, std::chrono::nanoseconds cap,
             Random& random, Clock& clock);

// --- Failures of exchanges that produced no response -------------------------------------------

// What went wrong, decided where the failure is made from libcurl's code, the system's errno or
// the resolver's status. Code decides on the kind; the text is for people and may hold any host
// name, so nothing reads it back.
enum class FailureKind {
  kOther,              // none of the kinds below; the text tells what
  kNoSuchHost,         // the name does not exist
  kLookupFailed,       // the resolver could not answer (server failure, no servers)
  kLookupTimeout,      // the name lookup ran out of time
  kNoSuitableAddress,  // nothing of the bind address's family to connect to
  kRefused,            // ECONNREFUSED
  kNoRoute,            // EHOSTUNREACH
  kNetUnreachable,     // ENETUNREACH
  kConnectTimeout,     // the TCP connect ran out of time
  kCertificate,        // a certificate was refused or could not be used
  kTLSHandshakeTimeout,
  kTLS,                // the TLS handshake failed otherwise
  kEOF,                // the peer closed the connection before a complete response head
  kReset,              // ECONNRESET or EPIPE on an open connection
  kHeaderTimeout,      // the request went out and no response head came in time
  kOverallTimeout,     // the whole exchange ran out of time after the connect
};

// `text` is worded the way operators expect: the method, the quoted URL, then the step that
// failed and the system's wording ("dial tcp 10.0.0.1:443: connect: connection refused"). The
// flags say what the errno said: that the failure was a time-out or temporary by nature.
struct NetFailure {
  FailureKind kind = FailureKind::kOther;
  std::string text;
  bool timeout = false;
  bool temporary = false;

  bool empty() const {
    return kind == FailureKind::kOther && text.empty() && !timeout && !temporary;
  }
};

bool IsTransientNet(const NetFailure& failure);

// --- Resolver ----------------------------------------------------------------------------------

// True when the file at `path` exists and is not empty.
bool resolvConfExists(const std::string& path);

struct LookupResult {
  std::vector<std::string> addrs;  // numeric addresses, in the resolver's order
  // Set when the lookup failed; its text is the cause only ("lookup h on 127.0.0.53:53: no such
  // host"), without the method and URL of an exchange.
  std::optional<NetFailure> failure;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // True when this is the system's own resolver: the HTTP layer then resolves names itself and
  // this object only serves to explain a failed lookup.
  virtual bool IsSystem() const = 0;
  // Resolves `host` to addresses of `family` (AF_INET, AF_INET6 or AF_UNSPEC) within `timeout`.
  virtual LookupResult Lookup(const std::string& host, int family,
                              std::chrono::nanoseconds timeout) = 0;
};

// The system resolver when the resolver configuration exists, otherwise one that asks the
// fallback servers itself, a server drawn at random for every query.
std::shared_ptr<Resolver> NewResolverWithFallback(const HostParts& host);

// --- HTTP client --------------------------------------------------------------------------------

struct Request {
  std::string method;  // "GET" or "POST"
  std::string url;
  // Header name and value pairs, each sent exactly once; a value may be empty.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with POST only
  // Reading stops after this many body bytes; the rest of the body is not read.
  std::size_t maxBodyBytes = 0;
};

struct Response {
  long status = 0;
  std::string body;  // content encoding undone; at most Request::maxBodyBytes bytes
  // Reading the body failed after the headers arrived; `body` holds what had arrived.
  std::optional<Error> readError;
  // The body went on beyond maxBodyBytes and was cut there.
  bool truncated = false;
  long httpVersion = 0;  // 11 or 20
};

struct Outcome {
  // The request could not be made (bad URL, unusable header value); nothing was sent.
  std::optional<Error> requestError;
  // The exchange failed before a complete response head arrived.
  NetFailure failure;
  std::optional<Response> response;
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // One exchange. Bound only by the client's own limits.
  virtual Outcome Do(const Request& req) = 0;
};

// Durations that are zero or negative fall back to 5 s (connect, TLS handshake, response
// headers) and 10 s (overall).
std::unique_ptr<HTTPClient> NewHTTPClientWithPhases(std::string_view bindIP, bool insecure,
                                                    std::chrono::nanoseconds connectTimeout,
                                                    std::chrono::nanoseconds responseHeaderTimeout,
                                                    std::chrono::nanoseconds tlsHandshakeTimeout,
                                                    std::chrono::nanoseconds overallTimeout,
                                                    const HostParts& host);

// The address family of a plain IPv4 or IPv6 literal (surrounding white space ignored, no zone
// suffix), else 0.
int literalFamily(std::string_view ip);

}  // namespace mhaven::netx
