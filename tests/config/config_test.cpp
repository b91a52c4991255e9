/*
 * Tests the configuration loader: loadFromText turns key=value text into a Config and logs
 * warnings, or collects them into a vector instead when one is passed for a strict load. The
 * ConfigTest fixture replaces the host's `which` with a lambda that records each call and returns
 * `answer`, so the pdnsutil lookup does not depend on the host. Table cases pair a text with a
 * Field lambda that renders part of the Config as a string; runCases checks that string together
 * with the log captured during the load. Later tests read real files through Load, probe the line
 * length limit, and check ValidateForDaemon and DaemonProblems, which judge the loaded values
 * before the daemon starts.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <functional>

#include "config/internal.h"
#include "logging/logging.h"
#include "support/temp_dir.h"

namespace mhaven::config {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Keeps `which` from starting a process; tests that want a particular answer set `answer`.
class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() {
    // The lambda captures `this` and reads `answer` at each call, so a test can change the answer
    // between loads without rebuilding host_.
    host_.which = [this](const std::string& program) -> std::optional<std::string> {
      whichCalls.push_back(program);
      return answer;
    };
  }

  // Starts from the real host parts so only `which` differs; file checks such as fileExists stay
  // real.
  HostParts host_ = RealHostParts();
  // Every program name handed to `which`, in call order; PdnsutilLookup uses it to see whether a
  // lookup happened at all.
  std::vector<std::string> whichCalls;
  // nullopt by default, so `which` finds nothing unless a test sets an answer.
  std::optional<std::string> answer;
};

using Field = std::function<std::string(const Config&)>;
const Field token = [](const Config& c) { return c.Token; };
const Field controller = [](const Config& c) { return c.Controller; };
const Field interval = [](const Config& c) { return std::to_string(c.Interval); };
const Field maxRemoval = [](const Config& c) { return std::to_string(c.MaxRemovalPercent); };
const Field zoneTemplate = [](const Config& c) { return c.ZoneTemplate; };
const Field dnsServer = [](const Config& c) { return c.DNSServer; };
const Field zoneFile = [](const Config& c) { return c.ZoneFile; };
const Field namedConf = [](const Config& c) { return c.NamedConfPath; };
const Field zoneState = [](const Config& c) {
  return std::to_string(c.ZoneStateInterval) + " " + c.BindStatisticsChannel + " " + c.BindLogFile;
};
// One letter per flag, '-' when false, in the order Daemonize, AllowInsecureCert, PathStrictMode;
// the defaults read "--S".
const Field bools = [](const Config& c) {
  return std::string(c.Daemonize ? "D" : "-") + (c.AllowInsecureCert ? "A" : "-") +
         (c.PathStrictMode ? "S" : "-");
};
// Brackets every element so empty entries and element boundaries stay visible: {"z1", "z2"} gives
// "[z1][z2]".
std::string joinList(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    out += "[" + s + "]";
  }
  return out;
}
const Field excludeZones = [](const Config& c) { return joinList(c.ExcludeZones); };
const Field nameservers = [](const Config& c) { return joinList(c.Nameservers); };

struct Case {
  std::string_view name;
  std::string text;
  Field field;
  std::string want;
  std::string log = "";  // every message Load logs, without prefixes
};

// A fresh Capture per case keeps one load's messages out of the next case's expected log.
void runCases(const HostParts& host, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::Capture cap;
    const Config cfg = loadFromText(host, c.text);
    EXPECT_EQ(c.field(cfg), c.want);
    EXPECT_EQ(cap.Messages(), c.log);
  }
}

TEST_F(ConfigTest, CommentsQuotesAndLineEndings) {
  // A blank or tab before '#' starts a comment but '#' glued to a value does not, while "//" cuts
  // anywhere outside a URL. Quotes protect their contents and stay in the value. The BOM bytes
  // become part of the first key, so "token" is never set.
  runCases(host_, {
      {"blanks around = and upper-case key", "TOKEN = abc\n", token, "abc"},
      {"plain", "token=abc", token, "abc"},
      {"later empty value wins", "token=abc\ntoken=\n", token, "",
       "[config] key \"token\" is given 2 times; the daemon uses the last one \u2014 keep one line for it\n"},
      {"later bare key wins", "token=abc\ntoken\n", token, "",
       "[config] key \"token\" is given 2 times; the daemon uses the last one \u2014 keep one line for it\n"},
      {"blank then # ends value", "token=abc # note\n", token, "abc"},
      {"tab then # ends value", "token=abc\t# note\n", token, "abc"},
      {"# glued to value stays", "token=abc#note\n", token, "abc#note"},
      {"// ends value", "token=abc // note\n", token, "abc"},
      {"// ends value even glued", "token=abc//note\n", token, "abc"},
      {"# line dropped", "token=abc\n# token=def\n", token, "abc"},
      {"indented # line dropped", "token=abc\n   # token=def\n", token, "abc"},
      {"quotes protect and stay", "token=\"a # b // c\"\n", token, "\"a # b // c\""},
      {"unclosed quote protects rest", "token=\"a # b\n", token, "\"a # b"},
      {"escaped quote does not open", "token=\\\"a # b\n", token, "\\\"a"},
      {"further = belong to value", "token=a=b=c\n", token, "a=b=c"},
      {"CRLF", "token=abc\r\ninterval=7\r\n", token, "abc"},
      {"BOM glues to first key", "\xEF\xBB\xBFtoken=abc\n", token, ""},
      {"block comment removed", "/* token=abc */token=def\n", token, "def"},
      {"block comment across lines", "token=a /* x\ny */ b\n", token, "a  b"},
      {"block comment inside quotes removed too", "token=\"a/*x*/b\"\n", token, "\"ab\""},
      {"unclosed block comment stays", "token=abc /* x\n", token, "abc /* x"},
      {"comment cut re-encodes invalid UTF-8", "token=a\xff # x\n", token, "a\xEF\xBF\xBD"},
      {"no comment keeps bytes", "token=a\xff\n", token, "a\xff"},
  });
  // A block comment that joins lines, as the key table sees it.
  const auto kv = parseKV(preprocess("a=1 /* x\ny */ b=2\n"));
  // The block comment swallows the line feed, so "b=2" ends up inside a's value, with the blanks
  // on both sides of the cut kept, and only key "a" remains.
  ASSERT_EQ(kv.size(), 1u);
  EXPECT_EQ(kv.at("a"), "1  b=2");
}

