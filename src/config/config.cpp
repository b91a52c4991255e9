/*
 * Turns the text of a configuration file into a Config and judges whether the daemon can run with
 * it. Loading runs preprocess (block, line and hash comments and blank lines removed), then
 * parseKV (lower-cased keys, the last line for a key wins), then a Settings object that reads each
 * setting under its current name or an older upper-case one and falls back to a default. Settings
 * records every key it asks for, so a strict load can list the keys nothing read. Values that do
 * not parse are warned about and replaced by defaults; with a problems vector the warnings are
 * collected there instead of logged. DaemonProblems and ParseDailyWindow then check the finished
 * Config.
 */
#include "config/config.h"

#include <cerrno>
#include <charconv>
#include <map>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd.h"
#include "common/format.h"
#include "common/path.h"
#include "common/process.h"
#include "common/unicode.h"
#include "config/internal.h"
#include "logging/logging.h"

namespace mhaven::config {

namespace {

using unicode::TrimSpace;

// Calls `fn` for each line of `text` (line feed and a carriage return before it removed).
// Stops at a line that does not fit the line limit and returns that failure.
template <typename Fn>
std::optional<std::string> scanLines(std::string_view text, Fn fn) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    const bool hasNewline = nl != std::string_view::npos;
    std::string_view line = hasNewline ? text.substr(0, nl) : text;
    // `line` still holds any carriage return but not the line feed, so a line passes only when its
    // bytes plus the line feed stay within kMaxLine; earlier lines have already gone to `fn`, and
    // this line and every later one are dropped.
    if (line.size() >= kMaxLine) {
      return "line too long (limit " + std::to_string(kMaxLine) + " bytes including its line feed)";
    }
    // Without a line feed the rest of the text is the last line, so the whole view is consumed and
    // the loop ends.
    text.remove_prefix(hasNewline ? nl + 1 : text.size());
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    fn(line);
  }
  return std::nullopt;
}

bool isBlank(std::string_view s) { return TrimSpace(s).empty(); }

// --- URL host, as a standard URL parser finds it ---

int unhex(char c) {
  // Gives the value of one hex digit, or -1 so the caller can refuse the escape.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Checks the percent escapes of `s`; in a host only "%25" and escapes of non-ASCII bytes may
// appear, and ASCII characters outside the host set are refused. Gives the decoded text.
std::optional<std::string> unescape(std::string_view s, bool host) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // An escape needs two more characters after the '%', so a text ending in "%4" fails.
      if (i + 2 >= s.size()) {
        return std::nullopt;
      }
      const int hi = unhex(s[i + 1]);
      const int lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return std::nullopt;
      }
      // hi < 8 means the escaped byte is below 0x80, that is ASCII; of those only the escaped
      // percent sign passes, so "%41" fails in a host while "%C3%A9" decodes to two bytes.
      if (host && hi < 8 && s.substr(i, 3) != "%25") {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    // Bytes at or above 0x80 pass as they are, so raw UTF-8 is accepted in a host; ASCII must be a
    // letter, a digit or one of the listed signs.
    if (host && c < 0x80 && !isAlnum(c) &&
        std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(static_cast<char>(c)) == std::string_view::npos) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) {
    return true;
  }
  // The port part must begin with the colon; ":" alone passes as an empty port.
  if (port.front() != ':') {
    return false;
  }
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

std::optional<std::string> parseHost(std::string_view host) {
  // A bracketed IPv6 literal holds colons of its own, so the port is looked for only after the
  // last ']'; the brackets stay in the returned host.
  if (host.starts_with('[')) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos || !validOptionalPort(host.substr(close + 1))) {
      return std::nullopt;
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) {
      return std::nullopt;
    }
  }
  return unescape(host, true);
}

