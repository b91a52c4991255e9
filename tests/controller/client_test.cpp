/*
 * Tests the controller client from configuration down to the wire. NewFromConfig trims settings
 * and fills in defaults to build a Client, whose named calls (SendVersion, FetchAgents,
 * SendLastSeenMsg and others) and lower-level request() are shown sharing several steps: path
 * normalisation, per-path body limits, sending through an HTTP client made by the factory in
 * HostParts, jittered back-off on transient failures, and classified messages for the rest. Pure
 * helpers and a scripted HTTP client come first. The ClientTest fixture then runs against a local
 * TLS TestController, which injects statuses, bodies, delays and dropped connections through
 * Fault() and keeps a log of requests to check. Back-off waits are recorded in ManualClock::sleeps
 * instead of passing.
 */
#include "controller/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <set>

#include "common/fd.h"
#include "logging/logging.h"
#include "support/dns_responder.h"
#include "support/loopback_ports.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/test_controller.h"

namespace mhaven::controller {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::DnsResponder;
using testing::TestController;

// Second counts that are zero or negative fall back to 5s connect, 30s read and 30s write. In
// these rows the overall Timeout follows the read setting when it is positive (30 gives 30s, 2
// gives 2s) and is 10s when it is not.
TEST(NewFromConfig, TrimsAndFallsBack) {
  struct Case {
    std::int64_t connect, read, write;
    nanoseconds wantTimeout, wantConnect, wantRead, wantWrite;
  };
  const Case cases[] = {
      {0, 0, 0, 10s, 5s, 30s, 30s},
      {-3, -1, -2, 10s, 5s, 30s, 30s},
      {10, 30, 30, 30s, 10s, 30s, 30s},
      {1, 2, 3, 2s, 1s, 2s, 3s},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    // Whitespace around the host, token and bind address is stripped; an inner space, such as the
    // one in "Bearer abc", stays.
    cfg.Controller = "  ctl.example:8443 \n";
    cfg.Token = "\t Bearer abc  ";
    cfg.BindIP = " 127.0.0.2 ";
    cfg.HTTPConnectTimeout = c.connect;
    cfg.HTTPReadTimeout = c.read;
    cfg.HTTPWriteTimeout = c.write;
    testing::ManualClock clock;
    // HostParts carries the clock, the random source and the factory that makes HTTP clients; with
    // the manual clock, nothing really sleeps.
    auto cl = NewFromConfig(cfg, {&clock, &SystemRandom(), PhasedHTTPClients(testing::LoopbackNet())});
    EXPECT_EQ(cl->ControllerHost, "ctl.example:8443");
    EXPECT_EQ(cl->Token, "Bearer abc");
    EXPECT_EQ(cl->BindIP, "127.0.0.2");
    EXPECT_FALSE(cl->AllowInsecureTLS);
    EXPECT_EQ(cl->Timeout, c.wantTimeout);
    EXPECT_EQ(cl->ConnectTimeout, c.wantConnect);
    EXPECT_EQ(cl->ReadTimeout, c.wantRead);
    EXPECT_EQ(cl->WriteTimeout, c.wantWrite);
    // Left empty here; requests then send kDefaultUserAgent, as the header test below checks.
    EXPECT_EQ(cl->UserAgent, "");
  }
}

// One capture spans both builds, so the final exact match shows that the default build logged
// nothing and the insecure build logged just the one warning line.
TEST(NewFromConfig, WarnsOnlyWhenCertificatesAreNotChecked) {
  logging::Capture cap;
  config::Config cfg;
  cfg.Controller = "h";
  testing::ManualClock clock;
  const HostParts host{&clock, &SystemRandom(), PhasedHTTPClients(testing::LoopbackNet())};
  NewFromConfig(cfg, host);
  EXPECT_EQ(cap.Messages(), "");
  cfg.AllowInsecureCert = true;
  EXPECT_TRUE(NewFromConfig(cfg, host)->AllowInsecureTLS);
  EXPECT_EQ(cap.Messages(),
            "[tls][WARNING] ALLOW_INSECURE_CERTS=TRUE — TLS certificate verification is DISABLED "
            "for controller traffic; the auth token can be intercepted by a man-in-the-middle. "
            "Use a valid certificate instead.\n");
}

// The value is trimmed, and a value that trims to nothing is ignored instead of clearing the
// stored one.
TEST(SetUserAgent, BlankKeepsTheValue) {
  Client c(HostParts{});
  c.SetUserAgent("  mhavennode/1.2.3 ");
  EXPECT_EQ(c.UserAgent, "mhavennode/1.2.3");
  c.SetUserAgent(" \t ");
  EXPECT_EQ(c.UserAgent, "mhavennode/1.2.3");
}

TEST(RequestPieces, FormPathAndLimit) {
  EXPECT_EQ(encodeForm({}), "");
  EXPECT_EQ(encodeForm({{"server_name", "ns1.example"}}), "server_name=ns1.example");
  // Keys come out in byte order, so "B" sorts before "a" and "~x" comes last. Spaces become '+',
  // the unreserved -_.~ pass through, and the other characters shown (é&=+/) are percent-encoded
  // byte by byte, é as its two UTF-8 bytes %C3%A9.
  EXPECT_EQ(encodeForm({{"b", "2"}, {"a", "1 2"}, {"~x", "é&=+/"}, {"B", "-_.~"}}),
            "B=-_.~&a=1+2&b=2&~x=%C3%A9%26%3D%2B%2F");

  struct Case {
    std::string_view in, path;
    std::size_t limit;
  };
  // normalizePath adds a leading slash only when one is missing, turns "" into "/" and keeps a
  // doubled slash. bodyLimitFor matches whole paths, exactly and case-sensitively: 256 KiB for
  // last_seen, version and zones/count, 128 MiB for /api/zones/agent alone, and 2 MiB for
  // everything else, including the trailing-slash and upper-case variants.
  const Case cases[] = {
      {"/api/last_seen", "/api/last_seen", 262144},
      {"api/last_seen", "/api/last_seen", 262144},
      {"//api/last_seen", "//api/last_seen", 2097152},
      {"/api/version", "/api/version", 262144},
      {"/api/zones/count", "/api/zones/count", 262144},
      {"/API/version", "/API/version", 2097152},
      {"/api/zones/agent", "/api/zones/agent", 134217728},
      {"/api/zones/agent/", "/api/zones/agent/", 2097152},
      {"/api/servers/agents", "/api/servers/agents", 2097152},
      {"/api/logs/changes", "/api/logs/changes", 2097152},
      {"/api/zones/list_excluded", "/api/zones/list_excluded", 2097152},
      {"", "/", 2097152},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizePath(c.in), c.path);
    // The limit is looked up on the normalised path, so "api/last_seen" gets the small limit of
    // its slashed form.
    EXPECT_EQ(bodyLimitFor(normalizePath(c.in)), c.limit);
  }
}

