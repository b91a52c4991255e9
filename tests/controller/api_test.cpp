/*
 * Tests the controller client's API calls against a TestController whose answers each test sets.
 * An answer can be structured state, a raw JSON body for one path, or exact bytes. The fixture
 * builds the client from a config naming the test controller's host and token, with a manual clock
 * so retry waits take no time. The tests pin how leniently records are read. Values are trimmed
 * and converted between strings and numbers, and a bad member spoils only its own field, record or
 * string. A body whose top level has the wrong shape fails with a json: error.
 */
#include <gtest/gtest.h>

#include "controller/client.h"
#include "support/manual_clock.h"
#include "support/test_controller.h"

namespace mhaven::controller {
namespace {

using testing::TestController;

// The API operations against a real controller whose answers the test sets, raw where the shape
// of the JSON is the point.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops before building a client if constructing the test controller already failed fatally.
    ASSERT_FALSE(HasFatalFailure());
    config::Config cfg;
    cfg.Controller = ctl_.host();
    cfg.Token = ctl_.token();
    client_ = NewFromConfig(cfg, ctl_.ClientHost(clock_));
  }
  void raw(const std::string& path, const std::string& body) {
    // Gives path a raw JSON body through the controller's state.
    ctl_.SetState({{"raw", {{path, body}}}});
  }
  void bytes(const std::string& path, const std::string& body) {
    // Clears the raw answers in the state and sets path's answer as exact bytes. This is for
    // bodies that are not valid UTF-8 and so cannot be held in a JSON value.
    ctl_.SetState({{"raw", nlohmann::json::object()}});
    ctl_.SetRawAnswer(path, body);
  }
  static std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      out += s;
    }
    return out;
  }

  TestController ctl_;
  // The back-off's waits take no time.
  testing::ManualClock clock_;
  std::unique_ptr<Client> client_;
};

// Every array element becomes one agent, including null, an empty object and an object whose id is
// null, which give empty fields. The id is read from a number or a trimmed string, and a large
// number comes out in exponent form, so 1000000 gives 1e+06. Name and IP are trimmed, name keeps
// its case, and only the key IP is read.
TEST_F(ApiTest, AgentsAreReadLeniently) {
  raw("/api/servers/agents", R"([
    {"id": 7, "name": "ns1", "IP": "192.0.2.1"},
    {"id": " 7 ", "name": "  NS2 ", "ip": "192.0.2.2"},
    {"id": 1000000, "name": "ns3", "IP": " 192.0.2.3 "},
    null,
    {"id": null},
    {}
  ])");
  auto r = client_->FetchAgents();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 6u);
  const auto& a = *r;
  EXPECT_EQ(a[0].ID, "7");
  EXPECT_EQ(a[0].Name, "ns1");
  EXPECT_EQ(a[0].IP, "192.0.2.1");
  EXPECT_EQ(a[1].ID, "7");
  EXPECT_EQ(a[1].Name, "NS2");
  EXPECT_EQ(a[1].IP, "") << "only \"IP\" is read";
  EXPECT_EQ(a[2].ID, "1e+06");
  EXPECT_EQ(a[2].IP, "192.0.2.3");
  for (std::size_t i = 3; i < 6; ++i) {
    EXPECT_EQ(a[i].ID, "");
    EXPECT_EQ(a[i].Name, "");
    EXPECT_EQ(a[i].IP, "");
  }
}

