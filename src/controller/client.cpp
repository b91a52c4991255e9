#include "controller/client.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/unicode.h"
#include "logging/logging.h"

namespace mhaven::controller {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

std::string trim(std::string_view s) { return std::string(unicode::TrimSpace(s)); }

// Limits far beyond any sensible setting are cut so that deadline arithmetic cannot overflow.
constexpr std::int64_t kMaxSeconds = 100'000'000;

nanoseconds secondsOr(std::int64_t v, nanoseconds fallback) {
  if (v <= 0) {
    return fallback;
  }
  return seconds(std::min(v, kMaxSeconds));
}

std::unique_ptr<netx::HTTPClient> buildHTTPClient(const Client& c) {
  return netx::NewHTTPClientWithPhases(c.BindIP, c.AllowInsecureTLS, c.ConnectTimeout,
                                       c.ReadTimeout, c.WriteTimeout, c.Timeout);
}

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto d = unicode::DecodeRune(s);
    if (d.rune == unicode::kReplacement && d.width == 1) {
      out.push_back(s[0]);  // keep invalid bytes as they are
    } else {
      unicode::AppendRune(out, unicode::ToLower(d.rune));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

bool contains(std::string_view t, std::string_view p) { return t.find(p) != std::string_view::npos; }

}  // namespace

// --- Construction -----------------------------------------------------------------------------

std::unique_ptr<Client> NewFromConfig(config::Config cfg) {
  auto c = std::make_unique<Client>();
  c->ControllerHost = trim(cfg.Controller);
  c->Token = trim(cfg.Token);
  c->BindIP = trim(cfg.BindIP);
  c->AllowInsecureTLS = cfg.AllowInsecureCert;
  c->Timeout = secondsOr(cfg.HTTPReadTimeout, 10s);
  c->ConnectTimeout = secondsOr(cfg.HTTPConnectTimeout, 5s);
  c->ReadTimeout = secondsOr(cfg.HTTPReadTimeout, 30s);
  c->WriteTimeout = secondsOr(cfg.HTTPWriteTimeout, 30s);
  if (c->AllowInsecureTLS) {
    logging::Print(
        "[tls][WARNING] ALLOW_INSECURE_CERTS=TRUE \u2014 TLS certificate verification is DISABLED "
        "for controller traffic; the auth token can be intercepted by a man-in-the-middle. Use a "
        "valid certificate instead.");
  }
  c->httpc = buildHTTPClient(*c);
  return c;
}

void Client::SetUserAgent(std::string_view text) {
  auto t = trim(text);
  if (!t.empty()) {
    UserAgent = std::move(t);
  }
}

// --- Request core -------------------------------------------------------------------------------

std::string encodeForm(const Params& params) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto escape = [](std::string& out, std::string_view s) {
    for (const char ch : s) {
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
  if (path.starts_with('/')) {
    path.remove_prefix(1);
  }
  return "/" + std::string(path);
}

std::size_t bodyLimitFor(std::string_view p) {
  if (p == "/api/version" || p == "/api/last_seen" || p == "/api/zones/count") {
    return 256 * 1024;
  }
  return 2 * 1024 * 1024;
}

Result<std::string> readBodyWithLimit(const netx::Response& resp, std::size_t limit,
                                      const std::string& url) {
  if (resp.readError) {
    return Fail(*resp.readError);
  }
  if (resp.truncated || resp.body.size() > limit) {
    return Failf("response body exceeded limit for {} (limit={} bytes)", url, limit);
  }
  return resp.body;
}

Result<std::string> Client::request(const std::string& method, const std::string& path,
                                    const std::optional<Params>& params) {
  if (!httpc) {
    httpc = buildHTTPClient(*this);
  }
  const std::string form = params ? encodeForm(*params) : std::string();
  const std::string normalized = normalizePath(path);
  const std::string url = "https://" + ControllerHost + normalized;
  const std::size_t limit = bodyLimitFor(normalized);

  Error last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    netx::Request req;
    req.method = method;
    req.url = url;
    req.headers = {{"Authorization", Token},
                   {"User-Agent", UserAgent.empty() ? std::string(kDefaultUserAgent) : UserAgent}};
    if (method == "POST") {
      req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
      req.body = form;
    }
    req.maxBodyBytes = limit + 1;

    auto outcome = httpc->Do(req);
    if (outcome.requestError) {
      return Fail(*outcome.requestError);
    }
    if (!outcome.response) {
      last = classifyNetError(outcome.failure.text, ControllerHost, method, path);
      if (!netx::IsTransientNet(outcome.failure)) {
        return Fail(last);
      }
    } else {
      const auto& resp = *outcome.response;
      auto body = readBodyWithLimit(resp, limit, url);
      if (!body) {
        last = body.error();
        logging::Printf("[controller] response read failed for {} {}: {}", method, url, last);
      } else if (resp.status >= 200 && resp.status <= 299) {
        return std::move(*body);
      } else if (resp.status == 429 || resp.status == 502 || resp.status == 503 ||
                 resp.status == 504) {
        last = Error(fmt::format("controller http {}", resp.status));
      } else {
        return Fail(
            classifyHTTPError(static_cast<int>(resp.status), *body, ControllerHost, path));
      }
    }
    netx::Backoff(attempt, kBackoffBase, kBackoffCap, sleep);
  }
  return Fail(last);
}

// --- Failure classification ---------------------------------------------------------------------

Error classifyNetError(std::string_view failure, std::string_view host, std::string_view method,
                       std::string_view path) {
  if (failure.empty()) {
    return Error();
  }
  const std::string t = lowerText(failure);
  if (contains(t, "no such host")) {
    return Error(fmt::format(
        "[dns] cannot resolve {} (NXDOMAIN) \u2014 check DNS or SERVER_HOSTNAME in config", host));
  }
  if (contains(t, "server misbehaving") || contains(t, "dns")) {
    return Error(fmt::format("[dns] DNS lookup failed for {}: {} \u2014 try setting "
                             "DNS_SERVER_TYPE or check /etc/resolv.conf",
                             host, failure));
  }
  if (contains(t, "x509") || contains(t, "certificate")) {
    return Error(fmt::format(
        "[tls] certificate error for {}: {} \u2014 check the controller certificate (correct "
        "hostname? full chain installed? clock skew?); ALLOW_INSECURE_CERTS=TRUE disables ALL "
        "verification and should be a last resort on trusted networks only",
        host, failure));
  }
  if (contains(t, "tls handshake")) {
    return Error(fmt::format(
        "[tls] TLS handshake failed with {}: {} \u2014 possible TLS version mismatch or cert issue",
        host, failure));
  }
  if (contains(t, "connection refused")) {
    return Error(fmt::format(
        "[connect] {} refused connection on port 443 \u2014 is the controller running?", host));
  }
  if (contains(t, "no route to host")) {
    return Error(fmt::format("[connect] no route to {} \u2014 check network/firewall", host));
  }
  if (contains(t, "network is unreachable")) {
    return Error(
        fmt::format("[connect] network unreachable for {} \u2014 check interface/routing", host));
  }
  if (contains(t, "eof")) {
    return Error(fmt::format("[network] connection to {} dropped (unexpected EOF) on {} {} \u2014 "
                             "possible MTU/fragmentation issue or proxy cutting the connection",
                             host, method, path));
  }
  if (contains(t, "connection reset by peer") || contains(t, "broken pipe")) {
    return Error(fmt::format("[network] connection to {} reset on {} {} \u2014 possible "
                             "firewall/MTU issue or controller rejected the request",
                             host, method, path));
  }
  const bool timedOut = contains(t, "i/o timeout") || contains(t, "deadline exceeded");
  if (timedOut && (contains(t, "dial") || contains(t, "connect"))) {
    return Error(fmt::format(
        "[connect] connection to {} timed out \u2014 firewall blocking port 443?", host));
  }
  if (timedOut) {
    return Error(fmt::format("[timeout] request to {} {} {} timed out \u2014 slow controller, "
                             "network congestion, or MTU issue on large payloads",
                             host, method, path));
  }
  return Error(fmt::format("[network] {} {} {}: {}", method, host, path, failure));
}

Error classifyHTTPError(int status, std::string_view body, std::string_view host,
                        std::string_view path) {
  // Bytes, not characters: the cut may split a multi-byte character.
  std::string excerpt(unicode::TrimSpace(body));
  if (excerpt.size() > 200) {
    excerpt.resize(200);
    excerpt += "...";
  }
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
  if (status >= 520 && status <= 524) {
    return Error(fmt::format("[cloudflare] HTTP {} from {}{} \u2014 Cloudflare error. "
                             "Controller's origin server may be down",
                             status, host, path));
  }
  return Error(fmt::format("[http] HTTP {} from {}{}: {}", status, host, path, excerpt));
}

// --- Field readers ------------------------------------------------------------------------------

std::string formatNumber(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  // sci is "[-]d[.ddd]e±XX" with the shortest digits that read back as v.
  const auto e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    return std::string(sci);
  }
  std::string_view mant = sci.substr(0, e);
  std::string out;
  if (mant.starts_with('-')) {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mant) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  const auto intLen = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
  } else {
    out += digits.substr(0, intLen);
    out += '.';
    out += digits.substr(intLen);
  }
  return out;
}