// The retry loop on its own: an HTTP client that plays a script of outcomes, so the attempts,
// the waits between them and what the caller gets back are seen without a server.
TEST(ClientRetries, TransientFailuresAreRetriedWithBackOffUpToFourAttempts) {
  // An HTTP client that records every request and answers from its script, repeating the last
  // entry once the script runs out.
  struct ScriptedHTTP final : netx::HTTPClient {
    std::vector<netx::Outcome> script;
    std::vector<netx::Request> seen;
    netx::Outcome Do(const netx::Request& req) override {
      seen.push_back(req);
      // With n calls seen, the index is min(n, size) - 1. A one-entry script {reset} answers the
      // fourth call with entry 0 again, while {reset, reset, ok} answers reset, reset, ok.
      netx::Outcome o = script.at(std::min(seen.size(), script.size()) - 1);
      return o;
    }
  };
  // Outcomes are built from three parts in braces; these two set only the failure and leave the
  // response empty.
  const netx::Outcome reset{std::nullopt,
                            {netx::FailureKind::kReset,
                             "Get \"https://ctl.test/api/last_seen\": read: connection reset by peer"},
                            std::nullopt};
  const netx::Outcome refused{std::nullopt,
                              {netx::FailureKind::kRefused,
                               "Get \"https://ctl.test/api/last_seen\": dial tcp 127.0.0.1:443: "
                               "connect: connection refused"},
                              std::nullopt};
  // A 200 status with a JSON body whose message field is empty, which SendLastSeenMsg accepts.
  netx::Outcome ok;
  ok.response.emplace();
  ok.response->status = 200;
  ok.response->body = R"({"message":""})";
  struct Case {
    std::string name;
    std::vector<netx::Outcome> script;
    std::size_t attempts, waits;
    bool succeeds;
  };
  // A reset is retried and a refusal is not. A wait follows every failed attempt, the last
  // included, so four resets give four attempts and four waits, while success after two resets
  // gives two waits.
  const Case cases[] = {
      {"answered at once", {ok}, 1, 0, true},
      {"answered after two resets", {reset, reset, ok}, 3, 2, true},
      {"reset every time", {reset}, 4, 4, false},
      {"refused is not retried", {refused}, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ManualClock clock;
    ScriptedHTTP* http = nullptr;
    // The factory keeps a raw pointer to the client it makes, so the test can read that client's
    // request log after the call while cl, which took the unique_ptr, is still in scope.
    Client cl({&clock, &SystemRandom(), [&](const Client&) {
                 auto made = std::make_unique<ScriptedHTTP>();
                 made->script = c.script;
                 http = made.get();
                 return made;
               }});
    cl.ControllerHost = "ctl.test";
    cl.Token = "t";
    auto r = cl.SendLastSeenMsg();
    EXPECT_EQ(r.has_value(), c.succeeds) << (r ? "" : r.error().message());
    // Fails the case outright if the Client never asked the factory for an HTTP client.
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->seen.size(), c.attempts);
    EXPECT_EQ(clock.sleeps.size(), c.waits);
    for (const auto& req : http->seen) {
      EXPECT_EQ(req.url, "https://ctl.test/api/last_seen");
    }
  }
}

