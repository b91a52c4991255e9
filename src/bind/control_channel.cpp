/*
 * Speaks BIND's control channel over TCP. It encodes and decodes the table format, signs requests
 * and checks answers with HMAC-SHA256, and reads the key and server address from rndc's
 * configuration files. A `Channel` owns one non-blocking socket. `Command` calls `Open`, which
 * connects and runs a "null" exchange to get the connection's nonce. Each `exchange` builds a
 * signed request, sends it, reads the 4-byte length and then the body, and checks the signature
 * and serial under one deadline. The shared state is `fd_`, `nonce_` and `serial_`: the nonce
 * belongs to one connection and is dropped whenever the socket is.
 */
#include "bind/control_channel.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/format.h"
#include "common/unicode.h"

namespace mhaven::bind::control {

namespace {

using Clock = std::chrono::steady_clock;

// Entry type bytes; `decode` rejects any other value, and `EncodeEntries` emits only these two.
constexpr char kTypeBinary = 1;
constexpr char kTypeTable = 2;
constexpr std::uint32_t kVersion = 1;
constexpr unsigned char kAlgHmacSha256 = 163;
// The digest field holds base64 text for the longest digest the protocol knows, zero-padded.
constexpr std::size_t kDigestField = 88;
// Tables inside tables: the protocol uses two levels; anything deeper is not a reply from BIND.
constexpr int kMaxDepth = 8;
// Answers are a few lines; a length beyond this is a broken or hostile peer.
constexpr std::uint32_t kMaxMessage = 16 * 1024 * 1024;
// How long a request stays valid for the server.
constexpr std::int64_t kExpiry = 60;

// Appends big-endian, most significant byte first: 0x00000102 becomes bytes 00 00 01 02.
void putU32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xff));
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

// Precondition: `s` holds at least four bytes; each caller checks the size before calling.
std::uint32_t getU32(std::string_view s) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3]));
}

// Each call yields a table whose entries keep wire order, duplicates included (`find` then returns
// the first). Empty input gives an empty table. Depth starts at 0, so nine levels pass and the
// tenth fails.
Result<Value> decode(std::string_view data, int depth) {
  if (depth > kMaxDepth) {
    return Fail("control message nested too deeply");
  }
  Value out;
  out.isTable = true;
  while (!data.empty()) {
    const auto keyLen = static_cast<unsigned char>(data[0]);
    // The fixed header is the key-length byte, the key, the type byte and the 4-byte value length.
    // With keyLen 5, at least 11 bytes must remain before `substr` and `getU32` read the type and
    // length.
    if (data.size() < 1U + keyLen + 1U + 4U) {
      return Fail("control message truncated");
    }
    std::string key(data.substr(1, keyLen));
    const char type = data[1 + keyLen];
    const std::uint32_t len = getU32(data.substr(2 + keyLen, 4));
    // Drops the 6 fixed header bytes plus the key, leaving this entry's value followed by the
    // entries after it.
    data.remove_prefix(6U + keyLen);
    // Compared against what remains after the header, so a value can never reach past the end of
    // the buffer.
    if (len > data.size()) {
      return Fail("control message truncated");
    }
    const std::string_view payload = data.substr(0, len);
    data.remove_prefix(len);
    if (type == kTypeBinary) {
      out.table.emplace_back(std::move(key), Value::Binary(std::string(payload)));
    } else if (type == kTypeTable) {
      // The inner table is decoded from its own payload only, so its entries cannot run into the
      // entries that follow it.
      auto inner = decode(payload, depth + 1);
      if (!inner) {
        return inner;
      }
      out.table.emplace_back(std::move(key), std::move(*inner));
    } else {
      // Lists (type 3) are never part of a command's answer.
      return Failf("control message has a value of unknown type {}", static_cast<int>(type));
    }
  }
  return out;
}

