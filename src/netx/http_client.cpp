// The HTTPS client: libcurl driven through a multi handle of its own, so that every phase of an
// exchange (connect, TLS handshake, wait for the response head, whole exchange) has its own limit
// and its own wording when it runs out, and so that idle connections stay in one pool for reuse.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/unicode.h"
#include "netx/errno_kind.h"
#include "netx/netx.h"

namespace mhaven::netx {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Transfers run with CURLOPT_NOSIGNAL, so a write to a socket the controller closed must
    // not end the process. Programs started later get the default action back (the process
    // runner resets it).
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
  });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& l, const std::string& s) {
  curl_slist* n = curl_slist_append(l.get(), s.c_str());
  if (n != nullptr) {
    static_cast<void>(l.release());
    l.reset(n);
  }
}

nanoseconds orDefault(nanoseconds d, nanoseconds fallback) {
  return d > nanoseconds::zero() ? d : fallback;
}

long toMs(nanoseconds d) {
  return static_cast<long>(std::max<std::int64_t>(
      1, std::chrono::duration_cast<milliseconds>(d + 999999ns).count()));
}

std::string hostPort(const std::string& host, long port) {
  if (host.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

// "Get", "Post": the method as operators read it at the start of a failure.
// True when the URL's authority holds no host: nothing, or only a port or user information,
// between "//" and the path.
bool emptyAuthority(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    return false;
  }
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return authority.empty() || authority.front() == ':' || authority == "[]" ||
         authority.starts_with("[]:");
}

std::string methodWord(const std::string& m) {
  std::string out = m;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

// Whether the environment names a proxy for https; the proxy then resolves the controller's
// name, so no lookup of our own must stand in the way.
bool httpsProxyConfigured() {
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* p = std::getenv(v);
    if (p != nullptr && *p != '\0') {
      return true;
    }
  }
  return false;
}

enum class Phase { kConnect, kTLS, kAwaitHeaders, kBody };
enum class Limit { kNone, kConnect, kTLS, kHeaders, kOverall };

struct Transfer {
  std::size_t maxBody = 0;
  std::string body;
  bool truncated = false;
  long status = 0;
  bool headersDone = false;
  bool requestSent = false;
  Clock::time_point sentAt;
  // The TCP connection stands and the first TLS record went out.
  bool handshakeBegun = false;
  // Where the TLS limit starts: the end of the libcurl step that sent that first record (see Do).
  std::optional<Clock::time_point> handshakeAt;

  static int onDebug(CURL*, curl_infotype type, char*, size_t, void* p) {
    auto* t = static_cast<Transfer*>(p);
    if (type == CURLINFO_SSL_DATA_OUT && !t->requestSent) {
      t->handshakeBegun = true;
    }
    return 0;
  }

  static size_t onBody(char* data, size_t, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    const std::size_t room = t->maxBody - std::min(t->maxBody, t->body.size());
    if (n > room) {
      t->body.append(data, room);
      t->truncated = true;
      return 0;  // stops the transfer: nothing past the limit is read
    }
    t->body.append(data, n);
    return n;
  }

  static size_t onHeader(char* data, size_t, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        t->status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
      }
    } else if (line == "\r\n" || line == "\n") {
      // An interim 1xx head is followed by the real one.
      if (t->status >= 200) {
        t->headersDone = true;
      }
    }
    return n;
  }

  static int onPrereq(void* p, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(p);
    t->requestSent = true;
    t->sentAt = Clock::now();
    return CURL_PREREQFUNC_OK;
  }
};

class CurlClient final : public HTTPClient {
 public:
  CurlClient(std::string_view bindIP, bool insecure, nanoseconds connect, nanoseconds headers,
             nanoseconds tls, nanoseconds overall, const HostParts& host)
      : insecure_(insecure),
        trustedRoots_(host.trustedRoots),
        connect_(orDefault(connect, 5s)),
        headers_(orDefault(headers, 5s)),
        tls_(orDefault(tls, 5s)),
        overall_(orDefault(overall, 10s)),
        resolver_(NewResolverWithFallback(host)) {
    globalInit();
    bindFamily_ = literalFamily(bindIP);
    if (bindFamily_ != 0) {
      bindIP_ = std::string(unicode::TrimSpace(bindIP));
    }
    resetPool();
    easy_.reset(curl_easy_init());
  }

