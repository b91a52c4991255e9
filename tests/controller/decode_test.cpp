/*
 * Tests the JSON helpers of controller/decode.h. decodeObject fills an Object built from a list of
 * wanted keys. decodeList fills the same Object once per array element and runs a callback after
 * each. getString, getInt and getInt64 then read one member back as text or as an integer. The
 * cases pin down number formatting, the text form of every JSON kind, lenient string decoding,
 * per-member bounds on nesting and size, and which error wins when text is both malformed and
 * wrongly shaped.
 */
#include <gtest/gtest.h>

#include "controller/decode.h"

namespace mhaven::controller {
namespace {

// The members named in `keys` of the one object `body` holds.
Object decode(std::string_view body, std::initializer_list<std::string_view> keys) {
  // Only the listed keys are kept, and they match case-sensitively: the GetString case asks for
  // "IP" while the body holds "ip", and gets "".
  Object o(keys);
  auto ok = decodeObject(body, o);
  // EXPECT rather than ASSERT, so a failed decode still hands back the Object and its getters show
  // what was read.
  EXPECT_TRUE(ok) << ok.error().message();
  return o;
}

// Shortest round-trip digits, in fixed notation while the decimal exponent is -4 to 5 and in
// exponent form otherwise. 999999 stays fixed and 1000000 becomes "1e+06"; 0.0001 stays fixed and
// 0.00001 becomes "1e-05". Negative zero keeps its sign.
TEST(FormatNumber, ShortestDigitsWithExponentOutsideTheUsualRange) {
  struct Case {
    double in;
    std::string_view want;
  };
  const Case cases[] = {
      {42, "42"},
      {100000, "100000"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000123, "0.000123"},
      {0, "0"},
      {-0.0, "-0"},
      {-7, "-7"},
      {1.5, "1.5"},
      {123456.789, "123456.789"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {1000000000.9, "1.0000000009e+09"},
      {12345678901234567890.0, "1.2345678901234567e+19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatNumber(c.in), c.want);
  }
}

// Strings are trimmed ("  ns1  " gives "ns1"). Numbers go through formatNumber, so 1000000 reads
// "1e+06". Booleans become words. Null, absent and unrequested keys give "". Arrays and objects
// come back as compact JSON with no spaces.
TEST(GetString, ReadsEveryShape) {
  const Object o = decode(R"({
    "s": "  ns1  ", "n": 7, "big": 1000000, "f": 0.5, "neg": -12, "t": true, "fl": false,
    "nul": null, "arr": [1, "a"], "obj": {"k": 1}, "huge": 12345678901234567890,
    "ip": "10.0.0.1"
  })", {"s", "n", "big", "f", "neg", "t", "fl", "nul", "arr", "obj", "huge", "IP", "missing"});
  struct Case {
    std::string key;
    std::string want;
  };
  const Case cases[] = {
      {"s", "ns1"},      {"n", "7"},      {"big", "1e+06"},       {"f", "0.5"},
      {"neg", "-12"},    {"t", "true"},   {"fl", "false"},        {"nul", ""},
      {"missing", ""},   {"IP", ""},      {"huge", "1.2345678901234567e+19"},
      {"arr", R"([1,"a"])"},              {"obj", R"({"k":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(getString(o, c.key), c.want);
  }
  // Not an object at all: a null answer.
  EXPECT_EQ(getString(decode("null", {"id"}), "id"), "");
}

// Both getters must agree. Numbers truncate toward zero (-2.7 gives -2) and clamp to the int64
// range (1e30 gives the maximum). A string counts only if, after trimming, it is one optional sign
// and decimal digits that fit: "+5" gives 5, while "+-5", "1.5", "1_000" and twenty nines give 0.
// Booleans, null, arrays and objects give 0.
TEST(GetInt, NumbersTruncateAndOnlyDecimalTextCounts) {
  const Object o = decode(R"({
    "n": 1700000000, "s": "1700000000", "sp": "  42 ", "plus": "+5", "minus": "-5",
    "frac": 1000000000.9, "negfrac": -2.7, "sfrac": "1.5", "date": "2024-01-02 03:04:05",
    "letters": "12ab", "toolong": "99999999999999999999", "empty": "", "t": true, "nul": null,
    "arr": [1], "obj": {}, "huge": 1e30, "neghuge": -1e30, "exp": 1e3, "plusminus": "+-5",
    "max": "9223372036854775807", "min": "-9223372036854775808", "under": "1_000"
  })", {"n", "s", "sp", "plus", "minus", "frac", "negfrac", "sfrac", "date", "letters", "toolong",
        "empty", "t", "nul", "missing", "arr", "obj", "huge", "neghuge", "exp", "plusminus", "max",
        "min", "under"});
  struct Case {
    std::string key;
    std::int64_t want;
  };
  const Case cases[] = {
      {"n", 1700000000},
      {"s", 1700000000},
      {"sp", 42},
      {"plus", 5},
      {"minus", -5},
      {"frac", 1000000000},
      {"negfrac", -2},
      {"sfrac", 0},
      {"date", 0},
      {"letters", 0},
      {"toolong", 0},
      {"empty", 0},
      {"t", 0},
      {"nul", 0},
      {"missing", 0},
      {"arr", 0},
      {"obj", 0},
      {"huge", std::numeric_limits<std::int64_t>::max()},
      {"neghuge", std::numeric_limits<std::int64_t>::min()},
      {"exp", 1000},
      {"plusminus", 0},
      {"max", std::numeric_limits<std::int64_t>::max()},
      {"min", std::numeric_limits<std::int64_t>::min()},
      {"under", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(getInt(o, c.key), c.want);
    EXPECT_EQ(getInt64(o, c.key), c.want);
  }
}

// Whatever the types, the last occurrence replaces the earlier one, and nested values in the
// skipped occurrence are passed over without disturbing the read.
TEST(Decode, ARepeatedKeyKeepsItsLastValue) {
  EXPECT_EQ(getString(decode(R"({"id": 1, "id": "2"})", {"id"}), "id"), "2");
  EXPECT_EQ(getString(decode(R"({"id": [1, [2]], "id": 3})", {"id"}), "id"), "3");
  EXPECT_EQ(getString(decode(R"({"id": 3, "id": {"a": [true]}})", {"id"}), "id"), R"({"a":[true]})");
}


std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += s;
  }
  return out;
}

