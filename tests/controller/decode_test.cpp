#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "controller/client.h"

namespace mhaven::controller {
namespace {

using json = nlohmann::json;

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

TEST(GetString, ReadsEveryShape) {
  const json o = json::parse(R"({
    "s": "  ns1  ", "n": 7, "big": 1000000, "f": 0.5, "neg": -12, "t": true, "fl": false,
    "nul": null, "arr": [1, "a"], "obj": {"k": 1}, "huge": 12345678901234567890,
    "ip": "10.0.0.1"
  })");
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
  // Not an object at all: a null array element.
  EXPECT_EQ(getString(json(nullptr), "id"), "");
}

TEST(GetInt, NumbersTruncateAndOnlyDecimalTextCounts) {
  const json o = json::parse(R"({
    "n": 1700000000, "s": "1700000000", "sp": "  42 ", "plus": "+5", "minus": "-5",
    "frac": 1000000000.9, "negfrac": -2.7, "sfrac": "1.5", "date": "2024-01-02 03:04:05",
    "letters": "12ab", "toolong": "99999999999999999999", "empty": "", "t": true, "nul": null,
    "arr": [1], "obj": {}, "huge": 1e30, "neghuge": -1e30, "exp": 1e3, "plusminus": "+-5",
    "max": "9223372036854775807", "min": "-9223372036854775808", "under": "1_000"
  })");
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

TEST(Decode, ARepeatedKeyKeepsItsLastValue) {
  const json o = json::parse(R"({"id": 1, "id": "2"})");
  EXPECT_EQ(getString(o, "id"), "2");
}

}  // namespace
}  // namespace mhaven::controller