bool validUserinfo(std::string_view s) {
  // The '@' is allowed because the caller splits user info from host at the last '@'.
  for (unsigned char c : s) {
    if (!isAlnum(c) &&
        std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The host part (with ":port") of an absolute URL; nothing when the text does not parse as a
// URL or has no host.
std::optional<std::string> urlHost(std::string_view raw) {
  // Any ASCII control character or DEL makes the whole text unparsable.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) {
      return std::nullopt;
    }
  }
  std::string_view rest = raw;
  // The fragment must hold well-formed escapes and is cut off first, so a '#' ends the URL before
  // scheme, query and authority are looked at.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (!unescape(rest.substr(hash + 1), false)) {
      return std::nullopt;
    }
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or "."; anything else means there is none.
  std::size_t i = 0;
  for (; i < rest.size(); ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      continue;
    }
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme cannot begin with a digit, '+', '-' or '.'.
      if (i == 0) {
        return std::nullopt;
      }
      continue;
    }
    if (c == ':' && i > 0) {
      break;
    }
    return std::nullopt;
  }
  // No colon was found, as in "host/path": there is no scheme and so no host.
  if (i >= rest.size()) {
    return std::nullopt;
  }
  rest = rest.substr(i + 1);
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) {
    return std::nullopt;
  }
  rest = rest.substr(2);
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view urlPath = slash == std::string_view::npos ? "" : rest.substr(slash);
  std::string_view hostPart = authority;
  // The last '@' ends the user info, so "u@v@h" gives user info "u@v" and host "h".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    if (!validUserinfo(userinfo) || !unescape(userinfo, false)) {
      return std::nullopt;
    }
    hostPart = authority.substr(at + 1);
  }
  auto host = parseHost(hostPart);
  if (!host || !unescape(urlPath, false) || host->empty()) {
    return std::nullopt;
  }
  return host;
}

// --- settings of one Load ---

class Settings {
 public:
  // Keeps a reference to `kv`, which must outlive this object.
  Settings(const KeyValues& kv, std::vector<std::string>* problems) : kv_(kv), problems_(problems) {}

  // Every key of the file that no setting asked for, in key order.
  std::vector<std::string> unread() const {
    std::vector<std::string> out;
    for (const auto& [key, value] : kv_) {
      if (!read_.contains(key)) {
        out.push_back(key);
      }
    }
    return out;
  }

  std::string settingString(std::string_view primary, std::string_view second,
                            std::string_view def) const {
    // A key present with a blank value counts as absent, so the second name and then the default
    // are tried.
    if (auto v = lookup(primary)) {
      return *v;
    }
    if (!second.empty()) {
      if (auto v = lookup(second)) {
        return *v;
      }
    }
    return std::string(def);
  }

  bool settingBool(std::string_view primary, std::string_view second, bool def) const {
    // Upper-casing makes "yes", "Yes" and "YES" equal; an empty result means neither name gave a
    // value.
    const std::string v = unicode::Upper(settingString(primary, second, ""));
    if (v.empty()) {
      return def;
    }
    if (v == "1" || v == "ON" || v == "YES" || v == "TRUE") {
      return true;
    }
    if (v == "0" || v == "NO" || v == "OFF" || v == "FALSE") {
      return false;
    }
    // The message names the older upper-case name when there is one (DAEMONIZE rather than
    // daemonize) and shows the value upper-cased.
    report(fmt::format("[config] invalid value for {}: {} is not a boolean — using default {}",
                       unicode::Upper(second.empty() ? primary : second), Quote(v), def ? "true" : "false"));
    return def;
  }

  std::int64_t settingInt(std::string_view primary, std::string_view second,
                          std::int64_t def) const {
    const std::string v = settingString(primary, second, "");
    if (v.empty()) {
      return def;
    }
    // "+15" gives 15 and "-3" gives -3; "1.5", "12s" and blank text fall through to the warning.
    if (auto n = parseInt(v)) {
      return *n;
    }
    report(fmt::format("[config] invalid value for {}: {} is not a number — using default {}",
                       unicode::Upper(second.empty() ? primary : second), Quote(v), def));
    return def;
  }

  // The trimmed raw value of one key, empty when absent.
  std::string raw(std::string_view key) const {
    // Unlike lookup, the key is used exactly as given, so callers pass it lower-case; it is marked
    // read even when absent, and a blank value gives an empty string.
    read_.insert(std::string(key));
    auto it = kv_.find(std::string(key));
    return it == kv_.end() ? std::string() : std::string(TrimSpace(it->second));
  }

 private:
  // With a problems vector (a strict load) the message is collected; otherwise it goes straight to
  // the log.
  void report(std::string msg) const {
    if (problems_ != nullptr) {
      problems_->push_back(std::move(msg));
    } else {
      logging::Print(msg);
    }
  }

