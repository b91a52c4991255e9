/*
 * Tests the zone-state checker in pieces: parsing BIND's JSON zone list into BindZone records,
 * classifying wanted zones with Assess and the stateful Tracker, grouping findings into report
 * lines, and writing findings to JSON and reading them back. Tracker keeps state between Update
 * calls, so each tracker case feeds its reads in time order, and the result of a read depends on
 * the reads before it. NoteMasterSerial amends an Assessment that Update has already returned. The
 * SOA tests build answers by hand from a real query. A loopback UDP FakeMaster on its own thread
 * checks that AskSerials keeps to its rate and its time-out.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/fd.h"
#include "zonestate/assess.h"
#include "zonestate/report.h"
#include "zonestate/soa.h"
#include "zonestate/zone_list.h"

namespace mhaven::zonestate {
namespace {

using namespace std::chrono_literals;

// One zone of a /json/v1/zones answer, as BIND 9.18 writes it; `serial` < 0 leaves it out, as
// BIND does for a zone without data.
std::string zoneJson(std::string_view name, long serial, std::string_view loaded, std::string_view expires,
                     std::string_view refresh, std::string_view type = "secondary", std::string_view cls = "IN") {
  // Doubled braces are fmt escapes for literal JSON braces. The serial member, when present,
  // carries its own trailing comma, so the object is valid either way: serial 7 inserts
  // "serial":7, before "type", and serial -1 inserts nothing.
  return fmt::format(R"({{"name":"{}","class":"{}",{}"type":"{}","loaded":"{}","expires":"{}","refresh":"{}"}})",
                     name, cls, serial < 0 ? "" : fmt::format("\"serial\":{},", serial), type, loaded, expires,
                     refresh);
}

// Puts the zones into a _default view and a _bind view, so a test can show that the parser skips
// BIND's own view.
std::string listJson(const std::vector<std::string>& defaultZones, const std::vector<std::string>& bindZones = {}) {
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& z : v) {
      // The comma goes only between items, so an empty vector yields an empty JSON array.
      s += (s.empty() ? "" : ",") + z;
    }
    return s;
  };
  return fmt::format(R"({{"json-stats-version":"1.7","boot-time":"2026-12-16T01:02:50.528Z",
    "views":{{"_default":{{"zones":[{}]}},"_bind":{{"zones":[{}]}}}}}})",
                     join(defaultZones), join(bindZones));
}

// BIND writes this time for an event that never happened; the tests expect it to read as 0.
constexpr std::string_view kEpoch = "1970-01-01T00:00:00Z";

// The three _default zones cover a mixed-case name with a trailing dot, a zone with no serial, and
// a CH-class zone. Only two zones come back, so the CH zone and the whole _bind view are left out.
TEST(ZoneList, ReadsEachZoneOfEveryViewButBindsOwn) {
  const std::string text = listJson(
      {zoneJson("A.Test.", 7, "2026-12-16T01:02:51Z", "2026-12-30T01:02:51Z", "2026-12-16T19:23:17Z"),
       zoneJson("b.test", -1, kEpoch, kEpoch, "2026-12-16T01:03:40Z"),
       zoneJson("chaos.test", 1, "2026-12-16T01:02:51Z", kEpoch, kEpoch, "primary", "CH")},
      {zoneJson("version.bind", 0, "2026-12-16T01:02:50Z", kEpoch, kEpoch, "builtin", "CH")});
  auto zones = ParseZoneList(text);
  ASSERT_TRUE(zones.has_value()) << zones.error().message();
  ASSERT_EQ(zones->size(), 2u);
  const BindZone& a = (*zones)[0];
  // "A.Test." comes back lower-cased and without its trailing dot.
  EXPECT_EQ(a.name, "a.test");
  EXPECT_EQ(a.serial, 7u);
  EXPECT_EQ(a.loaded, *ParseTimestamp("2026-12-16T01:02:51Z"));
  // The two timestamps are fourteen days apart, so the difference is 14 * 86400 seconds.
  EXPECT_EQ(a.expires - a.loaded, 14 * 86400);
  const BindZone& b = (*zones)[1];
  EXPECT_EQ(b.name, "b.test");
  EXPECT_FALSE(b.serial.has_value());
  EXPECT_EQ(b.loaded, 0) << "BIND's epoch means never";
  EXPECT_EQ(b.expires, 0);
}

// The time cases show that a fraction of a second is dropped, not rounded, and that a space
// separator or month 13 makes the time fail to parse. A truncated document is an error, while an
// object with no views yields an empty list.
TEST(ZoneList, TimestampsAndBrokenAnswers) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-16T01:02:51Z", 1797382971},
      {"2026-12-16T01:02:51.528Z", 1797382971},
      {"2026-12-16 01:02:51Z", std::nullopt},
      {"2026-13-16T01:02:51Z", std::nullopt},
      {"-", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseTimestamp(c.text), c.want);
  }
  EXPECT_FALSE(ParseZoneList(R"({"views":{"_default":{"zones":[{"name":"a.test",)").has_value());
  auto empty = ParseZoneList(R"({"views":{}})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// BindZone's members, taken in brace order, are name, serial, loaded, expires and refresh; this
// helper fills in a serial and a past load time for a zone that has data.
BindZone served(std::string name, std::uint32_t serial, std::int64_t expires, std::int64_t refresh,
                std::int64_t loaded = 1000) {
  return {std::move(name), serial, loaded, expires, refresh};
}

TEST(Assess, OneReadTellsUnservedFromHealthy) {
  const std::int64_t now = 50'000;
  // never.test was never loaded (loaded is 0). dropped.test was loaded but its expiry is 30 s
  // past. overdue-expiry.test expired one second ago. gone.test appears only in the wanted list.
  const std::vector<BindZone> bind = {
      served("ok.test", 1, now + 3600, now + 60),
      {"never.test", std::nullopt, 0, 0, now + 5},
      {"dropped.test", std::nullopt, 1000, now - 30, now + 5},
      served("overdue-expiry.test", 1, now - 1, now + 5),
  };
  // "NEVER.test" still finds never.test, so wanted names match BIND's names without regard to
  // case.
  const std::vector<Want> wanted = {{"ok.test", "192.0.2.1"},     {"NEVER.test", "192.0.2.1"},
                                    {"dropped.test", "192.0.2.2"}, {"overdue-expiry.test", "192.0.2.2"},
                                    {"gone.test", "192.0.2.3"}};
  // Findings follow the order of `wanted` and include the healthy zone. With the last argument
  // false, the zone missing from BIND gets no finding, which gives four instead of five.
  const Assessment a = Assess(wanted, bind, now, true);
  ASSERT_EQ(a.findings.size(), 5u);
  const State want[] = {State::kHealthy, State::kNeverLoaded, State::kExpired, State::kExpired, State::kNotInBind};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(a.findings[i].name);
    EXPECT_EQ(a.findings[i].state, want[i]);
  }
  EXPECT_EQ(a.findings[2].since, now - 30) << "an expired zone is unserved since its expiry";
  // Every state here except healthy counts as unserved, including not-in-BIND.
  EXPECT_EQ(a.counts.unserved(), 4);
  EXPECT_EQ(a.counts[State::kHealthy], 1);
  EXPECT_EQ(Assess(wanted, bind, now, false).findings.size(), 4u);
}

// Two reads of one served zone, as (expires, refresh) at each: what the second says.
TEST(Tracker, ARefreshThatDidNotMoveTheExpiryFailed) {
  struct Read {
    std::int64_t expires, refresh;
  };
  struct Case {
    const char* what;
    std::vector<Read> reads;
    State want;
    std::int64_t since;
  };
  // A refresh time that moved while the expiry stayed means BIND tried and failed. The finding
  // dates from the refresh time read before the first failure: (9000,200) then (9000,260) is
  // overdue since 200. A later failure keeps that start, and a moved expiry clears it.
  const Case cases[] = {
      {"first read: no history", {{9000, 200}}, State::kHealthy, 0},
      {"refreshed: expiry moved", {{9000, 200}, {9100, 300}}, State::kHealthy, 0},
      {"no attempt between the reads", {{9000, 200}, {9000, 200}}, State::kHealthy, 0},
      {"attempt failed: only the refresh moved", {{9000, 200}, {9000, 260}}, State::kRefreshOverdue, 200},
      {"still failing, no attempt since", {{9000, 200}, {9000, 260}, {9000, 260}}, State::kRefreshOverdue, 200},
      {"failing again, since the first failure", {{9000, 200}, {9000, 260}, {9000, 320}}, State::kRefreshOverdue, 200},
      {"recovered", {{9000, 200}, {9000, 260}, {9400, 700}}, State::kHealthy, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tracker t;
    const std::vector<Want> wanted = {{"z.test", "192.0.2.1"}};
    Assessment a;
    // `now` starts at 500 and grows by 60 per read. The expected `since` values come from the
    // refresh times, not from `now`.
    std::int64_t now = 500;
    for (const auto& r : c.reads) {
      // Each read replaces `a`, so only the Assessment from the last read is checked.
      a = t.Update(wanted, {served("z.test", 3, r.expires, r.refresh)}, now);
      now += 60;
    }
    EXPECT_EQ(a.counts[c.want], 1);
    // Update's findings leave out healthy zones, so a healthy case expects an empty list.
    if (c.want != State::kHealthy) {
      ASSERT_EQ(a.findings.size(), 1u);
      EXPECT_EQ(a.findings[0].since, c.since);
    } else {
      EXPECT_TRUE(a.findings.empty());
    }
  }
}

TEST(Tracker, AMasterAheadKeepsAZoneBehindUntilBindCatchesUp) {
  Tracker t;
  const std::vector<Want> wanted = {{"z.test", "192.0.2.1"}, {"y.test", "192.0.2.1"}};
  t.Update(wanted, {served("z.test", 5, 9000, 200), served("y.test", 5, 9000, 200)}, 100);
  Assessment a = t.Update(wanted, {served("z.test", 5, 9000, 260), served("y.test", 5, 9000, 260)}, 160);
  ASSERT_EQ(a.counts[State::kRefreshOverdue], 2);
  // The index picks a finding in `wanted` order: 0 is z.test and 1 is y.test. A master serial
  // ahead of BIND's turns the overdue finding into behind-master and moves its count. An equal
  // serial leaves the finding as it was.
  t.NoteMasterSerial(a, 0, 9);  // ahead
  t.NoteMasterSerial(a, 1, 5);  // the same: merely stale
  EXPECT_EQ(a.findings[0].state, State::kBehindMaster);
  EXPECT_EQ(a.findings[0].masterSerial, 9u);
  EXPECT_EQ(a.findings[1].state, State::kRefreshOverdue);
  EXPECT_EQ(a.counts[State::kBehindMaster], 1);
  EXPECT_EQ(a.counts[State::kRefreshOverdue], 1);

  // Known behind at later reads without asking again, until BIND holds the master's serial.
  a = t.Update(wanted, {served("z.test", 5, 9000, 260), served("y.test", 5, 9000, 260)}, 220);
  // The tracker remembers master serial 9, so z.test is still behind at a read with no new
  // NoteMasterSerial call.
  EXPECT_EQ(a.counts[State::kBehindMaster], 1);
  // z.test now holds serial 9 with a moved expiry and turns healthy. y.test's expiry is still
  // 9000, so it stays refresh-overdue, and the healthy count of 1 is z.test alone.
  a = t.Update(wanted, {served("z.test", 9, 9500, 900), served("y.test", 5, 9000, 260)}, 280);
  EXPECT_EQ(a.counts[State::kBehindMaster], 0);
  EXPECT_EQ(a.counts[State::kHealthy], 1);
}

TEST(Tracker, SerialArithmeticWraps) {
  struct Case {
    std::uint32_t a, b;
    bool behind;
  };
  // The comparison wraps at 2^32: 3 lies 19 steps after 0xFFFFFFF0, so 0xFFFFFFF0 is behind 3, and
  // 3 is not behind 0xFFFFFFF0.
  const Case cases[] = {{5, 9, true}, {9, 5, false}, {5, 5, false}, {0xFFFFFFF0u, 3, true}, {3, 0xFFFFFFF0u, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} vs {}", c.a, c.b));
    EXPECT_EQ(SerialBehind(c.a, c.b), c.behind);
  }
}

TEST(Report, AMasterFailingManyZonesIsOneLine) {
  auto f = [](std::string name, std::string master, State s, std::int64_t since = 0) {
    Finding x;
    x.name = std::move(name);
    x.master = std::move(master);
    x.state = s;
    x.since = since;
    return x;
  };
  // Four never-loaded zones at one master fold into one line. The two expired zones at the same
  // master still get a line each, which makes four lines in all.
  const std::vector<Finding> findings = {
      f("d1.test", "192.0.2.9", State::kNeverLoaded, 300), f("d2.test", "192.0.2.9", State::kNeverLoaded, 200),
      f("d3.test", "192.0.2.9", State::kNeverLoaded, 0),   f("d4.test", "192.0.2.9", State::kNeverLoaded, 0),
      f("x1.test", "192.0.2.9", State::kExpired, 100),     f("x2.test", "192.0.2.9", State::kExpired, 100),
      f("ok.test", "192.0.2.9", State::kHealthy),
  };
  const std::unordered_map<std::string, std::string> agents = {{"192.0.2.9", "gamma"}};
  const std::unordered_map<std::string, std::string> errors = {{"d2.test", "zone d2.test/IN: refresh: failure"}};
  const auto grouped = ZoneLines(findings, agents, errors, true);
  ASSERT_EQ(grouped.size(), 4u) << fmt::format("{}", fmt::join(grouped, "\n"));
  // The since shown is 200 s (00:03:20), the smallest non-zero since among 300, 200, 0 and 0, so
  // zeros do not count. The line names three zones, then "...", and appends the error known for
  // any of its zones, here d2.test's.
  EXPECT_EQ(grouped[0],
            "master 192.0.2.9 (gamma)  4 zones never-loaded  since 1970-01-01T00:03:20Z  e.g. d1.test, d2.test, "
            "d3.test, ...  zone d2.test/IN: refresh: failure");
  EXPECT_TRUE(grouped[1].starts_with("x1.test  192.0.2.9 (gamma)  expired  since 1970-01-01T00:01:40Z"));
  EXPECT_TRUE(grouped[3].starts_with("ok.test  192.0.2.9 (gamma)  healthy")) << "healthy zones are never grouped";
  // With grouping off there is one line per finding. With no agent map, the master appears without
  // a name in brackets.
  EXPECT_EQ(ZoneLines(findings, {}, {}, false).size(), findings.size());
  EXPECT_TRUE(ZoneLines(findings, {}, {}, false)[0].starts_with("d1.test  192.0.2.9  never-loaded"));
}

TEST(Report, BindsLastComplaintAboutEachZone) {
  const std::string log =
      "16-Dec-2026 01:02:51.564 general: zone b.test/IN: refresh: failure trying primary 127.0.0.9#53 (source "
      "0.0.0.0#0): connection refused\n"
      "16-Dec-2026 01:02:51.564 xfer-in: transfer of 'refused.test/IN' from 127.0.0.2#53: failed while receiving "
      "responses: NOTAUTH\n"
      "16-Dec-2026 01:02:51.565 xfer-in: transfer of 'refused.test/IN' from 127.0.0.2#53: Transfer completed: 0 "
      "messages, 0 records, 0 bytes, 0.001 secs (0 bytes/sec) (serial 0)\n"
      "16-Dec-2026 01:02:52.068 general: zone B.test/IN: refresh: unexpected rcode (REFUSED) from primary "
      "127.0.0.9#53\n"
      "16-Dec-2026 01:02:52.100 general: zone other.test/IN: expired\n"
      "16-Dec-2026 01:02:52.200 general: zone ok.test/IN: Transfer started.\n";
  // Only the asked-for zones are looked up, and names match regardless of case, so "B.test" counts
  // for b.test. A later complaint replaces an earlier one. The returned text drops the log's time
  // and category prefix. ok.test's "Transfer started" line and refused.test's completed transfer
  // are not complaints, so refused.test keeps its NOTAUTH line and ok.test gets no entry.
  const auto errors = LastErrors(log, {"b.test", "refused.test", "ok.test"});
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors.at("b.test"), "zone B.test/IN: refresh: unexpected rcode (REFUSED) from primary 127.0.0.9#53");
  EXPECT_EQ(errors.at("refused.test"),
            "transfer of 'refused.test/IN' from 127.0.0.2#53: failed while receiving responses: NOTAUTH")
      << "a zone's own name is no complaint";
}

TEST(Report, FindingsSurviveTheirFile) {
  Finding f;
  f.name = "z.test";
  f.master = "192.0.2.1";
  f.state = State::kBehindMaster;
  f.since = 1234;
  f.serial = 5;
  f.masterSerial = 9;
  Finding g;
  g.name = "n.test";
  g.state = State::kNeverLoaded;
  // FindingsJSON takes the findings and the time of the read; ParseFindingsJSON returns both, with
  // `readAt` holding that time.
  auto back = ParseFindingsJSON(FindingsJSON({f, g}, 777));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->readAt, 777);
  ASSERT_EQ(back->findings.size(), 2u);
  EXPECT_EQ(back->findings[0].state, State::kBehindMaster);
  EXPECT_EQ(back->findings[0].since, 1234);
  EXPECT_EQ(back->findings[0].serial, 5u);
  EXPECT_EQ(back->findings[0].masterSerial, 9u);
  EXPECT_FALSE(back->findings[1].serial.has_value());
  // An object with no zones member is rejected as a whole.
  EXPECT_FALSE(ParseFindingsJSON("{}").has_value());
  // A member of the wrong type drops its zone, not the file.
  auto mixed = ParseFindingsJSON(
      R"({"zones":[{"zone":"a.test","state":"expired","master":5},{"zone":"b.test","state":"expired"}]})");
  ASSERT_TRUE(mixed.has_value());
  ASSERT_EQ(mixed->findings.size(), 1u);
  EXPECT_EQ(mixed->findings[0].name, "b.test");
  // A name that is not UTF-8 still makes a file.
  g.name = "\xff.test";
  EXPECT_TRUE(ParseFindingsJSON(FindingsJSON({g}, 1)).has_value());
}

// --- SOA questions -------------------------------------------------------------------------

std::string soaAnswer(const std::string& query, std::uint32_t serial, int rcode = 0) {
  // Starting from the query keeps its id and question, which ReadSoaAnswer checks against the id
  // and zone it is given.
  std::string a = query;
  a[2] = static_cast<char>(0x84);  // QR, AA
  // A non-zero rcode gives an answer with only the header and question, as a refusal has.
  a[3] = static_cast<char>(rcode);
  if (rcode != 0) {
    return a;
  }
  a[7] = 1;  // one answer
  // Owner: a pointer to the question's name; MNAME and RNAME compressed the same way.
  a += std::string("\xC0\x0C\x00\x06\x00\x01\x00\x00\x01\x2C", 10);
  std::string rdata("\xC0\x0C\xC0\x0C", 4);
  // Writes the serial, then four fixed 32-bit values, each in network byte order.
  for (std::uint32_t v : {serial, 86400u, 3600u, 1209600u, 300u}) {
    rdata.push_back(static_cast<char>(v >> 24));
    rdata.push_back(static_cast<char>(v >> 16));
    rdata.push_back(static_cast<char>(v >> 8));
    rdata.push_back(static_cast<char>(v));
  }
  // The RDATA length is two big-endian bytes: 4 bytes of name pointers plus 20 bytes of numbers
  // gives 24.
  a.push_back(static_cast<char>(rdata.size() >> 8));
  a.push_back(static_cast<char>(rdata.size()));
  return a + rdata;
}

TEST(Soa, ReadsTheSerialAndRefusesWhatIsNotTheAnswer) {
  // The query uses "Z.test", but the answers are read for "z.test", so the question name is
  // compared without regard to case.
  const std::string q = SoaQuery("Z.test", 0x1234);
  struct Case {
    const char* what;
    std::string packet;
    std::optional<std::uint32_t> serial;
    std::string error;
  };
  std::string otherId = soaAnswer(q, 7);
  // Changing byte 1 changes the id from 0x1234 to 0x1235.
  otherId[1] = 0x35;
  const Case cases[] = {
      {"answer", soaAnswer(q, 2026121601), 2026121601u, ""},
      {"refused", soaAnswer(q, 0, 5), std::nullopt, "REFUSED"},
      {"another id", otherId, std::nullopt, "not an answer"},
      {"the query itself", q, std::nullopt, "not an answer"},
      {"cut short", soaAnswer(q, 7).substr(0, q.size() + 12), std::nullopt, "malformed answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SoaAnswer a = ReadSoaAnswer(c.packet, "z.test", 0x1234);
    EXPECT_EQ(a.serial, c.serial);
    EXPECT_EQ(a.error, c.error);
  }
  EXPECT_EQ(ReadSoaAnswer(soaAnswer(q, 7), "y.test", 0x1234).error, "answer for another question");
}

// A master on loopback that answers SOA queries for the zones it knows and ignores the others.
class FakeMaster {
 public:
  // The zero-filled address binds to port 0, so the kernel picks a free loopback port, which
  // getsockname then reads back.
  explicit FakeMaster(std::map<std::string, std::uint32_t> serials) : serials_(std::move(serials)) {
    fd_ = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The 100 ms receive time-out makes recvfrom return now and then, so serve sees stop_ and the
    // destructor's join does not block forever.
    timeval tv{0, 100000};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeMaster() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }
  // Returns a copy taken under the lock, because serve appends to the list from its own thread.
  std::vector<std::chrono::steady_clock::time_point> arrivals() const {
    std::lock_guard l(mu_);
    return arrivals_;
  }

 private:
  void serve() {
    while (!stop_) {
      char buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n = ::recvfrom(fd_.get(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Covers a timed-out recvfrom (-1) and packets no longer than a DNS header. Neither is
      // recorded as an arrival.
      if (n <= 12) {
        continue;
      }
      {
        std::lock_guard l(mu_);
        // The arrival is recorded before the zone lookup, so queries the master ignores are
        // counted too.
        arrivals_.push_back(std::chrono::steady_clock::now());
      }
      const std::string q(buf, static_cast<std::size_t>(n));
      std::string name;
      // Reads the question name as plain length-prefixed labels from byte 12 on and joins them
      // with dots, so "a.test" arrives as 1 'a' 4 'test' 0.
      for (std::size_t at = 12; at < q.size() && q[at] != 0; at += 1 + static_cast<unsigned char>(q[at])) {
        name += (name.empty() ? "" : ".") + q.substr(at + 1, static_cast<unsigned char>(q[at]));
      }
      const auto it = serials_.find(name);
      if (it == serials_.end()) {
        continue;  // silent: the query times out
      }
      const std::string a = soaAnswer(q, it->second);
      ::sendto(fd_.get(), a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  std::map<std::string, std::uint32_t> serials_;
  Fd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  std::thread thread_;
};

TEST(Soa, AsksEachMasterAtABoundedRateAndTimesOut) {
  FakeMaster master({{"a.test", 11}, {"b.test", 12}, {"c.test", 13}, {"d.test", 14}});
  const std::vector<SoaQuestion> qs = {{"a.test", "127.0.0.1"}, {"silent.test", "127.0.0.1"}, {"b.test", "127.0.0.1"},
                                       {"c.test", "127.0.0.1"}, {"d.test", "127.0.0.1"},      {"x.test", "not-an-ip"}};
  const auto start = std::chrono::steady_clock::now();
  // Answers come back in question order, one per question, and the port setting sends every query
  // to the fake master.
  const auto answers = AskSerials(qs, {.port = master.port(), .timeout = 300ms, .perSecond = 20});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(answers.size(), qs.size());
  EXPECT_EQ(answers[0].serial, 11u);
  EXPECT_EQ(answers[1].error, "timed out");
  EXPECT_EQ(answers[2].serial, 12u);
  EXPECT_EQ(answers[4].serial, 14u);
  // The invalid address fails before any packet is sent, which is why the master sees five queries
  // for six questions.
  EXPECT_EQ(answers[5].error, "not an IP address: not-an-ip");
  // Five queries at 20 a second: at least four gaps of 50 ms between them.
  const auto at = master.arrivals();
  ASSERT_EQ(at.size(), 5u);
  // Four gaps of 50 ms make 200 ms; the bound of 190 ms leaves 10 ms for timer jitter.
  EXPECT_GE(at.back() - at.front(), 190ms);
  // The silent zone costs one 300 ms time-out.
  EXPECT_LT(took, 2s) << "the time-out bounds the wait for a silent master";
}

}  // namespace
}  // namespace mhaven::zonestate
