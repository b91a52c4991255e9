// The control-channel transport against a stand-in BIND on loopback that speaks the signed
// protocol: how it uses connections, and what it does when the channel cannot be used.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "common/fd.h"
#include "bind/control_channel.h"
#include "bind/runtime.h"
#include "logging/logging.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace mhaven::bind {
namespace {

using namespace std::chrono_literals;
using bind::control::Key;
using bind::control::Value;
using mhaven::testing::ReadFile;
using mhaven::testing::TempDir;
using mhaven::testing::WriteFile;

const Key kKey{"rndc-key", "hmac-sha256", "0123456789abcdef0123456789abcdef"};

// Reads exactly n bytes within two seconds; false on close, error or time-out.
bool readExactly(int fd, std::string& out, std::size_t n) {
  out.assign(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) {
      return false;
    }
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) {
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// How the stand-in answers the commands after a connection's first request (the nonce's).
enum class Answers {
  Matching,   // as BIND does: `_rpl` 1 and the request's `_ser`
  Stale,      // with the serial of the request before: an answer left over from earlier
  Reflected,  // the request itself, sent back
};

// Answers every command with success and the command's text, except "addzone dup.test ..."
// ("already exists"). It checks each request's signature and, after the first, its nonce; a
// request that fails either is not answered (the connection is closed, as BIND does).
class StandInBind {
 public:
  // `perConnection`: how many requests a connection serves before the stand-in closes it (0: no
  // limit). `key`: the key it signs its answers with.
  StandInBind(int perConnection, Key key, Answers answers = Answers::Matching)
      : perConnection_(perConnection), key_(std::move(key)), answers_(answers) {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }

  std::uint16_t port() const { return port_; }
  // While set, answers are signed with another key, so that no connection can be opened.
  void SetBroken(bool broken) { broken_ = broken; }
  int connections() const { return connections_; }
  int commands() const { return commands_; }

 private:
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        continue;
      }
      Fd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) {
        continue;
      }
      ++connections_;
      converse(c.get());
    }
  }

  void converse(int fd) {
    const std::string nonce = fmt::format("{}", 1000 + connections_);
    for (int served = 0; perConnection_ == 0 || served < perConnection_; ++served) {
      std::string head;
      std::string body;
      if (!readExactly(fd, head, 4)) {
        return;
      }
      std::uint32_t len = 0;
      for (const char ch : head) {
        len = (len << 8) | static_cast<unsigned char>(ch);
      }
      if (!readExactly(fd, body, len)) {
        return;
      }
      auto req = bind::control::VerifiedResponse(kKey, body);
      if (!req) {
        return;
      }
      const Value* ctrl = req->find("_ctrl");
      const Value* carried = ctrl != nullptr ? ctrl->find("_nonce") : nullptr;
      if (served > 0 && (carried == nullptr || carried->binary != nonce)) {
        return;
      }
      const std::string command = req->find("_data")->find("type")->binary;
      std::vector<std::pair<std::string, Value>> data = {{"type", Value::Binary(command)}};
      if (command.starts_with("addzone dup.test ")) {
        data.emplace_back("result", Value::Binary("18"));
        data.emplace_back("err", Value::Binary("already exists"));
      } else {
        data.emplace_back("result", Value::Binary("0"));
        data.emplace_back("text", Value::Binary("did " + command));
      }
      if (command != "null") {
        ++commands_;
      }
      const Value* serial = ctrl != nullptr ? ctrl->find("_ser") : nullptr;
      std::string ser = serial != nullptr ? serial->binary : "";
      if (served > 0 && answers_ == Answers::Stale) {
        ser = std::to_string(std::stoul(ser) - 1);
      }
      Key signer = key_;
      if (broken_) {
        signer.secret[0] = signer.secret[0] == 'X' ? 'Y' : 'X';
      }
      auto answer = bind::control::SignedMessage(
          signer, Value::Table({{"_ctrl", Value::Table({{"_ser", Value::Binary(ser)},
                                                      {"_rpl", Value::Binary("1")},
                                                      {"_nonce", Value::Binary(nonce)}})},
                              {"_data", Value::Table(std::move(data))}}));
      if (answer && served > 0 && answers_ == Answers::Reflected) {
        answer = head + body;
      }
      if (!answer || ::send(fd, answer->data(), answer->size(), MSG_NOSIGNAL) < 0) {
        return;
      }
    }
  }

  int perConnection_;
  Key key_;
  Answers answers_;
  Fd listener_;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> commands_{0};
  std::atomic<bool> broken_{false};
  std::jthread thread_;
};

bind::control::Endpoint endpointAt(std::uint16_t port) {
  return bind::control::Endpoint{kKey, "127.0.0.1", port};
}