  Outcome Do(const Request& req) override;

  // The connection pool lives in the multi handle: a new one starts empty.
  void resetPool() {
    multi_.reset(curl_multi_init());
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, 10L);
  }

 private:
  void setup(const Request& req, Transfer& t, curl_slist* headers, curl_slist* resolve);
  NetFailure transportFailure(CURLcode code, const Transfer& t, const std::string& host,
                              long port);
  Error readFailure(CURLcode code);
  NetFailure timeoutFailure(Limit limit, const Transfer& t, const std::string& host, long port);
  std::string connText(const char* op) const;
  std::string peer(const std::string& host, long port) const;

  bool insecure_;
  std::string trustedRoots_;
  nanoseconds connect_, headers_, tls_, overall_;
  std::shared_ptr<Resolver> resolver_;
  int bindFamily_ = 0;
  std::string bindIP_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::unique_ptr<CURL, CurlDeleter> easy_;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

void CurlClient::setup(const Request& req, Transfer& t, curl_slist* headers, curl_slist* resolve) {
  CURL* h = easy_.get();
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Only https, and no redirects: a redirect could carry the token to another host or over
  // plain http. A 3xx is returned to the caller like any other unexpected status.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 30L);
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The phase limits are enforced by Do's loop, which words each one; these are backstops.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, toMs(connect_ + tls_ + 1s));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, toMs(overall_ + 1s));
  if (insecure_) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (!trustedRoots_.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, trustedRoots_.c_str());
  }
  if (bindFamily_ != 0) {
    const std::string iface = "host!" + bindIP_;
    curl_easy_setopt(h, CURLOPT_INTERFACE, iface.c_str());
    curl_easy_setopt(h, CURLOPT_IPRESOLVE,
                     bindFamily_ == AF_INET ? CURL_IPRESOLVE_V4 : CURL_IPRESOLVE_V6);
  }
  if (resolve != nullptr) {
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Transfer::onPrereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  // The first TLS record sent marks the end of the TCP connect; libcurl has no other signal for
  // it. Its informational text goes to the callback too, which drops it.
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &Transfer::onDebug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &t);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
}