// null and an empty array give no records, and [null] gives one empty record. A top-level object,
// an element that is not an object, or a body that does not parse completely, trailing text
// included, fails with an error naming the JSON kind found.
TEST_F(ApiTest, ListShapesThatFailOrGiveNothing) {
  struct Case {
    std::string body;
    bool ok;
    std::size_t n;
    std::string errPrefix;
  };
  const Case cases[] = {
      {"null", true, 0, ""},
      {" [ ] ", true, 0, ""},
      {"[null]", true, 1, ""},
      {R"({"id": 1})", false, 0, "json: cannot read object as a list of objects"},
      {"[1]", false, 0, "json: cannot read number as an object"},
      {R"([{"id": 1}, "x"])", false, 0, "json: cannot read string as an object"},
      {"", false, 0, "json: parse error"},
      {"<html>oops</html>", false, 0, "json: parse error"},
      {"[{}] trailing", false, 0, "json: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    raw("/api/zones/list_excluded", c.body);
    auto r = client_->FetchExcluded();
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    if (c.ok) {
      EXPECT_EQ(r->size(), c.n);
    } else {
      EXPECT_TRUE(r.error().message().starts_with(c.errPrefix)) << r.error().message();
    }
  }
}

TEST_F(ApiTest, ZonesOfAnAgentByName) {
  // insert_date accepts a number, a numeric string or a fraction, which is truncated, so
  // 1000000000.9 gives 1000000000. A date string gives 0. The zone name is trimmed but keeps its
  // trailing dot.
  ctl_.SetState({{"zones",
                  {{"ns1 example",
                    {{{"zone", " example.com. "}, {"insert_date", "1700000000"}},
                     {{"zone", "example.net"}, {"insert_date", 1700000000}},
                     {{"zone", "example.org"}, {"insert_date", 1000000000.9}},
                     {{"zone", "example.info"}, {"insert_date", "2023-11-14 22:13:20"}}}}}}});
  auto r = client_->FetchAgentZones("ns1 example");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].Name, "example.com.");
  EXPECT_EQ((*r)[0].InsertUnix, 1700000000);
  EXPECT_EQ((*r)[1].InsertUnix, 1700000000);
  EXPECT_EQ((*r)[2].InsertUnix, 1000000000);
  EXPECT_EQ((*r)[3].InsertUnix, 0);
  const auto req = ctl_.Requests()[0];
  EXPECT_EQ(req["method"], "POST");
  // The agent name travels as a form-encoded POST body, with the space sent as "+".
  EXPECT_EQ(req["body"], "server_name=ns1+example");

  r = client_->FetchAgentZones("unknown");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST_F(ApiTest, ChangesAreReadOnceAndExclusionsAsListed) {
  ctl_.PushChanges({{{"id", 12}, {"server_name", "7"}, {"action", "insert"},
                     {"zone", "a.example"}, {"timestamp", 1700000001}},
                    {{"id", "13"}, {"server_name", " ns2 "}, {"action", "remove exclude"},
                     {"zone", "b.example"}, {"timestamp", "1700000002"}}});
  auto r = client_->FetchChanges();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].ID, 12);
  EXPECT_EQ((*r)[0].ServerName, "7");
  EXPECT_EQ((*r)[0].Action, "insert");
  EXPECT_EQ((*r)[0].Zone, "a.example");
  EXPECT_EQ((*r)[0].Timestamp, 1700000001);
  EXPECT_EQ((*r)[1].ID, 13);
  EXPECT_EQ((*r)[1].ServerName, "ns2");
  EXPECT_EQ((*r)[1].Action, "remove exclude");
  EXPECT_EQ((*r)[1].Timestamp, 1700000002);
  // The second fetch returns nothing, because the test controller hands out pushed changes only
  // once. Ids and timestamps convert from numbers and from strings, and server_name is trimmed.
  r = client_->FetchChanges();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());

  ctl_.SetState({{"excluded", {{{"name", "ns1"}, {"zone", "c.example"}, {"insert_date", 5}}}}});
  auto e = client_->FetchExcluded();
  ASSERT_TRUE(e) << e.error().message();
  ASSERT_EQ(e->size(), 1u);
  // The exclusion's "name" member becomes Server.
  EXPECT_EQ((*e)[0].Server, "ns1");
  EXPECT_EQ((*e)[0].Zone, "c.example");
  EXPECT_EQ((*e)[0].InsertUnix, 5);
}

TEST_F(ApiTest, ReportsReachTheController) {
  ASSERT_TRUE(client_->SendVersion("2026.01.02.0304"));
  ASSERT_TRUE(client_->SendZonesCount(1234));
  ASSERT_TRUE(client_->SendZonesCount(-1));
  const auto rec = ctl_.Recorded();
  EXPECT_EQ(rec["versions"], nlohmann::json({"2026.01.02.0304"}));
  // Zone counts reach the controller as decimal strings, negative ones included.
  EXPECT_EQ(rec["counts"], nlohmann::json({"1234", "-1"}));
}

TEST_F(ApiTest, HeartbeatMessage) {
  struct Case {
    std::string body;  // empty: the controller's own answer with a queued " ReCheck "
    bool ok;
    std::string want;
  };
  // The message is trimmed and lowercased. A missing, null or non-string message, or a null body,
  // gives an empty message, and with a repeated key the last one wins. A body that does not parse,
  // or is not an object, fails with a json: error.
  const Case cases[] = {
      {"", true, "recheck"},
      {R"({"message": 5})", true, ""},
      {R"({"message": null})", true, ""},
      {R"({"other": "recheck"})", true, ""},
      {"null", true, ""},
      {R"({"message": "a", "message": " Second "})", true, "second"},
      {"not json", false, ""},
      {R"(["recheck"])", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    if (c.body.empty()) {
      ctl_.SetState({{"raw", nlohmann::json::object()}});
      ctl_.QueueMessage(" ReCheck ");
    } else {
      raw("/api/last_seen", c.body);
    }
    auto r = client_->SendLastSeenMsg();
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().message());
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_TRUE(r.error().message().starts_with("json: ")) << r.error().message();
    }
  }
}


