/*
 * Tests the rndc control-channel client. SignedRequest must reproduce a fixed signed request byte
 * for byte, and VerifiedResponse must accept only messages whose HMAC matches the key.
 * DecodeEntries must refuse truncated, list-typed, over-long and deeply nested input, and
 * AnswersRequest must take only a reply to the serial just sent. FindEndpoint must read key,
 * server and port from rndc.conf or rndc.key and refuse links, FIFOs, directories and oversized
 * files in their place. kStatusRequest is both the expected encoding and the input for the
 * decoding tests.
 */
#include "bind/control_channel.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/temp_dir.h"

namespace mhaven::bind::control {
namespace {

using mhaven::testing::TempDir;
using mhaven::testing::WriteFile;

// Turns pairs of hex digits into raw bytes, two characters per byte: "0a1f" gives 0x0a, 0x1f. A
// lone trailing digit is dropped because the loop needs i + 1 in range, and std::stoi throws on a
// pair that is not hex.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Name, algorithm and secret shared by the encoding test and the key-file tests. FindEndpoint's
// secret is compared with kKey.secret, so the base64 secret in those files must yield exactly this
// value.
const Key kKey{"rndc-key", "hmac-sha256", "0123456789abcdef0123456789abcdef"};

// The request for `status` with serial 7 at time 1000 and nonce 42, byte for byte as an
// independent encoder (Python's hmac, hashlib and struct) produced it: length, version, `_auth`
// with algorithm 163 and the zero-padded base64 HMAC-SHA256, `_ctrl`, `_data`.
const std::string kStatusRequest = unhex(
    "000000cd00000001055f61757468020000006304687368610100000059a3347a743936746f41796e4b49714d635053"
    "3653785863"
    "74427463382f66494c3774625378566d724a4a4c303d00000000000000000000000000000000000000000000000000"
    "000000000000"
    "00000000000000000000000000055f6374726c0200000035045f736572010000000137045f74696d01000000043130"
    "3030045f65"
    "7870010000000431303630065f6e6f6e636501000000023432055f6461746102000000100474797065010000000673"
    "7461747573");

TEST(ControlMessage, SignedExactlyAsTheProtocolSays) {
  auto msg = SignedRequest(kKey, "status", 7, 1000, "42");
  ASSERT_TRUE(msg.has_value()) << msg.error().message();
  EXPECT_EQ(*msg, kStatusRequest);

  // The same bytes read back as an answer: accepted with this key, refused with another one or
  // with one byte of the signed part changed.
  const std::string body = kStatusRequest.substr(4);
  // The first four bytes are the length prefix, which VerifiedResponse does not take. A request
  // passing as a response shows that verification rests only on the key and the signed bytes, not
  // on which side sent them.
  auto v = VerifiedResponse(kKey, body);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const Value* data = v->find("_data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->find("type")->binary, "status");
  EXPECT_EQ(v->find("_ctrl")->find("_nonce")->binary, "42");

  Key other = kKey;
  // One changed character of the secret changes the HMAC, so the untouched message must now fail
  // verification.
  other.secret[0] = 'X';
  EXPECT_FALSE(VerifiedResponse(other, body).has_value());
  std::string tampered = body;
  // The last byte lies in the signed _data value. Changing it breaks the HMAC even though the
  // structure still decodes.
  tampered.back() = 'S';
  EXPECT_FALSE(VerifiedResponse(kKey, tampered).has_value());
  // Without a nonce the `_nonce` entry is simply absent.
  auto first = SignedRequest(kKey, "null", 1, 1000, std::nullopt);
  ASSERT_TRUE(first.has_value());
  // substr(4) again strips the length prefix. The decoded _ctrl is then checked for the absence of
  // _nonce.
  auto decoded = VerifiedResponse(kKey, first->substr(4));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->find("_ctrl")->find("_nonce"), nullptr);
}

TEST(ControlMessage, MalformedInputIsRefusedNeverOverread) {
  // Skips the four-byte length and the four-byte version, leaving the three top-level entries
  // _auth, _ctrl and _data.
  const std::string good = kStatusRequest.substr(8);  // the entries
  ASSERT_TRUE(DecodeEntries(good).has_value());
  // Every proper prefix is tried, so each length and type field is at some point cut short. The
  // decoder has to stop at the end of its input rather than read past it.
  for (std::size_t cut = 1; cut < good.size(); ++cut) {
    auto v = DecodeEntries(good.substr(0, cut));
    // A cut that falls between two entries decodes as the entries before it.
    if (v) {
      // The full input holds three top-level entries, so any prefix that does decode must yield
      // fewer than three.
      EXPECT_LT(v->table.size(), 3u) << cut;
    }
  }
  // A one-character name followed by type byte 3 and a zero length. Type 3 is refused even though
  // no data follows it.
  EXPECT_FALSE(DecodeEntries(std::string("\x01k\x03\x00\x00\x00\x00", 7)).has_value())
      << "lists are refused";
  // Type 1 with a length of 0xffffffff in a seven-byte input. The decoder has to check the length
  // against what remains before it reads.
  EXPECT_FALSE(DecodeEntries(std::string("\x01k\x01\xff\xff\xff\xff", 7)).has_value())
      << "length beyond the data";

  // Wraps the binary value in twelve nested tables. EncodeEntries accepts this, but DecodeEntries
  // must refuse it, so the decoder caps nesting depth even when the input is tiny.
  Value deep = Value::Binary("x");
  for (int i = 0; i < 12; ++i) {
    deep = Value::Table({{"t", std::move(deep)}});
  }
  EXPECT_FALSE(DecodeEntries(EncodeEntries(deep)).has_value());
  // Valid entries behind a version field of 2: only version 1 is verified.
  EXPECT_FALSE(VerifiedResponse(kKey, std::string("\x00\x00\x00\x02", 4) + good).has_value())
      << "version 2";
  // Offset 118 is where the signature entry ends, so the message starts directly at _ctrl. It has
  // to be refused for lacking _auth.
  EXPECT_FALSE(VerifiedResponse(kKey,
                                std::string("\x00\x00\x00\x01", 4) + kStatusRequest.substr(118))
                   .has_value())
      << "no _auth";
}

TEST(ControlMessage, OnlyTheAnswerToTheRequestJustSentIsTaken) {
  // Builds a message with the given _ctrl entries and a fixed _data, so each case varies only the
  // control part.
  auto ctrl = [](std::vector<std::pair<std::string, Value>> entries) {
    return Value::Table({{"_ctrl", Value::Table(std::move(entries))},
                         {"_data", Value::Table({{"result", Value::Binary("0")}})}});
  };
  struct Case {
    std::string name;
    Value answer;
    std::string err;
  };
  // An accepted answer carries _ser equal to the serial sent (7) and a _rpl entry. The refusal
  // text quotes the received serial, or "" when none is present. Without _rpl, or with no _ctrl at
  // all, the message is not treated as an answer.
  const Case cases[] = {
      {"BIND's answer", ctrl({{"_ser", Value::Binary("7")}, {"_rpl", Value::Binary("1")}}), ""},
      {"an earlier request's answer",
       ctrl({{"_ser", Value::Binary("6")}, {"_rpl", Value::Binary("1")}}),
       "control channel: answer to request \"6\" where 7 was asked"},
      {"no serial", ctrl({{"_rpl", Value::Binary("1")}}),
       "control channel: answer to request \"\" where 7 was asked"},
      {"a request, not an answer", ctrl({{"_ser", Value::Binary("7")}}),
       "control channel: message is not an answer"},
      {"no _ctrl", Value::Table({{"_data", Value::Table({})}}),
       "control channel: message is not an answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = AnswersRequest(c.answer, 7);
    // A success maps to "", so an empty expected err means the answer is accepted.
    EXPECT_EQ(st ? "" : st.error().message(), c.err);
  }
  // The client's own request, sent back to it, is signed with the right key and carries the
  // right serial.
  auto reflected = VerifiedResponse(kKey, kStatusRequest.substr(4));
  ASSERT_TRUE(reflected.has_value());
  // The reflected request verifies and carries serial 7 but has no _rpl. A valid signature and a
  // matching serial alone do not make an answer.
  EXPECT_FALSE(AnswersRequest(*reflected, 7).has_value());
}

TEST(ControlKeys, FoundWhereRndcFindsThem) {
  TempDir dir;
  const std::string conf = dir.Join("rndc.conf");
  const std::string key = dir.Join("rndc.key");
  const std::string keyText =
      "key \"rndc-key\" {\n\talgorithm hmac-sha256;\n\tsecret "
      "\"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\";\n};\n";
  struct Case {
    std::string name, confText, keyText, err, address;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"rndc.key alone", "", keyText, "", "127.0.0.1", 953},
      {"rndc.conf picks its default key and server",
       "# comment\nkey \"other\" { algorithm hmac-sha256; secret \"AAAA\"; };\n" + keyText +
           "options { default-key \"rndc-key\"; default-server 127.0.0.5; default-port 9953; };\n",
       "", "", "127.0.0.5", 9953},
      {"rndc.conf without keys falls back to rndc.key", "options { default-port 954; };\n", keyText,
       "", "127.0.0.1", 954},
      {"an algorithm other than hmac-sha256",
       "key \"k\" { algorithm hmac-md5; secret \"MDEy\"; };\n", "",
       "key \"k\" uses hmac-md5; only hmac-sha256 is spoken directly", "", 0},
      {"a server name", keyText + "options { default-server ns.example; };\n", "",
       "default-server ns.example is not an address", "", 0},
      {"nothing at all", "", "", "no key: " + conf + " has none and " + key + " cannot be read", "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(conf.c_str());
    ::unlink(key.c_str());
    // An empty text means the file should not exist. Both files are unlinked at the start of each
    // case so that an earlier case's file cannot leak into this one.
    if (!c.confText.empty()) {
      WriteFile(conf, c.confText);
    }
    if (!c.keyText.empty()) {
      WriteFile(key, c.keyText);
    }
    auto ep = FindEndpoint(conf, key);
    if (!c.err.empty()) {
      ASSERT_FALSE(ep.has_value());
      EXPECT_EQ(ep.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(ep.has_value()) << ep.error().message();
    // In every successful case the key must be rndc-key with kKey's secret, even where rndc.conf
    // also defines another key.
    EXPECT_EQ(ep->key.name, "rndc-key");
    EXPECT_EQ(ep->key.secret, kKey.secret);
    EXPECT_EQ(ep->address, c.address);
    EXPECT_EQ(ep->port, c.port);
  }
}

// rndc's files may sit where BIND's group can write: a link, a FIFO or an oversized file in their
// place is refused, never followed, waited on or read whole.
TEST(ControlKeys, PlantedFilesAreRefused) {
  // secretFile holds a usable key. Wherever a link points to it, FindEndpoint succeeding would
  // show the link had been followed.
  TempDir dir;
  const std::string conf = dir.Join("rndc.conf");
  const std::string key = dir.Join("rndc.key");
  const std::string secretFile = dir.Join("elsewhere.key");
  WriteFile(secretFile,
            "key \"rndc-key\" { algorithm hmac-sha256; secret \"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\"; };\n");
  struct Case {
    std::string name;
    // For rndc.key cases rndc.conf is absent, so their errors carry the "no key: ... has none"
    // prefix.
    bool inConf;  // planted at rndc.conf, else at rndc.key (with no rndc.conf)
    std::function<void(const std::string&)> plant;
    std::string err;
  };
  const Case cases[] = {
      {"a link at rndc.conf", true, [&](const std::string& p) { ASSERT_EQ(::symlink(secretFile.c_str(), p.c_str()), 0); },
       conf + " is a symbolic link: not followed"},
      {"a link at rndc.key", false, [&](const std::string& p) { ASSERT_EQ(::symlink(secretFile.c_str(), p.c_str()), 0); },
       "no key: " + conf + " has none and " + key + " is a symbolic link: not followed"},
      {"a FIFO at rndc.conf", true, [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       conf + " is not a regular file"},
      {"a directory at rndc.key", false, [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       "no key: " + conf + " has none and " + key + " is not a regular file"},
      {"an oversized rndc.key", false,
       [&](const std::string& p) { WriteFile(p, mhaven::testing::ReadFile(secretFile) + std::string(std::size_t{1} << 20, '#')); },
       "no key: " + conf + " has none and " + key + " is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all rather than unlink, since an earlier case may have left a directory at either
    // path.
    std::filesystem::remove_all(conf);
    std::filesystem::remove_all(key);
    c.plant(c.inConf ? conf : key);
    auto ep = FindEndpoint(conf, key);
    ASSERT_FALSE(ep.has_value());
    EXPECT_EQ(ep.error().message(), c.err);
  }
}

}  // namespace
}  // namespace mhaven::bind::control