  std::optional<std::string> lookup(std::string_view name) const {
    // The name is lower-cased to match parseKV's keys, so "TOKEN" and "token" find the same entry;
    // it is recorded as read whether or not it is present.
    read_.insert(unicode::Lower(name));
    auto it = kv_.find(unicode::Lower(name));
    if (it == kv_.end()) {
      return std::nullopt;
    }
    const auto v = TrimSpace(it->second);
    if (v.empty()) {
      return std::nullopt;
    }
    return std::string(v);
  }

  // A decimal integer with an optional sign that fits in 64 bits.
  static std::optional<std::int64_t> parseInt(std::string_view s) {
    std::string_view digits = s;
    // std::from_chars takes a leading '-' but not '+', so a '+' is removed here, and "+-5" is
    // refused because from_chars would otherwise read the '-'.
    if (digits.starts_with('+')) {
      digits.remove_prefix(1);
      if (digits.starts_with('-')) {
        return std::nullopt;
      }
    }
    if (digits.empty()) {
      return std::nullopt;
    }
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 10);
    // Trailing text fails the end check, and a value beyond 64 bits makes from_chars report
    // result_out_of_range.
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return std::nullopt;
    }
    return n;
  }

  const KeyValues& kv_;
  // Null in a plain Load: every warning is printed instead of collected.
  std::vector<std::string>* problems_;
  // The keys some setting asked for, present or not; the rest are unknown to the program.
  mutable std::set<std::string, std::less<>> read_;
};

std::optional<std::string> whichViaProcess(const std::string& program) {
  // The captured standard output comes back untrimmed, line feed included; findPdnsUtil trims it.
  auto out = proc::Run({"which", {program}, std::chrono::nanoseconds{0}, proc::Capture::kStdout});
  if (!out.ok()) {
    return std::nullopt;
  }
  return out.output;
}

}  // namespace

HostParts RealHostParts() {
  HostParts h;
  h.etcDir = "/etc";
  h.executablePath = selfExecutable;
  h.which = whichViaProcess;
  return h;
}

std::string preprocess(std::string_view text, std::vector<std::string>* problems) {
  // Block comments go first, over the whole text, so they can span lines; an unclosed one stays
  // as text.
  std::string stripped;
  stripped.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto open = text.find("/*", pos);
    if (open == std::string_view::npos) {
      break;
    }
    const auto close = text.find("*/", open + 2);
    if (close == std::string_view::npos) {
      break;
    }
    stripped.append(text.substr(pos, open - pos));
    pos = close + 2;
  }
  stripped.append(text.substr(std::min(pos, text.size())));

  std::string out;
  out.reserve(stripped.size());
  // Lines made blank by comment removal are dropped, and each kept line ends with one line feed,
  // so carriage returns are gone as well.
  auto err = scanLines(stripped, [&](std::string_view line) {
    std::string kept = stripInlineComment(line);
    if (!isBlank(kept)) {
      out.append(kept).push_back('\n');
    }
  });
  if (err) {
    const std::string msg = fmt::format("[config][parse_error] parser=preprocess err={}", *err);
    problems != nullptr ? problems->push_back(msg) : logging::Print(msg);
  }
  return out;
}

std::string stripInlineComment(std::string_view line) {
  std::vector<char32_t> runes;
  // Decoding first lets the scan work on whole characters; when a comment is cut, the kept part is
  // re-encoded, so an invalid byte before the cut comes back as U+FFFD, while a line with no
  // comment is returned byte for byte.
  runes.reserve(line.size());
  for (std::string_view rest = line; !rest.empty();) {
    const auto d = unicode::DecodeRune(rest);
    runes.push_back(d.rune);
    rest.remove_prefix(d.width);
  }
  auto keep = [&](std::size_t n) {
    std::string out;
    for (std::size_t k = 0; k < n; ++k) {
      unicode::AppendRune(out, runes[k]);
    }
    return out;
  };
  bool inQuotes = false;
  for (std::size_t i = 0; i < runes.size(); ++i) {
    const char32_t r = runes[i];
    const char32_t prev = i > 0 ? runes[i - 1] : 0;
    // A quote right after a backslash does not toggle, so in "a\"#b" the '#' stays inside the
    // quotes; no comment marker counts while inside quotes.
    if (r == '"' && (i == 0 || prev != '\\')) {
      inQuotes = !inQuotes;
    }
    if (inQuotes) {
      continue;
    }
    // "//" right after a colon belongs to a URL ("https://host"), not to a comment.
    if (r == '/' && i + 1 < runes.size() && runes[i + 1] == '/' && !(i > 0 && prev == ':')) {
      return keep(i);
    }
    // '#' starts a comment only at the start of the line or after a space or tab, so "color=#fff"
    // and "a#b" keep theirs.
    if (r == '#') {
      if (i == 0) {
        // A whole-line comment becomes empty, which preprocess then drops as blank.
        return "";
      }
      if (prev == ' ' || prev == '\t') {
        return keep(i);
      }
    }
  }
  return std::string(line);
}