// "//" right after a colon is part of a URL; every other "//" still starts a comment.
TEST_F(ConfigTest, ControllerAddressForms) {
  // A URL is reduced to host and port, dropping scheme, user info, path and query. A value with no
  // slash is kept as written. SERVER_HOSTNAME is used only when controller_url is empty, whichever
  // line comes first.
  runCases(host_, {
      {"URL with scheme and port", "controller_url=https://ctl.example:8443\n", controller,
       "ctl.example:8443"},
      {"URL with path and a comment", "controller_url=https://ctl.example:8443/api/ // prod\n",
       controller, "ctl.example:8443"},
      {"URL with user, IPv6, query", "controller_url=https://u:p@[2001:db8::1]:8443/x?y#z\n",
       controller, "[2001:db8::1]:8443"},
      {"host, port and path", "controller_url=192.0.2.10:8443/api/\n", controller,
       "192.0.2.10:8443"},
      {"host and slash", "controller_url=192.0.2.10/\n", controller, "192.0.2.10"},
      {"bare host", "controller_url=192.0.2.10\n", controller, "192.0.2.10"},
      {"no slash is kept as written", "controller_url=ctl.example:x\n", controller, "ctl.example:x"},
      {"second name when first empty", "controller_url=\nSERVER_HOSTNAME=192.0.2.10\n", controller,
       "192.0.2.10"},
      {"first name wins", "SERVER_HOSTNAME=192.0.2.10\ncontroller_url=ctl.example\n", controller,
       "ctl.example"},
      {"colon-slash-slash in other values", "token=x://y\n", token, "x://y"},
      {"colon elsewhere does not protect", "token=a:b//c\n", token, "a:b"},
  });
}

