/*
 * Tests the HTTPS client built by NewHTTPClientWithPhases against a local TestController: protocol
 * choice, connection reuse, local binding, certificate checks, separate time limits per phase,
 * body limits, redirects, proxies and name lookup. Each Do returns an outcome holding one of three
 * things: a response, a failure with a kind, text and timeout flag, or a requestError when nothing
 * could be sent. The controller records every request it receives, with fields such as conn,
 * httpVersion and remoteAddress, and Fault makes it misbehave on a given path. The tests pin the
 * exact failure wording and check which failure kinds IsTransientNet treats as transient.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "common/fd.h"
#include "netx/netx.h"
#include "support/dns_responder.h"
#include "support/loopback_ports.h"
#include "support/temp_dir.h"
#include "support/test_controller.h"

namespace mhaven::netx {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::DnsResponder;
using testing::TestController;

// Every test talks to its own controller with a self-signed certificate, trusted through the
// test-only roots file; resolver configuration is left as the machine has it unless a test says.
class HTTPClientTest : public ::testing::Test {
 protected:
  // The assertion stops the test if building the fixture's controller already failed. After that,
  // clients trust the controller's self-signed certificate through the roots file.
  void SetUp() override {
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    host_.trustedRoots = ctl_.certFile();
  }

  // Arguments follow NewHTTPClientWithPhases: local bind address, skip certificate checks, then
  // the connect, response-header, TLS-handshake and overall limits. Each call builds a new client.
  std::unique_ptr<HTTPClient> client(std::string_view bindIP = "", bool insecure = false,
                                     nanoseconds connect = 2s, nanoseconds headers = 2s,
                                     nanoseconds tls = 2s, nanoseconds overall = 5s) {
    return NewHTTPClientWithPhases(bindIP, insecure, connect, headers, tls, overall, host_);
  }
  // Sends GET to the controller, or to the given host:port, carrying the controller's token, with
  // the body capped at 1 MiB.
  Request get(const std::string& path, const std::string& host = "") {
    Request r;
    r.method = "GET";
    r.url = "https://" + (host.empty() ? ctl_.host() : host) + path;
    r.headers = {{"Authorization", ctl_.token()}};
    r.maxBodyBytes = 1 << 20;
    return r;
  }

  TestController ctl_;
  // The trust store and resolver the clients are made with.
  HostParts host_ = testing::LoopbackNet();
};

// httpVersion 20 means HTTP/2. The body arrives decoded although gzip was offered, and the
// controller sees no Accept header, only the ones the request set.
TEST_F(HTTPClientTest, OffersHTTP2AndUndoesGzip) {
  ctl_.SetState({{"agents", {{{"id", 1}, {"name", "ns1"}, {"IP", "192.0.2.1"}}}}});
  auto o = client()->Do(get("/api/servers/agents"));
  ASSERT_TRUE(o.response) << o.failure.text;
  EXPECT_EQ(o.response->status, 200);
  EXPECT_EQ(o.response->httpVersion, 20);
  EXPECT_EQ(o.response->body, R"([{"IP":"192.0.2.1","id":1,"name":"ns1"}])");
  auto reqs = ctl_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["httpVersion"], "2.0");
  EXPECT_EQ(reqs[0]["headers"]["accept-encoding"], "gzip");
  EXPECT_FALSE(reqs[0]["headers"].contains("accept")) << "only the headers asked for";
}

TEST(HTTPClient, SpeaksHTTP11WhenTheServerOffersNothingElse) {
  TestController ctl({.http1Only = true});
  HostParts host;
  host.trustedRoots = ctl.certFile();
  // Aggregate order: method, URL, headers, body, and the cap on body bytes.
  Request r{"GET", "https://" + ctl.host() + "/api/last_seen", {{"Authorization", ctl.token()}}, "",
            4096};
  auto o = NewHTTPClientWithPhases("", false, 2s, 2s, 2s, 5s, host)->Do(r);
  ASSERT_TRUE(o.response) << o.failure.text;
  EXPECT_EQ(o.response->httpVersion, 11);
  EXPECT_EQ(o.response->body, R"({"message":""})");
  EXPECT_EQ(ctl.Requests()[0]["httpVersion"], "1.1");
}

TEST_F(HTTPClientTest, ReusesOneConnection) {
  auto c = client();
  for (int i = 0; i < 5; ++i) {
    auto o = c->Do(get("/api/last_seen"));
    ASSERT_TRUE(o.response) << o.failure.text;
  }
  // The controller tags each request with the number of the connection it came on, so five
  // exchanges on one client must share one number.
  std::set<int> conns;
  for (const auto& r : ctl_.Requests()) {
    conns.insert(r["conn"].get<int>());
  }
  EXPECT_EQ(conns.size(), 1u);
}

// A connection whose exchange timed out may be stalled for good (a controller that stopped
// answering); the next exchange must not wait on it again but dial anew, and reuse resumes
// after a success.
TEST_F(HTTPClientTest, DialsAnewAfterAFailedExchange) {
  // A 300ms header limit against a one-off 1500ms delay makes only the second exchange time out;
  // the other limits stay loose.
  auto c = client("", false, 2s, 300ms, 2s, 5s);
  ASSERT_TRUE(c->Do(get("/api/last_seen")).response);
  ctl_.Fault({{"path", "/api/last_seen"}, {"delayMs", 1500}, {"count", 1}});
  auto failed = c->Do(get("/api/last_seen"));
  ASSERT_FALSE(failed.response);
  EXPECT_NE(failed.failure.text.find("timeout awaiting response headers"), std::string::npos)
      << failed.failure.text;
  ASSERT_TRUE(c->Do(get("/api/last_seen")).response);
  ASSERT_TRUE(c->Do(get("/api/last_seen")).response);
  std::vector<int> conns;
  for (const auto& r : ctl_.Requests()) {
    conns.push_back(r["conn"].get<int>());
  }
  ASSERT_EQ(conns.size(), 4u);
  EXPECT_EQ(conns[0], conns[1]) << "the second exchange reuses the first connection";
  EXPECT_NE(conns[2], conns[1]) << "after the time-out a new connection is dialled ";
  EXPECT_EQ(conns[3], conns[2]) << "and reused once it has worked";
}

TEST_F(HTTPClientTest, PostSendsTheBodyAndEmptyHeaderValues) {
  Request r = get("/api/version");
  r.method = "POST";
  r.body = "version=1.2";
  // An empty Authorization value is still sent, and the controller answers it with 401. Header
  // names arrive lower-cased, as HTTP/2 requires.
  r.headers = {{"Authorization", ""}, {"Content-Type", "application/x-www-form-urlencoded"}};
  auto o = client()->Do(r);
  ASSERT_TRUE(o.response) << o.failure.text;
  EXPECT_EQ(o.response->status, 401);
  auto req = ctl_.Requests()[0];
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["body"], "version=1.2");
  EXPECT_EQ(req["headers"]["authorization"], "");
}

TEST_F(HTTPClientTest, BindsTheLocalEndOnlyToAPlainAddress) {
  struct Case {
    std::string bindIP;
    std::string wantPeer;
  };
  // Surrounding blanks are trimmed. Anything that is not a plain IP address leaves the local end
  // unbound, so the controller sees the default loopback peer.
  const Case cases[] = {
      {"127.0.0.2", "127.0.0.2"},
      {"  127.0.0.3\t", "127.0.0.3"},
      {"lo", "127.0.0.1"},          // an interface name binds nothing
      {"fe80::1%lo", "127.0.0.1"},  // nor does an address with a zone
      {"", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bindIP);
    ctl_.Reset();
    auto o = client(c.bindIP)->Do(get("/api/last_seen"));
    ASSERT_TRUE(o.response) << o.failure.text;
    EXPECT_EQ(ctl_.Requests()[0]["remoteAddress"], c.wantPeer);
  }
}

TEST_F(HTTPClientTest, ALocalAddressOfTheOtherFamilyLeavesNothingToTry) {
  // An IPv6 local address with an IPv4-only controller leaves no address to dial, and this failure
  // is not counted as transient.
  auto o = client("::1")->Do(get("/api/last_seen"));
  ASSERT_FALSE(o.response);
  EXPECT_EQ(o.failure.text, "Get \"https://" + ctl_.host() +
                                "/api/last_seen\": dial tcp: address 127.0.0.1: no suitable "
                                "address found");
  EXPECT_EQ(o.failure.kind, FailureKind::kNoSuitableAddress);
  EXPECT_FALSE(IsTransientNet(o.failure));
}

TEST_F(HTTPClientTest, CertificatesAreCheckedUnlessInsecure) {
  // Without the test roots file the controller's self-signed certificate is not trusted. Only the
  // insecure client then gets through.
  host_.trustedRoots.clear();
  auto o = client()->Do(get("/api/last_seen"));
  ASSERT_FALSE(o.response);
  EXPECT_NE(o.failure.text.find("x509"), std::string::npos) << o.failure.text;
  EXPECT_EQ(o.failure.kind, FailureKind::kCertificate);
  EXPECT_FALSE(IsTransientNet(o.failure));

  o = client("", true)->Do(get("/api/last_seen"));
  ASSERT_TRUE(o.response) << o.failure.text;
  EXPECT_EQ(o.response->status, 200);
}

TEST_F(HTTPClientTest, RefusedConnectionIsWordedLikeTheSystem) {
  // A port where the connection is refused; the text names both the URL and the dial target, and
  // the failure is not counted as transient.
  const std::string host = "127.0.0.1:" + std::to_string(testing::ClosedPort());
  auto o = client()->Do(get("/api/x", host));
  ASSERT_FALSE(o.response);
  EXPECT_EQ(o.failure.text,
            "Get \"https://" + host + "/api/x\": dial tcp " + host + ": connect: connection refused");
  EXPECT_EQ(o.failure.kind, FailureKind::kRefused);
  EXPECT_FALSE(IsTransientNet(o.failure));
}

TEST_F(HTTPClientTest, EachPhaseHasItsOwnLimitAndWording) {
  testing::FullListener full;
  struct Case {
    std::string name;
    std::string host;
    nlohmann::json fault;
    nanoseconds connect, headers, tls, overall;
    std::string wantCause;
    FailureKind wantKind;
  };
  const std::string hang = "127.0.0.1:" + std::to_string(ctl_.hangPort());
  const std::string blackhole = "127.0.0.1:" + std::to_string(full.port);
  // Each case shortens one limit to 300–400ms and leaves the rest at 5s, so only that phase can
  // expire; the 1500ms bound confirms the short limit ended the exchange. When the overall limit
  // runs out while connecting, the failure stays a connect timeout with the overall notice
  // appended. During the handshake or the wait for headers, it becomes an overall timeout.
  const Case cases[] = {
      {"connect", blackhole, nullptr, 300ms, 5s, 5s, 5s,
       "dial tcp " + blackhole + ": i/o timeout", FailureKind::kConnectTimeout},
      {"tls handshake", hang, nullptr, 5s, 5s, 300ms, 5s, "net/http: TLS handshake timeout",
       FailureKind::kTLSHandshakeTimeout},
      {"response headers", "", {{"path", "/api/slow"}, {"delayMs", 3000}}, 5s, 300ms, 5s, 5s,
       "net/http: timeout awaiting response headers", FailureKind::kHeaderTimeout},
      {"overall before headers", "", {{"path", "/api/slow"}, {"delayMs", 3000}}, 5s, 5s, 5s, 400ms,
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
       FailureKind::kOverallTimeout},
      {"overall during the handshake", hang, nullptr, 5s, 5s, 5s, 300ms,
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
       FailureKind::kOverallTimeout},
      {"overall while connecting", blackhole, nullptr, 5s, 5s, 5s, 300ms,
       "dial tcp " + blackhole + ": i/o timeout (Client.Timeout exceeded while awaiting headers)",
       FailureKind::kConnectTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fault.is_null()) {
      ctl_.Fault(c.fault);
    }
    const std::string host = c.host.empty() ? ctl_.host() : c.host;
    const auto start = std::chrono::steady_clock::now();
    auto o = client("", false, c.connect, c.headers, c.tls, c.overall)->Do(get("/api/slow", host));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(o.response);
    EXPECT_EQ(o.failure.text, "Get \"https://" + host + "/api/slow\": " + c.wantCause);
    EXPECT_EQ(o.failure.kind, c.wantKind);
    EXPECT_TRUE(o.failure.timeout);
    EXPECT_LT(took, 1500ms);
  }
}

// The TLS limit is for the server's part of the handshake. libcurl reads the trust store in the
// step that sends the first TLS record, so however long that reading takes (here a pipe that
// delivers the roots late; on a busy machine, parsing the system bundle) is the client's own
// time, not the server's.
TEST_F(HTTPClientTest, ReadingTheTrustStoreIsNotChargedToTheHandshake) {
  testing::TempDir dir;
  const std::string roots = dir.Join("roots.pem");
  // Opening a FIFO for reading blocks until a writer opens it, and a read waits until data is
  // written, so the client's load of the roots is held back.
  ASSERT_EQ(::mkfifo(roots.c_str(), 0600), 0);
  const std::string pem = testing::ReadFile(ctl_.certFile());
  ssize_t written = -1;
  // The writer waits 1500ms, three times the 500ms TLS limit, before handing over the roots.
  std::thread late([&] {
    Fd w(::open(roots.c_str(), O_WRONLY | O_CLOEXEC));  // until the client opens it
    std::this_thread::sleep_for(1500ms);
    written = ::write(w.get(), pem.data(), pem.size());
  });
  host_.trustedRoots = roots;
  const auto start = std::chrono::steady_clock::now();
  auto o = client("", false, 5s, 5s, 500ms, 10s)->Do(get("/api/last_seen"));
  const auto took = std::chrono::steady_clock::now() - start;
  // Lets the writer go should the client never have opened the roots.
  Fd(::open(roots.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  late.join();
  ASSERT_TRUE(o.response) << o.failure.text;
  EXPECT_EQ(o.response->status, 200);
  EXPECT_EQ(written, static_cast<ssize_t>(pem.size()));
  // At least 1500ms passed without the 500ms TLS limit firing, so the wait for the roots was not
  // counted against the handshake.
  EXPECT_GE(took, 1500ms) << "the roots were read before they were written";
}

// A server slow to finish its handshake, but within the TLS limit, has not been slow to answer:
// the wait for the response head starts once the request is on its way.
TEST_F(HTTPClientTest, ASlowHandshakeIsNotChargedToTheWaitForHeaders) {
  // The handshake on this port takes 1000ms, more than three times the 300ms header limit, so
  // success shows that the header wait starts only after the handshake.
  ctl_.SetState({{"handshakeDelayMs", 1000}});
  const std::string host = "127.0.0.1:" + std::to_string(ctl_.slowHandshakePort());
  const auto start = std::chrono::steady_clock::now();
  auto o = client("", false, 5s, 300ms, 5s, 10s)->Do(get("/api/last_seen", host));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(o.response) << o.failure.text;
  EXPECT_EQ(o.response->status, 200);
  EXPECT_GE(took, 1s) << "the handshake was not slowed";
}

TEST_F(HTTPClientTest, BodyFailuresComeWithTheResponse) {
  struct Case {
    std::string name;
    nlohmann::json fault;
    std::size_t maxBody;
    nanoseconds overall;
    std::string wantReadError;
    bool wantTruncated;
  };
  // The size cases sit either side of a 4097-byte cap: 5000 bytes come back truncated, exactly
  // 4097 do not. Failures while reading the body still arrive with the 200 response, their error
  // carried in readError.
  const Case cases[] = {
      {"closed mid-body", {{"closeMidBody", true}}, 1 << 20, 5s, "unexpected EOF", false},
      {"overall limit while reading",
       {{"stallBodyMs", 3000}},
       1 << 20,
       600ms,
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)",
       false},
      {"over the size limit", {{"bodyBytes", 5000}}, 4097, 5s, "", true},
      {"at the size limit", {{"bodyBytes", 4097}}, 4097, 5s, "", false},
  };
  // Every case runs against a fresh HTTP/2 controller and then an HTTP/1.1 one; the fixture's own
  // controller is not used.
  for (bool http1 : {false, true}) {
    TestController ctl({.http1Only = http1});
    host_.trustedRoots = ctl.certFile();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (http1 ? " over HTTP/1.1" : " over HTTP/2"));
      auto fault = c.fault;
      fault["path"] = "/api/x";
      ctl.Fault(fault);
      Request r{"GET", "https://" + ctl.host() + "/api/x", {}, "", c.maxBody};
      auto o = client("", false, 2s, 2s, 2s, c.overall)->Do(r);
      ASSERT_TRUE(o.response) << o.failure.text;
      EXPECT_EQ(o.response->status, 200);
      EXPECT_EQ(o.response->readError ? o.response->readError->message() : "", c.wantReadError);
      EXPECT_EQ(o.response->truncated, c.wantTruncated);
      EXPECT_LE(o.response->body.size(), c.maxBody);
    }
  }
}

TEST_F(HTTPClientTest, RedirectsAreNotFollowed) {
  // The 302 itself is returned with its body, and the unreachable location is never requested.
  ctl_.Fault({{"path", "/api/x"},
              {"status", 302},
              {"location", "http://127.0.0.1:1/elsewhere"},
              {"body", "moved"}});
  auto o = client()->Do(get("/api/x"));
  ASSERT_TRUE(o.response) << o.failure.text;
  EXPECT_EQ(o.response->status, 302);
  EXPECT_EQ(ctl_.Requests().size(), 1u);
}

TEST_F(HTTPClientTest, RequestsThatCannotBeMadeSendNothing) {
  // A host containing a space fails to parse, and a CR LF in a header value is refused. Both fail
  // before any connection is made, so the controller records no request.
  auto r = get("/api/x", "bad host");
  auto o = client()->Do(r);
  ASSERT_TRUE(o.requestError);
  EXPECT_TRUE(o.requestError->message().starts_with("parse \"https://bad host/api/x\": "))
      << o.requestError->message();

  r = get("/api/x");
  r.headers = {{"Authorization", "t\r\nX-Injected: 1"}};
  o = client()->Do(r);
  ASSERT_TRUE(o.requestError);
  EXPECT_EQ(o.requestError->message(), "net/http: invalid header field value for \"Authorization\"");
  EXPECT_EQ(ctl_.Requests().size(), 0u);
}

// A controller setting that lost its host must not let the token reach any machine, not even
// through a lookup of what libcurl would take for the host.
TEST_F(HTTPClientTest, NoHostMeansNoLookupAndNoConnection) {
  testing::TempDir dir;
  // An empty resolver configuration sends lookups to the fallback list, here one local responder
  // whose queries are counted.
  host_.resolvConf = dir.Join("resolv.conf");
  testing::WriteFile(host_.resolvConf, "");
  DnsResponder dns(DnsResponder::Records{{"api", {"127.0.0.1"}}});
  host_.fallbackResolvers = {dns.address()};
  const std::string port = std::to_string(ctl_.port());
  // Each URL lacks a host: nothing at all, a port only, a user only, empty IPv6 brackets, or a
  // query only.
  const std::string urls[] = {
      "https:///api/last_seen",
      "https://:" + port + "/api/last_seen",
      "https://user@/api/last_seen",
      "https://[]:" + port + "/api/last_seen",
      "https://?x=1",
  };
  auto c = client();
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    Request r = get("/api/last_seen");
    r.url = url;
    auto o = c->Do(r);
    ASSERT_TRUE(o.requestError);
    EXPECT_EQ(o.requestError->message(), "Get \"" + url + "\": http: no Host in request URL");
    EXPECT_FALSE(o.response);
  }
  EXPECT_EQ(dns.udpQueries(), 0);
  EXPECT_EQ(ctl_.Requests().size(), 0u);
  // The responder does answer for that name: a URL that names it is looked up.
  c->Do(get("/api/last_seen", "api:" + port));
  EXPECT_GT(dns.udpQueries(), 0);
}

// Sets environment variables for one scope.
struct Env {
  std::vector<std::string> names;
  Env(std::initializer_list<std::pair<const char*, std::string>> vars) {
    for (const auto& [k, v] : vars) {
      ::setenv(k, v.c_str(), 1);
      names.emplace_back(k);
    }
  }
  ~Env() {
    for (const auto& k : names) {
      ::unsetenv(k.c_str());
    }
  }
};

TEST_F(HTTPClientTest, ProxyComesFromTheEnvironmentWithItsExclusions) {
  // The proxy port counts the tunnels made through it, so the count shows whether the request went
  // through the proxy.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(ctl_.proxyPort());
  {
    Env env({{"https_proxy", proxy}});
    auto o = client()->Do(get("/api/last_seen"));
    ASSERT_TRUE(o.response) << o.failure.text;
  }
  EXPECT_EQ(ctl_.Connections()["proxyTunnels"], 1);
  {
    // Upper-case names are read too, and a NO_PROXY entry matching the controller's address sends
    // the request direct, so the count stays at one.
    Env env({{"HTTPS_PROXY", proxy}, {"NO_PROXY", "127.0.0.1"}});
    auto o = client()->Do(get("/api/last_seen"));
    ASSERT_TRUE(o.response) << o.failure.text;
  }
  EXPECT_EQ(ctl_.Connections()["proxyTunnels"], 1) << "NO_PROXY must bypass the proxy";
}

// With no resolver configuration the controller's name is looked up through the fallback
// servers, here one on loopback; certificate and SNI checks still see the name.
TEST_F(HTTPClientTest, FallbackResolverServesTheControllerName) {
  testing::TempDir dir;
  host_.resolvConf = dir.Join("resolv.conf");
  testing::WriteFile(host_.resolvConf, "");  // empty counts as missing
  DnsResponder dns(DnsResponder::Records{{"controller.test", {"127.0.0.1"}},
                                         {"wrong.test", {"127.0.0.1"}}});
  host_.fallbackResolvers = {dns.address()};
  const std::string port = std::to_string(ctl_.port());

  // One client is used for all three lookups, so a failed lookup does not stop later ones.
  auto c = client();
  auto o = c->Do(get("/api/last_seen", "controller.test:" + port));
  EXPECT_TRUE(o.response) << o.failure.text;
  EXPECT_GT(dns.udpQueries(), 0);

  o = c->Do(get("/api/last_seen", "missing.test:" + port));
  EXPECT_FALSE(o.response);
  // The no-such-host wording names the fallback server that was asked.
  EXPECT_EQ(o.failure.text, "Get \"https://missing.test:" + port +
                                "/api/last_seen\": dial tcp: lookup missing.test on " +
                                dns.address() + ": no such host");
  EXPECT_EQ(o.failure.kind, FailureKind::kNoSuchHost);

  // The certificate does not name wrong.test.
  o = c->Do(get("/api/last_seen", "wrong.test:" + port));
  EXPECT_FALSE(o.response);
  EXPECT_NE(o.failure.text.find("x509"), std::string::npos) << o.failure.text;
  EXPECT_EQ(o.failure.kind, FailureKind::kCertificate);

}

}  // namespace
}  // namespace mhaven::netx
