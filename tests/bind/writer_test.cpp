#include "bind/writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/format.h"
#include "common/process.h"
#include "bind/checkconf.h"
#include "logging/logging.h"
#include "support/temp_dir.h"

namespace mhaven::bind {
namespace {

using namespace std::chrono_literals;
using mhaven::testing::ReadFile;
using mhaven::testing::TempDir;
using mhaven::testing::WriteFile;
namespace fs = std::filesystem;

constexpr std::string_view kTemplate =
    "zone \"[%DOMAIN_NAME%]\" {\n"
    "    type slave;\n"
    "    masters { [%SERVER_IP%]; };\n"
    "    file \"/var/cache/bind/[%DOMAIN_NAME%].db\";\n"
    "};\n";

std::string block(std::string_view name, std::string_view ip) {
  return fmt::format(
      "zone \"{0}\" {{\n    type slave;\n    masters {{ {1}; }};\n"
      "    file \"/var/cache/bind/{0}.db\";\n}};\n",
      name, ip);
}

bool haveChecker() { return proc::LookPath("named-checkconf").has_value(); }

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* t = std::getenv("TMPDIR")) {
      savedTmp_ = t;
    }
    // The template check's scratch directory lands here, so a test can see it is gone.
    fs::create_directories(scratch());
    ::setenv("TMPDIR", scratch().c_str(), 1);
    zones_ = dir_.Join("etc/bind/zones.conf");
    rndc_ = stubRndc("exit 0");
  }
  void TearDown() override {
    if (savedTmp_) {
      ::setenv("TMPDIR", savedTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  std::string scratch() const { return dir_.Join("scratch"); }
  // BIND's checker as the fixture finds it (see stubChecker).
  Validator viaChecker() {
    return [this](const std::string& path, std::size_t zones) {
      return bind::checkconf::Run(checker_, path, zones);
    };
  }

  // A stand-in rndc that records each call's arguments and then runs `body`.
  std::string stubRndc(std::string_view body) {
    const std::string path = dir_.Join(fmt::format("rndc{}", ++scripts_));
    WriteFile(path, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{}'\n{}\n", rndcLog(), body),
              0755);
    return path;
  }
  std::string rndcLog() const { return dir_.Join("rndc.calls"); }
  std::string rndcCalls() const { return fs::exists(rndcLog()) ? ReadFile(rndcLog()) : ""; }

  // A stand-in checker found through the search path: runs `body` with the file as $1.
  void stubChecker(std::string_view body) {
    const std::string path = dir_.Join(fmt::format("named-checkconf{}", ++scripts_));
    WriteFile(path, fmt::format("#!/bin/sh\n{}\n", body), 0755);
    checker_.lookPath = [path](const std::string&) -> Result<std::string> { return path; };
  }

  void acceptEverything() {
    validate_ = [](const std::string&, std::size_t) { return Status{}; };
  }

  // The old file stays, rndc is not run, nothing temporary is left behind (the copy of what BIND
  // accepted is not temporary).
  void expectUntouched(const std::string& old) {
    EXPECT_EQ(ReadFile(zones_), old);
    EXPECT_EQ(rndcCalls(), "");
    auto names = listDir(dir_.Join("etc/bind"));
    std::erase(names, ".zones.conf.accepted");
    EXPECT_EQ(names, std::vector<std::string>{"zones.conf"});
    EXPECT_EQ(listDir(scratch()), std::vector<std::string>{});
  }

  void putOldFile(std::string_view content = "old content\n") {
    fs::create_directories(dir_.Join("etc/bind"));
    WriteFile(zones_, content);
  }

  TempDir dir_;
  std::string zones_;
  std::string rndc_;
  int scripts_ = 0;
  bind::checkconf::HostParts checker_ = bind::checkconf::RealHostParts();
  Validator validate_ = viaChecker();

 private:
  std::optional<std::string> savedTmp_;
};

TEST(Render, ReplacesEveryPlaceholderDomainFirst) {
  struct Case {
    std::string_view tmpl, name, ip, want;
  };
  const Case cases[] = {
      {"[%DOMAIN_NAME%] [%SERVER_IP%] [%DOMAIN_NAME%] [%SERVER_IP%]", "a.test", "10.0.0.1",
       "a.test 10.0.0.1 a.test 10.0.0.1"},
      {"[%DOMAIN_NAME%][%DOMAIN_NAME%]", "x", "1.2.3.4", "xx"},
      {"no placeholders", "a.test", "10.0.0.1", "no placeholders"},
      {"[%domain_name%] [%SERVER_IP%", "a.test", "10.0.0.1", "[%domain_name%] [%SERVER_IP%"},
      // The address is substituted after the name, into the result.
      {"[%DOMAIN_NAME%]", "[%SERVER_IP%]", "10.0.0.1", "10.0.0.1"},
      {"", "a.test", "10.0.0.1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(render(c.tmpl, c.name, c.ip), c.want);
  }
}

TEST_F(WriterTest, WritesRendersAndReconfigures) {
  if (!haveChecker()) {
    GTEST_SKIP() << "named-checkconf is not installed";
  }
  putOldFile();
  logging::Capture cap;
  auto got =
      WriteZones(validate_, zones_, std::string(kTemplate), rndc_,
                 {{"a.test", "10.0.0.1"}, {"b.test", "2001:db8::53"}, {"c.test", "10.0.0.3"}});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->names, (std::vector<std::string>{"a.test", "b.test", "c.test"}));
  EXPECT_FALSE(got->reloadError.has_value());
  const std::string content = ReadFile(zones_);
  EXPECT_EQ(content, block("a.test", "10.0.0.1") + block("b.test", "2001:db8::53") +
                         block("c.test", "10.0.0.3"));
  EXPECT_EQ(rndcCalls(), "reconfig\n");
  EXPECT_EQ(cap.Messages(), "");
  // Beside the file only the copy of what BIND accepted, for putting back a file it refuses.
  EXPECT_EQ(listDir(dir_.Join("etc/bind")),
            (std::vector<std::string>{".zones.conf.accepted", "zones.conf"}));
  EXPECT_EQ(listDir(scratch()), std::vector<std::string>{});
  // What was written is a file BIND itself accepts.
  auto check = proc::Run({"named-checkconf", {zones_}, 20s, proc::Capture::kCombined});
  EXPECT_TRUE(check.ok()) << check.output;
}

// A process killed mid-commit leaves its full-size temporary copy; the next write clears it,
// and only it.
TEST_F(WriterTest, EachWriteClearsLeftoverTemporaryCopies) {
  acceptEverything();
  putOldFile();
  WriteFile(dir_.Join("etc/bind/.tmp-41"), std::string(100000, 'x'), 0640);
  WriteFile(dir_.Join("etc/bind/.tmp-41.keep"), "operator's", 0600);
  logging::Capture cap;
  auto got = WriteZones(validate_, zones_, std::string(kTemplate), rndc_, {{"a.test", "10.0.0.1"}});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(listDir(dir_.Join("etc/bind")),
            (std::vector<std::string>{".tmp-41.keep", ".zones.conf.accepted", "zones.conf"}));
  EXPECT_EQ(cap.Messages(), fmt::format("[writer] removed 1 leftover temporary file(s) in {}: "
                                        "[.tmp-41]\n",
                                        dir_.Join("etc/bind")));
}

// A source that lends its zones by reference, as the node does.
class RefSource : public ZoneSource {
 public:
  RefSource(const std::vector<Zone>& zones, bool unique) : zones_(zones), unique_(unique) {}
  std::size_t size() const override { return zones_.size(); }
  std::size_t read(std::size_t from, std::span<ZoneRef> out) const override {
    std::size_t n = 0;
    for (; n < out.size() && from + n < zones_.size(); ++n) {
      out[n] = ZoneRef{zones_[from + n].Name, zones_[from + n].IP};
    }
    return n;
  }
  bool namesUnique() const override { return unique_; }

 private:
  const std::vector<Zone>& zones_;
  bool unique_;
};

// A file of several megabytes goes out in pieces: blocks cut across piece boundaries must come
// out exactly as one rendering would, from a list and from a source alike, and a source that
// does not promise unique names is still de-duplicated.
TEST_F(WriterTest, LargeFilesAreTheConcatenatedBlocks) {
  acceptEverything();
  std::vector<Zone> zones;
  std::string want;
  for (int i = 0; i < 30000; ++i) {
    zones.push_back({fmt::format("zone{}.example", i), fmt::format("10.0.{}.{}", i % 7, i % 250)});
    want += block(zones.back().Name, zones.back().IP);
  }
  auto listed = WriteZones(validate_, zones_, std::string(kTemplate), rndc_, zones);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_EQ(listed->count, zones.size());
  ASSERT_EQ(ReadFile(zones_), want);

  auto lent = WriteZonesFrom(validate_, nullptr, zones_, std::string(kTemplate), rndc_,
                             RefSource(zones, true));
  ASSERT_TRUE(lent.has_value()) << lent.error().message();
  EXPECT_EQ(lent->count, zones.size());
  EXPECT_TRUE(lent->names.empty());
  EXPECT_EQ(ReadFile(zones_), want);

  zones.push_back(zones.front());
  zones.push_back({"bad.example", "10.0.0.300"});
  auto refused = WriteZonesFrom(validate_, nullptr, zones_, std::string(kTemplate), rndc_,
                                RefSource(zones, true));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "zone bad.example has invalid master IP \"10.0.0.300\" \u2014 refusing to rewrite "
            "zones.conf (fix the agent's IP on the controller)");
  zones.pop_back();
  auto deduplicated = WriteZonesFrom(validate_, nullptr, zones_, std::string(kTemplate), rndc_,
                                     RefSource(zones, false));
  ASSERT_TRUE(deduplicated.has_value()) << deduplicated.error().message();
  EXPECT_EQ(deduplicated->count, zones.size() - 1);
  EXPECT_EQ(ReadFile(zones_), want);
}

TEST_F(WriterTest, EmptyListWritesAnEmptyFileAndReconfigures) {
  acceptEverything();
  putOldFile();
  auto got = WriteZones(validate_, zones_, std::string(kTemplate), rndc_, {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->names.empty());
  EXPECT_EQ(fs::file_size(zones_), 0u);
  EXPECT_EQ(rndcCalls(), "reconfig\n");
}

TEST_F(WriterTest, TemplateWithOrWithoutFinalLineFeedGivesTheSameFile) {
  acceptEverything();
  const std::vector<Zone> zones{{"a.test", "10.0.0.1"}, {"b.test", "10.0.0.2"}};
  ASSERT_TRUE(WriteZones(validate_, zones_, std::string(kTemplate), rndc_, zones).has_value());
  const std::string withLf = ReadFile(zones_);
  std::string bare(kTemplate);
  bare.pop_back();
  ASSERT_TRUE(WriteZones(validate_, zones_, bare, rndc_, zones).has_value());
  EXPECT_EQ(ReadFile(zones_), withLf);
  EXPECT_EQ(withLf, block("a.test", "10.0.0.1") + block("b.test", "10.0.0.2"));

  ASSERT_TRUE(
      WriteZones(validate_, zones_, "[%DOMAIN_NAME%] [%SERVER_IP%]\n\n", rndc_, zones).has_value());
  EXPECT_EQ(ReadFile(zones_), "a.test 10.0.0.1\n\nb.test 10.0.0.2\n\n");
}

TEST_F(WriterTest, DuplicatesKeepTheFirstAndLogOnlyConflicts) {
  acceptEverything();
  const std::string tmpl = "[%DOMAIN_NAME%] [%SERVER_IP%]";
  {
    logging::Capture cap;
    auto got = WriteZones(validate_, zones_, tmpl, rndc_,
                          {{"a", "10.0.0.1"}, {"b", "10.0.0.2"}, {"a", "10.0.0.1"}});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ReadFile(zones_), "a 10.0.0.1\nb 10.0.0.2\n");
    EXPECT_EQ(cap.Messages(), "");
  }
  logging::Capture cap;
  auto got = WriteZones(validate_, zones_, tmpl, rndc_,
                        {{"a", "10.0.0.1"}, {"a", "10.0.0.9"}, {"b", "::1"}, {"a", " 10.0.0.1"}});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ReadFile(zones_), "a 10.0.0.1\nb ::1\n");
  // Addresses are compared as received.
  EXPECT_EQ(cap.Messages(),
            "[dupe] zone a has conflicting IPs: kept 10.0.0.1, skipped 10.0.0.9\n"
            "[dupe] zone a has conflicting IPs: kept 10.0.0.1, skipped  10.0.0.1\n");
}