TEST_F(ConfigTest, NumbersAndBooleans) {
  // The {} slot takes the quoted value; fmt::runtime is needed because the format string is not a
  // compile-time constant.
  const std::string numWarn =
      "[config] invalid value for UPDATE_INTERVAL: {} is not a number — using default 60\n";
  auto warn = [&](std::string_view quoted) {
    return fmt::format(fmt::runtime(numWarn), quoted);
  };
  // Only a whole decimal with an optional sign is read; a unit, fraction, separator, a lone sign
  // or one past the signed 64-bit maximum warns and keeps 60. An empty value counts as unset and
  // logs nothing. A removal limit outside 0..100 falls back to 0 with a range message, and a bad
  // boolean is shown upper-cased in its warning.
  runCases(host_, {
      {"default", "", interval, "60"},
      {"negative passes", "interval=-5\n", interval, "-5"},
      {"plus sign", "UPDATE_INTERVAL=+7\n", interval, "7"},
      {"empty is unset", "interval=\n", interval, "60"},
      {"unit", "interval=5m\n", interval, "60", warn("\"5m\"")},
      {"fraction", "interval=1.5\n", interval, "60", warn("\"1.5\"")},
      {"separator", "interval=1_000\n", interval, "60", warn("\"1_000\"")},
      {"out of range", "interval=9223372036854775808\n", interval, "60",
       warn("\"9223372036854775808\"")},
      {"largest", "interval=9223372036854775807\n", interval, "9223372036854775807"},
      {"sign alone", "interval=+\n", interval, "60", warn("\"+\"")},
      {"removal limit off by default", "", maxRemoval, "0"},
      {"removal limit", "MAX_REMOVAL_PERCENT = 20\n", maxRemoval, "20"},
      {"removal limit of 100", "max_removal_percent=100\n", maxRemoval, "100"},
      {"removal limit above 100 is off", "max_removal_percent=150\n", maxRemoval, "0",
       "[config] invalid value for MAX_REMOVAL_PERCENT: 150 is not between 0 and 100 — using "
       "default 0 (no removal limit)\n"},
      {"removal limit below 0 is off", "max_removal_percent=-1\n", maxRemoval, "0",
       "[config] invalid value for MAX_REMOVAL_PERCENT: -1 is not between 0 and 100 — using "
       "default 0 (no removal limit)\n"},
      {"removal limit with a unit", "max_removal_percent=20%\n", maxRemoval, "0",
       "[config] invalid value for MAX_REMOVAL_PERCENT: \"20%\" is not a number — using "
       "default 0\n"},
      {"defaults", "", bools, "--S"},
      {"yes and on", "allow_insecure_certs=Yes\ndaemonize=on\n", bools, "DAS"},
      {"strict off", "path_strict_mode=0\n", bools, "---"},
      {"second names", "DAEMONIZE=TRUE\nALLOW_INSECURE_CERTS=1\nPATH_STRICT_MODE=off\n", bools,
       "DA-"},
      {"bad boolean", "daemonize=maybe\n", bools, "--S",
       "[config] invalid value for DAEMONIZE: \"MAYBE\" is not a boolean — using default false\n"},
      {"bad boolean with default true", "path_strict_mode=t\n", bools, "--S",
       "[config] invalid value for PATH_STRICT_MODE: \"T\" is not a boolean — using default "
       "true\n"},
  });
}

TEST_F(ConfigTest, WarningsComeInKeyTableOrder) {
  logging::Capture cap;
  // The keys are written in one order; the expected warnings follow the loader's key table
  // instead, so file order does not decide log order.
  loadFromText(host_, "http_read_timeout=x\npath_strict_mode=x\ninterval=x\ndaemonize=x\n");
  EXPECT_EQ(cap.Messages(),
            "[config] invalid value for UPDATE_INTERVAL: \"x\" is not a number — using default 60\n"
            "[config] invalid value for DAEMONIZE: \"X\" is not a boolean — using default false\n"
            "[config] invalid value for HTTP_READ_TIMEOUT: \"x\" is not a number — using default "
            "30\n"
            "[config] invalid value for PATH_STRICT_MODE: \"X\" is not a boolean — using default "
            "true\n");
}