// A real controller, trusted through the test-only roots file, and a client whose back-off
// sleeps are recorded instead of slept.
class ClientTest : public ::testing::Test {
 protected:
  // Stops before the controller is used if building the fixture's members already failed fatally;
  // otherwise, clients trust the controller's certificate through the test roots file.
  void SetUp() override {
    ASSERT_FALSE(HasFatalFailure());
    net_.trustedRoots = ctl_.certFile();
  }
  // Made from net_ on each call, so a test changes net_ (roots, resolvers) before it builds the
  // client concerned.
  HostParts host() { return {&clock_, &SystemRandom(), PhasedHTTPClients(net_)}; }

  // Built like the daemon builds it, from a configuration.
  std::unique_ptr<Client> fromConfig(const std::string& host = "") {
    config::Config cfg;
    cfg.Controller = host.empty() ? ctl_.host() : host;
    cfg.Token = ctl_.token();
    cfg.HTTPConnectTimeout = 2;
    cfg.HTTPReadTimeout = 5;
    cfg.HTTPWriteTimeout = 2;
    return NewFromConfig(cfg, this->host());
  }
  // Built field by field, for limits below a second; the request builds its HTTP client.
  std::unique_ptr<Client> fast(const std::string& host, nanoseconds connect, nanoseconds tls,
                               nanoseconds headers, nanoseconds overall) {
    // The tls argument goes into WriteTimeout and headers into ReadTimeout, and the token is set
    // by hand; nothing passes through NewFromConfig or its trimming.
    auto c = std::make_unique<Client>(this->host());
    c->ControllerHost = host;
    c->Token = ctl_.token();
    c->ConnectTimeout = connect;
    c->WriteTimeout = tls;
    c->ReadTimeout = headers;
    c->Timeout = overall;
    return c;
  }
  // The full schedule starts at 150ms and doubles. Each recorded wait must be at most its full
  // value and more than 90% of it, so the second wait lies in (270ms, 300ms].
  void expectBackoffs(std::size_t n) {
    ASSERT_EQ(sleeps_.size(), n);
    const nanoseconds full[] = {150ms, 300ms, 600ms, 1200ms};
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_LE(sleeps_[i], full[i]);
      EXPECT_GT(sleeps_[i] * 10, full[i] * 9);
    }
  }
  std::size_t apiRequests() { return ctl_.Requests().size(); }

  // The local controller records requests and applies Fault rules; Reset is called between cases
  // so that each case starts with no recorded requests.
  TestController ctl_;
  // The resolver and trust store the clients are made with.
  netx::HostParts net_ = testing::LoopbackNet();
  testing::ManualClock clock_;
  // A reference into the clock, so sleeps_.clear() also empties clock_.sleeps.
  std::vector<nanoseconds>& sleeps_ = clock_.sleeps;
};

