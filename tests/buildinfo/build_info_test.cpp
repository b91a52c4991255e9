/*
 * Builds a throwaway CMake project in a temporary directory that includes the program's
 * BuildInfo.cmake and links the stamped "info" library into a small program, which prints the
 * version, build time and commit stamped into it. SetUp writes the sources, makes a git repository
 * with one commit, configures with Ninja and builds, so each test starts from a built tree. The
 * git and cmake helpers go through proc::Run and fail fatally when a command fails. The tests then
 * commit or edit code, rebuild, and compare the printed commit with git's HEAD, or compare
 * modification times of the generated stamp, the program and the library's object file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "common/process.h"
#include "support/temp_dir.h"

namespace mhaven {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WriteFile;

// A small project built the way the program is: one library of code, the stamped build
// information beside it, and a program that prints what was stamped into it.
class BuildInfoTest : public ::testing::Test {
 protected:
  // The repository gets its first commit before cmake configures and builds, so the first stamp
  // already has a HEAD to report.
  void SetUp() override {
    std::filesystem::create_directories(src_);
    WriteFile(src_ + "/CMakeLists.txt",
              "cmake_minimum_required(VERSION 3.25)\n"
              "project(stamp LANGUAGES CXX)\n"
              "set(CMAKE_CXX_STANDARD 23)\n"
              "include(" MHAVEN_SOURCE_DIR "/cmake/BuildInfo.cmake)\n"
              "add_library(code STATIC code.cpp)\n"
              "mhaven_build_info(info DEPENDS code)\n"
              "add_executable(show show.cpp)\n"
              "target_include_directories(show PRIVATE " MHAVEN_SOURCE_DIR "/src)\n"
              "target_link_libraries(show PRIVATE code info)\n");
    // code() returns 1 so that show's main returns code() - 1 == 0 and run()'s ok() check passes;
    // the later edit to "2 - 1" keeps that exit status while still changing the source.
    WriteFile(src_ + "/code.cpp", "int code() { return 1; }\n");
    WriteFile(src_ + "/show.cpp",
              "#include <cstdio>\n"
              "#include \"common/build_info.h\"\n"
              "int code();\n"
              "int main() {\n"
              "  std::printf(\"%s %s %s\\n\", mhaven::kVersion, mhaven::kBuildTime,\n"
              "              mhaven::kCommit);\n"
              "  return code() - 1;\n"
              "}\n");
    git({"init", "-q"});
    git({"add", "."});
    commit("first");
    run("cmake", {"-S", src_, "-B", build_, "-G", "Ninja"});
    build();
  }

  // A failure here is an ASSERT, which only returns from this helper, so the tests check
  // HasFatalFailure() before relying on SetUp having finished.
  void run(const std::string& program, const std::vector<std::string>& args) {
    const proc::Outcome o = proc::Run({program, args, 300s, proc::Capture::kCombined});
    ASSERT_TRUE(o.ok()) << program << ": " << o.error->message() << "\n" << o.output;
  }
  // Prepends -C src_ and per-command identity and signing settings, so commits work in the test
  // repository whatever the machine's git configuration says.
  void git(std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", src_, "-c", "user.name=t", "-c", "user.email=t@t",
                               "-c", "commit.gpgsign=false"});
    run("git", args);
  }
  // --allow-empty lets a commit be made with no file changes, so each call still moves HEAD to a
  // new commit.
  void commit(const std::string& message) { git({"commit", "-q", "--allow-empty", "-m", message}); }
  void build() { run("cmake", {"--build", build_}); }
  // The abbreviation is asked for with at least 7 digits and the output is cut at the first
  // newline, giving the same form the program prints.
  std::string head() const {
    const proc::Outcome o =
        proc::Run({"git", {"-C", src_, "rev-parse", "--short=7", "HEAD"}, 60s, proc::Capture::kStdout});
    return o.output.substr(0, o.output.find('\n'));
  }
  // "<version> <build time> <commit>"
  std::string shown() const {
    const proc::Outcome o = proc::Run({build_ + "/show", {}, 60s, proc::Capture::kStdout});
    EXPECT_TRUE(o.ok());
    return o.output.substr(0, o.output.find('\n'));
  }
  std::string commitShown() const {
    const std::string s = shown();
    // The commit is the last space-separated field: for "v t abc1234", rfind(' ') finds the space
    // before "abc1234" and the substring after it is returned.
    return s.substr(s.rfind(' ') + 1);
  }
  std::filesystem::file_time_type mtime(const std::string& p) const {
    return std::filesystem::last_write_time(p);
  }

  TempDir dir_;
  std::string src_ = dir_.Join("src");
  std::string build_ = dir_.Join("build");
};

TEST_F(BuildInfoTest, AnIncrementalBuildAfterNewCommitsReportsThem) {
  // SetUp's ASSERTs returned only from its helpers, so a failed setup is caught here before the
  // test reads a program that may not exist.
  ASSERT_FALSE(HasFatalFailure());
  const std::string first = head();
  EXPECT_EQ(commitShown(), first);
  // Expects a version of four digits, two, two and four separated by dots, a date-time with 'T'
  // and no zone, and a commit of at least seven lowercase hex digits.
  EXPECT_TRUE(std::regex_match(shown(),
                               std::regex(R"(\d{4}\.\d\d\.\d\d\.\d{4} \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d [0-9a-f]{7,})")))
      << shown();

  commit("second");
  ASSERT_NE(head(), first);
  // A plain incremental build without reconfiguring must still pick up the new HEAD.
  build();
  EXPECT_EQ(commitShown(), head());
}

TEST_F(BuildInfoTest, OnlyTheStampIsRebuiltAndOnlyWhenSomethingChanged) {
  ASSERT_FALSE(HasFatalFailure());
  const std::string stamp = build_ + "/generated/info.cpp";
  const std::string program = build_ + "/show";
  const auto stamped = mtime(stamp);
  const auto linked = mtime(program);
  // The object file of the "code" library, at the path the CMake Ninja layout gives it.
  const auto codeObject = mtime(build_ + "/CMakeFiles/code.dir/code.cpp.o");

  // Nothing changed: nothing is stamped or linked again.
  build();
  EXPECT_EQ(mtime(stamp), stamped);
  EXPECT_EQ(mtime(program), linked);

  // A new commit re-stamps and relinks, and compiles nothing else.
  commit("another");
  build();
  EXPECT_GT(mtime(stamp), stamped);
  EXPECT_GT(mtime(program), linked);
  // The library's object keeps its time, so a commit only re-stamps and relinks.
  EXPECT_EQ(mtime(build_ + "/CMakeFiles/code.dir/code.cpp.o"), codeObject);

  // Changed code without a commit is a new build too.
  const auto before = mtime(stamp);
  WriteFile(src_ + "/code.cpp", "int code() { return 2 - 1; }\n");
  build();
  // Editing a source of the DEPENDS target re-stamps even though HEAD has not moved.
  EXPECT_GT(mtime(stamp), before);
}

}  // namespace
}  // namespace mhaven