// A strict load says what the daemon would only warn about or pass over, logs nothing, and gives
// the same configuration as a normal load.
TEST_F(ConfigTest, StrictLoadListsEveryProblemAndLogsNothing) {
  struct StrictCase {
    std::string name;
    std::string text;
    std::vector<std::string> problems;
  };
  // Second names such as SERVER_HOSTNAME and legacy keys such as zones_file are not reported as
  // unknown. A bare line like "zzz" is reported as an unknown key. A key given twice is counted
  // case-blind, and a bare repeat counts too, giving "3 times" for token.
  const std::vector<StrictCase> cases = {
      {"clean, second names and legacy keys count as known",
       "SERVER_HOSTNAME=c\nTOKEN=t\nzones_file=/z\nnameservers=a\nnameservers_to_inject=b\n", {}},
      {"unknown keys in key order, a line without '=' is one",
       "tokn=t\ninterval=5\nzzz\n",
       {"[config] unknown key \"tokn\" \u2014 the daemon ignores it",
        "[config] unknown key \"zzz\" \u2014 the daemon ignores it"}},
      {"values that do not parse",
       "interval=5m\ndaemonize=maybe\n",
       {"[config] invalid value for UPDATE_INTERVAL: \"5m\" is not a number \u2014 using default 60",
        "[config] invalid value for DAEMONIZE: \"MAYBE\" is not a boolean \u2014 using default false"}},
      {"line too long", "token=" + std::string(kMaxLine, 'x') + "\n",
       {"[config][parse_error] parser=preprocess err=line too long (limit 1048576 bytes including "
        "its line feed)"}},
      // The brake the operator asked for would be off.
      {"removal limit above 100", "max_removal_percent=150\n",
       {"[config] invalid value for MAX_REMOVAL_PERCENT: 150 is not between 0 and 100 \u2014 "
        "using default 0 (no removal limit)"}},
      {"removal limit below 0", "max_removal_percent=-1\n",
       {"[config] invalid value for MAX_REMOVAL_PERCENT: -1 is not between 0 and 100 \u2014 "
        "using default 0 (no removal limit)"}},
      // A migration step appended after the line it meant to replace; the case of the key and a
      // line without '=' make no difference, and no value is shown (one may be the token).
      {"keys given twice",
       "bind_activation=include\nTOKEN=a\ninterval=5\nBIND_ACTIVATION=runtime\ntoken\ntoken=b\n",
       {"[config] key \"bind_activation\" is given 2 times; the daemon uses the last one \u2014 "
        "keep one line for it",
        "[config] key \"token\" is given 3 times; the daemon uses the last one \u2014 keep one "
        "line for it"}},
      {"every problem of one file in one run",
       "max_removal_percent=101\ninterval=x\ninterval=6\nnope=1\n",
       {"[config] key \"interval\" is given 2 times; the daemon uses the last one \u2014 keep one "
        "line for it",
        "[config] invalid value for MAX_REMOVAL_PERCENT: 101 is not between 0 and 100 \u2014 "
        "using default 0 (no removal limit)",
        "[config] unknown key \"nope\" \u2014 the daemon ignores it"}},
  };
  // Each text is loaded twice, strict and plain, to show that collecting problems changes nothing
  // in the resulting Config.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> problems;
    logging::Capture cap;
    const Config strict = loadFromText(host_, c.text, &problems);
    // Text, not Messages: a strict load must write nothing at all to the log.
    EXPECT_EQ(cap.Text(), "");
    EXPECT_EQ(problems, c.problems);
    const Config plain = loadFromText(host_, c.text);
    EXPECT_EQ(strict.Interval, plain.Interval);
    EXPECT_EQ(strict.MaxRemovalPercent, plain.MaxRemovalPercent);
    EXPECT_EQ(strict.BindActivation, plain.BindActivation);
    EXPECT_EQ(strict.Token, plain.Token);
    EXPECT_EQ(strict.Nameservers, plain.Nameservers);
  }
}

TEST_F(ConfigTest, TextKeysListsAndLegacyZonesFile) {
  // "bind9" and "named" both become "bind"; other server names are trimmed and lower-cased.
  // Exclude lists drop empty entries but keep case and duplicates. nameservers_to_inject takes
  // precedence over nameservers. Legacy zones_file fills named_conf_path, and becomes the zone
  // file only when a template is given and zone_file is unset.
  runCases(host_, {
      {"bind9", "dns_server=BIND9\n", dnsServer, "bind"},
      {"named", "dns_server= named \n", dnsServer, "bind"},
      {"PowerDNS by second name", "DNS_SERVER_TYPE=PowerDNS\n", dnsServer, "powerdns"},
      {"other lower-cased", "dns_server=Knot\n", dnsServer, "knot"},
      {"exclude list", "exclude_zones= z1, ,z2,\n", excludeZones, "[z1][z2]"},
      {"exclude list keeps case and doubles", "EXCLUDE_ZONES=B.x,b.x\n", excludeZones,
       "[B.x][b.x]"},
      {"nameservers_to_inject first", "nameservers=a\nnameservers_to_inject=b, c\n", nameservers,
       "[b][c]"},
      {"nameservers fallback", "nameservers=a\n", nameservers, "[a]"},
      {"legacy names named.conf", "zones_file=/etc/bind/zones.conf\n", namedConf,
       "/etc/bind/zones.conf"},
      {"legacy leaves zone file", "zones_file=/etc/bind/zones.conf\n", zoneFile, ""},
      {"legacy with template is the zone file",
       "zones_file=/etc/bind/zones.conf\nzone_template=x\n", zoneFile, "/etc/bind/zones.conf"},
      {"legacy ignored when zone_file set",
       "zones_file=/a\nzone_file=/b\nzone_template=x\n", zoneFile, "/b"},
      {"legacy ignored when named_conf_path set", "zones_file=/a\nnamed_conf_path=/c\n",
       namedConf, "/c"},
      {"no default named.conf for other servers", "dns_server=powerdns\n", namedConf, ""},
      {"zone states off by default", "", zoneState, "0 127.0.0.1:8053 "},
      {"zone states", "zone_state_interval=600\nbind_statistics_channel=127.0.0.1:8080\nbind_log_file=/var/log/named.log\n",
       zoneState, "600 127.0.0.1:8080 /var/log/named.log"},
  });
  const Config c = loadFromText(host_, "");
  // With no key given, the default depends on this host: /etc/named.conf unless only
  // /etc/bind/named.conf exists.
  EXPECT_EQ(c.NamedConfPath, fileExists("/etc/named.conf") || !fileExists("/etc/bind/named.conf")
                                 ? "/etc/named.conf"
                                 : "/etc/bind/named.conf");
  EXPECT_EQ(c.RndcPath, "/usr/sbin/rndc");
  EXPECT_EQ(c.HTTPConnectTimeout, 10);
  EXPECT_EQ(c.HTTPReadTimeout, 30);
  EXPECT_EQ(c.HTTPWriteTimeout, 30);
}