// One-shot HMAC; for SHA-256, `mdLen` comes back as 32.
Result<std::string> hmacSha256(std::string_view secret, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), md,
           &mdLen) == nullptr) {
    return Fail("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(md), mdLen);
}

// `EVP_EncodeBlock` writes 4 characters per 3 input bytes (or part of 3) and then a NUL; the
// resize drops the NUL. A 32-byte digest needs 44 + 1 bytes, and the result has 44.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// Whitespace is removed first, so a secret may be wrapped across lines. Empty text, or a length
// not a multiple of 4, gives nullopt.
std::optional<std::string> unbase64(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      clean.push_back(c);
    }
  }
  if (clean.empty() || clean.size() % 4 != 0) {
    return std::nullopt;
  }
  // `EVP_DecodeBlock` writes 3 bytes for every 4 characters, padding included, so trailing '='
  // must be subtracted. "AAE=" decodes to 3 bytes, pad is 1, and 2 bytes remain.
  std::string out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0) {
    return std::nullopt;
  }
  std::size_t pad = 0;
  for (auto it = clean.rbegin(); it != clean.rend() && *it == '='; ++it) {
    ++pad;
  }
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The digest field of `_auth`: the algorithm number, then the base64 digest padded with zeros.
Result<std::string> digestField(const Key& key, std::string_view signedPart) {
  // The field is 1 + 88 = 89 bytes: byte 163, the 44 base64 characters of the 32-byte MAC, then 44
  // zero bytes.
  auto mac = hmacSha256(key.secret, signedPart);
  if (!mac) {
    return std::unexpected(mac.error());
  }
  std::string field(1, static_cast<char>(kAlgHmacSha256));
  field += base64(*mac);
  field.resize(1 + kDigestField, '\0');
  return field;
}

// A null pointer or a table both give an empty view, so callers can chain `find` without checks. A
// missing value and an empty one look the same.
std::string_view binaryOf(const Value* v) {
  return v != nullptr && !v->isTable ? std::string_view(v->binary) : "";
}

// The statements of a BIND-style configuration text as flat word lists with nested blocks kept
// as text: enough for `key "name" { algorithm x; secret "y"; };` and `options { ... };`.
struct Lexer {
  std::string_view s;
  std::size_t i = 0;

  void skipSpace() {
    while (i < s.size()) {
      const char c = s[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i;
      } else if (c == '#' || (c == '/' && i + 1 < s.size() && s[i + 1] == '/')) {
        while (i < s.size() && s[i] != '\n') {
          ++i;
        }
      } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
        const auto end = s.find("*/", i + 2);
        i = end == std::string_view::npos ? s.size() : end + 2;
      } else {
        break;
      }
    }
  }
  // The next token: a quoted string (without quotes), one of "{};", or a bare word. Empty at
  // the end.
  std::string next() {
    skipSpace();
    if (i >= s.size()) {
      return "";
    }
    const char c = s[i];
    if (c == '{' || c == '}' || c == ';') {
      ++i;
      return std::string(1, c);
    }
    if (c == '"') {
      const auto end = s.find('"', i + 1);
      std::string out(s.substr(i + 1, (end == std::string_view::npos ? s.size() : end) - i - 1));
      i = end == std::string_view::npos ? s.size() : end + 1;
      // An empty quoted string is returned as the two quote characters, because an empty token
      // means end of text and would stop every loop.
      return out.empty() ? std::string("\"\"") : out;
    }
    const std::size_t start = i;
    // A bare word stops at whitespace, a brace, a semicolon or a quote.
    while (i < s.size() && std::string_view(" \t\r\n{};\"").find(s[i]) == std::string_view::npos) {
      ++i;
    }
    return std::string(s.substr(start, i - start));
  }
};

// The raw words of the `options` block; each stays empty when its statement is absent.
struct Options {
  std::string defaultKey;
  std::string defaultServer;
  std::string defaultPort;
};