TEST_F(WriterTest, MasterAddressCheck) {
  acceptEverything();
  struct Case {
    std::string ip;
    std::string written;  // empty: refused
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::1", "::1"},
      {"2001:DB8::1", "2001:DB8::1"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      // Surrounding white space is not part of the address and is not written.
      {" 10.0.0.1 ", "10.0.0.1"},
      {"\t2001:db8::1\n", "2001:db8::1"},
      {"\v10.0.0.1\u00A0", "10.0.0.1"},
      {"", ""},
      {"   ", ""},
      {"10.0.0.01", ""},
      {"010.0.0.1", ""},
      {"10.0.0", ""},
      {"10.0.0.1.", ""},
      {"10.0.0.256", ""},
      {"0x0a.0.0.1", ""},
      {"10.0.0.1/24", ""},
      {"10.0.0.1:53", ""},
      {"[::1]", ""},
      {"[::1]:53", ""},
      {"2001:db8::/32", ""},
      {"fe80::1%eth0", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"ns1.example.net", ""},
      {"10.0.0.1 10.0.0.2", ""},
      {"10.0.0.1; }; also-notify { 203.0.113.9", ""},
      {std::string("10.0.0.1\0x", 10), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.ip));
    ::unlink(rndcLog().c_str());
    putOldFile();
    auto got = WriteZones(validate_, zones_, "[%DOMAIN_NAME%] [%SERVER_IP%]", rndc_,
                          {{"a.test", c.ip}});
    if (!c.written.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(ReadFile(zones_), "a.test " + c.written + "\n");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(),
                "zone a.test has invalid master IP " + Quote(c.ip) +
                    " \u2014 refusing to rewrite zones.conf (fix the agent's IP on the controller)");
      expectUntouched("old content\n");
    }
  }
}