KeyValues parseKV(std::string_view text, std::vector<std::string>* problems) {
  KeyValues kv;
  // How often each key was given: a second line for a key (an appended migration step, say)
  // silently wins over the first, which the operator may still believe in.
  std::map<std::string, int> given;
  auto err = scanLines(text, [&](std::string_view raw) {
    const auto line = TrimSpace(raw);
    if (line.empty()) {
      return;
    }
    // Only the first '=' splits, so "token = a=b" gives key "token" and value "a=b"; a line with
    // no '=' is a key with an empty value, which Settings then treats as absent.
    const auto eq = line.find('=');
    std::string key = unicode::Lower(eq == std::string_view::npos ? line : TrimSpace(line.substr(0, eq)));
    // Counted on every line, before the assignment below replaces any earlier value.
    ++given[key];
    kv[std::move(key)] = eq == std::string_view::npos ? std::string() : std::string(TrimSpace(line.substr(eq + 1)));
  });
  if (err) {
    const std::string msg = fmt::format("[config][parse_error] parser=parseKV err={}", *err);
    problems != nullptr ? problems->push_back(msg) : logging::Print(msg);
  }
  // std::map iterates in key order, so the duplicate warnings come out sorted by key.
  for (const auto& [key, times] : given) {
    if (times < 2) {
      continue;
    }
    // The values stay out of the line: the key may be the token.
    const std::string msg = fmt::format(
        "[config] key {} is given {} times; the daemon uses the last one \u2014 keep one line for it",
        Quote(key), times);
    problems != nullptr ? problems->push_back(msg) : logging::Print(msg);
  }
  return kv;
}

std::vector<std::string> splitCSV(std::string_view value) {
  // Pieces are trimmed and empty ones dropped, so " a, ,b," gives {"a", "b"} and blank input gives
  // no pieces.
  std::vector<std::string> out;
  if (TrimSpace(value).empty()) {
    return out;
  }
  std::size_t start = 0;
  while (true) {
    const auto comma = value.find(',', start);
    const auto piece = TrimSpace(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) {
      out.emplace_back(piece);
    }
    if (comma == std::string_view::npos) {
      break;
    }
    start = comma + 1;
  }
  return out;
}

std::string normalizeDNSServer(std::string_view value) {
  const auto trimmed = TrimSpace(value);
  const std::string up = unicode::Upper(trimmed);
  if (up.empty()) {
    return "";
  }
  // Aliases match in any case: "Bind9" gives "bind" and "PowerDNS" gives "powerdns"; any other
  // value comes back trimmed and lower-cased.
  if (up == "BIND" || up == "BIND9" || up == "NAMED") {
    return "bind";
  }
  if (up == "PDNS" || up == "POWERDNS") {
    return "powerdns";
  }
  return unicode::Lower(trimmed);
}

std::string sanitizeController(std::string_view value) {
  const std::string v(TrimSpace(value));
  if (v.empty()) {
    return "";
  }
  std::string out = v;
  if (auto host = v.find("://") != std::string::npos ? urlHost(v) : std::nullopt) {
    out = *host;
  } else if (v.find('/') != std::string::npos) {
    if (auto h = urlHost("https://" + v)) {
      out = *h;
    }
  }
  if (out.ends_with('/')) {
    out.pop_back();
  }
  return out;
}

std::string unescapeTemplate(std::string_view value) {
  // The escapes \n, \t and \" become a line feed, a tab and a quote; a doubled backslash before n
  // or t is tested first and yields a literal backslash-n or backslash-t instead. Any other
  // backslash passes unchanged.
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    const auto rest = value.substr(i);
    if (rest.starts_with("\\\\n")) {
      out += "\\n";
      i += 3;
    } else if (rest.starts_with("\\\\t")) {
      out += "\\t";
      i += 3;
    } else if (rest.starts_with("\\n")) {
      out += '\n';
      i += 2;
    } else if (rest.starts_with("\\t")) {
      out += '\t';
      i += 2;
    } else if (rest.starts_with("\\\"")) {
      out += '"';
      i += 2;
    } else {
      out += value[i];
      i += 1;
    }
  }
  return out;
}

