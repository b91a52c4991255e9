/*
 * Tests the network helpers in four areas. Backoff's jittered, capped exponential delay is
 * measured both through a manual clock and through a real sleep. The transient-failure classifier
 * and the errno-to-kind mapping are checked case by case, as is the detection of the address
 * family of a literal. The resolver uses the system configuration only when the resolv.conf file
 * exists and is non-empty; otherwise it queries local DNS responders given as its fallback list.
 * Resolver tests share a fixture that keeps both settings inside a temporary directory.
 */
#include "netx/netx.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <set>

#include "netx/errno_kind.h"
#include "support/dns_responder.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace mhaven::netx {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::DnsResponder;
using testing::TempDir;

// Each want is min(base * 2^attempt, cap): attempt 3 gives 150ms * 8 = 1200ms, under the cap,
// while attempt 5 gives 4800ms, cut to 3s. Attempt 62 checks that a huge exponent still ends at
// the cap.
TEST(Backoff, DelaysStayWithinNinetyToHundredPercent) {
  struct Case {
    int attempt;
    nanoseconds base, cap, want;
  };
  const Case cases[] = {
      {0, 150ms, 3s, 150ms}, {1, 150ms, 3s, 300ms}, {2, 150ms, 3s, 600ms},
      {3, 150ms, 3s, 1200ms}, {5, 150ms, 3s, 3s},   {62, 150ms, 3s, 3s},
      {0, 1ns, 3s, 1ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    // Starting lo at the maximum and hi at zero lets the first sample set both.
    nanoseconds lo = nanoseconds::max(), hi = nanoseconds::zero();
    for (int i = 0; i < 300; ++i) {
      testing::ManualClock clock;
      // The manual clock records the requested sleep instead of sleeping, so 300 draws cost no
      // time.
      Backoff(c.attempt, c.base, c.cap, SystemRandom(), clock);
      ASSERT_EQ(clock.sleeps.size(), 1u);
      const nanoseconds slept = clock.sleeps[0];
      lo = std::min(lo, slept);
      hi = std::max(hi, slept);
    }
    EXPECT_LE(hi, c.want);
    // lo * 10 > want * 9 means lo is above 90% of want without fractional durations. For want
    // 300ms, every draw must exceed 270ms.
    EXPECT_GT(lo * 10, c.want * 9);
    // For want 1ns the 90 to 100% window holds only 1ns, so no spread can be demanded there.
    if (c.want > 1ms) {
      EXPECT_LT(lo, hi) << "the delay should be jittered";
    }
  }
}

TEST(Backoff, RealSleepKeepsItsBounds) {
  const auto start = std::chrono::steady_clock::now();
  Backoff(0, 150ms, 3s, SystemRandom(), RealClock());
  const auto took = std::chrono::steady_clock::now() - start;
  // 135ms is 90% of the 150ms delay for attempt 0.
  EXPECT_GT(took, 135ms);
  EXPECT_LT(took, 250ms);  // at most 150 ms, plus scheduling slack
}

// By these cases a failure is transient when either trailing flag is set or its kind is kReset. No
// other kind qualifies on its own, and the text is never consulted.
TEST(IsTransientNet, TimeoutsResetsAndServerFailuresAreTransient) {
  using K = FailureKind;
  struct Case {
    NetFailure f;
    bool want;
  };
  const Case cases[] = {
      {{}, false},
      {{K::kOther, "", true, false}, true},
      {{K::kOther, "", false, true}, true},
      {{K::kRefused, "Get \"https://h/api\": dial tcp 127.0.0.1:443: connect: connection refused"},
       false},
      {{K::kReset,
        "Get \"https://h/api\": read tcp 1.2.3.4:5->6.7.8.9:443: read: connection reset by peer"},
       true},
      {{K::kReset, "Post \"https://h/api\": write tcp a->b: write: broken pipe"}, true},
      {{K::kTLSHandshakeTimeout, "Get \"https://h/api\": net/http: TLS handshake timeout", true,
        false},
       true},
      {{K::kLookupFailed,
        "Get \"https://h/api\": dial tcp: lookup h on 127.0.0.53:53: server misbehaving", false, true},
       true},
      // A resolver with no servers stays without them.
      {{K::kLookupFailed, "Get \"https://h/api\": dial tcp: lookup h: no DNS servers"}, false},
      {{K::kNoSuchHost, "Get \"https://h/api\": dial tcp: lookup h on 127.0.0.53:53: no such host"},
       false},
      {{K::kNoRoute, "Get \"https://h/api\": dial tcp 10.0.0.1:443: connect: no route to host"},
       false},
      {{K::kCertificate,
        "Get \"https://h/api\": tls: failed to verify certificate: x509: unknown authority"},
       false},
      {{K::kEOF, "Get \"https://h/api\": unexpected EOF"}, false},
      // The kind alone carries no time-out: only the flag does.
      {{K::kHeaderTimeout, "Get \"https://h/api\": net/http: timeout awaiting response headers"},
       false},
      {{K::kHeaderTimeout, "Get \"https://h/api\": net/http: timeout awaiting response headers",
        true, false},
       true},
      // Nor does the text: words in it decide nothing.
      {{K::kOther, "Get \"https://h/api\": connection reset by peer, server misbehaving"}, false},
  };
  // Tracing the text names the failing case, since several cases share a kind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.f.text);
    EXPECT_EQ(IsTransientNet(c.f), c.want);
  }
}