// Reads `key` blocks into keys and the `options` block's defaults.
void parseConf(std::string_view text, std::vector<Key>& keys, Options& opts) {
  Lexer lx{text};
  // Words other than `key` and `options` are stepped over one token at a time. So in `server x {
  // key "k"; };` the inner `key` is seen, but no "{" follows its name, and it is dropped.
  for (std::string word = lx.next(); !word.empty(); word = lx.next()) {
    if (word == "key" || word == "options") {
      const bool isKey = word == "key";
      Key k;
      if (isKey) {
        k.name = lx.next();
      }
      // A statement without a block, such as `key "k";`, is skipped here.
      if (lx.next() != "{") {
        continue;
      }
      // Inside the block: "name value ;" statements; nested blocks are skipped.
      int depth = 1;
      std::vector<std::string> stmt;
      // Stops when the block's closing brace brings depth to 0 or the text ends. An unterminated
      // block still keeps what it gathered.
      for (std::string t = lx.next(); !t.empty() && depth > 0; t = lx.next()) {
        if (t == "{") {
          ++depth;
        } else if (t == "}") {
          --depth;
        } else if (t == ";") {
          // Only top-level statements with at least a name and a value count, and only their first
          // value is used. A repeated statement overwrites the earlier one.
          if (depth == 1 && stmt.size() >= 2) {
            if (isKey && stmt[0] == "algorithm") {
              k.algorithm = stmt[1];
            } else if (isKey && stmt[0] == "secret") {
              k.secret = stmt[1];
            } else if (!isKey && stmt[0] == "default-key") {
              opts.defaultKey = stmt[1];
            } else if (!isKey && stmt[0] == "default-server") {
              opts.defaultServer = stmt[1];
            } else if (!isKey && stmt[0] == "default-port") {
              opts.defaultPort = stmt[1];
            }
          }
          stmt.clear();
        } else if (depth == 1) {
          stmt.push_back(t);
        }
      }
      // A key without a secret is still kept; `FindEndpoint` rejects it later when `unbase64`
      // fails.
      if (isKey && !k.name.empty()) {
        keys.push_back(std::move(k));
      }
    }
  }
}

// The remaining time is recomputed on every round, so EINTR retries never stretch the deadline.
// Any event, error or hangup included, counts as ready, and the following call reports the
// failure.
Status waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return Fail("control channel: timed out");
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r < 0) {
      return Fail(Error::Sys("poll", "control channel", errno));
    }
    if (r > 0) {
      return {};
    }
  }
}

Status sendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE. MSG_DONTWAIT makes
    // every wait go through `waitFor` and the caller's deadline.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto st = waitFor(fd, POLLOUT, deadline); !st) {
        return st;
      }
      continue;
    }
    return Fail(Error::Sys("send", "control channel", errno));
  }
  return {};
}

// Reads exactly `n` bytes; `got` tells how many arrived before a failure.
Status recvAll(int fd, std::string& out, std::size_t n, Clock::time_point deadline,
               std::size_t& got) {
  // Appends to `out`, growing it first so `recv` writes in place. On failure `out` keeps its grown
  // size, so only the first `got` new bytes are real.
  const std::size_t start = out.size();
  out.resize(start + n);
  got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + start + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    // An orderly close before `n` bytes arrived.
    if (r == 0) {
      return Fail("control channel: connection closed by BIND");
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto st = waitFor(fd, POLLIN, deadline); !st) {
        return st;
      }
      continue;
    }
    return Fail(Error::Sys("recv", "control channel", errno));
  }
  return {};
}

}  // namespace

// A linear scan; the first entry with a matching key wins.
const Value* Value::find(std::string_view key) const {
  if (!isTable) {
    return nullptr;
  }
  for (const auto& [k, v] : table) {
    if (k == key) {
      return &v;
    }
  }
  return nullptr;
}

// Example: key "type" with binary "null" encodes as 04 'type' 01 00 00 00 04 'null', 13 bytes.
// Keys beyond 255 bytes are cut to 255, so the length byte and the key agree.
std::string EncodeEntries(const Value& table) {
  std::string out;
  for (const auto& [key, v] : table.table) {
    out.push_back(static_cast<char>(std::min<std::size_t>(key.size(), 255)));
    out.append(key, 0, 255);
    const std::string payload = v.isTable ? EncodeEntries(v) : v.binary;
    out.push_back(v.isTable ? kTypeTable : kTypeBinary);
    putU32(out, static_cast<std::uint32_t>(payload.size()));
    out += payload;
  }
  return out;
}

// Depth starts at 0 for the outermost table.
Result<Value> DecodeEntries(std::string_view data) { return decode(data, 0); }

// Only the keys are returned; any options in the text are discarded.
std::vector<Key> ParseKeys(std::string_view text) {
  std::vector<Key> keys;
  Options opts;
  parseConf(text, keys, opts);
  return keys;
}