TEST_F(ClientTest, SendsTheHeadersAndFormAsAsked) {
  ctl_.SetState({{"token", "Bearer abc"}});
  auto c = fromConfig();
  // Set after construction, past the trimming in NewFromConfig; the header carries it verbatim.
  c->Token = "Bearer abc";
  ASSERT_TRUE(c->SendVersion("1.2 beta&x"));
  c->SetUserAgent("mhavennode/9.9");
  ASSERT_TRUE(c->FetchAgents());
  ASSERT_TRUE(c->request("POST", "/api/zones/count"));

  const auto reqs = ctl_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  // Encoded as encodeForm does: the space becomes '+' and '&' becomes %26.
  EXPECT_EQ(reqs[0]["body"], "version=1.2+beta%26x");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer abc") << "the token goes as it is";
  // Before SetUserAgent, the default agent string goes out; the second request carries the value
  // that was set.
  EXPECT_EQ(reqs[0]["headers"]["user-agent"], kDefaultUserAgent);
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/x-www-form-urlencoded");

  EXPECT_EQ(reqs[1]["method"], "GET");
  EXPECT_EQ(reqs[1]["body"], "");
  EXPECT_EQ(reqs[1]["headers"]["user-agent"], "mhavennode/9.9");
  EXPECT_FALSE(reqs[1]["headers"].contains("content-type"));
  EXPECT_FALSE(reqs[1]["headers"].contains("content-length"));

  // A POST without parameters still says it sends a form, an empty one.
  EXPECT_EQ(reqs[2]["body"], "");
  EXPECT_EQ(reqs[2]["headers"]["content-type"], "application/x-www-form-urlencoded");
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(ClientTest, PathsAreNormalisedIntoTheURL) {
  auto c = fromConfig();
  // The missing leading slash is added before the URL is built.
  ASSERT_TRUE(c->request("GET", "api/last_seen"));
  // The doubled slash is sent as it stands; the request reaches the controller, yet the call
  // fails.
  EXPECT_FALSE(c->request("GET", "//api/last_seen"));
  // An empty path becomes "/", which also reaches the controller and fails.
  EXPECT_FALSE(c->request("GET", ""));
  const auto reqs = ctl_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["url"], "/api/last_seen");
  EXPECT_EQ(reqs[1]["url"], "//api/last_seen");
  EXPECT_EQ(reqs[2]["url"], "/");
}

TEST_F(ClientTest, AnEmptyControllerHostFailsAtOnceWithoutSending) {
  auto c = fast("", 2s, 2s, 2s, 5s);
  auto r = c->FetchAgents();
  ASSERT_FALSE(r);
  // The message is the transport's own text, not a classified "[...]" line, and the call returns
  // without a retry or any connection.
  EXPECT_EQ(r.error().message(),
            "Get \"https:///api/servers/agents\": http: no Host in request URL");
  EXPECT_TRUE(sleeps_.empty()) << "not retried";
  EXPECT_EQ(apiRequests(), 0u);
}

// A 401 is final: one request and no back-off.
TEST_F(ClientTest, UnauthorisedReturnsAfterOneAttempt) {
  auto c = fromConfig();
  c->Token = "wrong";
  auto r = c->FetchAgents();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "[auth] HTTP 401 from " + ctl_.host() +
                                     "/api/servers/agents — TOKEN is invalid or missing. Check "
                                     "TOKEN in config");
  EXPECT_EQ(apiRequests(), 1u);
  EXPECT_TRUE(sleeps_.empty());
}

// With count -1, every request here gets the 503. After four attempts, the caller gets the short
// "controller http 503" text, not a classifyHTTPError line.
TEST_F(ClientTest, RetriedStatusesBackOffAfterEveryAttempt) {
  ctl_.Fault({{"path", "/api/servers/agents"}, {"status", 503}, {"count", -1}});
  auto c = fromConfig();
  auto r = c->FetchAgents();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "controller http 503");
  EXPECT_EQ(apiRequests(), 4u);
  expectBackoffs(4);
}

TEST_F(ClientTest, RetriedStatusesThenSuccess) {
  // Three one-shot faults, each used by one request, then the queued message is served: three
  // back-offs, and none after the success.
  ctl_.Fault({{"path", "/api/last_seen"}, {"status", 502}, {"count", 1}});
  ctl_.Fault({{"path", "/api/last_seen"}, {"status", 429}, {"count", 1}});
  ctl_.Fault({{"path", "/api/last_seen"}, {"status", 504}, {"count", 1}});
  ctl_.QueueMessage("recheck");
  auto c = fromConfig();
  auto r = c->SendLastSeenMsg();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "recheck");
  expectBackoffs(3);
}