const std::vector<ControlCommand> kBatch = {
    {"addzone", "a.test", "{ type slave; };"},
    {"addzone", "dup.test", "{ type slave; };"},
    {"delzone", "b.test"},
    {"retransfer", "c.test"},
};

void expectBatchAnswered(const std::vector<ControlReply>& got) {
  ASSERT_EQ(got.size(), kBatch.size());
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[0].text, "did addzone a.test { type slave; };");
  EXPECT_FALSE(got[1].ok);
  EXPECT_EQ(got[1].text, "already exists");
  EXPECT_TRUE(got[2].ok);
  EXPECT_EQ(got[2].text, "did delzone b.test");
  EXPECT_TRUE(got[3].ok);
}

TEST(ChannelControl, ManyCommandsShareAConnectionAndAClosedOneIsReopened) {
  struct Case {
    std::string name;
    int perConnection;
    int wantConnections;
  };
  const Case cases[] = {
      {"BIND keeps the connection", 0, 1},
      // The nonce fetch and one command per connection: every later command first meets the
      // closed connection, then goes through on a new one.
      {"BIND closes after each command", 2, 4},
      {"BIND closes after three commands", 4, 2},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInBind bind(c.perConnection, kKey);
    auto control = NewChannelControl(endpointAt(bind.port()), dir.Join("no-rndc"));
    expectBatchAnswered(control->Send(kBatch));
    EXPECT_EQ(bind.connections(), c.wantConnections);
    EXPECT_EQ(bind.commands(), 4);
  }
}

