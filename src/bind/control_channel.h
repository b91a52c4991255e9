#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/fd.h"

// BIND's control channel spoken directly, the way rndc speaks it, so that thousands of commands
// go over one TCP connection instead of one rndc process each (25–30 ms apiece).
//
// A message is a 4-byte big-endian length, then the version (1, four bytes), then a table. A
// table is a run of entries: one byte of key length, the key, one byte of type (1: binary, 2:
// table), four bytes of value length, the value. Numbers travel as decimal text. A request has
// the sections `_auth` (the signature), `_ctrl` (serial `_ser`, time `_tim`, expiry `_exp`, and
// the connection's `_nonce` once the server gave one) and `_data` (`type`: the command text).
// The signature is an HMAC over the encoded entries that follow `_auth`, with the key shared
// through rndc.key/rndc.conf; for HMAC-SHA256 `_auth` holds `hsha`: the algorithm number 163 and
// the base64 digest zero-padded to 88 bytes. The server answers the first request of a
// connection with a nonce that every later request on it must carry. An answer is signed the
// same way; its `_ctrl` holds `_rpl` 1 and the `_ser` of the request it answers.
namespace mhaven::bind::control {

// A decoded value: binary text, or a table of named values in wire order.
struct Value {
  // Declared here, defined below: a table holds Values, and clang wants the whole type before
  // it makes one.
  Value();
  bool isTable = false;
  std::string binary;
  std::vector<std::pair<std::string, Value>> table;

  // The entry `key` of a table; nullptr when missing or when this is not a table.
  const Value* find(std::string_view key) const;
  static Value Binary(std::string s);
  static Value Table(std::vector<std::pair<std::string, Value>> t);
};

inline Value::Value() = default;
inline Value Value::Binary(std::string s) {
  Value v;
  v.binary = std::move(s);
  return v;
}
inline Value Value::Table(std::vector<std::pair<std::string, Value>> t) {
  Value v;
  v.isTable = true;
  v.table = std::move(t);
  return v;
}

// The entries of a table as they travel (no type or length of its own).
std::string EncodeEntries(const Value& table);
// Decodes the entries of a table; fails on any malformed, truncated or too deeply nested input.
Result<Value> DecodeEntries(std::string_view data);

struct Key {
  std::string name;
  std::string algorithm;  // "hmac-sha256"
  std::string secret;     // decoded bytes; never logged
};

// The key rndc would use: from `rndcConf` (its default-key, or its only key) when that file
// exists, otherwise from `rndcKey`. Also gives the server address and port rndc would contact
// (127.0.0.1 and 953 unless rndc.conf says otherwise).
struct Endpoint {
  Key key;
  std::string address = "127.0.0.1";
  std::uint16_t port = 953;
};
Result<Endpoint> FindEndpoint(const std::string& rndcConf, const std::string& rndcKey);
// The key statements of one file (rndc.key or rndc.conf syntax).
std::vector<Key> ParseKeys(std::string_view text);

// `entries` (`_ctrl`, `_data`) signed: the whole message, length prefix included.
Result<std::string> SignedMessage(const Key& key, const Value& entries);
// A signed request: the whole message, length prefix included.
Result<std::string> SignedRequest(const Key& key, std::string_view command, std::uint32_t serial,
                                  std::int64_t now, std::optional<std::string_view> nonce);
// Checks a response's signature (the message without its length prefix) and gives its table.
Result<Value> VerifiedResponse(const Key& key, std::string_view message);

// Whether a verified message is BIND's answer to the request with `serial`. The signature only
// proves the key: without this, the client's own request sent back to it, or an answer left
// over from an earlier request, would pass for the answer to this one.
Status AnswersRequest(const Value& answer, std::uint32_t serial);

struct Reply {
  bool ok = false;
  // BIND's words: its answer text on success; on failure the error ("already exists") and any
  // further text, one per line.
  std::string text;
};

// One authenticated connection. Commands go one after the other; a failed exchange closes the
// connection and the next command opens a new one.
class Channel {
 public:
  Channel(Endpoint endpoint, std::chrono::milliseconds timeout);
  // Connects and fetches the connection's nonce, unless already connected.
  Status Open();
  bool Connected() const { return static_cast<bool>(fd_); }
  void Close();
  // Sends one command ("addzone a.test { ... };") and waits for its answer, opening the
  // connection first when needed; an error when BIND could not be asked or its answer could not
  // be trusted.
  Result<Reply> Command(std::string_view command);

 private:
  Result<Value> exchange(std::string_view command);

  Endpoint endpoint_;
  std::chrono::milliseconds timeout_;
  Fd fd_;
  std::optional<std::string> nonce_;
  std::uint32_t serial_;
};

}  // namespace mhaven::bind::control
