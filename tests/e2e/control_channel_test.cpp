// The daemon's own control-channel client against a real BIND secondary: the answers rndc would
// print, over one connection, with the key from /etc/bind/rndc.key.
#include "bind/control_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/process.h"
#include "support/bind_harness.h"
#include "support/private_ns.h"
#include "support/temp_dir.h"

namespace mhaven::testing {
namespace {

using namespace std::chrono_literals;
using bind::control::Channel;

// Each test starts its own BIND harness with a.test and b.test and reads the control endpoint and
// key from the packaged rndc files. Without private namespaces the tests are skipped.
class ControlChannelE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InPrivateNamespaces()) {
      GTEST_SKIP() << "needs root for private namespaces";
    }
    auto bind = BindHarness::Start(tmp_.path(), {"a.test", "b.test"});
    ASSERT_TRUE(bind.has_value()) << bind.error().message();
    // The harness is kept for the whole test, because addzone renders zone text from it.
    bind_.emplace(std::move(*bind));
    auto ep = bind::control::FindEndpoint("/etc/bind/rndc.conf", "/etc/bind/rndc.key");
    ASSERT_TRUE(ep.has_value()) << ep.error().message();
    endpoint_ = *ep;
  }

  // Keeps the rendered zone text from its first '{' on and puts the zone name in front, giving
  // "addzone NAME { ... }".
  std::string addzone(std::string_view zone, std::string_view master) const {
    std::string z = bind_->Render(zone, master);
    return "addzone " + std::string(zone) + " " + z.substr(z.find('{'));
  }

  TempDir tmp_;
  std::optional<BindHarness> bind_;
  bind::control::Endpoint endpoint_;
};

// A Channel only reconnects after an exchange failed, and then reports that failure: every
// command answering means they all went over the first connection.
TEST_F(ControlChannelE2E, AnswersAsRndcDoesOverOneConnection) {
  Channel ch(endpoint_, 10s);
  auto status = ch.Command("status");
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_TRUE(status->ok);
  EXPECT_NE(status->text.find("boot time: "), std::string::npos) << status->text;

  auto add = ch.Command(addzone("a.test", kPrimary2));
  ASSERT_TRUE(add.has_value()) << add.error().message();
  EXPECT_TRUE(add->ok) << add->text;
  EXPECT_EQ(WaitForAnswer("a.test", "TXT", PrimaryTxt(kPrimary2), 10s), PrimaryTxt(kPrimary2));

  // A refusal by BIND comes back as an answer with ok false and its text ("already exists"). Only
  // failures to exchange, such as a wrong key or a refused connect, are errors.
  auto again = ch.Command(addzone("a.test", kPrimary2));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_FALSE(again->ok);
  EXPECT_EQ(again->text, "already exists");

  auto missing = ch.Command("delzone nope.test");
  ASSERT_TRUE(missing.has_value()) << missing.error().message();
  EXPECT_FALSE(missing->ok);
  EXPECT_NE(missing->text.find("not found"), std::string::npos) << missing->text;

  auto del = ch.Command("delzone a.test");
  ASSERT_TRUE(del.has_value()) << del.error().message();
  EXPECT_TRUE(del->ok) << del->text;
  EXPECT_EQ(WaitForAnswer("a.test", "SOA", "", 10s), "");
}

TEST_F(ControlChannelE2E, AWrongKeyIsRefusedAndBindGoneIsAnError) {
  bind::control::Endpoint wrong = endpoint_;
  // Flipping the lowest bit of the first secret byte makes the key differ by one bit, enough for
  // the exchange to fail.
  wrong.key.secret[0] = static_cast<char>(wrong.key.secret[0] ^ 1);
  Channel bad(wrong, 10s);
  auto r = bad.Command("status");
  EXPECT_FALSE(r.has_value());

  bind::control::Endpoint closed = endpoint_;
  // Nothing listens on port 9, so the connect fails within the 2-second timeout and the error
  // names it.
  closed.port = 9;
  Channel none(closed, 2s);
  auto n = none.Command("status");
  ASSERT_FALSE(n.has_value());
  EXPECT_NE(n.error().message().find("connect"), std::string::npos) << n.error().message();
}

// Figures, not a timed test: what one command costs over the daemon's connection, as one rndc
// process each, and as four rndc processes in flight at once. Run with
// --gtest_also_run_disabled_tests.
TEST_F(ControlChannelE2E, DISABLED_CostPerCommand) {
  // In order: kChannel zones are added over one channel. The first kRndc are deleted with one rndc
  // process each, the next kRndc by kInFlight parallel workers, and the rest over the channel
  // again.
  constexpr int kChannel = 2000;
  constexpr int kRndc = 200;
  constexpr int kInFlight = 4;
  auto name = [](int i) { return "z" + std::to_string(i) + ".test"; };
  using Clock = std::chrono::steady_clock;
  auto msEach = [](Clock::duration d, int n) {
    return std::chrono::duration<double, std::milli>(d).count() / n;
  };

  Channel ch(endpoint_, 10s);
  auto t0 = Clock::now();
  for (int i = 0; i < kChannel; ++i) {
    auto r = ch.Command(addzone(name(i), kPrimary2));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->ok) << r->text;
  }
  const double addChannel = msEach(Clock::now() - t0, kChannel);

  t0 = Clock::now();
  for (int i = 0; i < kRndc; ++i) {
    ASSERT_TRUE(Rndc({"delzone", name(i)}).has_value());
  }
  const double delRndc = msEach(Clock::now() - t0, kRndc);

  t0 = Clock::now();
  {
    std::vector<std::jthread> workers;
    std::atomic<int> failed{0};
    for (int w = 0; w < kInFlight; ++w) {
      workers.emplace_back([&, w] {
        // Worker w takes kRndc+w and then every kInFlight-th name: worker 1 takes 201, 205, ...
        // 397. Together the workers cover 200 to 399 with no overlap.
        for (int i = kRndc + w; i < 2 * kRndc; i += kInFlight) {
          if (!Rndc({"delzone", name(i)})) {
            ++failed;
          }
        }
      });
    }
    // Clearing the jthreads joins them, so the time measured covers every worker and failed is
    // read only after all have finished.
    workers.clear();
    ASSERT_EQ(failed.load(), 0);
  }
  const double delParallel = msEach(Clock::now() - t0, kRndc);

  // BIND drops a control connection left idle while the rndc processes ran: a new one.
  ch.Close();
  t0 = Clock::now();
  for (int i = 2 * kRndc; i < kChannel; ++i) {
    auto r = ch.Command("delzone " + name(i));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // Divides by the 1600 deletes (400 to 1999) actually sent here, not by kChannel.
  const double delChannel = msEach(Clock::now() - t0, kChannel - 2 * kRndc);

  std::printf(
      "ms per command: addzone over one connection %.2f; delzone over one connection %.2f, as "
      "one rndc process each %.2f, as %d rndc processes in flight %.2f\n",
      addChannel, delChannel, delRndc, kInFlight, delParallel);
}

}  // namespace
}  // namespace mhaven::testing
