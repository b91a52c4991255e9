/*
 * Table tests for the lexical path helpers Clean, Dir, Join, Abs and DirOf, including how DirOf
 * relates to Dir.
 */
#include "common/path.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace mhaven::path {
namespace {

TEST(Clean, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The empty path becomes "." and repeated slashes collapse. ".." above the root is dropped
  // ("/../x" gives "/x") but kept in relative paths ("a/../.." gives ".."), and names that merely
  // start with dots are ordinary.
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/etc/bind//zones.slave", "/etc/bind/zones.slave"},
      {"/etc/bind/", "/etc/bind"},
      {"/etc/./bind/.", "/etc/bind"},
      {"/etc/bind/../named.conf", "/etc/named.conf"},
      {"/../x", "/x"},
      {"a/../..", ".."},
      {"../../a/b/../c", "../../a/c"},
      {"a/b/../../..", ".."},
      {"./a", "a"},
      {".", "."},
      {"..", ".."},
      {"...", "..."},
      {"a/.b/..c", "a/.b/..c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.want);
  }
}

TEST(DirJoinAbs, Table) {
  EXPECT_EQ(Dir("/etc/bind/zones.slave"), "/etc/bind");
  EXPECT_EQ(Dir("/zones"), "/");
  EXPECT_EQ(Dir("zones"), ".");
  EXPECT_EQ(Dir(""), ".");
  EXPECT_EQ(Dir("slaves/x.db"), "slaves");
  EXPECT_EQ(Dir("/etc/bind/"), "/etc/bind");

  // Join cleans its result, so "." and "../x" are resolved. Empty parts are skipped, and two empty
  // parts give "" rather than ".".
  EXPECT_EQ(Join("/var/named", "."), "/var/named");
  EXPECT_EQ(Join("/etc/bind", ""), "/etc/bind");
  EXPECT_EQ(Join("", "x"), "x");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("/etc/bind", "../x"), "/etc/x");

  EXPECT_EQ(Abs("/a//b/../c").value(), "/a/c");
  // A relative path is made absolute against the current directory and then cleaned.
  EXPECT_EQ(Abs("x/./y").value(), Clean(std::filesystem::current_path().string() + "/x/y"));
}

// DirOf keeps what Dir would clean away: temporary and sibling names are made next to the path
// exactly as configured, and messages show it that way.
TEST(DirOf, KeepsThePathAsWritten) {
  struct Case {
    std::string_view in, want;
  };
  // DirOf drops the last element and the slashes before it but keeps "." and doubled slashes
  // inside. Leading slashes alone become "/" ("///zones" gives "/"), while "//etc/bind/x" keeps
  // "//etc/bind".
  const Case cases[] = {
      {"/etc/bind/zones.slave", "/etc/bind"},
      {"/zones", "/"},
      {"///zones", "/"},
      {"zones", "."},
      {"", "."},
      {"a//b", "a"},
      {"/etc/bind/", "/etc/bind"},
      {"/etc/./bind//x", "/etc/./bind"},
      {"//etc/bind/x", "//etc/bind"},
      {"../x", ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirOf(c.in), c.want) << c.in;
    // For every case, Dir is exactly Clean applied to DirOf.
    EXPECT_EQ(Dir(c.in), Clean(DirOf(c.in))) << c.in;
  }
}

}  // namespace
}  // namespace mhaven::path