// rndc's files hold a key and a few options, a few hundred bytes.
constexpr std::uint64_t kKeyFileMax = std::uint64_t{1} << 20;

Result<Endpoint> FindEndpoint(const std::string& rndcConf, const std::string& rndcKey) {
  std::vector<Key> keys;
  Options opts;
  std::string source;
  // Both live where BIND's group may write on some systems: a planted link, FIFO or huge file is
  // refused, not followed, waited on or read whole.
  if (auto conf = ReadPlainFile(rndcConf, kKeyFileMax)) {
    parseConf(*conf, keys, opts);
    source = rndcConf;
  } else if (conf.error().sys_errno() != ENOENT) {
    return Fail(conf.error());
  }
  if (keys.empty()) {
    auto text = ReadPlainFile(rndcKey, kKeyFileMax);
    if (!text) {
      if (text.error().sys_errno() != ENOENT) {
        return Failf("no key: {} has none and {}", rndcConf, text.error());
      }
      return Failf("no key: {} has none and {} cannot be read", rndcConf, rndcKey);
    }
    keys = ParseKeys(*text);
    source = rndcKey;
  }
  const Key* chosen = nullptr;
  // Without a default-key, the first key in file order is chosen. With one, only the key of that
  // name is accepted.
  for (const auto& k : keys) {
    if (opts.defaultKey.empty() || k.name == opts.defaultKey) {
      chosen = &k;
      break;
    }
  }
  if (chosen == nullptr) {
    return Failf("no usable key in {}", source);
  }
  Endpoint ep;
  ep.key.name = chosen->name;
  ep.key.algorithm = unicode::TrimSpace(chosen->algorithm);
  if (ep.key.algorithm != "hmac-sha256") {
    return Failf("key {} uses {}; only hmac-sha256 is spoken directly", Quote(ep.key.name),
                 ep.key.algorithm);
  }
  auto secret = unbase64(chosen->secret);
  if (!secret || secret->empty()) {
    return Failf("key {} has no valid secret", Quote(ep.key.name));
  }
  ep.key.secret = std::move(*secret);
  // "localhost" keeps the default 127.0.0.1. Anything else must be a literal IPv4 or IPv6 address,
  // because hostnames are not resolved. `in6_addr` is large enough for either family.
  if (!opts.defaultServer.empty() && opts.defaultServer != "localhost") {
    in6_addr buf{};
    if (::inet_pton(AF_INET, opts.defaultServer.c_str(), &buf) != 1 &&
        ::inet_pton(AF_INET6, opts.defaultServer.c_str(), &buf) != 1) {
      return Failf("default-server {} is not an address", opts.defaultServer);
    }
    ep.address = opts.defaultServer;
  }
  if (!opts.defaultPort.empty()) {
    int port = 0;
    // Digits only. The bound is checked before each multiply, so `port` stays small: "1000000"
    // fails at its seventh digit. "70000" finishes the loop and fails the range check, and "0953"
    // gives 953.
    for (char c : opts.defaultPort) {
      if (c < '0' || c > '9' || port > 65535) {
        return Failf("default-port {} is not a port", opts.defaultPort);
      }
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) {
      return Failf("default-port {} is not a port", opts.defaultPort);
    }
    ep.port = static_cast<std::uint16_t>(port);
  }
  return ep;
}

// The bytes hashed are exactly the bytes appended after `_auth`, which is what the verifier
// recomputes. The leading length counts everything from the version on.
Result<std::string> SignedMessage(const Key& key, const Value& entries) {
  const std::string signedPart = EncodeEntries(entries);
  auto field = digestField(key, signedPart);
  if (!field) {
    return std::unexpected(field.error());
  }
  std::string body;
  putU32(body, kVersion);
  body += EncodeEntries(
      Value::Table({{"_auth", Value::Table({{"hsha", Value::Binary(std::move(*field))}})}}));
  body += signedPart;
  std::string msg;
  putU32(msg, static_cast<std::uint32_t>(body.size()));
  return msg + body;
}

