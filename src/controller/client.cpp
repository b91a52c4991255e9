/*
 * Talks to the controller's HTTPS API on behalf of the node engine. NewFromConfig copies and trims
 * the settings into a Client, then asks the host for an HTTP client built from those fields. Every
 * API method goes through request, which encodes form parameters, caps the body per endpoint and
 * retries transient network failures and 429/502/503/504 with backoff. Other failures become
 * operator-facing messages through classifyNetError and classifyHTTPError. List endpoints go
 * through fetchList, which builds one record per decoded element rather than a tree of the whole
 * answer.
 */
#include "controller/client.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/unicode.h"
#include "logging/logging.h"

namespace mhaven::controller {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using namespace std::chrono_literals;

namespace {

std::string trim(std::string_view s) { return std::string(unicode::TrimSpace(s)); }

// Limits far beyond any sensible setting are cut so that deadline arithmetic cannot overflow.
constexpr std::int64_t kMaxSeconds = 100'000'000;

// Zero or negative means unset and gives the fallback. Positive values are capped at 100,000,000
// s: 45 gives 45 s and 10^12 gives 10^8 s, which in nanoseconds stays far below the int64 range.
nanoseconds secondsOr(std::int64_t v, nanoseconds fallback) {
  if (v <= 0) {
    return fallback;
  }
  return seconds(std::min(v, kMaxSeconds));
}

}  // namespace

HTTPClientFactory PhasedHTTPClients(netx::HostParts net) {
  // The factory owns its moved copy of `net` and reads the Client's fields each time it runs, so
  // those fields must be final before it is called.
  return [net = std::move(net)](const Client& c) {
    return netx::NewHTTPClientWithPhases(c.BindIP, c.AllowInsecureTLS, c.ConnectTimeout,
                                         c.ReadTimeout, c.WriteTimeout, c.Timeout, net);
  };
}

// --- Construction -----------------------------------------------------------------------------

std::unique_ptr<Client> NewFromConfig(config::Config cfg, const HostParts& host) {
  auto c = std::make_unique<Client>(host);
  // Surrounding whitespace is stripped from the host, token and bind address before they reach
  // URLs and headers.
  c->ControllerHost = trim(cfg.Controller);
  c->Token = trim(cfg.Token);
  c->BindIP = trim(cfg.BindIP);
  c->AllowInsecureTLS = cfg.AllowInsecureCert;
  // The whole-request limit is the read time-out (http_read_timeout), not a setting of its own:
  // one key bounds the whole exchange, so a node set up for a slow controller with a long read
  // time-out is not cut short by a fixed limit.
  c->Timeout = secondsOr(cfg.HTTPReadTimeout, 10s);
  // Unset values fall back to 5 s for connecting, and 30 s each for reading and writing.
  c->ConnectTimeout = secondsOr(cfg.HTTPConnectTimeout, 5s);
  c->ReadTimeout = secondsOr(cfg.HTTPReadTimeout, 30s);
  c->WriteTimeout = secondsOr(cfg.HTTPWriteTimeout, 30s);
  if (c->AllowInsecureTLS) {
    logging::Print(
        "[tls][WARNING] ALLOW_INSECURE_CERTS=TRUE \u2014 TLS certificate verification is DISABLED "
        "for controller traffic; the auth token can be intercepted by a man-in-the-middle. Use a "
        "valid certificate instead.");
  }
  // Built last, once every field the factory reads has its final value.
  c->httpc = host.newHTTPClient(*c);
  return c;
}

void Client::SetUserAgent(std::string_view text) {
  auto t = trim(text);
  // Blank or all-space text keeps the current agent. An empty agent makes request send
  // kDefaultUserAgent.
  if (!t.empty()) {
    UserAgent = std::move(t);
  }
}

// --- Request core -------------------------------------------------------------------------------

std::string encodeForm(const Params& params) {
  // Unreserved characters pass through, a space becomes '+', and every other byte becomes %XX in
  // upper-case hex: "a b&c" gives "a+b%26c", and the UTF-8 bytes of "é" give "%C3%A9".
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto escape = [](std::string& out, std::string_view s) {
    for (const char ch : s) {
      // The cast to unsigned char keeps bytes above 127 valid arguments for std::isalnum.
      const auto c = static_cast<unsigned char>(ch);
      if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(ch);
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  };
  // std::map orders its keys byte-wise, which is the order the form wants.
  std::string out;
  // Pairs are joined with '&': {count: "5", v: "1"} gives "count=5&v=1".
  for (const auto& [name, value] : params) {
    if (!out.empty()) {
      out.push_back('&');
    }
    escape(out, name);
    out.push_back('=');
    escape(out, value);
  }
  return out;
}

std::string normalizePath(std::string_view path) {
  // At most one leading slash is dropped before one is added, so "api/x" and "/api/x" both give
  // "/api/x".
  if (path.starts_with('/')) {
    path.remove_prefix(1);
  }
  return "/" + std::string(path);
}

std::size_t bodyLimitFor(std::string_view p) {
  // Matched against the normalized path: 256 KiB for the three short answers, kZoneListLimit for
  // the zone list, 2 MiB for everything else.
  if (p == "/api/version" || p == "/api/last_seen" || p == "/api/zones/count") {
    return 256 * 1024;
  }
  if (p == "/api/zones/agent") {
    return kZoneListLimit;
  }
  return 2 * 1024 * 1024;
}

Result<std::string> readBodyWithLimit(netx::Response&& resp, std::size_t limit,
                                      const std::string& url) {
  // A read error wins over the size check.
  if (resp.readError) {
    return Fail(*resp.readError);
  }
  // The transport is asked for limit+1 bytes, so a body reaching limit+1 or flagged truncated is
  // over the limit, while exactly `limit` bytes passes.
  if (resp.truncated || resp.body.size() > limit) {
    return Failf("response body exceeded limit for {} (limit={} bytes)", url, limit);
  }
  // Moved, not copied: a zone list may be a hundred megabytes.
  return std::move(resp.body);
}

Result<std::string> Client::request(const std::string& method, const std::string& path,
                                    const std::optional<Params>& params) {
  // A Client that has no transport gets one from the host factory on first use.
  if (!httpc) {
    httpc = host_.newHTTPClient(*this);
  }
  // The form is encoded once and reused by every attempt.
  const std::string form = params ? encodeForm(*params) : std::string();
  const std::string normalized = normalizePath(path);
  const std::string url = "https://" + ControllerHost + normalized;
  const std::size_t limit = bodyLimitFor(normalized);

  // `last` holds the most recent failure, so the error returned after all attempts describes the
  // final try.
  Error last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    netx::Request req;
    req.method = method;
    req.url = url;
    req.headers = {{"Authorization", Token},
                   {"User-Agent", UserAgent.empty() ? std::string(kDefaultUserAgent) : UserAgent}};
    // Only POST carries the form; parameters given with any other method are encoded but not sent.
    if (method == "POST") {
      req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
      req.body = form;
    }
    // The one byte beyond the limit is what lets readBodyWithLimit tell an oversized body from one
    // that fits exactly.
    req.maxBodyBytes = limit + 1;

    auto outcome = httpc->Do(req);
    // A request error ends the call at once, without any retry.
    if (outcome.requestError) {
      return Fail(*outcome.requestError);
    }
    if (!outcome.response) {
      last = classifyNetError(outcome.failure, ControllerHost, method, path);
      // Only failures netx counts as transient are retried; any other failure returns its
      // classified message now.
      if (!netx::IsTransientNet(outcome.failure)) {
        return Fail(last);
      }
    } else {
      // The status is kept before the response is moved into the body reader.
      const auto status = outcome.response->status;
      auto body = readBodyWithLimit(std::move(*outcome.response), limit, url);
      if (!body) {
        // A failed or oversized read is logged and retried like a transient failure.
        last = body.error();
        logging::Printf("[controller] response read failed for {} {}: {}", method, url, last);
      } else if (status >= 200 && status <= 299) {
        return std::move(*body);
      } else if (status == 429 || status == 502 || status == 503 || status == 504) {
        last = Error(fmt::format("controller http {}", status));
      } else {
        // Every other status, including 3xx and the remaining 4xx and 5xx, fails at once with its
        // classified message.
        return Fail(classifyHTTPError(static_cast<int>(status), *body, ControllerHost, path));
      }
    }
    // Waits between attempts using the attempt index, base, cap and the host's random source and
    // clock.
    netx::Backoff(attempt, kBackoffBase, kBackoffCap, *host_.random, *host_.clock);
  }
  return Fail(last);
}

// --- Failure classification ---------------------------------------------------------------------

Error classifyNetError(const netx::NetFailure& failure, std::string_view host,
                       std::string_view method, std::string_view path) {
  using netx::FailureKind;
  // An empty failure yields a default Error.
  if (failure.empty()) {
    return Error();
  }
  const std::string& text = failure.text;
  // Cases that only break fall through to the generic line at the end, which carries the method,
  // host, path and failure text.
  switch (failure.kind) {
    case FailureKind::kNoSuchHost:
      return Error(fmt::format(
          "[dns] cannot resolve {} (NXDOMAIN) \u2014 check DNS or SERVER_HOSTNAME in config", host));
    case FailureKind::kLookupFailed:
      return Error(fmt::format("[dns] DNS lookup failed for {}: {} \u2014 try setting "
                               "DNS_SERVER_TYPE or check /etc/resolv.conf",
                               host, text));
    case FailureKind::kCertificate:
      return Error(fmt::format(
          "[tls] certificate error for {}: {} \u2014 check the controller certificate (correct "
          "hostname? full chain installed? clock skew?); ALLOW_INSECURE_CERTS=TRUE disables ALL "
          "verification and should be a last resort on trusted networks only",
          host, text));
    case FailureKind::kTLSHandshakeTimeout:
      return Error(fmt::format(
          "[tls] TLS handshake failed with {}: {} \u2014 possible TLS version mismatch or cert issue",
          host, text));
    // "port 443" whatever port the controller address names: these lines are fixed texts that
    // operators' alerting matches, so they stay as they are; the host names where it dialled.
    case FailureKind::kRefused:
      return Error(fmt::format(
          "[connect] {} refused connection on port 443 \u2014 is the controller running?", host));
    case FailureKind::kNoRoute:
      return Error(fmt::format("[connect] no route to {} \u2014 check network/firewall", host));
    case FailureKind::kNetUnreachable:
      return Error(
          fmt::format("[connect] network unreachable for {} \u2014 check interface/routing", host));
    case FailureKind::kEOF:
      return Error(fmt::format("[network] connection to {} dropped (unexpected EOF) on {} {} "
                               "\u2014 possible MTU/fragmentation issue or proxy cutting the "
                               "connection",
                               host, method, path));
    case FailureKind::kReset:
      return Error(fmt::format("[network] connection to {} reset on {} {} \u2014 possible "
                               "firewall/MTU issue or controller rejected the request",
                               host, method, path));
    // A lookup that runs out of time is part of dialling the controller.
    case FailureKind::kLookupTimeout:
    case FailureKind::kConnectTimeout:
      return Error(fmt::format(
          "[connect] connection to {} timed out \u2014 firewall blocking port 443?", host));
    case FailureKind::kOverallTimeout:
      return Error(fmt::format("[timeout] request to {} {} {} timed out \u2014 slow controller, "
                               "network congestion, or MTU issue on large payloads",
                               host, method, path));
    // The response-header time-out is worded apart: the controller took the request and kept
    // silent, which the failure itself says best.
    case FailureKind::kHeaderTimeout:
    case FailureKind::kNoSuitableAddress:
    case FailureKind::kTLS:
    case FailureKind::kOther:
      break;
  }
  return Error(fmt::format("[network] {} {} {}: {}", method, host, path, text));
}

Error classifyHTTPError(int status, std::string_view body, std::string_view host,
                        std::string_view path) {
  // Bytes, not characters: the cut may split a multi-byte character.
  std::string excerpt(unicode::TrimSpace(body));
  // A longer excerpt is cut to 200 bytes and "..." is appended, so it never exceeds 203 bytes.
  if (excerpt.size() > 200) {
    excerpt.resize(200);
    excerpt += "...";
  }
  // 401, 404, 405, 413 and 419 leave the body out; 403, 500 and any unlisted status carry the
  // excerpt.
  switch (status) {
    case 401:
      return Error(fmt::format(
          "[auth] HTTP 401 from {}{} \u2014 TOKEN is invalid or missing. Check TOKEN in config",
          host, path));
    case 403:
      return Error(fmt::format("[auth] HTTP 403 from {}{} \u2014 access denied. Token may be "
                               "wrong, or server IP not registered in controller. Response: {}",
                               host, path, excerpt));
    case 404:
      return Error(fmt::format(
          "[api] HTTP 404 from {}{} \u2014 endpoint not found. Controller version mismatch?", host,
          path));
    case 405:
      return Error(fmt::format(
          "[api] HTTP 405 from {}{} \u2014 method not allowed. Controller version mismatch?", host,
          path));
    case 413:
      return Error(fmt::format(
          "[api] HTTP 413 from {}{} \u2014 payload too large. Too many zones in one batch?", host,
          path));
    case 419:
      return Error(fmt::format("[auth] HTTP 419 from {}{} \u2014 CSRF token mismatch. This usually "
                               "means the controller's Laravel session expired or TOKEN is wrong",
                               host, path));
    case 500:
      return Error(fmt::format("[server] HTTP 500 from {}{} \u2014 controller internal error. "
                               "Check controller logs. Response: {}",
                               host, path, excerpt));
    default:
      break;
  }
  // 520 through 524 inclusive get the Cloudflare wording; any other status gets the generic line
  // with the excerpt.
  if (status >= 520 && status <= 524) {
    return Error(fmt::format("[cloudflare] HTTP {} from {}{} \u2014 Cloudflare error. "
                             "Controller's origin server may be down",
                             status, host, path));
  }
  return Error(fmt::format("[http] HTTP {} from {}{}: {}", status, host, path, excerpt));
}

// --- The API -------------------------------------------------------------------------------------

namespace {

// One record per element, built while the answer is read, so a list costs its records and not a
// tree of the whole answer.
template <class T, class Build>
Result<std::vector<T>> fetchList(Client& c, const std::string& method, const std::string& path,
                                 const std::optional<Params>& params, Object fields, Build build) {
  // A failed request or decode ends with that error, and no partial list is returned.
  auto body = c.request(method, path, params);
  if (!body) {
    return Fail(body.error());
  }
  std::vector<T> out;
  // `build` is handed the same `fields` object that decodeList was given, once per element, and
  // `out` grows by one record per call.
  auto ok = decodeList(*body, fields, [&] { out.push_back(build(fields)); });
  if (!ok) {
    return Fail(ok.error());
  }
  return out;
}

}  // namespace

Result<std::vector<Server>> Client::FetchAgents() {
  return fetchList<Server>(*this, "GET", "/api/servers/agents", std::nullopt,
                           Object{"id", "name", "IP"}, [](const Object& o) {
                             return Server{getString(o, "id"), getString(o, "name"),
                                           getString(o, "IP")};
                           });
}

Result<std::vector<Zone>> Client::FetchAgentZones(const std::string& serverName) {
  return fetchList<Zone>(*this, "POST", "/api/zones/agent", Params{{"server_name", serverName}},
                         Object{"zone", "insert_date"}, [](const Object& o) {
                           // insert_date is read as a 64-bit integer.
                           return Zone{getString(o, "zone"), getInt64(o, "insert_date")};
                         });
}

Result<std::vector<Change>> Client::FetchChanges() {
  return fetchList<Change>(*this, "GET", "/api/logs/changes", std::nullopt,
                           Object{"id", "server_name", "action", "zone", "timestamp"},
                           [](const Object& o) {
                             // id is read with getInt; timestamp is read as a 64-bit integer.
                             return Change{getInt(o, "id"), getString(o, "server_name"),
                                           getString(o, "action"), getString(o, "zone"),
                                           getInt64(o, "timestamp")};
                           });
}

Result<std::vector<Excluded>> Client::FetchExcluded() {
  return fetchList<Excluded>(*this, "GET", "/api/zones/list_excluded", std::nullopt,
                             Object{"name", "zone", "insert_date"}, [](const Object& o) {
                               return Excluded{getString(o, "name"), getString(o, "zone"),
                                               getInt64(o, "insert_date")};
                             });
}

Status Client::SendZonesCount(std::int64_t count) {
  // The count is sent as decimal text, and the answer's body is ignored on success.
  auto body = request("POST", "/api/zones/count", Params{{"count", std::to_string(count)}});
  if (!body) {
    return Fail(body.error());
  }
  return {};
}

Status Client::SendVersion(const std::string& version) {
  auto body = request("POST", "/api/version", Params{{"version", version}});
  if (!body) {
    return Fail(body.error());
  }
  return {};
}

Result<std::string> Client::SendLastSeenMsg() {
  auto body = request("GET", "/api/last_seen");
  if (!body) {
    return Fail(body.error());
  }
  // The answer declares "message" as the only field read from the reply.
  Object answer{"message"};
  if (auto ok = decodeObject(*body, answer); !ok) {
    return Fail(ok.error());
  }
  const Value& message = answer.get("message");
  // A missing or non-string message yields "" rather than an error, so the heartbeat still
  // succeeds; a message of " OK " yields "ok".
  if (message.kind != Value::Kind::String) {
    return std::string();
  }
  return unicode::Lower(unicode::TrimSpace(message.text));
}

}  // namespace mhaven::controller
