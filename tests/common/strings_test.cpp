/*
 * Checks the shared string and path helpers with table cases: ReplaceAll's left-to-right
 * substitution, FixedDigits's all-or-nothing digit reading, StringMap lookups by string_view, and
 * MkdirAll building nested directories while refusing a path blocked by a regular file.
 */
#include "common/strings.h"

#include <gtest/gtest.h>

#include "common/fd.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace mhaven {
namespace {

TEST(ReplaceAll, LeftToRightWithoutOverlap) {
  struct Case {
    std::string_view s, from, to, want;
  };
  // "aaaa" with "aa" gives "bb" and "aaa" gives "ba": each match resumes the scan after itself. An
  // empty `from` returns the text unchanged.
  const Case cases[] = {
      {"zone \"[%DOMAIN_NAME%]\" { file \"[%DOMAIN_NAME%].db\"; };", "[%DOMAIN_NAME%]", "a.test",
       "zone \"a.test\" { file \"a.test.db\"; };"},
      {"aaaa", "aa", "b", "bb"},
      {"aaa", "aa", "b", "ba"},
      // The replacement is not searched again.
      {"x", "x", "xx", "xx"},
      {"abc", "", "-", "abc"},
      {"abc", "d", "-", "abc"},
      {"", "a", "b", ""},
      {"abab", "ab", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceAll(c.s, c.from, c.to), c.want) << c.s << " " << c.from;
  }
}

TEST(FixedDigits, AllDigitsWithinTheTextOrNone) {
  struct Case {
    std::string_view text;
    std::size_t at, len;
    std::optional<int> want;
  };
  // All `len` bytes from `at` must be ASCII digits inside the text, or the result is nullopt. A
  // blank or a sign is rejected, and a leading zero is allowed ("09" is 9).
  const Case cases[] = {
      {"2026-12-16", 0, 4, 2026},
      {"2026-12-16", 5, 2, 12},
      {"2026-12-16", 8, 2, 16},
      {"2026-12-16", 3, 2, std::nullopt},   // "6-"
      {"2026-12-16", 8, 3, std::nullopt},   // past the end
      {"2026-12-16", 11, 0, std::nullopt},  // starts past the end
      {" 7", 0, 2, std::nullopt},
      {"+7", 0, 2, std::nullopt},
      {"09", 0, 2, 9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FixedDigits(c.text, c.at, c.len), c.want) << c.text << " " << c.at << " " << c.len;
  }
}

TEST(StringMap, LooksUpWithAViewWithoutMakingAString) {
  StringMap<int> m;
  m["example.com"] = 1;
  const std::string_view key = "example.com.";
  // The view ends inside a longer buffer, so a hit shows the lookup compares content only. The
  // untrimmed view with its dot misses.
  EXPECT_EQ(m.find(key.substr(0, key.size() - 1))->second, 1);
  EXPECT_EQ(m.find(key), m.end());
}

TEST(MkdirAll, MakesMissingParentsAndAcceptsOnlyADirectoryInPlace) {
  testing::TempDir dir;
  // The doubled slash and the trailing slash show that empty path parts are skipped.
  const std::string deep = dir.Join("a/b//c/");
  ASSERT_TRUE(MkdirAll(deep, 0750));
  struct stat st{};
  ASSERT_EQ(::stat(dir.Join("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Already there: nothing to do.
  EXPECT_TRUE(MkdirAll(deep, 0700));

  // A regular file in the way: both a child under it and the file itself fail, with the same
  // message naming the file.
  const Fd file = OpenFile(dir.Join("file"), O_WRONLY | O_CREAT, 0600).value();
  const auto blocked = MkdirAll(dir.Join("file/sub"), 0755);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "mkdir " + dir.Join("file") + ": not a directory");
  const auto itself = MkdirAll(dir.Join("file"), 0755);
  ASSERT_FALSE(itself);
  EXPECT_EQ(itself.error().message(), "mkdir " + dir.Join("file") + ": not a directory");
}

}  // namespace
}  // namespace mhaven