Outcome CurlClient::Do(const Request& req) {
  Outcome out;
  const auto start = Clock::now();
  const std::string failPrefix = fmt::format("{} \"{}\": ", methodWord(req.method), req.url);

  // Making the request: a URL that does not parse or a header value that would split the head
  // fails before anything is sent.
  // libcurl reads "https:///api/x" as host "api": a controller setting that lost its host
  // would send the token to whatever that name resolves to. No host, no request.
  if (emptyAuthority(req.url)) {
    out.requestError = Error(failPrefix + "http: no Host in request URL");
    return out;
  }
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, req.url.c_str(), 0); uc != CURLUE_OK) {
    out.requestError = Error(fmt::format("parse \"{}\": {}", req.url, curl_url_strerror(uc)));
    return out;
  }
  std::string host;
  long port = 443;
  {
    char* part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      host = part;
      curl_free(part);
    }
    if (curl_url_get(u.get(), CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      port = std::strtol(part, nullptr, 10);
      curl_free(part);
    }
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
  }
  Slist headers;
  for (const auto& [name, value] : req.headers) {
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      out.requestError =
          Error(fmt::format("net/http: invalid header field value for \"{}\"", name));
      return out;
    }
    // "Name;" sends the header with an empty value; "Name:" would remove it.
    append(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  // Only the headers asked for: none of libcurl's own extras.
  append(headers, "Accept:");
  append(headers, "Expect:");

  if (const int fam = literalFamily(host); fam != 0 && bindFamily_ != 0 && fam != bindFamily_) {
    out.failure = {FailureKind::kNoSuitableAddress,
                   failPrefix + fmt::format("dial tcp: address {}: no suitable address found", host)};
    return out;
  }

  // The fallback resolver answers for libcurl through a fixed host entry, which keeps the name
  // in the URL for certificate checks and SNI.
  Slist resolve;
  if (!resolver_->IsSystem() && literalFamily(host) == 0 && !httpsProxyConfigured()) {
    auto r = resolver_->Lookup(host, bindFamily_ == 0 ? AF_UNSPEC : bindFamily_,
                               std::min(connect_, overall_));
    if (r.failure) {
      out.failure = *r.failure;
      out.failure.text = failPrefix + "dial tcp: " + r.failure->text;
      return out;
    }
    std::string entry = fmt::format("{}:{}:", host, port);
    for (std::size_t i = 0; i < r.addrs.size(); ++i) {
      const auto& a = r.addrs[i];
      entry += (i > 0 ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
    }
    append(resolve, entry);
  }

  Transfer t;
  t.maxBody = req.maxBodyBytes;
  errbuf_[0] = '\0';
  setup(req, t, headers.get(), resolve.get());

  CURLM* m = multi_.get();
  CURL* h = easy_.get();
  curl_multi_add_handle(m, h);
  const auto overallAt = start + overall_;
  CURLcode result = CURLE_OK;
  Limit limit = Limit::kNone;
  for (;;) {
    int running = 0;
    curl_multi_perform(m, &running);
    // Right after the first TLS record, in the same step, libcurl loads the trust store (the
    // whole system bundle, on every new connection). That is our own work, which a busy
    // machine can stretch to seconds, while the server's answer waits in the socket; the TLS
    // limit is meant for the server, so it starts once that step is over.
    if (t.handshakeBegun && !t.handshakeAt) {
      t.handshakeAt = Clock::now();
    }
    bool finished = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) {
      break;
    }
    const auto now = Clock::now();
    const auto& connectedAt = t.handshakeAt;
    Clock::time_point next = overallAt;
    Limit nextLimit = Limit::kOverall;
    if (!t.requestSent) {
      if (!connectedAt) {
        if (start + connect_ < next) {
          next = start + connect_;
          nextLimit = Limit::kConnect;
        }
      } else if (*connectedAt + tls_ < next) {
        next = *connectedAt + tls_;
        nextLimit = Limit::kTLS;
      }
    } else if (!t.headersDone && t.sentAt + headers_ < next) {
      next = t.sentAt + headers_;
      nextLimit = Limit::kHeaders;
    }
    if (now >= next) {
      limit = nextLimit;
      break;
    }
    long curlWait = -1;
    curl_multi_timeout(m, &curlWait);
    long wait = toMs(next - now);
    if (curlWait >= 0) {
      wait = std::min(wait, curlWait);
    }
    wait = std::min(wait, 1000L);
    curl_multi_poll(m, nullptr, 0, static_cast<int>(wait), nullptr);
  }

  if (limit == Limit::kNone && result == CURLE_OPERATION_TIMEDOUT) {
    // One of the backstops ran out first; name the phase it ran out in.
    limit = t.headersDone      ? Limit::kOverall
            : t.requestSent    ? Limit::kHeaders
            : t.handshakeBegun ? Limit::kTLS
                               : Limit::kConnect;
  }

  long httpVersion = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &httpVersion);
  const bool gotHead = t.headersDone;
  NetFailure failure;
  std::optional<Error> readError;
  if (limit != Limit::kNone) {
    if (gotHead) {
      readError = Error(
          "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
    } else {
      failure = timeoutFailure(limit, t, host, port);
    }
  } else if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.truncated)) {
    if (gotHead) {
      readError = readFailure(result);
    } else {
      failure = transportFailure(result, t, host, port);
    }
  }
  // Removing the handle also drops the connection when the exchange was cut short.
  curl_multi_remove_handle(m, h);
  if (limit != Limit::kNone || !gotHead || readError.has_value()) {
    // The connection may be stalled yet still pooled: an HTTP/2 connection outlives the one
    // stream that was cut short. Dropping the pool makes the next exchange dial anew instead of
    // waiting on it again.
    resetPool();
  }

  if (!gotHead) {
    if (failure.empty()) {
      failure = {FailureKind::kEOF, "unexpected EOF"};
    }
    failure.text = failPrefix + failure.text;
    out.failure = std::move(failure);
    return out;
  }
  Response resp;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  if (resp.status == 0) {
    resp.status = t.status;
  }
  resp.body = std::move(t.body);
  resp.truncated = t.truncated;
  resp.readError = std::move(readError);
  resp.httpVersion = httpVersion == CURL_HTTP_VERSION_2_0 ? 20
                     : httpVersion == CURL_HTTP_VERSION_1_0 ? 10
                                                            : 11;
  out.response = std::move(resp);
  return out;
}

