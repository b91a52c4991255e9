/*
 * Table tests for the text formatting helpers: Quote and QuoteRune escaping, FormatDuration, list,
 * padding and octal formatting, and the unicode case and space functions. Each table row runs
 * under SCOPED_TRACE so a failure names it.
 */
#include "common/format.h"

#include <gtest/gtest.h>

#include "common/unicode.h"

namespace mhaven {
namespace {

using namespace std::chrono_literals;

TEST(Quote, EscapesLikeAQuotingVerb) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"ü Ä ✓", "\"ü Ä ✓\""},
      {"\xc2\xa0", R"("\u00a0")"},             // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},         // zero width space (format)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"a\xffz", R"("a\xffz")"},
      {"\xc3", R"("\xc3")"},  // truncated sequence
      {"'", R"("'")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(QuoteRune, SingleQuotes) {
  EXPECT_EQ(QuoteRune('!'), "'!'");
  // Inside single quotes the single quote is escaped and the double quote is not, the reverse of
  // Quote.
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('"'), "'\"'");
  EXPECT_EQ(QuoteRune(0xFC), "'ü'");
  EXPECT_EQ(QuoteRune(0xFFFD), "'\xef\xbf\xbd'");
  EXPECT_EQ(QuoteRune(0), R"('\x00')");
  EXPECT_EQ(QuoteRune('\n'), R"('\n')");
}

TEST(FormatDuration, MatchesDurationText) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view want;
  };
  // Trailing zeros are dropped (1500ms gives "1.5s"), and zero units below the largest are kept
  // (3600s gives "1h0m0s"). Durations under a second use ms, µs or ns, and negatives get a leading
  // minus.
  const Case cases[] = {
      {0s, "0s"},       {12s, "12s"},        {1500ms, "1.5s"},   {150ms, "150ms"},
      {30s, "30s"},     {20s, "20s"},        {90s, "1m30s"},     {3600s, "1h0m0s"},
      {1us, "1µs"},     {999ns, "999ns"},    {-2s, "-2s"},       {1001ms, "1.001s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(Formatting, ListsPaddingOctal) {
  EXPECT_EQ(FormatList(std::vector<std::string>{}), "[]");
  EXPECT_EQ(FormatList(std::vector<std::string>{"7", "12"}), "[7 12]");
  EXPECT_EQ(PadRight("named-checkconf", 24), "named-checkconf         ");
  // Width is counted in characters, not bytes: "✓x" is four bytes but two characters, so width 3
  // adds one space; text longer than the width is returned unchanged.
  EXPECT_EQ(PadRight("✓x", 3), "✓x ");
  EXPECT_EQ(PadRight("longer-than-width", 4), "longer-than-width");
  EXPECT_EQ(Octal(0644), "644");
  EXPECT_EQ(Octal(0), "0");
}

TEST(Unicode, CaseAndSpace) {
  // Special cases map to ASCII: the Kelvin sign lowers to 'k' and U+0130 lowers to a plain 'i'.
  EXPECT_EQ(unicode::ToLower(0x212A), U'k');  // Kelvin sign
  EXPECT_EQ(unicode::ToLower(0x130), U'i');
  EXPECT_EQ(unicode::ToLower(U'Ä'), U'ä');
  EXPECT_EQ(unicode::ToUpper(U'a'), U'A');
  EXPECT_TRUE(unicode::IsSpace(0xA0));
  EXPECT_TRUE(unicode::IsSpace(0x85));
  EXPECT_FALSE(unicode::IsSpace(0x200B));
  // Unicode spaces, including the two-byte no-break space, are trimmed, while the invalid byte
  // \xff is not a space and stays.
  EXPECT_EQ(unicode::TrimSpace("\t a b \xc2\xa0"), "a b");
  EXPECT_EQ(unicode::TrimSpace("x\xff"), "x\xff");
  EXPECT_EQ(unicode::TrimSpace("   "), "");
}

}  // namespace
}  // namespace mhaven