TEST_F(ClientTest, OtherStatusesAreClassifiedAtOnce) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // Host and path joined, as every HTTP-status message prints them.
  const std::string p = ctl_.host() + "/api/servers/agents";
  const Case cases[] = {
      {403, " forbidden ", "[auth] HTTP 403 from " + p +
                               " — access denied. Token may be wrong, or server IP not "
                               "registered in controller. Response: forbidden"},
      {500, "oops", "[server] HTTP 500 from " + p +
                        " — controller internal error. Check controller logs. Response: oops"},
      {521, "", "[cloudflare] HTTP 521 from " + p +
                    " — Cloudflare error. Controller's origin server may be down"},
      {418, "short and stout", "[http] HTTP 418 from " + p + ": short and stout"},
  };
  auto c = fromConfig();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.status);
    // Cleared for each case, so the request count below is for this status alone.
    ctl_.Reset();
    ctl_.Fault({{"path", "/api/servers/agents"}, {"status", cs.status}, {"body", cs.body}});
    auto r = c->FetchAgents();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), cs.want);
    EXPECT_EQ(apiRequests(), 1u);
  }
  EXPECT_TRUE(sleeps_.empty());
}

// A redirect could carry the token elsewhere; it is reported, never followed.
TEST_F(ClientTest, RedirectsAreReportedNotFollowed) {
  // The location is never followed: one request, no back-off, and the 302 lands in the generic
  // "[http]" row with its body.
  ctl_.Fault({{"path", "/api/servers/agents"},
              {"status", 302},
              {"location", "http://127.0.0.1:1/api/servers/agents"},
              {"body", "moved"}});
  auto r = fromConfig()->FetchAgents();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "[http] HTTP 302 from " + ctl_.host() + "/api/servers/agents: moved");
  EXPECT_EQ(apiRequests(), 1u);
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(ClientTest, BodyLimitIsExactAndFailuresAreRetriedAndLogged) {
  auto c = fromConfig();
  // At exactly the 256 KiB limit for /api/last_seen, the body is read whole.
  ctl_.Fault({{"path", "/api/last_seen"}, {"bodyBytes", 262144}});
  auto body = c->request("GET", "/api/last_seen");
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(body->size(), 262144u);
  EXPECT_TRUE(sleeps_.empty());

  logging::Capture cap;
  // One byte over, on every request: each of the four attempts fails, is logged and backs off.
  ctl_.Fault({{"path", "/api/last_seen"}, {"bodyBytes", 262145}, {"count", -1}});
  // Given without the slash, yet the message and the log show the normalised URL.
  body = c->request("GET", "api/last_seen");
  ASSERT_FALSE(body);
  const std::string url = "https://" + ctl_.host() + "/api/last_seen";
  const std::string want = "response body exceeded limit for " + url + " (limit=262144 bytes)";
  EXPECT_EQ(body.error().message(), want);
  const std::string line = "[controller] response read failed for GET " + url + ": " + want + "\n";
  EXPECT_EQ(cap.Messages(), line + line + line + line);
  expectBackoffs(4);
}

TEST_F(ClientTest, AnErrorStatusWithAnOversizedBodyIsAReadFailure) {
  // The size limit applies before the status is classified: a 500 with an oversized body is a
  // retried read failure, not the "[server]" message.
  ctl_.Fault({{"path", "/api/version"}, {"status", 500}, {"bodyBytes", 300000}, {"count", -1}});
  logging::Capture cap;
  auto r = fromConfig()->SendVersion("1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "response body exceeded limit for https://" + ctl_.host() +
                                     "/api/version (limit=262144 bytes)");
  expectBackoffs(4);
}

// Only a zone list may pass 2 MiB: a large agent's zones come in one answer.
TEST_F(ClientTest, OnlyZoneListsPassTwoMebibytes) {
  ctl_.Fault({{"path", "/api/servers/agents"}, {"bodyBytes", 2097153}, {"count", -1}});
  ctl_.Fault({{"path", "/api/zones/agent"}, {"bodyBytes", 2097153}, {"count", -1}});
  logging::Capture cap;
  auto a = fromConfig()->FetchAgents();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "response body exceeded limit for https://" + ctl_.host() +
                                     "/api/servers/agents (limit=2097152 bytes)");
  // Read whole; the padded object it holds is then the wrong shape for a list.
  auto z = fromConfig()->FetchAgentZones("ns1");
  ASSERT_FALSE(z);
  // The error now comes from decoding, so the oversized body passed the 128 MiB zone limit.
  EXPECT_EQ(z.error().message(), "json: cannot read object as a list of objects");
}