TEST(ErrnoKind, ConnectReadAndWriteErrors) {
  struct Case {
    int err;
    FailureKind want;
  };
  // ETIMEDOUT, ECONNABORTED and 0 have no kind of their own and fall to kOther.
  const Case cases[] = {
      {ECONNREFUSED, FailureKind::kRefused},      {EHOSTUNREACH, FailureKind::kNoRoute},
      {ENETUNREACH, FailureKind::kNetUnreachable}, {ECONNRESET, FailureKind::kReset},
      {EPIPE, FailureKind::kReset},               {ETIMEDOUT, FailureKind::kOther},
      {ECONNABORTED, FailureKind::kOther},        {0, FailureKind::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(errnoKind(c.err), c.want);
  }
}

TEST(LiteralFamily, OnlyPlainAddressesCount) {
  struct Case {
    std::string_view in;
    int want;
  };
  // Surrounding whitespace is trimmed. A zone suffix such as %lo, an octet of 256, a name and an
  // empty string all give 0.
  const Case cases[] = {
      {"127.0.0.2", AF_INET}, {"  127.0.0.2 \t", AF_INET}, {"::1", AF_INET6},
      {"2001:db8::5", AF_INET6}, {"fe80::1%lo", 0},       {"lo", 0},
      {"", 0},                   {"127.0.0.256", 0},       {"controller.test", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(literalFamily(c.in), c.want);
  }
}

// Points the resolver configuration and the fallback list somewhere safe for one test.
class ResolverTest : public ::testing::Test {
 protected:
  // The resolv.conf path points into an empty temporary directory, so the system resolver is
  // chosen only after a test writes that file.
  void SetUp() override {
    host_.resolvConf = dir_.Join("resolv.conf");
    // Nothing outside this machine may ever be asked, even if a test forgets to set a list.
    host_.fallbackResolvers = {"127.0.0.1:1"};
  }

  TempDir dir_;
  HostParts host_;
};

// A missing file and an empty file both lead to the fallback resolver; only a file with content
// selects the system one.
TEST_F(ResolverTest, ResolverConfigurationMustExistAndHoldSomething) {
  EXPECT_FALSE(resolvConfExists(host_.resolvConf));
  EXPECT_FALSE(NewResolverWithFallback(host_)->IsSystem());
  testing::WriteFile(host_.resolvConf, "");
  EXPECT_FALSE(resolvConfExists(host_.resolvConf)) << "an empty file counts as missing";
  EXPECT_FALSE(NewResolverWithFallback(host_)->IsSystem());
  testing::WriteFile(host_.resolvConf, "nameserver 127.0.0.1\n");
  EXPECT_TRUE(resolvConfExists(host_.resolvConf));
  auto r = NewResolverWithFallback(host_);
  EXPECT_TRUE(r->IsSystem());
  // The system resolver answers names of the hosts file without asking any server.
  auto l = r->Lookup("localhost", AF_INET, 5s);
  ASSERT_FALSE(l.failure) << l.failure->text;
  // front() is reached only after the failure check, so the list is not empty here.
  EXPECT_EQ(l.addrs.front(), "127.0.0.1");
}

// Four servers stand in for the four public ones; every query draws one at random.
TEST_F(ResolverTest, FallbackQueriesSpreadOverEveryServer) {
  std::vector<std::unique_ptr<DnsResponder>> servers;
  // Clearing drops the unreachable placeholder from SetUp, leaving just the four responders as
  // candidates.
  host_.fallbackResolvers.clear();
  for (int i = 0; i < 4; ++i) {
    servers.push_back(std::make_unique<DnsResponder>(
        std::map<std::string, std::vector<std::string>>{{"controller.test", {"127.0.0.1"}}}));
    host_.fallbackResolvers.push_back(servers.back()->address());
  }
  auto r = NewResolverWithFallback(host_);
  ASSERT_FALSE(r->IsSystem());
  // If each query picks uniformly, one server misses all 40 with chance 0.75^40, about 1e-5, so
  // the later check is not flaky.
  for (int i = 0; i < 40; ++i) {
    auto l = r->Lookup("controller.test", AF_UNSPEC, 5s);
    ASSERT_FALSE(l.failure) << l.failure->text;
    ASSERT_EQ(l.addrs, std::vector<std::string>{"127.0.0.1"});
  }
  for (const auto& s : servers) {
    EXPECT_GT(s->udpQueries(), 0) << s->address() << " was never asked";
  }
}

// Each failure's text and kind are checked together with IsTransientNet. A missing name is final,
// while a server failure or a timeout is transient.
TEST_F(ResolverTest, FallbackFailuresAreWordedForTheClassifier) {
  DnsResponder dns(DnsResponder::Records{{"controller.test", {"127.0.0.1"}}});
  host_.fallbackResolvers = {dns.address()};
  auto r = NewResolverWithFallback(host_);

  auto l = r->Lookup("missing.test", AF_UNSPEC, 5s);
  ASSERT_TRUE(l.failure);
  EXPECT_EQ(l.failure->text, "lookup missing.test on " + dns.address() + ": no such host");
  EXPECT_EQ(l.failure->kind, FailureKind::kNoSuchHost);
  EXPECT_FALSE(IsTransientNet(*l.failure));

  // A family the name has no address of.
  l = r->Lookup("controller.test", AF_INET6, 5s);
  ASSERT_TRUE(l.failure);
  EXPECT_EQ(l.failure->text, "address controller.test: no suitable address found");
  EXPECT_EQ(l.failure->kind, FailureKind::kNoSuitableAddress);

  dns.SetMode(DnsResponder::Mode::kServFail);
  l = r->Lookup("controller.test", AF_UNSPEC, 5s);
  ASSERT_TRUE(l.failure);
  EXPECT_EQ(l.failure->text, "lookup controller.test on " + dns.address() + ": server misbehaving");
  EXPECT_EQ(l.failure->kind, FailureKind::kLookupFailed);
  EXPECT_TRUE(IsTransientNet(*l.failure));

  // A silent server answers nothing, so only the 700ms deadline can end the lookup. The 1500ms
  // bound allows slack while still catching a lookup that waits far past it.
  dns.SetMode(DnsResponder::Mode::kSilent);
  const auto start = std::chrono::steady_clock::now();
  l = r->Lookup("controller.test", AF_UNSPEC, 700ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(l.failure);
  EXPECT_EQ(l.failure->text, "lookup controller.test on " + dns.address() + ": i/o timeout");
  EXPECT_EQ(l.failure->kind, FailureKind::kLookupTimeout);
  EXPECT_TRUE(l.failure->timeout);
  EXPECT_LT(took, 1500ms) << "the lookup must end at its deadline";
}

TEST_F(ResolverTest, FallbackAsksAgainOverTcpWhenTheAnswerIsTruncated) {
  DnsResponder dns(DnsResponder::Records{{"controller.test", {"127.0.0.1", "127.0.0.3"}}});
  // With truncation forced, both addresses can only arrive through the TCP retry, which tcpQueries
  // confirms.
  dns.SetTruncateUdp(true);
  host_.fallbackResolvers = {dns.address()};
  auto l = NewResolverWithFallback(host_)->Lookup("controller.test", AF_INET, 5s);
  ASSERT_FALSE(l.failure) << l.failure->text;
  EXPECT_EQ(l.addrs, (std::vector<std::string>{"127.0.0.1", "127.0.0.3"}));
  EXPECT_GT(dns.tcpQueries(), 0);
}

// Every lookup must succeed even though the failing server is listed and gets queried. A server
// failure therefore has to lead to another server within the same lookup.
TEST_F(ResolverTest, FallbackTriesAnotherServerAfterAFailure) {
  DnsResponder good(DnsResponder::Records{{"controller.test", {"127.0.0.1"}}});
  DnsResponder bad(DnsResponder::Records{{"controller.test", {"127.0.0.9"}}});
  bad.SetMode(DnsResponder::Mode::kServFail);
  host_.fallbackResolvers = {bad.address(), good.address()};
  auto r = NewResolverWithFallback(host_);
  for (int i = 0; i < 20; ++i) {
    auto l = r->Lookup("controller.test", AF_UNSPEC, 10s);
    ASSERT_FALSE(l.failure) << l.failure->text;
    EXPECT_EQ(l.addrs, std::vector<std::string>{"127.0.0.1"});
  }
  EXPECT_GT(bad.udpQueries(), 0);
}

}  // namespace
}  // namespace mhaven::netx