// An agent of 40,000 zones (about 2.5 MB of answer) loads; a zone list no longer stops at 2 MiB.
TEST_F(ApiTest, AnAgentWithFortyThousandZonesLoads) {
  std::string body = "[";
  for (int i = 0; i < 40000; ++i) {
    body += (i == 0 ? "" : ",");
    body += R"({"zone":"zone)" + std::to_string(i) + R"(.example.com","insert_date":1700000000})";
  }
  body += "]";
  // The body must exceed 2 MiB for the test to show that the list is read past that size.
  ASSERT_GT(body.size(), 2u * 1024 * 1024);
  raw("/api/zones/agent", body);
  auto r = client_->FetchAgentZones("ns1");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 40000u);
  EXPECT_EQ(r->back().Name, "zone39999.example.com");
  EXPECT_EQ(r->back().InsertUnix, 1700000000);
}

// A member nested a hundred thousand levels deep is an invalid value of its own record: the
// answer is read, the other records are intact, and nothing recurses on the way.
TEST_F(ApiTest, DeeplyNestedMembersSpoilOnlyTheirRecord) {
  // Builds 100000 nested arrays and 300000 nested single-member objects, used as member values
  // below.
  const std::string arrays = repeat("[", 100000) + repeat("]", 100000);
  const std::string objects = repeat(R"({"":)", 300000) + "0" + repeat("}", 300000);

  raw("/api/logs/changes", R"([{"id": 1, "server_name": "ns1", "action": "insert", "zone": )" +
                               arrays + R"(, "timestamp": 5},
      {"id": 2, "server_name": "ns1", "action": "insert", "zone": "a.example", "timestamp": 6}])");
  auto c = client_->FetchChanges();
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->size(), 2u);
  // The nested zone comes back as its raw text, cut to under 1024 bytes. The same record's
  // timestamp and the next record still read normally.
  EXPECT_TRUE((*c)[0].Zone.starts_with("[[[")) << (*c)[0].Zone.substr(0, 40);
  EXPECT_LT((*c)[0].Zone.size(), 1024u);
  EXPECT_EQ((*c)[0].Timestamp, 5);
  EXPECT_EQ((*c)[1].Zone, "a.example");

  raw("/api/zones/agent", R"([{"zone": )" + objects + R"(, "insert_date": 1}, {"zone": "b.example"}])");
  auto z = client_->FetchAgentZones("ns1");
  ASSERT_TRUE(z) << z.error().message();
  ASSERT_EQ(z->size(), 2u);
  EXPECT_TRUE((*z)[0].Name.starts_with(R"({"":{"":)")) << (*z)[0].Name.substr(0, 40);
  EXPECT_EQ((*z)[0].InsertUnix, 1);
  EXPECT_EQ((*z)[1].Name, "b.example");

  // A deep value in a member the reader does not use is passed over and leaves IP intact.
  raw("/api/servers/agents", R"([{"id": 1, "name": "ns1", "IP": "192.0.2.1", "x": )" + arrays + "}]");
  auto a = client_->FetchAgents();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ((*a)[0].IP, "192.0.2.1");

  // The deep member sits before message, so it is passed over and message is still read.
  raw("/api/last_seen", R"({"x": )" + arrays + R"(, "message": "recheck"})");
  auto m = client_->SendLastSeenMsg();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, "recheck");
}

// One invalid byte or one unpaired surrogate escape spoils its own string only.
TEST_F(ApiTest, BadBytesSpoilOnlyTheirString) {
  // Sent as exact bytes because the body holds an invalid byte. The invalid byte and the unpaired
  // surrogate escape are each replaced by the bytes the test expects, and the rest of each string
  // is kept.
  bytes("/api/logs/changes",
           "[{\"id\": 1, \"server_name\": \"ns1\", \"action\": \"insert\", \"zone\": \"a\xFF.example\"},"
           R"({"id": 2, "server_name": "ns1", "action": "insert", "zone": "\ud800.example"},)"
           R"({"id": 3, "server_name": "ns1", "action": "insert", "zone": "c.example"}])");
  auto c = client_->FetchChanges();
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->size(), 3u);
  EXPECT_EQ((*c)[0].Zone, "a\xEF\xBF\xBD.example");
  EXPECT_EQ((*c)[1].Zone, "\xEF\xBF\xBD.example");
  EXPECT_EQ((*c)[2].Zone, "c.example");

  // A truncated multibyte sequence in the first record leaves the second record intact; the first
  // record's value is not asserted.
  bytes("/api/zones/agent", "[{\"zone\": \"\xC3.example\"}, {\"zone\": \"b.example\"}]");
  auto z = client_->FetchAgentZones("ns1");
  ASSERT_TRUE(z) << z.error().message();
  ASSERT_EQ(z->size(), 2u);
  EXPECT_EQ((*z)[1].Name, "b.example");

  // The bad byte in an unused member does not fail the answer. In message the lone surrogate is
  // replaced, and the spaces around it are trimmed and the text lowercased.
  bytes("/api/last_seen", "{\"note\": \"\xFF\", \"message\": \" ReCheck\\udfff \"}");
  auto m = client_->SendLastSeenMsg();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, "recheck\xEF\xBF\xBD");
}

}  // namespace
}  // namespace mhaven::controller