TEST_F(ClientTest, ADroppedAnswerIsAReadFailure) {
  // The controller closes the connection mid-body: the caller gets the bare "unexpected EOF", the
  // log line names the URL, and all four attempts back off.
  ctl_.Fault({{"path", "/api/servers/agents"}, {"closeMidBody", true}, {"count", -1}});
  logging::Capture cap;
  auto r = fromConfig()->FetchAgents();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unexpected EOF");
  EXPECT_NE(cap.Messages().find("[controller] response read failed for GET https://" +
                                ctl_.host() + "/api/servers/agents: unexpected EOF\n"),
            std::string::npos);
  expectBackoffs(4);
}

// Transport failures from real conditions: which row they land in, and whether they are tried
// again.
TEST_F(ClientTest, TransportFailuresLandInTheirRows) {
  // The failures come from real conditions. A closed port is refused, the hang port stalls the TLS
  // handshake, and the port of full stalls the connect. The good host serves either with a delay
  // or with a certificate that is not trusted.
  testing::FullListener full;
  const std::string refused = "127.0.0.1:" + std::to_string(testing::ClosedPort());
  const std::string hang = "127.0.0.1:" + std::to_string(ctl_.hangPort());
  const std::string blackhole = "127.0.0.1:" + std::to_string(full.port);
  const std::string good = ctl_.host();
  struct Case {
    std::string name;
    std::string host;
    nlohmann::json fault;
    bool trustCert;
    std::string want;
    // 1 for failures returned at once, 4 for those retried; the loop turns this into the expected
    // number of waits.
    std::size_t attempts;
    // The limit under test is short; the others leave room for a slow (sanitised) build.
    nanoseconds connect = 5s, tls = 5s, headers = 5s;
  };
  const std::string agents = "\"https://" + good + "/api/servers/agents\"";
  // Only the limit a case provokes is cut to 300ms. The certificate case checks only a prefix,
  // since the failure text follows it.
  const Case cases[] = {
      {"refused", refused, nullptr, true,
       "[connect] " + refused + " refused connection on port 443 — is the controller running?", 1},
      {"tls handshake never ends", hang, nullptr, true,
       "[tls] TLS handshake failed with " + hang + ": Get \"https://" + hang +
           "/api/servers/agents\": net/http: TLS handshake timeout — possible TLS version "
           "mismatch or cert issue",
       4, 5s, 300ms, 5s},
      {"connect times out", blackhole, nullptr, true,
       "[connect] connection to " + blackhole + " timed out — firewall blocking port 443?", 4,
       300ms, 5s, 5s},
      {"no response head", good, {{"path", "/api/servers/agents"}, {"delayMs", 3000}, {"count", -1}},
       true,
       "[network] GET " + good + " /api/servers/agents: Get " + agents +
           ": net/http: timeout awaiting response headers",
       4, 5s, 5s, 300ms},
      {"untrusted certificate", good, nullptr, false, "[tls] certificate error for " + good, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sleeps_.clear();
    ctl_.Reset();
    if (!c.fault.is_null()) {
      ctl_.Fault(c.fault);
    }
    // An empty roots path leaves the controller's certificate unverifiable, which gives the
    // certificate row.
    net_.trustedRoots = c.trustCert ? ctl_.certFile() : "";
    auto cl = fast(c.host, c.connect, c.tls, c.headers, 10s);
    auto r = cl->FetchAgents();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    // Retried failures wait after every attempt, so these cases expect four waits.
    EXPECT_EQ(sleeps_.size(), c.attempts == 1 ? 0 : 4);
  }
  // One connection to the hang port for each attempt of its case.
  EXPECT_EQ(ctl_.Connections()["hang"], 4);
}

// Five calls share one connection, all over HTTP/2 and all advertising gzip.
TEST_F(ClientTest, ReusesOneConnectionAcrossCalls) {
  auto c = fromConfig();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(c->SendLastSeenMsg());
  }
  ASSERT_TRUE(c->SendZonesCount(3));
  std::set<int> conns;
  for (const auto& r : ctl_.Requests()) {
    conns.insert(r["conn"].get<int>());
    EXPECT_EQ(r["httpVersion"], "2.0");
    EXPECT_EQ(r["headers"]["accept-encoding"], "gzip");
  }
  EXPECT_EQ(conns.size(), 1u);
}