std::string CurlClient::peer(const std::string& host, long port) const {
  char* ip = nullptr;
  long p = 0;
  if (curl_easy_getinfo(easy_.get(), CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr &&
      *ip != '\0') {
    curl_easy_getinfo(easy_.get(), CURLINFO_PRIMARY_PORT, &p);
    return hostPort(ip, p != 0 ? p : port);
  }
  return hostPort(host, port);
}

// "read tcp 127.0.0.1:40000->127.0.0.1:443" for failures on an open connection.
std::string CurlClient::connText(const char* op) const {
  char* lip = nullptr;
  char* rip = nullptr;
  long lport = 0;
  long rport = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_LOCAL_IP, &lip);
  curl_easy_getinfo(easy_.get(), CURLINFO_LOCAL_PORT, &lport);
  curl_easy_getinfo(easy_.get(), CURLINFO_PRIMARY_IP, &rip);
  curl_easy_getinfo(easy_.get(), CURLINFO_PRIMARY_PORT, &rport);
  if (lip == nullptr || rip == nullptr || *lip == '\0' || *rip == '\0') {
    return fmt::format("{} tcp", op);
  }
  return fmt::format("{} tcp {}->{}", op, hostPort(lip, lport), hostPort(rip, rport));
}

NetFailure CurlClient::timeoutFailure(Limit limit, const Transfer& t, const std::string& host,
                                      long port) {
  switch (limit) {
    case Limit::kConnect:
    case Limit::kOverall: {
      curl_off_t lookup = 0;
      curl_easy_getinfo(easy_.get(), CURLINFO_NAMELOOKUP_TIME_T, &lookup);
      const std::string suffix =
          limit == Limit::kOverall ? " (Client.Timeout exceeded while awaiting headers)" : "";
      if (limit == Limit::kOverall && (t.handshakeBegun || t.requestSent)) {
        return {FailureKind::kOverallTimeout,
                "context deadline exceeded (Client.Timeout exceeded while awaiting headers)", true,
                false};
      }
      if (lookup == 0 && literalFamily(host) == 0 && resolver_->IsSystem()) {
        return {FailureKind::kLookupTimeout,
                fmt::format("dial tcp: lookup {}: i/o timeout{}", host, suffix), true, false};
      }
      return {FailureKind::kConnectTimeout,
              fmt::format("dial tcp {}: i/o timeout{}", peer(host, port), suffix), true, false};
    }
    case Limit::kTLS:
      return {FailureKind::kTLSHandshakeTimeout, "net/http: TLS handshake timeout", true, false};
    case Limit::kHeaders:
      // Worded apart from the other time-outs on purpose: the controller accepted the request
      // and did not answer in time.
      return {FailureKind::kHeaderTimeout, "net/http: timeout awaiting response headers", true,
              false};
    case Limit::kNone:
      break;
  }
  return {};
}