TEST_F(ConfigTest, TemplateEscapes) {
  struct T {
    std::string_view in;
    std::string_view want;
  };
  // \n, \t and \" become their characters, while a doubled backslash before n or t leaves a
  // literal backslash and letter. An unknown escape or a trailing backslash stays as written.
  const T cases[] = {
      {"", ""},
      {R"(zone "[%DOMAIN_NAME%]" {\n\ttype slave;\n};)", "zone \"[%DOMAIN_NAME%]\" {\n\ttype slave;\n};"},
      {R"(a\\nb\\tc)", R"(a\nb\tc)"},
      {R"(say \"hi\")", "say \"hi\""},
      {R"(a\xb\)", R"(a\xb\)"},
      {R"(\\\n)", R"(\\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unescapeTemplate(c.in), c.want);
  }
  // Through the file, with the quotes of the value kept as written.
  runCases(host_, {{"template line",
             R"(zone_template=zone "[%DOMAIN_NAME%]" { masters { [%SERVER_IP%]; }; };\n)",
             zoneTemplate, "zone \"[%DOMAIN_NAME%]\" { masters { [%SERVER_IP%]; }; };\n"}});
}

TEST_F(ConfigTest, PdnsutilLookup) {
  // Where pdnsutil sits in a usual place, the lookup could succeed without `which`, and the
  // expectations below would not hold.
  const bool installed = fileExists("/usr/bin/pdnsutil") || fileExists("/bin/pdnsutil") ||
                         fileExists("/sbin/pdnsutil") || fileExists("/usr/sbin/pdnsutil") ||
                         fileExists("/usr/local/bin/pdnsutil");
  if (installed) {
    GTEST_SKIP() << "pdnsutil is installed on this host";
  }
  {
    logging::Capture cap;
    // `which` finds nothing, so the fixed fallback path is used after exactly one lookup, with no
    // message.
    EXPECT_EQ(loadFromText(host_, "").PDNSUtilPath, "/usr/bin/pdnsutil");
    EXPECT_EQ(whichCalls, std::vector<std::string>{"pdnsutil"});
    EXPECT_EQ(cap.Messages(), "");
  }
  {
    // The trailing line feed must be trimmed; a bind server still triggers the lookup, and a found
    // path is logged.
    answer = "/bin/sh\n";
    logging::Capture cap;
    EXPECT_EQ(loadFromText(host_, "dns_server=bind\n").PDNSUtilPath, "/bin/sh");
    EXPECT_EQ(cap.Messages(), "[config] pdnsutil found via `which` at /bin/sh\n");
  }
  {
    // A `which` answer that names no existing file is ignored, and the fallback path is used
    // again.
    answer = "/nonexistent/pdnsutil\n";
    EXPECT_EQ(loadFromText(host_, "").PDNSUtilPath, "/usr/bin/pdnsutil");
  }
  // Cleared so the last check sees only the load with an explicit path, which must skip `which`
  // entirely.
  whichCalls.clear();
  EXPECT_EQ(loadFromText(host_, "PDNSUTIL_BINARY_PATH=/opt/pdnsutil\n").PDNSUtilPath,
            "/opt/pdnsutil");
  EXPECT_TRUE(whichCalls.empty());
}

// The host's own `which`, with no pdnsutil installed.
TEST(FindPdnsUtil, RealWhichFindsNothing) {
  if (fileExists("/usr/bin/pdnsutil") || fileExists("/usr/local/bin/pdnsutil")) {
    GTEST_SKIP() << "pdnsutil is installed on this host";
  }
  logging::Capture cap;
  // Runs the host's own `which`, so this depends on what is installed here.
  EXPECT_EQ(findPdnsUtil(RealHostParts()), "/usr/bin/pdnsutil");
  EXPECT_EQ(cap.Messages(), "");
}

TEST_F(ConfigTest, OverlongLineEndsTheScan) {
  // kMaxLine minus the line feed minus "t=" makes the whole line exactly the limit.
  const std::string longest(kMaxLine - 1 - 2, 'x');  // "t=" + value + line feed = the limit
  {
    logging::Capture cap;
    // A line exactly at the limit is accepted, and the key after it is still read.
    const Config c = loadFromText(host_, "token=a\nt=" + longest + "\ninterval=5\n");
    EXPECT_EQ(c.Interval, 5);
    EXPECT_EQ(cap.Messages(), "");
  }
  logging::Capture cap;
  // One byte more ends the scan at that line: token, read before it, stays "a", while interval,
  // after it, falls back to 60, and a single parse error is logged.
  const Config c = loadFromText(host_, "token=a\nt=" + longest + "x\ninterval=5\n");
  EXPECT_EQ(c.Token, "a");
  EXPECT_EQ(c.Interval, 60);
  EXPECT_EQ(cap.Messages(),
            "[config][parse_error] parser=preprocess err=line too long (limit 1048576 bytes "
            "including its line feed)\n");

  // Invalid bytes grow threefold when a comment cut re-encodes them, so only the second scan
  // trips over the line.
  cap.Clear();
  // kMaxLine/2 raw bytes fit the first scan, but the comment cut turns each invalid byte into
  // three, about 1.5 × kMaxLine, so parseKV reports the overlong line.
  const Config d = loadFromText(host_, "token=a\nt=" + std::string(kMaxLine / 2, '\xff') + " #\n");
  EXPECT_EQ(d.Token, "a");
  EXPECT_EQ(cap.Messages(),
            "[config][parse_error] parser=parseKV err=line too long (limit 1048576 bytes "
            "including its line feed)\n");
}

TEST_F(ConfigTest, LoadReadsFilesAndReturnsReadErrors) {
  TempDir dir;
  WriteFile(dir.Join("a.conf"), "TOKEN=t1\r\ncontroller_url=https://c.example:8443\r\n");
  // CRLF line endings and a URL value read the same from a file as from text.
  auto cfg = Load(host_, dir.Join("a.conf"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Token, "t1");
  EXPECT_EQ(cfg->Controller, "c.example:8443");

  auto missing = Load(host_, dir.Join("none.conf"));
  ASSERT_FALSE(missing);
  // A missing file fails at open, while a directory opens but fails at read, each message naming
  // the path.
  EXPECT_EQ(missing.error().message(), "open " + dir.Join("none.conf") + ": no such file or directory");
  auto directory = Load(host_, dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "read " + dir.path() + ": is a directory");
}

// The shipped example must read as its comments say, with no warning.
TEST_F(ConfigTest, ShippedExampleLoadsCleanly) {
  logging::Capture cap;
  // MHAVEN_SOURCE_DIR points the test at the example in the source tree.
  auto cfg = Load(host_, MHAVEN_SOURCE_DIR "/packaging/mhavennode.conf.example");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cap.Messages(), "");
  EXPECT_EQ(cfg->Controller, "");
  EXPECT_EQ(cfg->Token, "");
  EXPECT_EQ(cfg->Interval, 60);
  EXPECT_EQ(cfg->ZoneFile, "/etc/bind/mhaven-zones.conf");
  EXPECT_EQ(cfg->ZoneTemplate,
            "zone \"[%DOMAIN_NAME%]\" {\n\ttype slave;\n\tfile "
            "\"/var/cache/bind/slaves/[%DOMAIN_NAME%].db\";\n\tmasters { [%SERVER_IP%]; };\n};\n");
  EXPECT_EQ(cfg->RndcPath, "/usr/sbin/rndc");
  EXPECT_EQ(cfg->DNSServer, "bind");
  EXPECT_TRUE(cfg->PathStrictMode);
  EXPECT_FALSE(cfg->Daemonize);
  EXPECT_FALSE(cfg->AllowInsecureCert);
  EXPECT_TRUE(cfg->Nameservers.empty());
  EXPECT_EQ(cfg->HTTPReadTimeout, 30);
  EXPECT_EQ(cfg->MaxRemovalPercent, 20);
  EXPECT_EQ(cfg->ZoneStateInterval, 0) << "reading BIND's zone states costs BIND: off unless asked for";
}

// The daemon keeps the last value of a key given twice, as it always did, and says so.
TEST_F(ConfigTest, KeyGivenTwiceIsLoggedAndTheLastWins) {
  logging::Capture cap;
  // Both lines name the same key; runtime wins because it comes last.
  const Config cfg = loadFromText(host_, "bind_activation=include\nbind_activation=runtime\n");
  EXPECT_EQ(cfg.BindActivation, "runtime");
  EXPECT_EQ(cap.Messages(),
            "[config] key \"bind_activation\" is given 2 times; the daemon uses the last one "
            "\u2014 keep one line for it\n");
}

// The daemon stops at the first reason; a check lists them all.
TEST(ValidateForDaemon, DaemonProblemsListsEveryReason) {
  // A default Config lacks controller and token, and the activation value is invalid.
  // DaemonProblems lists all three in that order, while ValidateForDaemon returns only the first.
  Config cfg;
  cfg.BindActivation = "hybridish";
  EXPECT_EQ(cfg.DaemonProblems("/etc/x.conf"),
            (std::vector<std::string>{
                "CONTROLLER_URL (or SERVER_HOSTNAME) is not set — edit /etc/x.conf and restart",
                "TOKEN is not set — edit /etc/x.conf and restart",
                "bind_activation is \"hybridish\"; it must be \"include\", \"runtime\" or \"hybrid\" — edit "
                "/etc/x.conf and restart"}));
  EXPECT_EQ(cfg.ValidateForDaemon("/etc/x.conf").error().message(),
            "CONTROLLER_URL (or SERVER_HOSTNAME) is not set — edit /etc/x.conf and restart");
}

TEST(ValidateForDaemon, NeedsControllerThenToken) {
  struct V {
    std::string controller, token, err;
  };
  // Values of blanks alone count as unset, and the controller is checked before the token.
  const V cases[] = {
      {"", "", "CONTROLLER_URL (or SERVER_HOSTNAME) is not set — edit /etc/x.conf and restart"},
      {"  ", "t", "CONTROLLER_URL (or SERVER_HOSTNAME) is not set — edit /etc/x.conf and restart"},
      {"c", " ", "TOKEN is not set — edit /etc/x.conf and restart"},
      {"c", "t", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.controller + "|" + c.token);
    Config cfg;
    cfg.Controller = c.controller;
    cfg.Token = c.token;
    const auto r = cfg.ValidateForDaemon("/etc/x.conf");
    EXPECT_EQ(r ? "" : r.error().message(), c.err);
  }
}

// The activation mode is read case-blind; a value the daemon cannot act on must stop it with a
// message naming the key, never fall back silently to another way of changing BIND.
TEST(BindActivation, ReadAndValidated) {
  struct V {
    std::string line, want, err;
  };
  // An empty value falls back to "include". An unknown value is kept as read, lower-cased, so
  // ValidateForDaemon can quote it in its refusal. RuntimeActivation is true only for "runtime".
  const V cases[] = {
      {"", "include", ""},
      {"bind_activation=", "include", ""},
      {"bind_activation = Runtime ", "runtime", ""},
      {"BIND_ACTIVATION=include", "include", ""},
      {"bind_activation= HYBRID", "hybrid", ""},
      {"bind_activation=catalog", "catalog",
       "bind_activation is \"catalog\"; it must be \"include\", \"runtime\" or \"hybrid\" — edit /etc/x.conf and restart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Config cfg = loadFromText(RealHostParts(), "controller_url=c\ntoken=t\n" + c.line + "\n");
    EXPECT_EQ(cfg.BindActivation, c.want);
    EXPECT_EQ(cfg.RuntimeActivation(), c.want == "runtime");
    const auto r = cfg.ValidateForDaemon("/etc/x.conf");
    EXPECT_EQ(r ? "" : r.error().message(), c.err);
  }
}

// Where the zone states come from: "auto" unless set, case-blind; a value the daemon cannot act on
// stops it with a message naming the key.
TEST(ZoneStateSource, ReadAndValidated) {
  struct V {
    std::string line, want, err;
  };
  // Same pattern as bind_activation: "auto" when unset, trimmed and lower-cased, and an unknown
  // value is kept and refused by name.
  const V cases[] = {
      {"", "auto", ""},
      {"zone_state_source=", "auto", ""},
      {"zone_state_source = Sweep ", "sweep", ""},
      {"zone_state_source=statistics-channel", "statistics-channel", ""},
      {"zone_state_source=rndc", "rndc",
       "zone_state_source is \"rndc\"; it must be \"auto\", \"sweep\" or \"statistics-channel\" — edit "
       "/etc/x.conf and restart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Config cfg = loadFromText(RealHostParts(), "controller_url=c\ntoken=t\n" + c.line + "\n");
    EXPECT_EQ(cfg.ZoneStateSource, c.want);
    const auto r = cfg.ValidateForDaemon("/etc/x.conf");
    EXPECT_EQ(r ? "" : r.error().message(), c.err);
  }
}


// The quiet hours of a hybrid node: a window of local time that may run across midnight. A value
// that does not parse stops a hybrid daemon with a message naming the key; in another mode the key
// does nothing, which loading says (a check counts it as a problem, as it does an unknown key).
TEST(RebaseHours, ParsedValidatedAndIgnoredOutsideHybrid) {
  struct V {
    std::string value;
    int from = 0;
    int to = 0;
    std::string err;  // the reason ParseDailyWindow gives
  };
  // from and to count minutes since midnight: "03:00" is 3×60 = 180, and "23:30-00:30" gives 1410
  // and 30 across midnight. "24:00" is accepted only as an end, where it becomes 0, which is why
  // "00:00-24:00" begins where it ends. The split falls on the first '-', so "-03:00" yields an
  // empty start.
  const V windows[] = {
      {"03:00-04:00", 180, 240, ""},
      {" 3:00 - 4:30 ", 180, 270, ""},
      {"23:30-00:30", 1410, 30, ""},
      {"22:00-24:00", 1320, 0, ""},
      {"00:00-23:59", 0, 1439, ""},
      {"03:00", 0, 0, "\"03:00\" is not a window HH:MM-HH:MM"},
      {"", 0, 0, "\"\" is not a window HH:MM-HH:MM"},
      {"3-4", 0, 0, "\"3\" is not a time of day HH:MM"},
      {"03:00-4", 0, 0, "\"4\" is not a time of day HH:MM"},
      {"24:00-01:00", 0, 0, "\"24:00\" is not a time of day HH:MM"},
      {"03:60-04:00", 0, 0, "\"03:60\" is not a time of day HH:MM"},
      {"03:00-24:30", 0, 0, "\"24:30\" is not a time of day HH:MM"},
      {"003:00-04:00", 0, 0, "\"003:00\" is not a time of day HH:MM"},
      {"03:0-04:00", 0, 0, "\"03:0\" is not a time of day HH:MM"},
      {"0x:00-04:00", 0, 0, "\"0x:00\" is not a time of day HH:MM"},
      {"-03:00-04:00", 0, 0, "\"\" is not a time of day HH:MM"},
      {"04:00-04:00", 0, 0, "the window begins where it ends"},
      {"00:00-24:00", 0, 0, "the window begins where it ends"},
  };
  for (const auto& c : windows) {
    SCOPED_TRACE(c.value);
    const auto w = ParseDailyWindow(c.value);
    EXPECT_EQ(w ? "" : w.error().message(), c.err);
    if (w) {
      EXPECT_EQ(w->from, c.from);
      EXPECT_EQ(w->to, c.to);
    }
  }
  // Formats back with two-digit hours and minutes, across midnight as well.
  EXPECT_EQ((DailyWindow{1410, 30}.String()), "23:30-00:30");

  struct K {
    std::string lines;
    std::string want;  // RebaseHours as read
    std::string err;   // the daemon's refusal
    std::vector<std::string> problems;
  };
  // RebaseHours keeps the raw value. Under hybrid, a bad window is refused by ValidateForDaemon.
  // Under another mode, the key is reported as ignored and its form is never checked.
  const K keys[] = {
      {"bind_activation=hybrid\n", "", "", {}},
      {"bind_activation=hybrid\nrebase_hours = 03:00-04:00 \n", "03:00-04:00", "", {}},
      {"bind_activation=hybrid\nREBASE_HOURS=3am-4am\n", "3am-4am",
       "rebase_hours is \"3am-4am\": \"3am\" is not a time of day HH:MM; it must be a window of local time such "
       "as \"03:00-04:00\" \u2014 edit /etc/x.conf and restart",
       {}},
      {"rebase_hours=03:00-04:00\n", "03:00-04:00", "",
       {"[config] rebase_hours is set, but bind_activation is \"include\": only hybrid has zones added at run "
        "time to fold into the zones file \u2014 the daemon ignores it"}},
      // Ignored, so its form stops nothing.
      {"bind_activation=runtime\nrebase_hours=soon\n", "soon", "",
       {"[config] rebase_hours is set, but bind_activation is \"runtime\": only hybrid has zones added at run "
        "time to fold into the zones file \u2014 the daemon ignores it"}},
  };
  for (const auto& c : keys) {
    SCOPED_TRACE(c.lines);
    const std::string text = "controller_url=c\ntoken=t\n" + c.lines;
    std::vector<std::string> problems;
    const Config cfg = loadFromText(RealHostParts(), text, &problems);
    EXPECT_EQ(cfg.RebaseHours, c.want);
    EXPECT_EQ(problems, c.problems);
    const auto r = cfg.ValidateForDaemon("/etc/x.conf");
    EXPECT_EQ(r ? "" : r.error().message(), c.err);
    // The daemon's own load logs what the check lists.
    logging::Capture cap;
    // The daemon's load logs the same text the strict load collected; each case has at most one
    // problem.
    loadFromText(RealHostParts(), text);
    EXPECT_EQ(cap.Messages(), c.problems.empty() ? "" : c.problems.front() + "\n");
  }
}

}  // namespace
}  // namespace mhaven::config