bool fileExists(const std::string& p) {
  // An empty path is false without a stat call; the path is cleaned before the stat.
  if (p.empty()) {
    return false;
  }
  struct stat st{};
  return ::stat(path::Clean(p).c_str(), &st) == 0;
}

std::string findPdnsUtil(const HostParts& host) {
  // The fixed locations are tried in this order before `which`; the first one that exists wins.
  for (const char* candidate : {"/usr/bin/pdnsutil", "/bin/pdnsutil", "/sbin/pdnsutil",
                                "/usr/sbin/pdnsutil", "/usr/local/bin/pdnsutil"}) {
    if (fileExists(candidate)) {
      logging::Printf("[config] pdnsutil auto-detected at {}\n", candidate);
      return candidate;
    }
  }
  if (auto out = host.which("pdnsutil")) {
    const std::string found(TrimSpace(*out));
    if (!found.empty() && fileExists(found)) {
      logging::Printf("[config] pdnsutil found via `which` at {}\n", found);
      return found;
    }
  }
  // Nothing was found, and this default is returned without checking that it exists.
  return "/usr/bin/pdnsutil";
}

Config loadFromText(const HostParts& host, std::string_view text,
                    std::vector<std::string>* problems) {
  // The same problems vector goes to both stages, so parse warnings and setting warnings end up in
  // one list.
  const KeyValues kv = parseKV(preprocess(text, problems), problems);
  const Settings s(kv, problems);
  Config c;
  c.Controller = sanitizeController(s.settingString("controller_url", "SERVER_HOSTNAME", ""));
  c.Token = s.settingString("token", "TOKEN", "");
  c.Interval = s.settingInt("interval", "UPDATE_INTERVAL", 60);
  c.Daemonize = s.settingBool("daemonize", "DAEMONIZE", false);
  c.AllowInsecureCert = s.settingBool("allow_insecure_certs", "ALLOW_INSECURE_CERTS", false);
  c.DNSServer = normalizeDNSServer(s.settingString("dns_server", "DNS_SERVER_TYPE", ""));
  c.NamedConfPath = s.settingString("named_conf_path", "", "");
  c.BindIP = s.settingString("bind_ip", "BIND_IP", "");
  c.ActiveView = s.settingString("active_view", "ACTIVE_VIEW", "");
  c.PDNSUtilPath = s.settingString("pdnsutil_path", "PDNSUTIL_BINARY_PATH", "");
  // The search runs only when neither name gives a path, so an explicit path is never checked for
  // existence.
  if (c.PDNSUtilPath.empty()) {
    c.PDNSUtilPath = findPdnsUtil(host);
  }
  // Both keys are read before the choice, so both count as read and neither is reported unknown;
  // the older "nameservers" is used only when "nameservers_to_inject" is blank.
  std::string nameservers = s.raw("nameservers_to_inject");
  if (const std::string older = s.raw("nameservers"); nameservers.empty()) {
    nameservers = older;
  }
  const std::string excludeZones = s.settingString("exclude_zones", "EXCLUDE_ZONES", "");
  c.ZoneFile = s.settingString("zone_file", "", "");
  const std::string rawTemplate = s.settingString("zone_template", "ZONE_TEMPLATE", "");
  c.ZoneTemplate = unescapeTemplate(rawTemplate);
  c.RndcPath = s.settingString("rndc_path", "RNDC_PATH", "/usr/sbin/rndc");
  c.MetricsFile = s.settingString("metrics_file", "", "");
  c.HTTPConnectTimeout = s.settingInt("http_connect_timeout", "HTTP_CONNECT_TIMEOUT", 10);
  c.HTTPReadTimeout = s.settingInt("http_read_timeout", "HTTP_READ_TIMEOUT", 30);
  c.HTTPWriteTimeout = s.settingInt("http_write_timeout", "HTTP_WRITE_TIMEOUT", 30);
  c.PathStrictMode = s.settingBool("path_strict_mode", "PATH_STRICT_MODE", true);
  c.MaxRemovalPercent = s.settingInt("max_removal_percent", "", 0);
  // A value such as 150 or -5 is warned about and replaced by 0, no limit.
  if (c.MaxRemovalPercent < 0 || c.MaxRemovalPercent > 100) {
    const std::string msg = fmt::format(
        "[config] invalid value for MAX_REMOVAL_PERCENT: {} is not between 0 and 100 — using "
        "default 0 (no removal limit)",
        c.MaxRemovalPercent);
    problems != nullptr ? problems->push_back(msg) : logging::Print(msg);
    c.MaxRemovalPercent = 0;
  }
  // Lower-cased here but only judged later by DaemonProblems; an unknown value loads without a
  // warning.
  c.BindActivation = unicode::Lower(s.settingString("bind_activation", "", Config::kActivationInclude));
  c.ZoneStateInterval = s.settingInt("zone_state_interval", "", 0);
  c.BindStatisticsChannel = s.settingString("bind_statistics_channel", "", "127.0.0.1:8053");
  c.BindLogFile = s.settingString("bind_log_file", "", "");
  c.ZoneStateSource = unicode::Lower(TrimSpace(s.settingString("zone_state_source", "", Config::kZoneStateAuto)));
  c.RebaseHours = s.settingString("rebase_hours", "", "");
  // Left in place after a move back to include mode, say: harmless, but not what the operator
  // may think it does.
  if (!c.RebaseHours.empty() &&
      (c.BindActivation == Config::kActivationInclude || c.BindActivation == Config::kActivationRuntime)) {
    // Only a warning: runtime and include modes never use the window, and a window that does not
    // parse is caught later by DaemonProblems, in hybrid mode only.
    const std::string msg = fmt::format(
        "[config] rebase_hours is set, but bind_activation is {}: only hybrid has zones added at run time "
        "to fold into the zones file — the daemon ignores it",
        Quote(c.BindActivation));
    problems != nullptr ? problems->push_back(msg) : logging::Print(msg);
  }

  // The legacy "zones_file" key meant the include file when a template was given and BIND's
  // main configuration file otherwise.
  if (const std::string legacy = s.raw("zones_file"); !legacy.empty() && c.ZoneFile.empty()) {
    if (!rawTemplate.empty()) {
      c.ZoneFile = legacy;
    } else if (c.NamedConfPath.empty()) {
      c.NamedConfPath = legacy;
    }
  }
  // For BIND or an unset server type the first candidate is the default even when absent; the
  // second is used only when it exists and the first does not.
  if ((c.DNSServer == "bind" || c.DNSServer.empty()) && c.NamedConfPath.empty()) {
    c.NamedConfPath = "/etc/named.conf";
    for (const char* candidate : {"/etc/named.conf", "/etc/bind/named.conf"}) {
      if (fileExists(candidate)) {
        c.NamedConfPath = candidate;
        break;
      }
    }
  }
  // Split last, once the choice between the two nameserver keys has been made.
  c.Nameservers = splitCSV(nameservers);
  c.ExcludeZones = splitCSV(excludeZones);
  // Must come after every setting is read, or keys read later would be reported as unknown; a
  // plain Load reports none of them.
  if (problems != nullptr) {
    for (const auto& key : s.unread()) {
      problems->push_back(fmt::format("[config] unknown key {} \u2014 the daemon ignores it", Quote(key)));
    }
  }
  return c;
}

