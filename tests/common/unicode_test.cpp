#include "common/unicode.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/format.h"
#include "zonevalidate/zonevalidate.h"

namespace mhaven::unicode {
namespace {

TEST(Lower, TextByCodePoint) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"Foo.BAR.", "foo.bar."},
      {"\xC3\x84\xC3\x96", "\xC3\xA4\xC3\xB6"},  // ÄÖ
      {"\xE2\x84\xAA.example", "k.example"},     // Kelvin sign
      {"\xC4\xB0", "i"},                         // İ: the simple mapping, one character
      {"\xE1\xBA\x9E", "\xC3\x9F"},              // ẞ
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83"},  // ΣΣ, no final form
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, four bytes
      {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},        // a bad byte becomes U+FFFD
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(Lower(c.in), c.want);
  }
  EXPECT_EQ(Upper("stra\xC3\x9F" "e \xE1\xBE\xB3"), "STRA\xC3\x9F" "E \xE1\xBE\xBC");  // ß stays, ᾳ → ᾼ

  // Positions in the result lead back to the character they came from, also where a length
  // changed (İ, two bytes, becomes i).
  std::vector<std::size_t> from;
  EXPECT_EQ(Lower("\xC4\xB0X\xE2\x84\xAA", &from), "ixk");
  EXPECT_EQ(from, (std::vector<std::size_t>{0, 2, 3, 6}));
}

// The compiled-in tables agree with the C library's C.UTF-8 tables code point for code point,
// where that locale is installed to compare with.
TEST(CaseTables, MatchTheCLibrary) {
  locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) {
    GTEST_SKIP() << "no C.UTF-8 locale to compare with";
  }
  int mismatches = 0;
  for (char32_t r = 0; r < 0x110000 && mismatches < 10; ++r) {
    if (r >= 0xD800 && r <= 0xDFFF) {
      continue;
    }
    const auto lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
    const auto upper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
    if (ToLower(r) != lower || ToUpper(r) != upper) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(r) << " lower "
                    << static_cast<unsigned>(ToLower(r)) << " want " << static_cast<unsigned>(lower)
                    << ", upper " << static_cast<unsigned>(ToUpper(r)) << " want "
                    << static_cast<unsigned>(upper);
      ++mismatches;
    }
  }
  freelocale(loc);
}

TEST(IsPrint, GraphicCharactersAndTheSpace) {
  struct Case {
    char32_t r;
    bool want;
  };
  const Case cases[] = {
      {' ', true},     {'a', true},     {'~', true},      {0x7F, false},   {0x1F, false},
      {0xA0, false},   {0xAD, false},   {0xE9, true},     {0x890, false},  {0x1D173, false},
      {0x200B, false}, {0x2028, false}, {0x20AC, true},   {0xE000, false}, {0xFFFD, true},
      {0xFFFE, false}, {0x1F600, true}, {0xE0001, false}, {0x378, false},  {0x10FFFF, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.r));
    EXPECT_EQ(IsPrint(c.r), c.want);
  }
}

// What the checks below need from a host without any locale installed. Run only as the child of
// NothingInstalledIsNeeded, where /usr/lib/locale is an empty mount.
TEST(UnicodeNoLocaleChild, CaseMappingAndQuoting) {
  if (std::getenv("MHAVEN_UNICODE_NO_LOCALE_CHILD") == nullptr) {
    GTEST_SKIP() << "runs as the child of NoLocale.NothingInstalledIsNeeded";
  }
  ASSERT_EQ(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr)),
            static_cast<locale_t>(nullptr))
      << "the locale is still installed: the test shows nothing";
  EXPECT_EQ(ToLower(0xC4), 0xE4u);
  EXPECT_EQ(ToUpper(0xE4), 0xC4u);
  EXPECT_EQ(Lower("\xC3\x84.EXAMPLE"), "\xC3\xA4.example");
  EXPECT_EQ(Quote("\xC3\xA4\xC2\xA0"), "\"\xC3\xA4\\u00a0\"");
  auto z = zonevalidate::Normalize("\xC3\x84.example");
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().message(), "zone contains invalid character '\xC3\xA4'");
  z = zonevalidate::Normalize("\xE2\x84\xAA.EXAMPLE.");
  ASSERT_TRUE(z) << z.error().message();
  EXPECT_EQ(*z, "k.example");
}

TEST(NoLocale, NothingInstalledIsNeeded) {
  if (std::getenv("MHAVEN_UNICODE_NO_LOCALE_CHILD") != nullptr) {
    GTEST_SKIP();
  }
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root for a private mount namespace";
  }
  // A fresh process, so no table or locale object was made before the locale disappeared.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/usr/lib/locale", "tmpfs", 0, nullptr) != 0) {
      ::_exit(77);
    }
    ::setenv("MHAVEN_UNICODE_NO_LOCALE_CHILD", "1", 1);
    ::unsetenv("LOCPATH");
    ::execl("/proc/self/exe", "unicode_test", "--gtest_filter=UnicodeNoLocaleChild.*",
            static_cast<char*>(nullptr));
    ::_exit(78);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no private mount namespace";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the checks failed without a locale installed";
}

}  // namespace
}  // namespace mhaven::unicode