// Members nested or sized beyond any sensible answer are cut to a bounded text form that no zone
// name accepts; the record keeps its other members and the answer its other records.
TEST(Decode, NestingAndSizeAreBoundedPerMember) {
  // Far deeper than kMaxMemberDepth. deepArrays is also put under "other", a key nobody asked for,
  // which must be skipped without failing the list.
  const std::string deepArrays = repeat("[", 100000) + repeat("]", 100000);
  const std::string deepObjects = repeat(R"({"a":)", 300000) + "1" + repeat("}", 300000);
  std::string wide = "[";
  for (int i = 0; i < 10000; ++i) {
    wide += (i == 0 ? "" : ",") + std::to_string(i);
  }
  wide += "]";
  struct Case {
    std::string name;
    std::string member;
    std::string want;  // the whole text form, or its start when it ends in "..."
  };
  // Past the bound, a nested value becomes "..." inside brackets kept up to the bound. Siblings
  // there each become "...", while the scalar 3 stays. A want ending in "," is only a prefix:
  // "wide" is cut near kMaxRenderedBytes and ends in "...". "strings" keeps escapes and number
  // text as written (1.50, 18446744073709551615).
  const Case cases[] = {
      {"arrays", deepArrays, repeat("[", kMaxMemberDepth) + "..." + repeat("]", kMaxMemberDepth)},
      {"objects", deepObjects,
       repeat(R"({"a":)", kMaxMemberDepth) + "..." + repeat("}", kMaxMemberDepth)},
      {"within the bound", repeat("[", kMaxMemberDepth) + "1" + repeat("]", kMaxMemberDepth),
       repeat("[", kMaxMemberDepth) + "1" + repeat("]", kMaxMemberDepth)},
      {"siblings past the bound",
       repeat("[", kMaxMemberDepth) + "[1],[[2]],3" + repeat("]", kMaxMemberDepth),
       repeat("[", kMaxMemberDepth) + "...,...,3" + repeat("]", kMaxMemberDepth)},
      {"wide", wide, "[0,1,2,3,"},
      {"strings", R"([" a\"b\\", {"k\n": null}, false, 1.50, -3, 18446744073709551615])",
       R"([" a\"b\\",{"k\n":null},false,1.50,-3,18446744073709551615])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The member under test sits in the first of three records. The null record and "b.example"
    // show that one oversized member costs neither its record's other members nor the later
    // records.
    const std::string body = R"([{"zone": )" + c.member + R"(, "other": )" + deepArrays +
                             R"(, "insert_date": 7}, null, {"zone": "b.example"}])";
    Object o{"zone", "insert_date"};
    std::vector<std::pair<std::string, std::int64_t>> got;
    // The one Object is reused for every element. The null element still runs the callback and
    // reads ("", 0), so values from the previous record do not carry over.
    auto ok = decodeList(body, o, [&] { got.emplace_back(getString(o, "zone"), getInt(o, "insert_date")); });
    ASSERT_TRUE(ok) << ok.error().message();
    ASSERT_EQ(got.size(), 3u);
    const std::string& text = got[0].first;
    // The rendered text stays within kMaxRenderedBytes plus 64 bytes of slack.
    EXPECT_LE(text.size(), kMaxRenderedBytes + 64);
    if (c.want.ends_with(",")) {
      EXPECT_TRUE(text.starts_with(c.want)) << text.substr(0, 80);
      EXPECT_TRUE(text.ends_with("...")) << text.substr(text.size() - 20);
    } else {
      EXPECT_EQ(text, c.want);
    }
    EXPECT_EQ(got[0].second, 7);
    EXPECT_EQ(got[1], (std::pair<std::string, std::int64_t>{"", 0}));
    EXPECT_EQ(got[2], (std::pair<std::string, std::int64_t>{"b.example", 0}));
  }
}