// With no problems vector every warning from the content goes to the log, and only a read error
// fails.
Result<Config> Load(const HostParts& host, const std::string& path) {
  auto text = ReadFile(path);
  if (!text) {
    return Fail(text.error());
  }
  return loadFromText(host, *text);
}

Result<Config> LoadStrict(const HostParts& host, const std::string& path,
                          std::vector<std::string>& problems) {
  auto text = ReadFile(path);
  if (!text) {
    return Fail(text.error());
  }
  return loadFromText(host, *text, &problems);
}

Status Config::ValidateForDaemon(const std::string& path) const {
  const auto problems = DaemonProblems(path);
  if (!problems.empty()) {
    // Only the first problem becomes the failure; DaemonProblems gives them all.
    return Fail(problems.front());
  }
  return {};
}

std::vector<std::string> Config::DaemonProblems(const std::string& path) const {
  std::vector<std::string> out;
  // A value of only white space counts as unset.
  if (TrimSpace(Controller).empty()) {
    out.push_back(fmt::format("CONTROLLER_URL (or SERVER_HOSTNAME) is not set — edit {} and restart", path));
  }
  if (TrimSpace(Token).empty()) {
    out.push_back(fmt::format("TOKEN is not set — edit {} and restart", path));
  }
  if (auto activation = ValidateBindActivation(*this, path); !activation) {
    out.push_back(activation.error().message());
  }
  if (ZoneStateSource != kZoneStateAuto && ZoneStateSource != kZoneStateSweep &&
      ZoneStateSource != kZoneStateStatistics) {
    out.push_back(fmt::format(
        "zone_state_source is {}; it must be \"auto\", \"sweep\" or \"statistics-channel\" — edit {} and restart",
        Quote(ZoneStateSource), path));
  }
  // Only hybrid mode acts on it; elsewhere loading it said that it is ignored.
  if (HybridActivation() && !RebaseHours.empty()) {
    // The window is parsed only in hybrid mode, the one mode that uses it.
    if (auto window = ParseDailyWindow(RebaseHours); !window) {
      out.push_back(fmt::format(
          "rebase_hours is {}: {}; it must be a window of local time such as \"03:00-04:00\" — edit {} "
          "and restart",
          Quote(RebaseHours), window.error().message(), path));
    }
  }
  return out;
}