TEST(ClientHTTP1, WorksOverHTTP11) {
  // A controller that speaks only HTTP/1.1: the request still succeeds over 1.1, and the numeric
  // id 3 arrives as the string "3".
  TestController ctl({.http1Only = true});
  ctl.SetState({{"agents", {{{"id", 3}, {"name", "a"}, {"IP", "192.0.2.3"}}}}});
  config::Config cfg;
  cfg.Controller = ctl.host();
  cfg.Token = ctl.token();
  testing::ManualClock clock;
  auto r = NewFromConfig(cfg, ctl.ClientHost(clock))->FetchAgents();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].ID, "3");
  EXPECT_EQ(ctl.Requests()[0]["httpVersion"], "1.1");
}

TEST_F(ClientTest, InsecureAcceptsAnyCertificate) {
  // With no trusted roots at all, AllowInsecureCert still lets the fetch succeed; the capture
  // takes the warning.
  net_.trustedRoots.clear();
  config::Config cfg;
  cfg.Controller = ctl_.host();
  cfg.Token = ctl_.token();
  cfg.AllowInsecureCert = true;
  logging::Capture cap;
  auto r = NewFromConfig(cfg, host())->FetchAgents();
  EXPECT_TRUE(r) << r.error().message();
}

TEST_F(ClientTest, BindsTheConfiguredLocalAddress) {
  config::Config cfg;
  cfg.Controller = ctl_.host();
  cfg.Token = ctl_.token();
  cfg.BindIP = " 127.0.0.2 ";
  ASSERT_TRUE(NewFromConfig(cfg, host())->FetchAgents());
  // The bind address, trimmed, becomes the source address that the controller sees.
  EXPECT_EQ(ctl_.Requests()[0]["remoteAddress"], "127.0.0.2");
}

TEST_F(ClientTest, FallbackResolverFindsTheController) {
  testing::TempDir dir;
  // A resolver file that does not exist; the query count below shows the listed fallback resolver
  // answering.
  net_.resolvConf = dir.Join("missing-resolv.conf");
  DnsResponder dns(DnsResponder::Records{{"controller.test", {"127.0.0.1"}}});
  net_.fallbackResolvers = {dns.address()};

  const std::string port = std::to_string(ctl_.port());
  auto r = fromConfig("controller.test:" + port)->FetchAgents();
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_GT(dns.udpQueries(), 0);

  // An unknown name is NXDOMAIN: classified at once and not retried.
  r = fromConfig("missing.test:" + port)->FetchAgents();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "[dns] cannot resolve missing.test:" + port +
                                     " (NXDOMAIN) — check DNS or SERVER_HOSTNAME in config");
  EXPECT_TRUE(sleeps_.empty());

  // A SERVFAIL answer is a lookup failure, retried with four waits.
  dns.SetMode(DnsResponder::Mode::kServFail);
  r = fromConfig("controller.test:" + port)->FetchAgents();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("[dns] DNS lookup failed for controller.test:" + port))
      << r.error().message();
  EXPECT_EQ(sleeps_.size(), 4u);
}

}  // namespace
}  // namespace mhaven::controller

namespace mhaven::controller {
namespace {

TEST(ClientIPv6, ReachesAnIPv6ControllerFromAnIPv6Address) {
  TestController ctl({.listenHost = "::1"});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  config::Config cfg;
  cfg.Controller = ctl.host();  // "[::1]:<port>"
  cfg.Token = ctl.token();
  cfg.BindIP = "::1";
  testing::ManualClock clock;
  auto r = NewFromConfig(cfg, ctl.ClientHost(clock))->FetchAgents();
  cfg.BindIP = "127.0.0.2";
  // Binding an IPv4 address toward an IPv6 controller finds no suitable address and lands in the
  // generic "[network]" row with the transport text. It never reaches the controller, so
  // Requests()[0] below is the IPv6 request.
  auto wrongFamily = NewFromConfig(cfg, ctl.ClientHost(clock))->FetchAgents();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ctl.Requests()[0]["remoteAddress"], "::1");
  ASSERT_FALSE(wrongFamily);
  EXPECT_EQ(wrongFamily.error().message(),
            "[network] GET " + ctl.host() + " /api/servers/agents: Get \"https://" + ctl.host() +
                "/api/servers/agents\": dial tcp: address ::1: no suitable address found");
}

}  // namespace
}  // namespace mhaven::controller