// A signed message proves only that it was made with the key: one that does not answer the
// command just sent is refused, the connection given up, and the command reported as failed
// (retried at the next tick), never taken for BIND's word on it.
TEST(ChannelControl, AnswersToAnotherRequestAreRefused) {
  struct Case {
    std::string name;
    Answers answers;
    std::string reason;
  };
  const Case cases[] = {
      {"an answer left over from the request before", Answers::Stale, "answer to request"},
      {"the request sent back", Answers::Reflected, "message is not an answer"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInBind bind(0, kKey, c.answers);
    auto control = NewChannelControl(endpointAt(bind.port()), dir.Join("no-rndc"));
    const auto got = control->Send(kBatch);
    ASSERT_EQ(got.size(), kBatch.size());
    for (const auto& r : got) {
      EXPECT_FALSE(r.ok);
      EXPECT_NE(r.text.find(c.reason), std::string::npos) << r.text;
    }
    // Each refusal drops the connection: the first command is tried again on a new one, the
    // others each open their own.
    EXPECT_EQ(bind.connections(), 5);
  }
}

// A mass retransfer, in any mode: one connection for the whole batch, names the validator refuses
// left out, nothing logged when BIND took them all; a stop requested first sends nothing and
// counts what it skipped.
TEST(ChannelControl, RetransfersShareAConnectionAndAStopSkipsThem) {
  TempDir dir;
  StandInBind bind(0, kKey);
  auto control = NewChannelControl(endpointAt(bind.port()), dir.Join("no-rndc"), RealClock(), "writer");
  logging::Capture cap;
  Retransfer(*control, {"A.Test.", "bad zone", "b.test", "c.test"});
  EXPECT_EQ(bind.commands(), 3);
  EXPECT_EQ(bind.connections(), 1);
  EXPECT_EQ(cap.Messages(), "");

  std::stop_source stop;
  stop.request_stop();
  Retransfer(*control, {"a.test", "b.test"}, stop.get_token());
  EXPECT_EQ(bind.commands(), 3);
  EXPECT_EQ(cap.Messages(), "[writer] shutting down: skipped 2 retransfer(s) not yet started\n");
}

// A stand-in rndc in `dir` that logs its arguments to `log` a line a call and answers "ok <verb>".
std::string workingRndc(const TempDir& dir, const std::string& log) {
  const std::string path = dir.Join("rndc-works");
  WriteFile(path, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{}'\necho \"ok $1\"\n", log), 0755);
  return path;
}

TEST(ChannelControl, WithoutAChannelRndcTakesOverOrEveryCommandFailsAtOnce) {
  TempDir dir;
  const std::string rndcLog = dir.Join("rndc.calls");
  const std::string works = workingRndc(dir, rndcLog);
  const std::string refused = dir.Join("rndc-refused");
  WriteFile(
      refused,
      fmt::format("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{}'\n"
                  "echo 'rndc: connect failed: 127.0.0.1#953: connection refused' >&2\nexit 1\n",
                  rndcLog),
      0755);
  Key wrong = kKey;
  wrong.secret[0] = 'X';
  StandInBind otherKey(0, wrong);
  const std::uint16_t closedPort = [] {
    StandInBind gone(0, kKey);
    return gone.port();
  }();

  struct Case {
    std::string name;
    std::uint16_t port;
    std::string rndc;
    bool rndcTakesOver;
  };
  const Case cases[] = {
      {"answers signed with another key, rndc works", otherKey.port(), works, true},
      {"nothing listening, rndc works", closedPort, works, true},
      {"nothing listening, rndc refused too", closedPort, refused, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(rndcLog.c_str());
    auto control = NewChannelControl(endpointAt(c.port), c.rndc);
    const auto got = control->Send(kBatch);
    ASSERT_EQ(got.size(), kBatch.size());
    if (c.rndcTakesOver) {
      EXPECT_EQ(ReadFile(rndcLog),
                "status\naddzone a.test { type slave; };\naddzone dup.test { type slave; };\n"
                "delzone b.test\nretransfer c.test\n");
      EXPECT_TRUE(got[2].ok);
      EXPECT_EQ(got[2].text, "ok delzone");
      // And for the pause: the next batch goes to rndc without trying the channel again.
      ::unlink(rndcLog.c_str());
      control->Send({{"status"}});
      EXPECT_EQ(ReadFile(rndcLog), "status\n");
    } else {
      // One probe, then every command fails with the channel's reason, without waiting for it
      // again and again.
      EXPECT_EQ(ReadFile(rndcLog), "status\n");
      for (const auto& r : got) {
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.text.find("connect"), std::string::npos) << r.text;
      }
    }
  }
}

// A channel that failed while rndc got through (BIND stalled, say) is tried again after a pause,
// longer each time it fails again at once, and every switch is logged.
TEST(ChannelControl, AChannelThatFailedIsTriedAgainAfterAPause) {
  TempDir dir;
  const std::string rndcLog = dir.Join("rndc.calls");
  const std::string works = workingRndc(dir, rndcLog);
  const auto takeRndcCalls = [&] {
    std::string calls = ::access(rndcLog.c_str(), F_OK) == 0 ? ReadFile(rndcLog) : "";
    ::unlink(rndcLog.c_str());
    return calls;
  };
  StandInBind bind(0, kKey);
  mhaven::testing::ManualClock clock;
  auto control = NewChannelControl(endpointAt(bind.port()), works, clock);
  logging::Capture cap;

  struct Step {
    std::string name;
    std::chrono::seconds wait;  // before the step
    bool broken;
    bool viaChannel;
    std::string pause;  // the pause logged when rndc takes over; "" when it does not
    bool back = false;  // the return to the channel is logged
  };
  const Step steps[] = {
      {"the channel works", 0s, false, true, ""},
      {"it fails: rndc takes over", 0s, true, false, "1m0s"},
      {"working again, but within the pause", 59s, false, false, ""},
      {"after the pause: back to the channel", 1s, false, true, "", true},
      {"it fails again: the pause starts afresh", 0s, true, false, "1m0s"},
      {"failing still when tried again", 60s, true, false, "2m0s"},
      {"and again", 120s, true, false, "4m0s"},
      {"and again", 240s, true, false, "8m0s"},
      {"up to the longest pause", 480s, true, false, "15m0s"},
      {"which it keeps", 900s, true, false, "15m0s"},
      {"within it", 899s, false, false, ""},
      {"after it", 1s, false, true, "", true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    clock.now += step.wait;
    bind.SetBroken(step.broken);
    cap.Clear();
    takeRndcCalls();
    const int before = bind.commands();
    const auto got = control->Send({{"delzone", "b.test"}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].ok) << got[0].text;
    const std::string log = cap.Messages();
    if (step.viaChannel) {
      EXPECT_EQ(bind.commands(), before + 1);
      EXPECT_EQ(takeRndcCalls(), "");
      EXPECT_EQ(log, step.back ? "[runtime] BIND's control channel answers again: commands go over it again\n" : "");
      continue;
    }
    EXPECT_EQ(bind.commands(), before);
    if (step.pause.empty()) {
      EXPECT_EQ(takeRndcCalls(), "delzone b.test\n");
      EXPECT_EQ(log, "");
      continue;
    }
    // The failed channel is judged by one status through rndc first.
    EXPECT_EQ(takeRndcCalls(), "status\ndelzone b.test\n");
    EXPECT_TRUE(log.starts_with("[runtime] BIND's control channel failed (")) << log;
    EXPECT_TRUE(log.ends_with(") where rndc succeeded: one rndc process per command; the channel is "
                              "tried again in " + step.pause + "\n"))
        << log;
  }
}

}  // namespace
}  // namespace mhaven::bind