TEST_F(WriterTest, ABadAddressAnywhereRefusesTheWholeWrite) {
  acceptEverything();
  putOldFile();
  // The bad entry would have been dropped as a duplicate, and the configuration is incomplete
  // too: the address is still what is reported.
  auto got = WriteZones(validate_, " ", "", rndc_,
                        {{"a.test", "10.0.0.1"}, {"a.test", "10.0.0.300"}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "zone a.test has invalid master IP \"10.0.0.300\" \u2014 refusing to rewrite zones.conf "
            "(fix the agent's IP on the controller)");
  expectUntouched("old content\n");
}

TEST_F(WriterTest, BlankPathOrTemplateIsRefused) {
  acceptEverything();
  putOldFile();
  const std::vector<Zone> zones{{"a.test", "10.0.0.1"}};
  auto got = WriteZones(validate_, " \t", std::string(kTemplate), rndc_, zones);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "ZonesFile is empty");
  got = WriteZones(validate_, zones_, " \n\t", rndc_, zones);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "ZoneTemplate is empty");
  expectUntouched("old content\n");
}

TEST_F(WriterTest, CreatesMissingDirectoriesOrReportsWhyNot) {
  acceptEverything();
  const mode_t oldMask = ::umask(022);
  const std::string deep = dir_.Join("a/b/c/zones.conf");
  auto got = WriteZones(validate_, deep, std::string(kTemplate), rndc_, {{"a.test", "10.0.0.1"}});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  for (const char* d : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir_.Join(d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
  }

  WriteFile(dir_.Join("plain"), "");
  got = WriteZones(validate_, dir_.Join("plain/sub/zones.conf"), std::string(kTemplate), rndc_,
                   {{"a.test", "10.0.0.1"}});
  ::umask(oldMask);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "mkdir " + dir_.Join("plain") + ": not a directory");
  EXPECT_EQ(rndcCalls(), "reconfig\n");
}

// The new file was written, but BIND did not take it: the error is reported and the file it
// had goes back.
TEST_F(WriterTest, ReconfigFailureIsReportedAndPutsTheOldFileBack) {
  acceptEverything();
  putOldFile();
  const std::string failing = stubRndc("echo 'rndc: connect failed: 127.0.0.1#953' >&2; exit 1");
  logging::Capture cap;
  auto got = WriteZones(validate_, zones_, std::string(kTemplate), failing,
                        {{"a.test", "10.0.0.1"}});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->names, std::vector<std::string>{"a.test"});
  ASSERT_TRUE(got->reloadError.has_value());
  EXPECT_EQ(got->reloadError->message(),
            "rndc error: exit status 1 (rndc: connect failed: 127.0.0.1#953)");
  EXPECT_TRUE(got->restored);
  EXPECT_EQ(ReadFile(zones_), "old content\n");
  EXPECT_EQ(cap.Messages(),
            "[writer] rndc reconfig error: rndc error: exit status 1 (rndc: connect failed: "
            "127.0.0.1#953)\n");
}

TEST_F(WriterTest, TemplateCheckProbesAOneZoneSample) {
  std::vector<std::string> seen;
  std::string probe;
  mode_t probeMode = 0;
  validate_ = [&](const std::string& path, std::size_t) {
    seen.push_back(path);
    if (seen.size() == 1) {
      probe = ReadFile(path);
      struct stat st {};
      ::lstat(path.c_str(), &st);
      probeMode = st.st_mode & 07777;
    }
    return Status{};
  };
  const std::string tmpl = "[%DOMAIN_NAME%] [%SERVER_IP%] [%DOMAIN_NAME%]";
  ASSERT_TRUE(WriteZones(validate_, zones_, tmpl, rndc_, {{"a.test", "10.0.0.1"}}).has_value());
  ASSERT_EQ(seen.size(), 2u);
  // First the sample in a scratch directory of its own, without an added line feed ...
  const fs::path first(seen[0]);
  EXPECT_EQ(first.filename(), "probe.conf");
  EXPECT_EQ(first.parent_path().parent_path(), scratch());
  EXPECT_TRUE(first.parent_path().filename().string().starts_with("mhaven-tplcheck-"));
  EXPECT_TRUE(probe.ends_with(".invalid 192.0.2.1 " + probe.substr(0, probe.find(' '))));
  EXPECT_EQ(probeMode, 0600u);
  // ... then the real content under a temporary name beside the zones file.
  EXPECT_EQ(fs::path(seen[1]).parent_path(), fs::path(zones_).parent_path());
  EXPECT_NE(seen[1], zones_);
  EXPECT_EQ(listDir(scratch()), std::vector<std::string>{});
}

