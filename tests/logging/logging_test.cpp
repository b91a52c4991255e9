/*
 * Tests the logging output path: SetupOutput opens a log file and decides where Print, Printf and
 * PrintFatal lines go, and PriorityOf maps a line to a journal priority. A non-empty INVOCATION_ID
 * means running under systemd; unset or empty means outside it. Tests capture standard output and
 * standard error in temp files with StdoutTo, then compare what landed in each after
 * withoutPrefixes strips the date. EnvVar and StdoutTo put the environment and the descriptors
 * back when their scope ends, so they must outlive the Print calls whose output they capture.
 */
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
  // Keeps a duplicate of the target descriptor, then puts the opened file in its place. With
  // writable false the target becomes /dev/null opened read-only, so every write to it fails. The
  // file is created or truncated with mode 0600.
  explicit StdoutTo(const std::string& path, bool writable = true, int target = STDOUT_FILENO)
      : target_(target) {
    saved_ = ::dup(target_);
    const int fd = writable ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                            : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // EXPECT, not ASSERT, because a constructor cannot return early; a failed open leaves fd at
    // -1, dup2 then fails, and the target stays as it was.
    EXPECT_GE(fd, 0);
    ::dup2(fd, target_);
    ::close(fd);
  }
  // Restores the original descriptor from the saved duplicate; nested instances unwind in reverse
  // order, which their scopes give.
  ~StdoutTo() {
    ::dup2(saved_, target_);
    ::close(saved_);
  }

 private:
  int target_;
  int saved_ = -1;
};

// Sets a variable, or unsets it when value is null, for one scope; the destructor restores the
// earlier value or its absence. The old value is copied because setenv may invalidate the pointer
// getenv returned.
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
  // Only the pointer is kept, so the name must outlive the object; every caller here passes a
  // literal.
  const char* name_;
  std::optional<std::string> old_;
};

// Strips and checks the date and time prefix of every line.
std::string withoutPrefixes(const std::string& text) {
  // A four-digit year, slash-separated month and day, then hours, minutes and seconds, and a
  // single space.
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    // Each line keeps its own newline. When no newline is left, substr with npos as the length
    // takes the rest of the text.
    const std::string line = text.substr(start, nl == std::string::npos ? nl : nl + 1 - start);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, prefix)) << line;
    out += line.substr(m.length());
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

// Under systemd standard output stays empty and the file is created with mode 0600. A message that
// already ends in a newline gets no second one.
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

// Under systemd the journal gets, on standard error, every warning and error with its priority
// in place of the date; information stays in the file, whose lines keep their format.
TEST(SetupOutput, UnderSystemdWarningsAndErrorsReachTheJournal) {
  TempDir dir;
  EnvVar inv("INVOCATION_ID", "0123456789abcdef");
  const std::string log = dir.Join("mhavennode.log");
  const std::string lines =
      "[config] Using: /etc/mhavennode.conf\n"
      "[write][alert] removal held (ab): zones now 10\n"
      "[write][alert] zones file commit failed: disk full \u2014 will retry next tick\n"
      "[controller] SendVersion: [connect] down\n"
      "startup: failed\n";
  {
    StdoutTo out(dir.Join("stdout"));
    StdoutTo err(dir.Join("stderr"), true, STDERR_FILENO);
    auto file = SetupOutput(log);
    ASSERT_TRUE(file) << file.error().message();
    Print("[config] Using: /etc/mhavennode.conf");
    Print("[write][alert] removal held (ab): zones now 10");
    Print("[write][alert] zones file commit failed: disk full \u2014 will retry next tick");
    Print("[controller] SendVersion: [connect] down");
    PrintFatal("startup: failed");
  }
  // The file receives every line in its usual dated format, warnings and errors included.
  EXPECT_EQ(withoutPrefixes(ReadFile(log)), lines);
  EXPECT_EQ(ReadFile(dir.Join("stdout")), "");
  // Journal prefixes <4> for warning and <3> for error replace the date; the info line with no
  // alert never reaches standard error.
  EXPECT_EQ(ReadFile(dir.Join("stderr")),
            "<4>[write][alert] removal held (ab): zones now 10\n"
            "<3>[write][alert] zones file commit failed: disk full \u2014 will retry next tick\n"
            "<4>[controller] SendVersion: [connect] down\n"
            "<3>startup: failed\n");
}