Result<std::string> SignedRequest(const Key& key, std::string_view command, std::uint32_t serial,
                                  std::int64_t now, std::optional<std::string_view> nonce) {
  // Numbers travel as decimal text. `_exp` is `now` + 60 seconds.
  std::vector<std::pair<std::string, Value>> ctrl = {
      {"_ser", Value::Binary(std::to_string(serial))},
      {"_tim", Value::Binary(std::to_string(now))},
      {"_exp", Value::Binary(std::to_string(now + kExpiry))},
  };
  if (nonce) {
    ctrl.emplace_back("_nonce", Value::Binary(std::string(*nonce)));
  }
  return SignedMessage(
      key,
      Value::Table({{"_ctrl", Value::Table(std::move(ctrl))},
                    {"_data", Value::Table({{"type", Value::Binary(std::string(command))}})}}));
}

Result<Value> VerifiedResponse(const Key& key, std::string_view message) {
  // `message` arrives without its length prefix, so its first four bytes are the version.
  if (message.size() < 4 || getU32(message) != kVersion) {
    return Fail("control channel: unknown message version");
  }
  message.remove_prefix(4);
  auto all = DecodeEntries(message);
  if (!all) {
    return all;
  }
  // The signed part is found by position, so `_auth` must be the first entry.
  if (all->table.empty() || all->table[0].first != "_auth") {
    return Fail("control channel: answer is not signed");
  }
  // The signature covers what follows the `_auth` entry, exactly as it came: its extent is taken
  // from the wire (key length, key, type, value length, value), which the decoder has checked.
  const std::size_t authLen = 1 + 5 + 1 + 4 + getU32(message.substr(7, 4));
  // Key "_auth" is 5 bytes, so its header is 1+5+1+4 = 11 bytes; its value length sits at offset
  // 7. With the 99-byte inner table that `SignedMessage` builds, authLen is 110.
  auto want = digestField(key, message.substr(authLen));
  if (!want) {
    return std::unexpected(want.error());
  }
  const std::string_view got = binaryOf(all->table[0].second.find("hsha"));
  // A missing `hsha` gives an empty view, which fails the size test. `CRYPTO_memcmp` takes the
  // same time whichever byte differs.
  if (got.size() != want->size() || CRYPTO_memcmp(got.data(), want->data(), got.size()) != 0) {
    return Fail("control channel: answer's signature does not match the key");
  }
  return all;
}

Status AnswersRequest(const Value& answer, std::uint32_t serial) {
  const Value* ctrl = answer.find("_ctrl");
  // `_rpl` must be exactly "1". A null `ctrl` yields "", so past this check `ctrl` is non-null.
  if (binaryOf(ctrl != nullptr ? ctrl->find("_rpl") : nullptr) != "1") {
    return Fail("control channel: message is not an answer");
  }
  const std::string_view got = binaryOf(ctrl->find("_ser"));
  // The serial must match as decimal text, with no leading zeros or spaces.
  if (got != std::to_string(serial)) {
    return Failf("control channel: answer to request {} where {} was asked", Quote(got), serial);
  }
  return {};
}

Channel::Channel(Endpoint endpoint, std::chrono::milliseconds timeout)
    : endpoint_(std::move(endpoint)), timeout_(timeout) {
  // Serials only need to differ between the requests the server remembers; a random start keeps
  // two daemons' runs apart.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial_), sizeof(serial_)) != 1) {
    // `getpid` is the fallback when `RAND_bytes` fails. Serials are unsigned and wrap at 2^32.
    serial_ = static_cast<std::uint32_t>(::getpid());
  }
}

void Channel::Close() {
  // The nonce belongs to the connection, so it goes with the socket.
  fd_.reset();
  nonce_.reset();
}