namespace {

// "H:MM" or "HH:MM" as minutes after midnight; "24:00" only where `endOfDay` allows it.
std::optional<int> minuteOfDay(std::string_view t, bool endOfDay) {
  const auto colon = t.find(':');
  // The colon must be at index 1 or 2 with exactly two characters after it, so "3:05" and "03:05"
  // pass while "3:5" and "003:05" fail.
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || t.size() != colon + 3) {
    return std::nullopt;
  }
  int hour = 0;
  int minute = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i == colon) {
      continue;
    }
    if (t[i] < '0' || t[i] > '9') {
      return std::nullopt;
    }
    int& part = i < colon ? hour : minute;
    // Digits before the colon build the hour and the rest the minute: "03:05" gives 3 and 5, so
    // 185.
    part = part * 10 + (t[i] - '0');
  }
  // "24:00" is accepted only as the end of a window and stands for 1440.
  if (hour == 24 && minute == 0 && endOfDay) {
    return 24 * 60;
  }
  if (hour > 23 || minute > 59) {
    return std::nullopt;
  }
  return hour * 60 + minute;
}

}  // namespace

std::string DailyWindow::String() const {
  // 185 gives "03:05"; an end of 0 prints "00:00", so a window written "22:00-24:00" comes back as
  // "22:00-00:00".
  return fmt::format("{:02}:{:02}-{:02}:{:02}", from / 60, from % 60, to / 60, to % 60);
}

Result<DailyWindow> ParseDailyWindow(std::string_view text) {
  text = TrimSpace(text);
  // The first '-' splits the two times, which hold no sign of their own.
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    return Failf("{} is not a window HH:MM-HH:MM", Quote(text));
  }
  const std::string_view first = TrimSpace(text.substr(0, dash));
  const std::string_view second = TrimSpace(text.substr(dash + 1));
  const auto from = minuteOfDay(first, false);
  if (!from) {
    return Failf("{} is not a time of day HH:MM", Quote(first));
  }
  auto to = minuteOfDay(second, true);
  if (!to) {
    return Failf("{} is not a time of day HH:MM", Quote(second));
  }
  *to %= 24 * 60;
  // The modulo above turned 1440 into 0, so "22:00-24:00" is 1320 to 0, across midnight, while
  // "00:00-24:00" gives 0 to 0 and fails as a window of no length.
  if (*from == *to) {
    return Fail("the window begins where it ends");
  }
  return DailyWindow{*from, *to};
}

Status ValidateBindActivation(const Config& cfg, const std::string& path) {
  // The comparison is exact; loadFromText has already trimmed and lower-cased the value, so
  // "Hybrid " in the file passes.
  if (cfg.BindActivation == Config::kActivationInclude || cfg.BindActivation == Config::kActivationRuntime ||
      cfg.BindActivation == Config::kActivationHybrid) {
    return {};
  }
  return Failf("bind_activation is {}; it must be \"include\", \"runtime\" or \"hybrid\" — edit {} and restart",
               Quote(cfg.BindActivation), path);
}

}  // namespace mhaven::config
