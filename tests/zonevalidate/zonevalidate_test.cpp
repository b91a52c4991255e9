#include "zonevalidate/zonevalidate.h"

#include <gtest/gtest.h>

#include <string>

namespace mhaven::zonevalidate {
namespace {

struct Case {
  std::string in;
  std::string want;  // normalised name on success
  std::string err;   // message on failure
};

void check(const Case& c) {
  SCOPED_TRACE(testing::Message() << "input " << testing::PrintToString(c.in));
  auto got = Normalize(c.in);
  if (c.err.empty()) {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got.has_value()) << "accepted as " << *got;
    EXPECT_EQ(got.error().message(), c.err);
  }
}

std::string label(std::size_t n, char c = 'a') { return std::string(n, c); }

// A name of exactly `n` bytes made of 63-byte labels and a shorter last one.
std::string nameOfLength(std::size_t n) {
  std::string s;
  while (s.size() + 64 < n) {
    s += label(63) + ".";
  }
  s += label(n - s.size(), 'b');
  return s;
}

TEST(Normalize, AcceptsAndCanonicalises) {
  const Case cases[] = {
      {"foo.bar", "foo.bar", ""},
      {"Foo.BAR.", "foo.bar", ""},
      {"*.foo.bar", "*.foo.bar", ""},
      {"_srv.foo.bar", "_srv.foo.bar", ""},
      {"a_.bar", "a_.bar", ""},
      {"_.bar", "_.bar", ""},
      {"xn--bcher-kva.example", "xn--bcher-kva.example", ""},
      {"a-b.c-d", "a-b.c-d", ""},
      {"0.1.10.in-addr.arpa", "0.1.10.in-addr.arpa", ""},
      {"localhost", "localhost", ""},
      // Letters whose lower case lies in ASCII.
      {"\u212Aey.bar", "key.bar", ""},  // Kelvin sign
      {"\u0130n.bar", "in.bar", ""},    // capital I with dot above
      {"*.Foo.", "*.foo", ""},
  };
  for (const auto& c : cases) {
    check(c);
  }
}

TEST(Normalize, RejectsWithTheFirstFaultInOrder) {
  const Case cases[] = {
      {"", "", "zone is empty"},
      {".", "", "zone is empty"},
      {" foo.bar", "", "zone contains leading or trailing whitespace"},
      {"foo.bar\n", "", "zone contains leading or trailing whitespace"},
      {"\u00A0foo.bar", "", "zone contains leading or trailing whitespace"},
      // Surrounding white space is named before a path separator inside.
      {" a/b", "", "zone contains leading or trailing whitespace"},
      {"a/b.bar", "", "zone contains path separator"},
      {"a\\b.bar", "", "zone contains path separator"},
      // The path separator wins over every later fault.
      {"A\"/..*.-x\x01 y", "", "zone contains path separator"},
      {"a'b\\c", "", "zone contains path separator"},
      {"a\"b.bar", "", "zone contains quote"},
      {"a'b.bar", "", "zone contains quote"},
      {"a'b c", "", "zone contains quote"},
      {"fo o.bar", "", "zone contains whitespace"},
      {"fo\u00A0o.bar", "", "zone contains whitespace"},
      {"fo\u2028o.bar", "", "zone contains whitespace"},
      {"fo\u3000o.bar", "", "zone contains whitespace"},
      // Tab, line feed and U+0085 are both white space and control: white space wins.
      {"fo\to.bar", "", "zone contains whitespace"},
      {"fo\no.bar", "", "zone contains whitespace"},
      {"fo\u0085o.bar", "", "zone contains whitespace"},
      {std::string("fo\0o.bar", 8), "", "zone contains control character"},
      {"fo\x7Fo.bar", "", "zone contains control character"},
      {"fo\u0090o.bar", "", "zone contains control character"},
      {"fo\x1Bo..bar", "", "zone contains control character"},
      {"foo.bar..", "", "zone contains empty label"},
      {"a..b", "", "zone contains empty label"},
      {".foo.bar", "", "zone contains empty label"},
      {"..", "", "zone contains empty label"},
      {"*", "", "wildcard label \"*\" requires a parent domain"},
      {"*.", "", "wildcard label \"*\" requires a parent domain"},
      {"a.*.bar", "", "wildcard label \"*\" is only allowed as the leftmost label"},
      {"a.*", "", "wildcard label \"*\" is only allowed as the leftmost label"},
      {"*.*.bar", "", "wildcard label \"*\" is only allowed as the leftmost label"},
      {"**.bar", "", "zone contains invalid character '*'"},
      {"*a.bar", "", "zone contains invalid character '*'"},
      {"-a.bar", "", "zone label starts or ends with hyphen"},
      {"a-.bar", "", "zone label starts or ends with hyphen"},
      {"ok.-", "", "zone label starts or ends with hyphen"},
      {"a!.bar", "", "zone contains invalid character '!'"},
      {"a:b.bar", "", "zone contains invalid character ':'"},
      {"a;b.bar", "", "zone contains invalid character ';'"},
      {"m\u00FCller.bar", "", "zone contains invalid character '\u00FC'"},
      {"\u00C4rger.bar", "", "zone contains invalid character '\u00E4'"},
      // An invalid byte is read as U+FFFD and named as such.
      {"fo\xFFo.bar", "", "zone contains invalid character '\uFFFD'"},
      {"fo\xC3.bar", "", "zone contains invalid character '\uFFFD'"},
      // Earlier labels are examined first: the empty label wins over a later bad character.
      {"a..b!", "", "zone contains empty label"},
      {"a!.-b", "", "zone contains invalid character '!'"},
  };
  for (const auto& c : cases) {
    check(c);
  }
}

TEST(Normalize, LengthLimits) {
  const std::string l63 = label(63);
  const std::string l64 = label(64);
  const std::string n253 = nameOfLength(253);
  const std::string n254 = nameOfLength(254);
  ASSERT_EQ(n253.size(), 253u);
  ASSERT_EQ(n254.size(), 254u);
  const Case cases[] = {
      {l63 + ".bar", l63 + ".bar", ""},
      {l64 + ".bar", "", "zone label \"" + l64 + "\" exceeds 63 characters (64)"},
      {"x." + label(70, 'Q'), "", "zone label \"" + label(70, 'q') + "\" exceeds 63 characters (70)"},
      {n253, n253, ""},
      {n253 + ".", n253, ""},
      {n254, "", "zone exceeds 253 characters"},
      {n254 + ".", "", "zone exceeds 253 characters"},
      // The limit applies to the lower-cased bytes: three-byte Kelvin signs shrink to one.
      {std::string(nameOfLength(252)) + "\u212A", nameOfLength(252) + "k", ""},
      // The total is checked before any label, so an over-long label in an over-long name is
      // reported as the name's length.
      {label(300), "", "zone exceeds 253 characters"},
  };
  for (const auto& c : cases) {
    check(c);
  }
}

TEST(Normalize, QuotesNonPrintableCharactersInMessages) {
  // A label with an escape-worthy byte is quoted with backslash escapes; U+200B is neither space
  // nor control, so it reaches the character check.
  check({"a\u200Bb.bar", "", "zone contains invalid character '\\u200b'"});
  check({"x." + label(64, 'a') + "\u200B", "",
         "zone label \"" + label(64, 'a') + "\\u200b\" exceeds 63 characters (67)"});
}

}  // namespace
}  // namespace mhaven::zonevalidate