// Before the log file is open, standard error is the log: under systemd each line carries its
// priority, outside it the date as always.
TEST(Print, StandardErrorBeforeTheFileIsOpen) {
  // Runs once with INVOCATION_ID unset and once set. No SetupOutput call is made, so even info
  // lines go to standard error, marked <6> under systemd.
  for (const char* inv : {static_cast<const char*>(nullptr), "x"}) {
    SCOPED_TRACE(inv == nullptr ? "outside systemd" : "under systemd");
    TempDir dir;
    EnvVar env("INVOCATION_ID", inv);
    {
      StdoutTo err(dir.Join("stderr"), true, STDERR_FILENO);
      Print("[signal] SIGUSR1 received and ignored");
      PrintFatal("startup: another instance is already running");
    }
    const std::string got = ReadFile(dir.Join("stderr"));
    if (inv == nullptr) {
      EXPECT_EQ(withoutPrefixes(got),
                "[signal] SIGUSR1 received and ignored\nstartup: another instance is already running\n");
      continue;
    }
    EXPECT_EQ(got, "<6>[signal] SIGUSR1 received and ignored\n<3>startup: another instance is already running\n");
    // The journal takes a priority from each line: a message of several lines (the health
    // report) carries it on every one.
    {
      StdoutTo err(dir.Join("stderr"), true, STDERR_FILENO);
      // The continuation line has no tag of its own but is still marked <4>, the priority of the
      // message as a whole.
      Print("[health] Node configuration issues detected\n  \u2717 zones-file\n");
    }
    EXPECT_EQ(ReadFile(dir.Join("stderr")), "<4>[health] Node configuration issues detected\n<4>  \u2717 zones-file\n");
  }
}

// An alert tag alone does not fix the level: "removal held" with [alert] is a warning, while
// "failed" or "did not take" with [alert] is an error. A last_seen line reporting an error is a
// warning, and the same tag without one is info.
TEST(PriorityOf, TagsAndTexts) {
  struct Case {
    std::string_view msg;
    Priority want;
  };
  const Case cases[] = {
      {"[config] Using: /etc/mhavennode.conf", Priority::kInfo},
      {"[write] wrote 3 zone entries to /etc/bind/z.conf", Priority::kInfo},
      {"[config] invalid value for DAEMONIZE: \"X\" is not a boolean", Priority::kWarning},
      {"[config] key \"token\" is given 2 times", Priority::kWarning},
      {"[alert] event=zone_rejected stage=change", Priority::kWarning},
      {"[tls][WARNING] ALLOW_INSECURE_CERTS=TRUE", Priority::kWarning},
      {"[write][alert] removal held (x)", Priority::kWarning},
      {"[runtime] applied to BIND: 1 added", Priority::kInfo},
      {"[runtime][alert] 2 zone changes failed", Priority::kError},
      {"[write][alert] BIND did not take the new zones file: x", Priority::kError},
      {"[heartbeat] last_seen error: [connect] x", Priority::kWarning},
      {"[heartbeat] last_seen: ", Priority::kInfo},
      {"fatal: panic: boom", Priority::kError},
      // Only the leading tags count: a zone named "[alert]" in a text does not.
      {"[changes] action: insert zone: [alert] server: a", Priority::kInfo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(PriorityOf(c.msg), c.want);
  }
}

TEST(SetupOutput, OutsideSystemdWritesStdoutAndFileAlike) {
  // An empty INVOCATION_ID counts as outside systemd, just like an unset one.
  for (const char* inv : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(inv == nullptr ? "unset" : "empty");
    TempDir dir;
    EnvVar env("INVOCATION_ID", inv);
    const std::string log = dir.Join("mhavennode.log");
    // A file that already exists with mode 0640 is appended to rather than truncated, and its mode
    // is left as it was, as the final stat check shows.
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
    // Standard output and the file get identical bytes, timestamps included.
    EXPECT_EQ(ReadFile(log), "earlier line\n" + printed);
    struct stat st{};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
}

// Standard output that cannot take the line (a descriptor opened read-only, a full device) must
// not silence the log file.
TEST(SetupOutput, FailedStdoutWriteStillReachesTheFile) {
  // An empty target with writable false gives a read-only standard output. /dev/full opens but
  // fails every write.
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

// Failed opens return "open <path>: <reason>" and leave the earlier file as the log. A symlinked
// path is refused, so its target stays empty.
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
  // Nothing was printed while a was the log's file, so a stays empty.
  EXPECT_EQ(ReadFile(dir.Join("a.log")), "");
}

}  // namespace
}  // namespace mhaven::logging