NetFailure CurlClient::transportFailure(CURLcode code, const Transfer&, const std::string& host,
                                        long port) {
  long osErr = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &osErr);
  const int err = static_cast<int>(osErr);
  const std::string detail = errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(code);
  auto sysFailure = [&](std::string prefix) {
    return NetFailure{errnoKind(err), prefix + ": " + SysErrorText(err), isTimeoutErrno(err),
                      isTemporaryErrno(err)};
  };
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: {
      // libcurl only says that the name did not resolve; ask again to tell a name that does
      // not exist from a resolver that failed.
      if (literalFamily(host) != 0) {
        return {FailureKind::kNoSuitableAddress,
                fmt::format("dial tcp: address {}: no suitable address found", host)};
      }
      auto r = resolver_->Lookup(host, bindFamily_ == 0 ? AF_UNSPEC : bindFamily_,
                                 std::min(connect_, nanoseconds(5s)));
      if (r.failure) {
        r.failure->text = "dial tcp: " + r.failure->text;
        return *r.failure;
      }
      return {FailureKind::kNoSuchHost, fmt::format("dial tcp: lookup {}: no such host", host)};
    }
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {FailureKind::kOther, "proxyconnect tcp: " + detail};
    case CURLE_COULDNT_CONNECT:
      if (err != 0) {
        return sysFailure(fmt::format("dial tcp {}: connect", peer(host, port)));
      }
      return {FailureKind::kOther, fmt::format("dial tcp {}: {}", peer(host, port), detail)};
    case CURLE_INTERFACE_FAILED:
      if (err != 0) {
        return sysFailure(fmt::format("dial tcp {}:0->{}: bind", bindIP_, peer(host, port)));
      }
      return {FailureKind::kOther, fmt::format("dial tcp {}: {}", peer(host, port), detail)};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return {FailureKind::kCertificate, "tls: failed to verify certificate: x509: " + detail};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
      break;
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return {FailureKind::kCertificate, fmt::format("{}: {}", curl_easy_strerror(code), detail)};
    default:
      return {FailureKind::kOther, fmt::format("{}: {}", curl_easy_strerror(code), detail)};
  }
  // Failures on an established connection, worded by what the system said.
  if (err == ECONNRESET || err == EPIPE || err == ETIMEDOUT || err == ECONNABORTED) {
    const bool writing = code == CURLE_SEND_ERROR || err == EPIPE;
    return sysFailure(fmt::format("{}: {}", connText(writing ? "write" : "read"),
                                  writing ? "write" : "read"));
  }
  if (std::string_view(detail).find("CONNECT tunnel failed") != std::string_view::npos) {
    return {FailureKind::kOther, "proxyconnect tcp: " + detail};
  }
  if (code == CURLE_GOT_NOTHING) {
    return {FailureKind::kEOF, "EOF"};
  }
  if (code == CURLE_WEIRD_SERVER_REPLY) {
    return {FailureKind::kOther, "net/http: malformed HTTP response: " + detail};
  }
  if (code == CURLE_SSL_CONNECT_ERROR) {
    // libcurl has one code for every failed handshake; only the TLS library's wording tells a
    // closed connection or a refused certificate from the rest.
    const std::string lower = unicode::Lower(detail);
    if (lower.find("unexpected eof") != std::string::npos ||
        lower.find("ssl_error_syscall") != std::string::npos) {
      return {FailureKind::kEOF, "EOF"};  // the peer closed the connection during the handshake
    }
    if (lower.find("certificate") != std::string::npos || lower.find("x509") != std::string::npos) {
      return {FailureKind::kCertificate, "tls: " + detail};
    }
    return {FailureKind::kTLS, "tls: " + detail};
  }
  return {FailureKind::kEOF, "unexpected EOF"};
}

Error CurlClient::readFailure(CURLcode code) {
  long osErr = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &osErr);
  const int err = static_cast<int>(osErr);
  const std::string detail = errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(code);
  if (err == ECONNRESET || err == ETIMEDOUT || err == ECONNABORTED) {
    return Error(fmt::format("{}: read: {}", connText("read"), SysErrorText(err)));
  }
  switch (code) {
    case CURLE_BAD_CONTENT_ENCODING:
      return Error("gzip: invalid data: " + detail);
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return Error("unexpected EOF");
    default:
      return Error(fmt::format("{}: {}", curl_easy_strerror(code), detail));
  }
}

}  // namespace

std::unique_ptr<HTTPClient> NewHTTPClientWithPhases(std::string_view bindIP, bool insecure,
                                                    nanoseconds connectTimeout,
                                                    nanoseconds responseHeaderTimeout,
                                                    nanoseconds tlsHandshakeTimeout,
                                                    nanoseconds overallTimeout,
                                                    const HostParts& host) {
  return std::make_unique<CurlClient>(bindIP, insecure, connectTimeout, responseHeaderTimeout,
                                      tlsHandshakeTimeout, overallTimeout, host);
}

}  // namespace mhaven::netx
