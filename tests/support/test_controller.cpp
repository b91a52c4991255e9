/*
 * Runs tests/support/controller/server.js under node as a TLS controller and drives it through
 * HTTPS admin calls. Construction makes a self-signed certificate in a private temporary
 * directory, starts the server with it, and reads the listening ports from the first complete line
 * the server writes to its output file. Every admin helper goes through Admin, which sends one
 * libcurl request that trusts only that certificate. Destruction kills the server.
 */
#include "support/test_controller.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/process.h"

namespace mhaven::testing {

using namespace std::chrono_literals;

// The key is an unencrypted P-256 key (-nodes) and the certificate is valid for two days. A run
// over 30 seconds or a failing run fails the test and shows openssl's combined output.
void MakeCertificate(const std::string& dir, const std::string& altNames) {
  auto o = proc::Run({"openssl",
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-days", "2", "-subj", "/CN=mhaven test controller", "-addext",
                       "subjectAltName=" + altNames, "-keyout", dir + "/key.pem", "-out",
                       dir + "/cert.pem"},
                      30s,
                      proc::Capture::kCombined});
  ASSERT_TRUE(o.ok()) << "openssl: " << o.error->message() << "\n" << o.output;
}

TestController::TestController(Options opts) : opts_(std::move(opts)) { start(); }

void TestController::start() {
  dir_ = tmp_.path();
  MakeCertificate(dir_, "DNS:localhost,DNS:controller.test,IP:127.0.0.1,IP:::1");
  cert_ = dir_ + "/cert.pem";
  key_ = dir_ + "/key.pem";
  auto node = proc::LookPath("node");
  if (!node) {
    node = proc::LookPath("nodejs");
  }
  // ASSERT returns from start() early, so a failed constructor leaves the ports at 0 and proc_
  // possibly empty. The destructor allows for that.
  ASSERT_TRUE(node) << "node is not installed";
  BackgroundProcess::Options bo;
  bo.program = *node;
  bo.args = {MHAVEN_SOURCE_DIR "/tests/support/controller/server.js",
             "--cert", cert_, "--key", key_, "--token", opts_.token, "--host", opts_.listenHost};
  if (opts_.http1Only) {
    bo.args.push_back("--http1");
  }
  bo.output_file = dir_ + "/server.out";
  auto p = BackgroundProcess::Start(bo);
  ASSERT_TRUE(p) << p.error().message();
  proc_ = std::make_unique<BackgroundProcess>(std::move(*p));

  // Polls every 20 ms for up to 20 seconds. in.good() after getline holds only when the line ended
  // in a newline, so a half-written line is read again later instead of being parsed.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string line;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(bo.output_file);
    if (std::getline(in, line) && in.good()) {
      break;
    }
    line.clear();
    ASSERT_TRUE(proc_->Running()) << "test controller exited: " << ReadFile(bo.output_file);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(line.empty()) << "test controller did not start";
  // parse throws on malformed JSON, and at() throws if any of the four port keys is missing.
  auto j = nlohmann::json::parse(line);
  port_ = j.at("port").get<int>();
  hangPort_ = j.at("hangPort").get<int>();
  proxyPort_ = j.at("proxyPort").get<int>();
  slowHandshakePort_ = j.at("slowHandshakePort").get<int>();
}

TestController::~TestController() {
  if (proc_) {
    // SIGKILL, then a wait of up to five seconds to reap the process.
    proc_->Signal(SIGKILL);
    proc_->Wait(5000ms);
  }
}

std::string TestController::host() const {
  if (opts_.listenHost.find(':') != std::string::npos) {
    return "[" + opts_.listenHost + "]:" + std::to_string(port_);
  }
  return opts_.listenHost + ":" + std::to_string(port_);
}

namespace {

// libcurl write callback. libcurl passes a size of 1, so n is the byte count. Returning n tells
// libcurl that everything was taken.
size_t collect(char* data, size_t, size_t n, void* p) {
  static_cast<std::string*>(p)->append(data, n);
  return n;
}

}  // namespace

// Any method other than "POST" is sent as a GET. NOSIGNAL allows use from any thread, CAINFO
// trusts only this controller's certificate, NOPROXY "*" ignores proxy settings, and an empty
// ACCEPT_ENCODING lets curl accept and decode every encoding it supports. A transport error or a
// non-200 status adds a non-fatal failure. The result is null on a transport error or an empty
// body. Otherwise the body is parsed without exceptions, so invalid JSON yields a discarded value.
nlohmann::json TestController::Admin(const std::string& method, const std::string& path,
                                     const nlohmann::json& body) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  const std::string url = "https://" + host() + path;
  std::string out;
  const std::string data = body.is_null() ? "" : body.dump();
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_CAINFO, cert_.c_str());
  curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(h.get(), CURLOPT_ACCEPT_ENCODING, "");
  if (method == "POST") {
    // The size is set before COPYPOSTFIELDS so curl copies exactly data.size() bytes, and the copy
    // lets data go out of scope.
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(data.size()));
    curl_easy_setopt(h.get(), CURLOPT_COPYPOSTFIELDS, data.c_str());
  }
  const CURLcode rc = curl_easy_perform(h.get());
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(rc, CURLE_OK) << method << " " << path << ": " << curl_easy_strerror(rc);
  EXPECT_EQ(status, 200) << method << " " << path << ": " << out;
  if (rc != CURLE_OK || out.empty()) {
    return nullptr;
  }
  return nlohmann::json::parse(out, nullptr, false);
}

void TestController::SetState(const nlohmann::json& partial) { Admin("POST", "/_admin/state", partial); }
void TestController::PushChanges(const nlohmann::json& changes) {
  Admin("POST", "/_admin/changes", changes);
}
void TestController::QueueMessage(const std::string& message) {
  Admin("POST", "/_admin/message", {{"message", message}});
}
void TestController::SetRawAnswer(const std::string& path, std::string_view bytes) {
  // Sent in base64: the admin call is JSON, which cannot carry bytes that are not UTF-8.
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Each 3-byte group becomes four characters, and a short final group is padded with '='. For
  // example, "ab" (0x61 0x62) gives n = 0x616200, whose 6-bit groups 24, 22, 8 give "YWI" and then
  // "=".
  std::string b64;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) {
      n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    }
    if (i + 2 < bytes.size()) {
      n |= static_cast<unsigned char>(bytes[i + 2]);
    }
    b64 += kAlphabet[(n >> 18) & 63];
    b64 += kAlphabet[(n >> 12) & 63];
    b64 += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    b64 += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  // The current map is fetched first so that entries for other paths are sent back alongside this
  // one.
  auto state = Admin("GET", "/_admin/state");
  auto raw = state.value("rawBase64", nlohmann::json::object());
  raw[path] = b64;
  SetState({{"rawBase64", raw}});
}
void TestController::Fault(const nlohmann::json& fault) { Admin("POST", "/_admin/fault", fault); }
void TestController::Reset() { Admin("POST", "/_admin/reset"); }
nlohmann::json TestController::Requests() { return Admin("GET", "/_admin/requests"); }
nlohmann::json TestController::Connections() { return Admin("GET", "/_admin/connections"); }
nlohmann::json TestController::Recorded() { return Admin("GET", "/_admin/recorded"); }

}  // namespace mhaven::testing
