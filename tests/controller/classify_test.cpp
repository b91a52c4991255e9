/*
 * Checks the two functions that turn a failed controller call into one tagged message, by
 * comparing exact strings from tables. classifyNetError takes a transport failure (its kind and
 * its text), the host, the method and the path. classifyHTTPError takes a status code, the body,
 * the host with its port and the path. Each test builds a local array of Case rows, loops over it
 * under SCOPED_TRACE so that a mismatch names its row, and compares message() to the expected
 * text. In every table, the kind alone picks the row: the failure text is either quoted whole or
 * dropped, and words inside it change nothing.
 */
#include <gtest/gtest.h>

#include "controller/client.h"

namespace mhaven::controller {
namespace {

using netx::FailureKind;

// Each row holds a failure as the HTTP layer makes it: the kind beside the text.
TEST(ClassifyNetError, TheKindGivesTheMessage) {
  // One row per failure: the kind that the HTTP layer gave it, that layer's own text, the host as
  // configured (which may carry a port), and the exact message expected.
  struct Case {
    FailureKind kind;
    std::string_view failure;
    std::string_view host;
    std::string_view want;
  };
  // A host with a port shows that the message repeats the host string as given, port included, and
  // not the name found inside the failure text.
  const std::string_view h = "ctl.example:8443";
  // Across the rows, a kOther failure with empty text gives an empty message, not the generic
  // "[network]" form. The method and path come from the call's arguments, so the broken-pipe row,
  // whose text says Post, still reads "on GET /api/x". The refused row names port 443 although the
  // host carries 8443.
  const Case cases[] = {
      {FailureKind::kOther, "", h, ""},
      {FailureKind::kNoSuchHost,
       "Get \"https://ctl.example:8443/api/x\": dial tcp: lookup ctl.example on 127.0.0.53:53: no "
       "such host",
       h, "[dns] cannot resolve ctl.example:8443 (NXDOMAIN) — check DNS or SERVER_HOSTNAME in config"},
      {FailureKind::kNoSuchHost,
       "Get \"https://dns.example/api/x\": dial tcp: lookup dns.example: no such host",
       "dns.example",
       "[dns] cannot resolve dns.example (NXDOMAIN) — check DNS or SERVER_HOSTNAME in config"},
      {FailureKind::kLookupFailed,
       "Get \"https://h/api/x\": dial tcp: lookup h on 127.0.0.54:53: server misbehaving", "h",
       "[dns] DNS lookup failed for h: Get \"https://h/api/x\": dial tcp: lookup h on 127.0.0.54:53: "
       "server misbehaving — try setting DNS_SERVER_TYPE or check /etc/resolv.conf"},
      {FailureKind::kCertificate,
       "Get \"https://h/api/x\": tls: failed to verify certificate: x509: certificate signed by "
       "unknown authority",
       "h",
       "[tls] certificate error for h: Get \"https://h/api/x\": tls: failed to verify certificate: "
       "x509: certificate signed by unknown authority — check the controller certificate (correct "
       "hostname? full chain installed? clock skew?); ALLOW_INSECURE_CERTS=TRUE disables ALL "
       "verification and should be a last resort on trusted networks only"},
      {FailureKind::kTLSHandshakeTimeout, "Get \"https://h/api/x\": net/http: TLS handshake timeout",
       "h",
       "[tls] TLS handshake failed with h: Get \"https://h/api/x\": net/http: TLS handshake "
       "timeout — possible TLS version mismatch or cert issue"},
      // Port 443 is named whatever the configured port.
      {FailureKind::kRefused,
       "Get \"https://ctl.example:8443/api/x\": dial tcp 10.0.0.1:8443: connect: connection "
       "refused",
       h, "[connect] ctl.example:8443 refused connection on port 443 — is the controller running?"},
      {FailureKind::kNoRoute,
       "Get \"https://h/api/x\": dial tcp 10.0.0.1:443: connect: no route to host", "h",
       "[connect] no route to h — check network/firewall"},
      {FailureKind::kNetUnreachable,
       "Get \"https://h/api/x\": dial tcp 10.0.0.1:443: connect: network is unreachable", "h",
       "[connect] network unreachable for h — check interface/routing"},
      {FailureKind::kEOF, "Get \"https://h/api/x\": unexpected EOF", "h",
       "[network] connection to h dropped (unexpected EOF) on GET /api/x — possible "
       "MTU/fragmentation issue or proxy cutting the connection"},
      {FailureKind::kReset,
       "Get \"https://h/api/x\": read tcp 1.2.3.4:5->6.7.8.9:443: read: connection reset by peer",
       "h",
       "[network] connection to h reset on GET /api/x — possible firewall/MTU issue or controller "
       "rejected the request"},
      {FailureKind::kReset,
       "Post \"https://h/api/x\": write tcp 1.2.3.4:5->6.7.8.9:443: write: broken pipe", "h",
       "[network] connection to h reset on GET /api/x — possible firewall/MTU issue or controller "
       "rejected the request"},
      {FailureKind::kConnectTimeout, "Get \"https://h/api/x\": dial tcp 10.0.0.1:443: i/o timeout",
       "h", "[connect] connection to h timed out — firewall blocking port 443?"},
      {FailureKind::kOverallTimeout,
       "Get \"https://h/api/x\": context deadline exceeded (Client.Timeout exceeded while "
       "awaiting headers)",
       "h",
       "[timeout] request to h GET /api/x timed out — slow controller, network congestion, or MTU "
       "issue on large payloads"},
      // The response-header limit is worded apart from the time-out rows.
      {FailureKind::kHeaderTimeout,
       "Get \"https://h/api/x\": net/http: timeout awaiting response headers", "h",
       "[network] GET h /api/x: Get \"https://h/api/x\": net/http: timeout awaiting response "
       "headers"},
      // The message keeps the failure's text as it was.
      {FailureKind::kRefused, "Get \"https://h/api/x\": Connection Refused", "h",
       "[connect] h refused connection on port 443 — is the controller running?"},
  };
  // Every row is checked even after a mismatch, because EXPECT_EQ records the failure and carries
  // on.
  for (const auto& c : cases) {
    // The failure text is the trace label, so a failing row is known by the text it fed in.
    SCOPED_TRACE(c.failure);
    EXPECT_EQ(
        classifyNetError({c.kind, std::string(c.failure)}, c.host, "GET", "/api/x").message(),
        c.want);
  }
}

// Every kind over one neutral text, so a kind that falls into the wrong row shows here even when
// no failure of the HTTP layer has made it yet.
TEST(ClassifyNetError, EveryKindHasItsRow) {
  // Only the kind and the expected message; the text is always "boom" and the host always "h", so
  // a "boom" in a message shows that its row quotes the failure text.
  struct Case {
    FailureKind kind;
    std::string_view want;
  };
  // Two groups show here. No such host, refused, no route, unreachable, the connect and lookup
  // time-outs, EOF, reset and the overall time-out drop the text; the rest quote it. kOther,
  // kNoSuitableAddress, kTLS and kHeaderTimeout share the generic "[network] METHOD host path:
  // text" form, and kLookupTimeout repeats the connect-timeout message word for word.
  const Case cases[] = {
      {FailureKind::kOther, "[network] GET h /api/x: boom"},
      {FailureKind::kNoSuchHost,
       "[dns] cannot resolve h (NXDOMAIN) — check DNS or SERVER_HOSTNAME in config"},
      {FailureKind::kLookupFailed,
       "[dns] DNS lookup failed for h: boom — try setting DNS_SERVER_TYPE or check "
       "/etc/resolv.conf"},
      {FailureKind::kLookupTimeout, "[connect] connection to h timed out — firewall blocking port 443?"},
      {FailureKind::kNoSuitableAddress, "[network] GET h /api/x: boom"},
      {FailureKind::kRefused, "[connect] h refused connection on port 443 — is the controller running?"},
      {FailureKind::kNoRoute, "[connect] no route to h — check network/firewall"},
      {FailureKind::kNetUnreachable, "[connect] network unreachable for h — check interface/routing"},
      {FailureKind::kConnectTimeout,
       "[connect] connection to h timed out — firewall blocking port 443?"},
      {FailureKind::kCertificate,
       "[tls] certificate error for h: boom — check the controller certificate (correct "
       "hostname? full chain installed? clock skew?); ALLOW_INSECURE_CERTS=TRUE disables ALL "
       "verification and should be a last resort on trusted networks only"},
      {FailureKind::kTLSHandshakeTimeout,
       "[tls] TLS handshake failed with h: boom — possible TLS version mismatch or cert issue"},
      {FailureKind::kTLS, "[network] GET h /api/x: boom"},
      {FailureKind::kEOF,
       "[network] connection to h dropped (unexpected EOF) on GET /api/x — possible "
       "MTU/fragmentation issue or proxy cutting the connection"},
      {FailureKind::kReset,
       "[network] connection to h reset on GET /api/x — possible firewall/MTU issue or controller "
       "rejected the request"},
      {FailureKind::kHeaderTimeout, "[network] GET h /api/x: boom"},
      {FailureKind::kOverallTimeout,
       "[timeout] request to h GET /api/x timed out — slow controller, network congestion, or MTU "
       "issue on large payloads"},
  };
  // The loop walks only this table, so a kind added to the enum is checked here only once it has
  // its own row.
  for (const auto& c : cases) {
    // The kind is traced by its integer value; the failure text is the same in every row and would
    // not tell the rows apart.
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(classifyNetError({c.kind, "boom"}, "h", "GET", "/api/x").message(), c.want);
  }
}

// A host name is chosen by the operator and lands inside the failure's text; words in it once
// steered the message (a host holding "dns" made every failure a DNS failure). They no longer do.
TEST(ClassifyNetError, WordsInTheHostNameDoNotSteerTheMessage) {
  // Each host holds a word that also appears in messages or kind names (dns, eof inside geoffrey,
  // connect, x509, certificate), paired with a kind whose row uses none of them.
  struct Case {
    FailureKind kind;
    std::string_view failure;
    std::string_view host;
    std::string_view want;
  };
  // Each expected message is the one its kind gets in the tables above. The kOther row quotes text
  // ending in "no such host", yet it stays in the generic "[network]" form and does not become
  // "[dns]".
  const Case cases[] = {
      {FailureKind::kRefused,
       "Get \"https://dns1.example/api/x\": dial tcp 10.0.0.1:443: connect: connection refused",
       "dns1.example",
       "[connect] dns1.example refused connection on port 443 — is the controller running?"},
      {FailureKind::kHeaderTimeout,
       "Get \"https://geoffrey.example/api/x\": net/http: timeout awaiting response headers",
       "geoffrey.example",
       "[network] GET geoffrey.example /api/x: Get \"https://geoffrey.example/api/x\": net/http: "
       "timeout awaiting response headers"},
      {FailureKind::kOverallTimeout,
       "Get \"https://connect.example/api/x\": context deadline exceeded", "connect.example",
       "[timeout] request to connect.example GET /api/x timed out — slow controller, network "
       "congestion, or MTU issue on large payloads"},
      {FailureKind::kConnectTimeout,
       "Get \"https://x509-eof.example/api/x\": dial tcp 10.0.0.1:443: i/o timeout",
       "x509-eof.example",
       "[connect] connection to x509-eof.example timed out — firewall blocking port 443?"},
      // And a failure of no known kind stays plain whatever its text says.
      {FailureKind::kOther,
       "Get \"https://certificate.example/api/x\": proxyconnect tcp: no such host", "certificate.example",
       "[network] GET certificate.example /api/x: Get \"https://certificate.example/api/x\": "
       "proxyconnect tcp: no such host"},
  };
  for (const auto& c : cases) {
    // Traced by failure text, as in the first test, since each row here has its own.
    SCOPED_TRACE(c.failure);
    EXPECT_EQ(
        classifyNetError({c.kind, std::string(c.failure)}, c.host, "GET", "/api/x").message(),
        c.want);
  }
}

// classifyHTTPError takes the status, the raw body, the host with its port and the path, and
// prints the host and path joined with no separator beyond the path's own slash.
TEST(ClassifyHTTPError, StatusSelectsTheMessage) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // 500 bytes, wrapped in newlines below so that both trimming and cutting run: the 502-byte body
  // trims to 500 and is then cut to 200, with "..." added.
  const std::string html(500, 'h');
  // The 401, 404, 405, 413, 419, 520, 521 and 524 rows give fixed texts and drop the body. The 403
  // and 500 rows append the trimmed body after "Response: ", even when it is empty. The other
  // statuses shown (525, 418, 302) fall to "[http] HTTP n from host/path: body". The last row is
  // 199 ASCII bytes plus the two-byte UTF-8 "é", 201 bytes in all, so the 200-byte cut keeps only
  // its first byte, 0xC3.
  const Case cases[] = {
      {401, "x", "[auth] HTTP 401 from h:8443/api/x — TOKEN is invalid or missing. Check TOKEN in config"},
      {403, "  denied \n",
       "[auth] HTTP 403 from h:8443/api/x — access denied. Token may be wrong, or server IP not "
       "registered in controller. Response: denied"},
      {403, "",
       "[auth] HTTP 403 from h:8443/api/x — access denied. Token may be wrong, or server IP not "
       "registered in controller. Response: "},
      {403, "\n" + html + "\n",
       "[auth] HTTP 403 from h:8443/api/x — access denied. Token may be wrong, or server IP not "
       "registered in controller. Response: " +
           std::string(200, 'h') + "..."},
      {404, "x", "[api] HTTP 404 from h:8443/api/x — endpoint not found. Controller version mismatch?"},
      {405, "x", "[api] HTTP 405 from h:8443/api/x — method not allowed. Controller version mismatch?"},
      {413, "x", "[api] HTTP 413 from h:8443/api/x — payload too large. Too many zones in one batch?"},
      {419, "x",
       "[auth] HTTP 419 from h:8443/api/x — CSRF token mismatch. This usually means the "
       "controller's Laravel session expired or TOKEN is wrong"},
      {500, "boom",
       "[server] HTTP 500 from h:8443/api/x — controller internal error. Check controller logs. "
       "Response: boom"},
      {520, "x", "[cloudflare] HTTP 520 from h:8443/api/x — Cloudflare error. Controller's origin server may be down"},
      {521, "x", "[cloudflare] HTTP 521 from h:8443/api/x — Cloudflare error. Controller's origin server may be down"},
      {524, "x", "[cloudflare] HTTP 524 from h:8443/api/x — Cloudflare error. Controller's origin server may be down"},
      {525, "x", "[http] HTTP 525 from h:8443/api/x: x"},
      {418, " teapot ", "[http] HTTP 418 from h:8443/api/x: teapot"},
      {302, "", "[http] HTTP 302 from h:8443/api/x: "},
      // The cut counts bytes and may split a character.
      {418, std::string(199, 'a') + "é",
       "[http] HTTP 418 from h:8443/api/x: " + std::string(199, 'a') + "\xC3..."},
  };
  // No request method is passed to this classifier, unlike the transport one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(classifyHTTPError(c.status, c.body, "h:8443", "/api/x").message(), c.want);
  }
}

}  // namespace
}  // namespace mhaven::controller
