#include "logging/logging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace mhaven::logging {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Points standard output at `path` (or at a descriptor that cannot be written) for a scope.
class StdoutTo {
 public:
  explicit StdoutTo(const std::string& path, bool writable = true) {
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = writable ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                            : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutTo() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Strips and checks the date and time prefix of every line.
std::string withoutPrefixes(const std::string& text) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    const std::string line = text.substr(start, nl == std::string::npos ? nl : nl + 1 - start);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, prefix)) << line;
    out += line.substr(m.length());
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

TEST(SetupOutput, UnderSystemdWritesOnlyTheFile) {
  TempDir dir;
  EnvVar inv("INVOCATION_ID", "0123456789abcdef");
  const std::string log = dir.Join("mhavennode.log");
  {
    StdoutTo out(dir.Join("stdout"));
    auto file = SetupOutput(log);
    ASSERT_TRUE(file) << file.error().message();
    Printf("[config] Using: {}", "/etc/mhavennode.conf");
    Print("two lines\n");
  }
  EXPECT_EQ(withoutPrefixes(ReadFile(log)), "[config] Using: /etc/mhavennode.conf\ntwo lines\n");
  EXPECT_EQ(ReadFile(dir.Join("stdout")), "");
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SetupOutput, OutsideSystemdWritesStdoutAndFileAlike) {
  for (const char* inv : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(inv == nullptr ? "unset" : "empty");
    TempDir dir;
    EnvVar env("INVOCATION_ID", inv);
    const std::string log = dir.Join("mhavennode.log");
    WriteFile(log, "earlier line\n", 0640);
    {
      StdoutTo out(dir.Join("stdout"));
      auto file = SetupOutput(log);
      ASSERT_TRUE(file) << file.error().message();
      Print("one");
      Print("two");
    }
    const std::string printed = ReadFile(dir.Join("stdout"));
    EXPECT_EQ(withoutPrefixes(printed), "one\ntwo\n");
    EXPECT_EQ(ReadFile(log), "earlier line\n" + printed);
    struct stat st{};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
}

// Standard output that cannot take the line (a descriptor opened read-only, a full device) must
// not silence the log file.
TEST(SetupOutput, FailedStdoutWriteStillReachesTheFile) {
  for (const char* target : {"", "/dev/full"}) {
    SCOPED_TRACE(target);
    TempDir dir;
    EnvVar env("INVOCATION_ID", nullptr);
    const std::string log = dir.Join("mhavennode.log");
    StdoutTo out(target, *target != '\0');
    auto file = SetupOutput(log);
    ASSERT_TRUE(file);
    Print("still logged");
    Print("and this");
    PrintFatal("and a fatal one");
    file->Close();
    EXPECT_EQ(withoutPrefixes(ReadFile(log)), "still logged\nand this\nand a fatal one\n");
  }
}

TEST(SetupOutput, OpenErrorsLeaveTheLogAlone) {
  TempDir dir;
  EnvVar env("INVOCATION_ID", "x");
  const std::string first = dir.Join("first.log");
  auto file = SetupOutput(first);
  ASSERT_TRUE(file);

  const std::string target = dir.Join("target");
  WriteFile(target, "", 0600);
  ASSERT_EQ(::symlink(target.c_str(), dir.Join("link.log").c_str()), 0);
  struct Case {
    std::string path;
    std::string err;
  };
  const Case cases[] = {
      {dir.Join("missing/x.log"), "open " + dir.Join("missing/x.log") + ": no such file or directory"},
      {dir.Join("link.log"), "open " + dir.Join("link.log") + ": too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    auto r = SetupOutput(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
  Print("still here");
  EXPECT_EQ(withoutPrefixes(ReadFile(first)), "still here\n");
  EXPECT_EQ(ReadFile(target), "");
}

// Closing hands the log back to standard error; closing a file the log no longer writes to
// changes nothing.
TEST(SetupOutput, CloseOnlyUndoesItsOwnRedirection) {
  TempDir dir;
  EnvVar env("INVOCATION_ID", "x");
  auto a = SetupOutput(dir.Join("a.log"));
  ASSERT_TRUE(a);
  auto b = SetupOutput(dir.Join("b.log"));
  ASSERT_TRUE(b);
  a->Close();
  Print("to b");
  b->Close();
  EXPECT_EQ(withoutPrefixes(ReadFile(dir.Join("b.log"))), "to b\n");
  EXPECT_EQ(ReadFile(dir.Join("a.log")), "");
}

}  // namespace
}  // namespace mhaven::logging