TEST_F(WriterTest, CheckerAcceptingTheSampleButRejectingTheFileKeepsTheOldFile) {
  putOldFile();
  // Rejects any file that mentions the bad zone; the sample never does.
  stubChecker("if grep -q bad.test \"$1\"; then echo \"$1:7: zone 'bad.test': broken\"; exit 1; fi");
  auto got = WriteZones(validate_, zones_, std::string(kTemplate), rndc_,
                        {{"a.test", "10.0.0.1"}, {"bad.test", "10.0.0.2"}});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with(
      "named-checkconf rejected the configuration: exit status 1: " + dir_.Join("etc/bind/.tmp-")))
      << got.error().message();
  EXPECT_TRUE(got.error().message().ends_with(":7: zone 'bad.test': broken"));
  expectUntouched("old content\n");
}

TEST_F(WriterTest, CheckerTimeOutKeepsTheOldFile) {
  putOldFile();
  const std::string checker = dir_.Join("slow-checker");
  WriteFile(checker, "#!/bin/sh\ngrep -q slow.test \"$1\" && exec sleep 30\nexit 0\n", 0755);
  validate_ = [this, checker](const std::string& path, std::size_t) {
    return bind::checkconf::run(checker_, checker, path, 300ms);
  };
  const auto start = std::chrono::steady_clock::now();
  auto got = WriteZones(validate_, zones_, std::string(kTemplate), rndc_,
                        {{"slow.test", "10.0.0.1"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "named-checkconf timed out after 300ms");
  expectUntouched("old content\n");
}

TEST_F(WriterTest, SampleRejectedMeansWrittenWithoutValidation) {
  if (!haveChecker()) {
    GTEST_SKIP() << "named-checkconf is not installed";
  }
  putOldFile();
  // The ACL exists only in the main configuration, so the checker rejects even the sample; a
  // file it would reject anyway must still be written.
  const std::string tmpl =
      "zone \"[%DOMAIN_NAME%]\" { type slave; masters { [%SERVER_IP%]; }; "
      "allow-transfer { xfer-acl; }; file \"[%DOMAIN_NAME%].db\"; };";
  auto got = WriteZones(validate_, zones_, tmpl, rndc_, {{"a.test", "10.0.0.1"}});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(ReadFile(zones_), render(tmpl, "a.test", "10.0.0.1") + "\n");
  EXPECT_EQ(rndcCalls(), "reconfig\n");
  EXPECT_EQ(listDir(scratch()), std::vector<std::string>{});
}

// Skipping validation is only right when the checker read the sample and refused it; when it
// could not give a verdict at all, neither the sample nor the real file is known to be good.
TEST_F(WriterTest, SampleCheckWithoutAVerdictFailsTheCommit) {
  struct Case {
    std::string name;
    std::string checker;  // shell body; empty: not executable
    std::string tmpdir;   // replaces TMPDIR when set
    std::string want;     // start of the error
  };
  const Case cases[] = {
      {"hangs", "exec sleep 30", "", "template check: named-checkconf timed out after 300ms"},
      {"crashes", "kill -SEGV $$", "", "template check: named-checkconf rejected the configuration: "},
      {"killed", "kill -KILL $$", "", "template check: named-checkconf rejected the configuration: "},
      {"cannot start", "", "", "template check: named-checkconf rejected the configuration: "},
      {"no room for the sample", "exit 0", "/nonexistent-scratch", "template check: mkdtemp "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(rndcLog().c_str());
    putOldFile();
    const std::string checker = dir_.Join("checker-" + std::to_string(++scripts_));
    WriteFile(checker, "#!/bin/sh\n" + c.checker + "\n", c.checker.empty() ? 0644 : 0755);
    validate_ = [this, checker](const std::string& path, std::size_t) {
      return bind::checkconf::run(checker_, checker, path, 300ms);
    };
    if (!c.tmpdir.empty()) {
      ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    }
    auto got = WriteZones(validate_, zones_, std::string(kTemplate), rndc_,
                          {{"a.test", "10.0.0.1"}});
    ::setenv("TMPDIR", scratch().c_str(), 1);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
    expectUntouched("old content\n");
  }
}

TEST_F(WriterTest, SampleRejectedByTheCheckerMeansWrittenWithoutValidation) {
  putOldFile();
  // Refuses everything it reads, as a checker does with a template naming an ACL that only the
  // main configuration defines.
  stubChecker("echo \"$1:1: undefined ACL 'xfer-acl'\"; exit 1");
  auto got = WriteZones(validate_, zones_, std::string(kTemplate), rndc_, {{"a.test", "10.0.0.1"}});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(ReadFile(zones_), block("a.test", "10.0.0.1"));
  EXPECT_EQ(rndcCalls(), "reconfig\n");
}

TEST_F(WriterTest, RealCheckerRejectsABrokenFile) {
  if (!haveChecker()) {
    GTEST_SKIP() << "named-checkconf is not installed";
  }
  putOldFile();
  // Names are the caller's to normalise; two spellings of one zone are a BIND error that only
  // the whole file shows.
  auto got = WriteZones(validate_, zones_, std::string(kTemplate), rndc_,
                        {{"a.test", "10.0.0.1"}, {"A.test", "10.0.0.1"}});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with(
      "named-checkconf rejected the configuration: exit status 1: "))
      << got.error().message();
  expectUntouched("old content\n");
}

TEST_F(WriterTest, MissingCheckerAcceptsTheFile) {
  putOldFile();
  checker_.lookPath = [](const std::string& name) -> Result<std::string> {
    return Failf("exec: \"{}\": executable file not found in $PATH", name);
  };
  auto got = WriteZones(validate_, zones_, "not { even BIND syntax", rndc_,
                        {{"a.test", "10.0.0.1"}});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(ReadFile(zones_), "not { even BIND syntax\n");
  EXPECT_EQ(rndcCalls(), "reconfig\n");
}

TEST_F(WriterTest, PlantedLinkAtTheZonesFileIsRefused) {
  acceptEverything();
  fs::create_directories(dir_.Join("etc/bind"));
  WriteFile(dir_.Join("target"), "precious\n");
  fs::create_symlink(dir_.Join("target"), zones_);
  auto got = WriteZones(validate_, zones_, std::string(kTemplate), rndc_, {{"a.test", "10.0.0.1"}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "destination path is a symlink: " + zones_);
  EXPECT_EQ(ReadFile(dir_.Join("target")), "precious\n");
  EXPECT_TRUE(fs::is_symlink(zones_));
  EXPECT_EQ(rndcCalls(), "");
}

// A file BIND refused, or never got to judge, is not left for its next start: the file it last
// accepted goes back.
TEST_F(WriterTest, FileBindRefusesIsReplacedByTheOneItAccepted) {
  acceptEverything();
  const std::string refuses = stubRndc("echo \"rndc: 'reconfig' failed: failure\" >&2; exit 1");
  const std::string unreachable =
      stubRndc("echo 'rndc: connect failed: 127.0.0.1#953: connection refused' >&2; exit 1");
  const std::string tmpl = "[%DOMAIN_NAME%] [%SERVER_IP%]";
  struct Case {
    std::string name;
    std::optional<std::string> before;  // the zones file before the node's first write
    bool acceptedFirst;                 // BIND accepted a file of a.test before
    std::string rndc;
    std::string want;  // the zones file afterwards
    bool restored;
  };
  const Case cases[] = {
      {"after an accepted file", "old content\n", true, refuses, "a.test 10.0.0.1\n", true},
      {"file from before the node", "old content\n", false, refuses, "old content\n", true},
      {"no file before", std::nullopt, false, refuses, "", true},
      // rndc never reached BIND, which might refuse the file at its next start just as well.
      {"BIND unreachable", "old content\n", true, unreachable, "a.test 10.0.0.1\n", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string zones = dir_.Join(fmt::format("case{}/zones.conf", ++n));
    fs::create_directories(dir_.Join(fmt::format("case{}", n)));
    if (c.before) {
      WriteFile(zones, *c.before);
    }
    if (c.acceptedFirst) {
      ASSERT_TRUE(WriteZones(validate_, zones, tmpl, rndc_, {{"a.test", "10.0.0.1"}}).has_value());
    }
    logging::Capture cap;
    auto got = WriteZones(validate_, zones, tmpl, c.rndc, {{"b.test", "10.0.0.2"}});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE(got->reloadError.has_value());
    EXPECT_EQ(got->restored, c.restored);
    EXPECT_EQ(ReadFile(zones), c.want);
    EXPECT_EQ(cap.Messages(), "[writer] rndc reconfig error: " + got->reloadError->message() + "\n");
    // No temporary name is left behind, only the kept copy.
    for (const auto& name : listDir(dir_.Join(fmt::format("case{}", n)))) {
      EXPECT_TRUE(name == "zones.conf" || name == ".zones.conf.accepted") << name;
    }
  }
}

// The copy to put back cannot be made (a directory has its name): the file in place, the best
// guess at what BIND runs, is not replaced by one BIND may refuse, after which only an empty file
// could be put back. With no file in place there is nothing to lose, and the write goes ahead.
TEST_F(WriterTest, AFileInPlaceIsNotReplacedWhileItsCopyCannotBeKept) {
  acceptEverything();
  const std::string refuses = stubRndc("echo \"rndc: 'reconfig' failed: failure\" >&2; exit 1");
  const std::string tmpl = "[%DOMAIN_NAME%] [%SERVER_IP%]";
  struct Case {
    std::string name;
    std::optional<std::string> before;  // the zones file before the write
    std::string want;                   // the zones file afterwards
    bool written;
  };
  const Case cases[] = {
      {"a file in place", "old content\n", "old content\n", false},
      {"no file before", std::nullopt, "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_.Join(fmt::format("oddcopy{}", ++n));
    const std::string zones = dir + "/zones.conf";
    fs::create_directories(AcceptedCopyPath(zones) + "/inside");
    if (c.before) {
      WriteFile(zones, *c.before);
    }
    ::unlink(rndcLog().c_str());
    auto got = WriteZones(validate_, zones, tmpl, refuses, {{"b.test", "10.0.0.2"}});
    EXPECT_EQ(ReadFile(zones), c.want);
    if (c.written) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_TRUE(got->reloadError.has_value());
      EXPECT_EQ(rndcCalls(), "reconfig\n");
    } else {
      ASSERT_FALSE(got.has_value());
      const std::string msg = got.error().message();
      EXPECT_TRUE(msg.starts_with("keeping the zones file to restore: rename ")) << msg;
      EXPECT_TRUE(msg.ends_with(
          ": is a directory; the zones file is left as it is, for a file BIND refused could not "
          "be put back"))
          << msg;
      EXPECT_EQ(rndcCalls(), "");
    }
    EXPECT_TRUE(fs::is_directory(AcceptedCopyPath(zones)));
    for (const auto& name : listDir(dir)) {
      EXPECT_TRUE(name == "zones.conf" || name == ".zones.conf.accepted") << name;
    }
  }
}

TEST(ReconfigLimit, GrowsWithTheZonesAboveTheTenSecondFloor) {
  using std::chrono::seconds;
  struct Case {
    std::size_t zones;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {0, seconds(10)},      {1'000, seconds(10)},   {33'333, seconds(10)},
      {50'000, seconds(15)}, {100'000, seconds(30)}, {1'000'000, seconds(300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zones);
    EXPECT_EQ(ReconfigLimit{}.For(c.zones), c.want);
  }
}

TEST(ReconfigLimit, StatusTellsWhetherAReconfigAfterAGivenTimeWasLoaded) {
  // 16 Dec 2026 01:18:04 UTC.
  const auto at = std::chrono::system_clock::from_time_t(1797383884);
  const std::string head =
      "version: BIND 9.18.49-1~deb12u3-Debian (Extended Support Version) <id:>\n"
      "boot time: Wed, 16 Dec 2026 01:17:38 GMT\n";
  const std::string tail = "number of zones: 50002 (0 automatic)\nserver is up and running\n";
  struct Case {
    std::string name;
    std::string status;
    ReconfigState want;
  };
  const Case cases[] = {
      {"configured in the second asked", head + "last configured: Wed, 16 Dec 2026 01:18:04 GMT\n" + tail,
       ReconfigState::kLoaded},
      {"configured later", head + "last configured: Wed, 16 Dec 2026 01:19:00 GMT\n" + tail,
       ReconfigState::kLoaded},
      {"configured before: the command never arrived",
       head + "last configured: Wed, 16 Dec 2026 01:18:03 GMT\n" + tail, ReconfigState::kNotSince},
      {"refused", head + "last configured: Wed, 16 Dec 2026 01:18:21 GMT\nreload/reconfig failed\n" + tail,
       ReconfigState::kFailed},
      {"still loading", head + "last configured: Wed, 16 Dec 2026 01:17:38 GMT\nreload/reconfig in progress\n",
       ReconfigState::kInProgress},
      {"no time of configuration", head + tail, ReconfigState::kUnknown},
      {"a time in another form", head + "last configured: 2026-12-16 01:18:04\n" + tail,
       ReconfigState::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadReconfigState(c.status, at + std::chrono::milliseconds(700)), c.want);
  }
}

// rndc killed at its limit says nothing of BIND, which may load the file all the same: BIND is
// asked before the old file goes back, or a file of 100,000 zones would be loaded, put back and
// loaded again at every tick.
TEST_F(WriterTest, ReconfigTimeOutAsksBindWhetherItLoadedTheFile) {
  acceptEverything();
  const std::string tmpl = "[%DOMAIN_NAME%] [%SERVER_IP%]";
  const auto stamp = [](const char* when) {
    return fmt::format("echo \"last configured: $(date -u -d '{}' '+%a, %d %b %Y %H:%M:%S GMT')\"", when);
  };
  struct Case {
    std::string name;
    std::string status;  // the script's answer to `rndc status`
    bool took;
    std::string wantError;
  };
  const Case cases[] = {
      {"loaded after the time-out", stamp("+1 minute") + "; echo 'server is up and running'", true, ""},
      {"refused after the time-out",
       stamp("+1 minute") + "; echo 'reload/reconfig failed'; echo 'server is up and running'",
       false, " (BIND reports it did not load the new file)"},
      {"never got the command", stamp("-1 hour") + "; echo 'server is up and running'", false,
       " (BIND reports it did not load the new file)"},
      {"no answer", "echo 'rndc: connect failed: 127.0.0.1#953: connection refused' >&2; exit 1",
       false, " (whether BIND loaded the new file is unknown: rndc status: exit status 1)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string zones = dir_.Join(fmt::format("case{}/zones.conf", ++n));
    fs::create_directories(dir_.Join(fmt::format("case{}", n)));
    State state;
    ASSERT_TRUE(WriteZonesWith(validate_, state, zones, tmpl, rndc_, {{"a.test", "10.0.0.1"}}).has_value());
    const std::string rndc = stubRndc(fmt::format(
        "case \"$1\" in reconfig) exec sleep 30;; status) {};; esac", c.status));
    ::unlink(rndcLog().c_str());
    logging::Capture cap;
    const auto started = std::chrono::steady_clock::now();
    auto got = WriteZonesWith(validate_, state, zones, tmpl, rndc, {{"b.test", "10.0.0.2"}},
                              ReconfigLimit{std::chrono::milliseconds(300), {}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(rndcCalls(), "reconfig\nstatus\n");
    const std::string timeout = fmt::format("rndc timeout: {} [reconfig]", rndc);
    if (c.took) {
      EXPECT_FALSE(got->reloadError.has_value());
      EXPECT_FALSE(got->restored);
      EXPECT_EQ(ReadFile(zones), "b.test 10.0.0.2\n");
      EXPECT_EQ(cap.Messages(),
                "[writer] rndc reconfig timed out after 300ms, but BIND loaded the new zones file "
                "all the same\n");
      // And it is the file BIND accepted: the same content again is left alone.
      ::unlink(rndcLog().c_str());
      auto again = WriteZonesWith(validate_, state, zones, tmpl, rndc, {{"b.test", "10.0.0.2"}});
      ASSERT_TRUE(again.has_value());
      EXPECT_TRUE(again->unchanged);
      EXPECT_EQ(rndcCalls(), "");
    } else {
      ASSERT_TRUE(got->reloadError.has_value());
      EXPECT_EQ(got->reloadError->message(), timeout + c.wantError);
      EXPECT_TRUE(got->restored);
      EXPECT_EQ(ReadFile(zones), "a.test 10.0.0.1\n");
    }
  }
}

// rndc gives up by itself after a minute ("recv failed: timed out"), long before the limit of a
// large file, while BIND goes on loading it; and a status asked meanwhile may get no answer
// either (rndc's own time-out again, or BIND dropping it as expired). Asked until BIND answers,
// the file it loaded stays, and the one it did not load goes back.
TEST_F(WriterTest, RndcGivingUpByItselfAsksBindUntilItAnswers) {
  acceptEverything();
  const std::string tmpl = "[%DOMAIN_NAME%] [%SERVER_IP%]";
  const auto stamp = [](const char* when) {
    return fmt::format("echo \"last configured: $(date -u -d '{}' '+%a, %d %b %Y %H:%M:%S GMT')\"", when);
  };
  const std::string noAnswer = "echo 'rndc: recv failed: timed out' >&2; exit 1";
  const std::string expired = "echo 'rndc: expired' >&2; exit 1";
  struct Case {
    std::string name;
    std::string first;  // the answer to the first `rndc status`
    std::string later;  // to every later one
    bool took;
    std::string wantError;
  };
  const Case cases[] = {
      {"loaded", noAnswer, stamp("+1 minute") + "; echo 'server is up and running'", true, ""},
      {"loaded, asked while expired", expired, stamp("+1 minute") + "; echo 'server is up and running'",
       true, ""},
      {"refused", noAnswer,
       stamp("+1 minute") + "; echo 'reload/reconfig failed'; echo 'server is up and running'", false,
       " (BIND reports it did not load the new file)"},
      {"never got the command", noAnswer, stamp("-1 hour") + "; echo 'server is up and running'", false,
       " (BIND reports it did not load the new file)"},
      {"never answers", noAnswer, noAnswer, false,
       " (whether BIND loaded the new file is unknown: rndc status gave no answer within a further 2s)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string zones = dir_.Join(fmt::format("gaveup{}/zones.conf", ++n));
    fs::create_directories(dir_.Join(fmt::format("gaveup{}", n)));
    State state;
    ASSERT_TRUE(WriteZonesWith(validate_, state, zones, tmpl, rndc_, {{"a.test", "10.0.0.1"}}).has_value());
    const std::string rndc = stubRndc(fmt::format(
        "case \"$1\" in\n"
        "reconfig) {0};;\n"
        "status) if [ \"$(grep -c '^status$' '{1}')\" = 1 ]; then {2}; else {3}; fi;;\n"
        "esac",
        noAnswer, rndcLog(), c.first, c.later));
    ::unlink(rndcLog().c_str());
    logging::Capture cap;
    auto got = WriteZonesWith(validate_, state, zones, tmpl, rndc, {{"b.test", "10.0.0.2"}},
                              ReconfigLimit{2s, {}});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const std::string calls = rndcCalls();
    EXPECT_TRUE(calls.starts_with("reconfig\nstatus\nstatus\n")) << calls;
    if (c.took) {
      EXPECT_EQ(calls, "reconfig\nstatus\nstatus\n");
      EXPECT_FALSE(got->reloadError.has_value());
      EXPECT_FALSE(got->restored);
      EXPECT_EQ(ReadFile(zones), "b.test 10.0.0.2\n");
      EXPECT_EQ(cap.Messages(),
                "[writer] rndc reconfig timed out after 0s, but BIND loaded the new zones file "
                "all the same\n");
    } else {
      ASSERT_TRUE(got->reloadError.has_value());
      EXPECT_EQ(got->reloadError->message(),
                "rndc error: exit status 1 (rndc: recv failed: timed out)" + c.wantError);
      EXPECT_TRUE(got->restored);
      EXPECT_EQ(ReadFile(zones), "a.test 10.0.0.1\n");
    }
  }
}

// Runtime activation's record: written like the included file, but BIND is not told, it is not
// checked whole (BIND never reads it), and a copy kept from include mode goes (it would be put
// back after a later migration back to include mode, long out of date).
TEST_F(WriterTest, RecordOnlyWriteRunsNoRndcAndKeepsNoAcceptedCopy) {
  acceptEverything();
  const std::string tmpl = "[%DOMAIN_NAME%] [%SERVER_IP%]";
  ASSERT_TRUE(WriteZones(validate_, zones_, tmpl, rndc_, {{"a.test", "10.0.0.1"}}).has_value());
  ASSERT_TRUE(fs::exists(AcceptedCopyPath(zones_)));
  fs::remove(rndcLog());

  auto got = WriteZonesFile(zones_, tmpl, {{"b.test", "10.0.0.2"}, {"c.test", "10.0.0.3"}});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->names, (std::vector<std::string>{"b.test", "c.test"}));
  EXPECT_FALSE(got->reloadError.has_value());
  EXPECT_EQ(ReadFile(zones_), "b.test 10.0.0.2\nc.test 10.0.0.3\n");
  EXPECT_EQ(rndcCalls(), "");
  EXPECT_EQ(listDir(dir_.Join("etc/bind")), std::vector<std::string>{"zones.conf"});

  // The checker is not asked about the record: it would cost a minute at a million zones.
  int checks = 0;
  validate_ = [&checks](const std::string&, std::size_t) -> Status {
    ++checks;
    return Fail("refused");
  };
  ASSERT_TRUE(WriteZonesFile(zones_, tmpl, {{"d.test", "10.0.0.4"}}).has_value());
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(ReadFile(zones_), "d.test 10.0.0.4\n");
  EXPECT_EQ(listDir(dir_.Join("etc/bind")), std::vector<std::string>{"zones.conf"});
  EXPECT_EQ(rndcCalls(), "");
}

// The statements runtime activation sends to BIND are judged together, in one run of the checker
// over exactly those statements, as the zones file would be; a template whose sample alone is
// refused lets them pass unchecked, as it lets the file.
TEST_F(WriterTest, ZoneStatementsForBindAreCheckedInOneRun) {
  const std::string seen = dir_.Join("seen.conf");
  stubChecker(fmt::format(
      "cat \"$1\" >> '{}'\n"
      "if grep -q bad.test \"$1\"; then echo \"$1:3: broken\"; exit 1; fi\n"
      "if grep -q acl-only \"$1\"; then echo \"$1:2: undefined ACL\"; exit 1; fi",
      seen));
  validate_ = viaChecker();
  const std::string tmpl = "zone \"[%DOMAIN_NAME%]\" { masters { [%SERVER_IP%]; }; };";
  auto seenOnce = [&] {
    std::string text = fs::exists(seen) ? ReadFile(seen) : "";
    fs::remove(seen);
    return text;
  };

  ASSERT_TRUE(ValidateZoneStatements(validate_, tmpl,
                                     {{"a.test", "10.0.0.1"}, {"b.test", " 10.0.0.2"}}));
  EXPECT_EQ(seenOnce(),
            "zone \"a.test\" { masters { 10.0.0.1; }; };\n"
            "zone \"b.test\" { masters { 10.0.0.2; }; };\n");

  auto refused = ValidateZoneStatements(validate_, tmpl,
                                        {{"a.test", "10.0.0.1"}, {"bad.test", "10.0.0.3"}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("broken"), std::string::npos)
      << refused.error().message();
  seenOnce();

  EXPECT_TRUE(ValidateZoneStatements(validate_, tmpl, {}));
  EXPECT_EQ(seenOnce(), "") << "nothing to judge: the checker is not run";

  // The sample of this template is refused on its own: the statements go unchecked.
  const std::string aclTmpl = "zone \"[%DOMAIN_NAME%]\" {\n allow-notify { acl-only; };\n};";
  EXPECT_TRUE(ValidateZoneStatements(validate_, aclTmpl, {{"a.test", "10.0.0.1"}}));
  // A checker killed before its verdict gives none, and nothing passes.
  stubChecker("kill -KILL $$");
  EXPECT_FALSE(ValidateZoneStatements(validate_, tmpl, {{"a.test", "10.0.0.1"}}));
  EXPECT_EQ(listDir(scratch()), std::vector<std::string>{});
}

// A file identical to the one BIND accepted from this process needs no check, no write and no
// reconfig; anything else about it (other bytes, another file in its place, a reconfig that
// failed) does.
TEST_F(WriterTest, FileIdenticalToTheAcceptedOneIsLeftAlone) {
  int checks = 0;
  validate_ = [&](const std::string&, std::size_t) {
    ++checks;
    return Status{};
  };
  const std::string tmpl = "[%DOMAIN_NAME%] [%SERVER_IP%]";
  const std::vector<Zone> a{{"a.test", "10.0.0.1"}, {"b.test", "10.0.0.2"}};
  const std::vector<Zone> b{{"a.test", "10.0.0.1"}};
  auto inode = [this] {
    struct stat st {};
    ::stat(zones_.c_str(), &st);
    return st.st_ino;
  };
  auto rndcCount = [this] {
    const std::string calls = rndcCalls();
    return std::count(calls.begin(), calls.end(), '\n');
  };
  State state;
  ASSERT_TRUE(WriteZonesWith(validate_, state, zones_, tmpl, rndc_, a).has_value());
  ASSERT_TRUE(state.accepted.has_value());
  EXPECT_EQ(state.accepted->zones, 2u);
  const auto first = inode();
  EXPECT_EQ(rndcCount(), 1);

  auto got = WriteZonesWith(validate_, state, zones_, tmpl, rndc_, a);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->unchanged);
  EXPECT_EQ(got->names, (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_EQ(rndcCount(), 1);
  EXPECT_EQ(inode(), first);
  const int checksSoFar = checks;

  // Other content: written and reconfigured.
  got = WriteZonesWith(validate_, state, zones_, tmpl, rndc_, b);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->unchanged);
  EXPECT_GT(checks, checksSoFar);
  EXPECT_EQ(rndcCount(), 2);
  EXPECT_EQ(ReadFile(zones_), "a.test 10.0.0.1\n");

  // The same bytes in another file put there by someone else: BIND has not read that one.
  WriteFile(zones_ + ".new", "a.test 10.0.0.1\n");
  fs::rename(zones_ + ".new", zones_);
  got = WriteZonesWith(validate_, state, zones_, tmpl, rndc_, b);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->unchanged);
  EXPECT_EQ(rndcCount(), 3);

  // A reconfig that failed leaves nothing known to be accepted for that content.
  const std::string unreachable = stubRndc("echo 'rndc: connect failed' >&2; exit 1");
  got = WriteZonesWith(validate_, state, zones_, tmpl, unreachable, a);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->reloadError.has_value());
  got = WriteZonesWith(validate_, state, zones_, tmpl, rndc_, a);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->unchanged);
  EXPECT_EQ(rndcCount(), 5);

  // Without remembered state every call writes and reconfigures.
  got = WriteZones(validate_, zones_, tmpl, rndc_, a);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->unchanged);
  EXPECT_EQ(rndcCount(), 6);
}

// A file of several megabytes is compared with the accepted one piece by piece as it is
// rendered: a difference in the first or the last piece, with the size unchanged, and a file
// that only grows or shrinks at its end are each written, and the same content again is not.
TEST_F(WriterTest, LargeFileComparedWithTheAcceptedOneToItsLastByte) {
  acceptEverything();
  auto rndcCount = [this] {
    const std::string calls = rndcCalls();
    return std::count(calls.begin(), calls.end(), '\n');
  };
  std::vector<Zone> zones;
  for (int i = 0; i < 30000; ++i) {
    zones.push_back({fmt::format("zone{:05}.example", i), "10.0.0.1"});
  }
  const auto contentOf = [](const std::vector<Zone>& zs) {
    std::string out;
    for (const auto& z : zs) {
      out += block(z.Name, z.IP);
    }
    return out;
  };
  State state;
  auto got = WriteZonesFrom(validate_, &state, zones_, std::string(kTemplate), rndc_,
                            RefSource(zones, true));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_GT(ReadFile(zones_).size(), std::size_t{3} << 20);

  const struct {
    const char* what;
    std::function<void(std::vector<Zone>&)> edit;
  } cases[] = {
      {"last address, same size", [](auto& zs) { zs.back().IP = "10.0.0.2"; }},
      {"first address, same size", [](auto& zs) { zs.front().IP = "10.0.0.3"; }},
      {"one zone more at the end", [](auto& zs) { zs.push_back({"zz.example", "10.0.0.1"}); }},
      {"one zone fewer at the end", [](auto& zs) { zs.pop_back(); zs.pop_back(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.edit(zones);
    const auto before = rndcCount();
    got = WriteZonesFrom(validate_, &state, zones_, std::string(kTemplate), rndc_,
                         RefSource(zones, true));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_FALSE(got->unchanged);
    EXPECT_EQ(rndcCount(), before + 1);
    EXPECT_EQ(ReadFile(zones_), contentOf(zones));

    got = WriteZonesFrom(validate_, &state, zones_, std::string(kTemplate), rndc_,
                         RefSource(zones, true));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(got->unchanged);
    EXPECT_EQ(got->count, zones.size());
    EXPECT_EQ(rndcCount(), before + 1);
  }
}

// Mode and group follow the host's real group database.
TEST_F(WriterTest, PermissionsFromTheSystemGroups) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to hand the file to another group";
  }
  acceptEverything();
  ASSERT_TRUE(WriteZones(validate_, zones_, std::string(kTemplate), rndc_, {}).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(zones_.c_str(), &st), 0);
  const group* named = ::getgrnam("named");
  const group* chosen = named != nullptr ? named : ::getgrnam("bind");
  if (chosen != nullptr && chosen->gr_gid != 0) {
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, chosen->gr_gid);
  } else {
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

// Runs WriteZones in a child that sees `groupFile` as /etc/group through a private mount
// namespace, so the host's group database is never touched. The child creates files with an
// unusual effective group, which shows whether ownership was changed.
constexpr gid_t kChildGid = 54321;

bool writeWithGroups(const Validator& validate, const std::string& groupFile,
                     const std::string& zonesFile, const std::string& rndcPath, std::string& why) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    why = "fork failed";
    return false;
  }
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) {
      ::_exit(10);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(groupFile.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(11);
    }
    if (::setegid(kChildGid) != 0) {
      ::_exit(12);
    }
    auto got = WriteZones(validate, zonesFile, "[%DOMAIN_NAME%] [%SERVER_IP%]", rndcPath,
                          {{"a.test", "10.0.0.1"}});
    ::_exit(got.has_value() && !got->reloadError ? 0 : 13);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = fmt::format("child status {}", status);
    return false;
  }
  return true;
}

TEST_F(WriterTest, PermissionsChosenByGroupName) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root for a private mount namespace";
  }
  acceptEverything();
  struct Case {
    std::string_view groups;
    mode_t mode;
    gid_t gid;
  };
  const Case cases[] = {
      {"root:x:0:\nnamed:x:25:\nbind:x:113:\n", 0640, 25},
      {"root:x:0:\nbind:x:113:\n", 0640, 113},
      {"root:x:0:\nbind:x:113:\nnamed:x:25:\n", 0640, 25},
      // A `named` group mapped to root decides on its own: `bind` is not consulted.
      {"root:x:0:\nnamed:x:0:\nbind:x:113:\n", 0644, kChildGid},
      {"root:x:0:\nbind:x:0:\n", 0644, kChildGid},
      {"root:x:0:\nnamed-old:x:26:\nbinder:x:27:\n", 0644, kChildGid},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.groups);
    const std::string groupFile = dir_.Join(fmt::format("group{}", ++n));
    WriteFile(groupFile, c.groups);
    const std::string path = dir_.Join(fmt::format("out{}/zones.conf", n));
    std::string why;
    const bool ok = writeWithGroups(validate_, groupFile, path, rndc_, why);
    if (!ok && why == fmt::format("child status {}", 10 << 8)) {
      GTEST_SKIP() << "no mount namespaces here";
    }
    ASSERT_TRUE(ok) << why;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, c.gid);
  }
}

}  // namespace
}  // namespace mhaven::bind