// Go-style lenience: each invalid byte and each unpaired surrogate escape reads as U+FFFD.
TEST(Decode, BadBytesAndLoneSurrogatesBecomeReplacementCharacters) {
  // U+FFFD in UTF-8, the replacement every bad byte or lone surrogate escape turns into.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;  // the JSON text of the string, quotes included
    std::string want;
  };
  const Case cases[] = {
      {"\"a\xFF" "b.example\"", "a" + r + "b.example"},
      {R"("\ud800.example")", r + ".example"},
      {R"("x\udc00")", "x" + r},
      {R"("\uD800")", r},
      {R"("\ud800\udc00")", "\xF0\x90\x80\x80"},
      {R"("\ud800\u0041")", r + "A"},
      {R"("\ud800\ud800\udc00")", r + "\xF0\x90\x80\x80"},
      {R"("\udc00\ud800")", r + r},
      {R"("\\ud800")", "\\ud800"},
      {R"("\\\ud800")", "\\" + r},
      {"\"\xE2\x82\"", r + r},
      {"\"\xED\xA0\x80\"", r + r + r},
      {"\"\xC3\xA9\xC3\"", "\xC3\xA9" + r},
      {"\"\xF4\x90\x80\x80\"", r + r + r + r},
      {R"("\u00e9\u20ac")", "\xC3\xA9\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The body's key "k\xFF" is requested as "k" plus U+FFFD, so keys are cleaned the same way
    // before they are matched.
    Object o{"zone", "k\xEF\xBF\xBD"};
    std::vector<std::string> got;
    const std::string body = "[{\"zone\": \"ok.example\"}, {\"zone\": " + c.in +
                             ", \"k\xFF\": " + c.in + "}, {\"zone\": \"b.example\"}]";
    auto ok = decodeList(body, o, [&] {
      got.push_back(getString(o, "zone"));
      got.push_back(getString(o, "k\xEF\xBF\xBD"));
    });
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(got, (std::vector<std::string>{"ok.example", "", c.want, c.want, "b.example", ""}));
  }
  // Outside strings a bad byte is still a syntax error.
  Object o{"zone"};
  EXPECT_FALSE(decodeList("[\xFF]", o, [] {}));
  EXPECT_FALSE(decodeList(R"([\ud800])", o, [] {}));
}

// A syntax error anywhere wins over a wrong shape before it, as when the whole text is read first.
TEST(Decode, SyntaxErrorsWinOverShape) {
  Object o{"id"};
  int calls = 0;
  // The 2 is wrongly shaped, but the unterminated "{" after it makes this a parse error. The
  // callback has still run for the first record before the failure was found.
  auto r = decodeList(R"([{"id": 1}, 2, {)", o, [&] { ++calls; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("json: parse error")) << r.error().message();
  r = decodeList(R"([{"id": 1}, 2, {}])", o, [&] { ++calls; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json: cannot read number as an object");
  // Unbalanced deep nesting is a parse error. The balanced form below parses and fails only on its
  // first element's shape, so depth alone is never a syntax error.
  r = decodeList(repeat("[", 100000), o, [&] { ++calls; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("json: parse error")) << r.error().message();
  r = decodeList(repeat("[", 100000) + repeat("]", 100000), o, [&] { ++calls; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json: cannot read array as an object");
  // Text after the object is a parse error even though the object itself was fine.
  r = decodeObject(R"({"id": 1} x)", o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("json: parse error")) << r.error().message();
  r = decodeObject("[]", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json: cannot read array as an object");
  EXPECT_EQ(calls, 2);  // the leading record of each list with a wrong shape
}

}  // namespace
}  // namespace mhaven::controller