Status Channel::Open() {
  if (fd_) {
    return {};
  }
  // Cleared so the "null" request below carries no `_nonce`.
  nonce_.reset();
  // The address family is chosen by the presence of ':'; `FindEndpoint` already checked that the
  // text parses as one family.
  const bool v6 = endpoint_.address.find(':') != std::string::npos;
  Fd s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) {
    return Fail(Error::Sys("socket", "control channel", errno));
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(endpoint_.port);
    ::inet_pton(AF_INET6, endpoint_.address.c_str(), &a->sin6_addr);
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(endpoint_.port);
    ::inet_pton(AF_INET, endpoint_.address.c_str(), &a->sin_addr);
    len = sizeof(*a);
  }
  const std::string where = fmt::format("{}#{}", endpoint_.address, endpoint_.port);
  // The socket is non-blocking, so connect usually returns EINPROGRESS. Writability then means the
  // attempt finished, and SO_ERROR tells whether it succeeded.
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) {
      return Fail(Error::Sys("connect", where, errno));
    }
    if (auto st = waitFor(s.get(), POLLOUT, Clock::now() + timeout_); !st) {
      return st;
    }
    int err = 0;
    socklen_t errLen = sizeof(err);
    ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &errLen);
    if (err != 0) {
      return Fail(Error::Sys("connect", where, err));
    }
  }
  // Stored before the null exchange because `exchange` sends and receives on `fd_`.
  fd_ = std::move(s);
  // The first request of a connection only fetches the nonce the others must carry.
  auto first = exchange("null");
  // Resetting makes `Connected` false, so the next `Command` reconnects from scratch.
  if (!first) {
    fd_.reset();
    return Fail(first.error());
  }
  const std::string_view nonce =
      binaryOf(first->find("_ctrl") ? first->find("_ctrl")->find("_nonce") : nullptr);
  if (nonce.empty()) {
    fd_.reset();
    return Fail("control channel: BIND gave no nonce");
  }
  nonce_ = std::string(nonce);
  return {};
}

Result<Value> Channel::exchange(std::string_view command) {
  // A single deadline covers the send and both reads, so one exchange never takes longer than
  // `timeout_` to run out.
  const auto deadline = Clock::now() + timeout_;
  // Post-increment: this request uses the current value, and the next request gets a fresh one.
  const std::uint32_t serial = serial_++;
  auto msg = SignedRequest(endpoint_.key, command, serial,
                           static_cast<std::int64_t>(::time(nullptr)),
                           nonce_ ? std::optional<std::string_view>(*nonce_) : std::nullopt);
  if (!msg) {
    return std::unexpected(msg.error());
  }
  if (auto st = sendAll(fd_.get(), *msg, deadline); !st) {
    return std::unexpected(st.error());
  }
  std::string head;
  std::size_t got = 0;
  if (auto st = recvAll(fd_.get(), head, 4, deadline, got); !st) {
    return std::unexpected(st.error());
  }
  // A zero length reads an empty body, which then fails the version check.
  const std::uint32_t len = getU32(head);
  if (len > kMaxMessage) {
    return Fail("control channel: answer too long");
  }
  std::string body;
  if (auto st = recvAll(fd_.get(), body, len, deadline, got); !st) {
    return std::unexpected(st.error());
  }
  auto answer = VerifiedResponse(endpoint_.key, body);
  if (!answer) {
    return answer;
  }
  if (auto st = AnswersRequest(*answer, serial); !st) {
    return std::unexpected(st.error());
  }
  return answer;
}

Result<Reply> Channel::Command(std::string_view command) {
  if (auto st = Open(); !st) {
    return std::unexpected(st.error());
  }
  auto answer = exchange(command);
  if (!answer) {
    // Whatever was half-sent or half-read, the stream is out of step: start over next time.
    Close();
    return std::unexpected(answer.error());
  }
  if (const Value* ctrl = answer->find("_ctrl")) {
    // The nonce is replaced only when the answer carries a non-empty one; otherwise the old nonce
    // stays.
    if (const std::string_view n = binaryOf(ctrl->find("_nonce")); !n.empty()) {
      nonce_ = std::string(n);
    }
  }
  const Value* data = answer->find("_data");
  Reply r;
  const std::string_view result = binaryOf(data != nullptr ? data->find("result") : nullptr);
  const std::string_view text = binaryOf(data != nullptr ? data->find("text") : nullptr);
  // A missing result counts as success, just like "0".
  r.ok = result.empty() || result == "0";
  if (r.ok) {
    r.text = std::string(text);
  } else {
    // `data` is non-null here, because a non-empty result could only come from it. For result "1",
    // err "already exists" and text "x", the reply is "already exists\nx". With no err, it is
    // "failed with result 1".
    r.text = std::string(binaryOf(data->find("err")));
    if (r.text.empty()) {
      r.text = fmt::format("failed with result {}", result);
    }
    if (!text.empty()) {
      r.text += "\n" + std::string(text);
    }
  }
  return r;
}

}  // namespace mhaven::bind::control