namespace {

const json* member(const json& object, const std::string& key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return nullptr;
  }
  return &*it;
}

std::int64_t parseDecimal(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-') || s.starts_with('+')) {
      return 0;
    }
  }
  std::int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) {
    return 0;
  }
  return v;
}

}  // namespace

std::string getString(const json& object, const std::string& key) {
  const json* v = member(object, key);
  if (v == nullptr) {
    return "";
  }
  switch (v->type()) {
    case json::value_t::string:
      return trim(v->get_ref<const std::string&>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // Answers are read as double-precision numbers, whatever digits were sent.
      return trim(formatNumber(v->get<double>()));
    case json::value_t::boolean:
      return v->get<bool>() ? "true" : "false";
    default:
      return v->dump();
  }
}

std::int64_t getInt(const json& object, const std::string& key) {
  const json* v = member(object, key);
  if (v == nullptr) {
    return 0;
  }
  if (v->is_string()) {
    return parseDecimal(unicode::TrimSpace(v->get_ref<const std::string&>()));
  }
  if (v->is_number()) {
    const double d = std::trunc(v->get<double>());
    // Values beyond the 64-bit range stop at its ends.
    if (d >= 9223372036854775808.0) {
      return std::numeric_limits<std::int64_t>::max();
    }
    if (d < -9223372036854775808.0) {
      return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

std::int64_t getInt64(const json& object, const std::string& key) { return getInt(object, key); }

// --- The API -------------------------------------------------------------------------------------

namespace {

const char* typeName(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// The JSON reader's own message, without its internal tag.
Result<json> parseJSON(const std::string& body) {
  try {
    return json::parse(body);
  } catch (const json::exception& e) {
    std::string_view msg = e.what();
    if (msg.starts_with("[json.exception.")) {
      const auto close = msg.find("] ");
      if (close != std::string_view::npos) {
        msg.remove_prefix(close + 2);
      }
    }
    return Failf("json: {}", msg);
  }
}

// An array whose elements are objects or nulls, or a bare null for none at all. A null element
// stays in the list and reads as an empty record.
Result<std::vector<json>> decodeList(const std::string& body) {
  auto doc = parseJSON(body);
  if (!doc) {
    return Fail(doc.error());
  }
  std::vector<json> out;
  if (doc->is_null()) {
    return out;
  }
  if (!doc->is_array()) {
    return Failf("json: cannot read {} as a list of objects", typeName(*doc));
  }
  out.reserve(doc->size());
  for (auto& el : *doc) {
    if (!el.is_object() && !el.is_null()) {
      return Failf("json: cannot read {} as an object", typeName(el));
    }
    out.push_back(std::move(el));
  }
  return out;
}

template <class T, class Build>
Result<std::vector<T>> fetchList(Client& c, const std::string& method, const std::string& path,
                                 const std::optional<Params>& params, Build build) {
  auto body = c.request(method, path, params);
  if (!body) {
    return Fail(body.error());
  }
  auto items = decodeList(*body);
  if (!items) {
    return Fail(items.error());
  }
  std::vector<T> out;
  out.reserve(items->size());
  for (const auto& o : *items) {
    out.push_back(build(o));
  }
  return out;
}

}  // namespace

Result<std::vector<Server>> Client::FetchAgents() {
  return fetchList<Server>(*this, "GET", "/api/servers/agents", std::nullopt, [](const json& o) {
    return Server{getString(o, "id"), getString(o, "name"), getString(o, "IP")};
  });
}

Result<std::vector<Zone>> Client::FetchAgentZones(const std::string& serverName) {
  return fetchList<Zone>(*this, "POST", "/api/zones/agent", Params{{"server_name", serverName}},
                         [](const json& o) {
                           return Zone{getString(o, "zone"), getInt64(o, "insert_date")};
                         });
}

Result<std::vector<Change>> Client::FetchChanges() {
  return fetchList<Change>(*this, "GET", "/api/logs/changes", std::nullopt, [](const json& o) {
    return Change{getInt(o, "id"), getString(o, "server_name"), getString(o, "action"),
                  getString(o, "zone"), getInt64(o, "timestamp")};
  });
}

Result<std::vector<Excluded>> Client::FetchExcluded() {
  return fetchList<Excluded>(*this, "GET", "/api/zones/list_excluded", std::nullopt,
                             [](const json& o) {
                               return Excluded{getString(o, "name"), getString(o, "zone"),
                                               getInt64(o, "insert_date")};
                             });
}

Status Client::SendZonesCount(std::int64_t count) {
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
  auto doc = parseJSON(*body);
  if (!doc) {
    return Fail(doc.error());
  }
  if (doc->is_null()) {
    return std::string();
  }
  if (!doc->is_object()) {
    return Failf("json: cannot read {} as an object", typeName(*doc));
  }
  const auto it = doc->find("message");
  if (it == doc->end() || !it->is_string()) {
    return std::string();
  }
  return lowerText(unicode::TrimSpace(it->get_ref<const std::string&>()));
}

}  // namespace mhaven::controller
