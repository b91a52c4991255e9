/*
 * Turns BIND's statistics-channel zone list into BindZone records. FetchZoneList reads the raw
 * JSON over HTTP with curl. ParseZoneList streams that text through ZoneListReader, a SAX handler
 * that tracks the chain of keys leading to each value instead of building a tree. The reader fills
 * one record per zone object and appends it when the object closes, after filtering by class, type
 * and view. ZoneKey and ParseTimestamp bring names and times to the forms the node compares.
 */
#include "zonestate/zone_list.h"

#include <cctype>
#include <ctime>
#include <memory>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "common/strings.h"

namespace mhaven::zonestate {
namespace {

using json = nlohmann::json;

// Walks {"views": {<view>: {"zones": [ {zone}, ... ]}}} without building the document: at a
// million zones the answer is a few hundred megabytes, and a tree of it several gigabytes.
class ZoneListReader : public nlohmann::json_sax<json> {
 public:
  // Zones are appended to out as their objects close. The vector belongs to the caller and must
  // outlive the parse.
  explicit ZoneListReader(std::vector<BindZone>& out) : out_(out) {}

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  // A negative integer is marked invalid, so a negative serial is ignored instead of wrapping to a
  // large unsigned value.
  bool number_integer(number_integer_t v) override { return number(v >= 0 ? static_cast<std::uint64_t>(v) : 0, v >= 0); }
  bool number_unsigned(number_unsigned_t v) override { return number(v, true); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  // Only a string that is the direct value of a zone object's key is used. scalar() then clears
  // key_, so the key never carries over to the next value.
  bool string(string_t& v) override {
    if (inZone()) {
      if (key_ == "name") {
        zone_.name = ZoneKey(v);
      } else if (key_ == "class") {
        zoneClass_ = v;
      } else if (key_ == "type") {
        zoneType_ = v;
      } else if (key_ == "loaded") {
        zone_.loaded = ParseTimestamp(v).value_or(0);
      } else if (key_ == "expires") {
        zone_.expires = ParseTimestamp(v).value_or(0);
      } else if (key_ == "refresh") {
        zone_.refresh = ParseTimestamp(v).value_or(0);
      }
    }
    return scalar();
  }
  bool binary(binary_t&) override { return scalar(); }
  // Each object or array pushes the key it is the value of (empty for the root and for array
  // elements). For a zone, path_ is then ["", "views", <view>, "zones", ""].
  bool start_object(std::size_t) override {
    path_.push_back(key_);
    key_.clear();
    if (inZone()) {
      // A new zone assumes class IN, so a zone object with no class field is kept.
      zone_ = BindZone{};
      zoneClass_ = "IN";
      zoneType_.clear();
    }
    return true;
  }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool end_object() override {
    if (inZone()) {
      // A zone is dropped if it has no name, a class other than IN, type builtin, or the _bind
      // view.
      if (!zone_.name.empty() && zoneClass_ == "IN" && zoneType_ != "builtin" && view_ != "_bind") {
        out_.push_back(std::move(zone_));
      }
    }
    path_.pop_back();
    key_.clear();
    return true;
  }
  bool start_array(std::size_t) override {
    path_.push_back(key_);
    key_.clear();
    return true;
  }
  bool end_array() override {
    path_.pop_back();
    key_.clear();
    return true;
  }
  // Returning false stops sax_parse, which then returns false. The message keeps the byte offset
  // of the fault.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = "at byte " + std::to_string(position) + ": " + ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // The root object, "views", the view, "zones" (an array), then the zone object.
  bool inZone() const {
    // inZone also records the current view name as it checks, which is why view_ is mutable.
    if (path_.size() != 5 || path_[1] != "views" || path_[3] != "zones") {
      return false;
    }
    view_ = path_[2];
    return true;
  }
  bool scalar() {
    key_.clear();
    return true;
  }
  bool number(std::uint64_t v, bool valid) {
    // A serial is taken only when it is a non-negative integer that fits in 32 bits; otherwise the
    // field stays absent.
    if (inZone() && key_ == "serial" && valid && v <= UINT32_MAX) {
      zone_.serial = static_cast<std::uint32_t>(v);
    }
    return scalar();
  }

  std::vector<BindZone>& out_;
  std::vector<std::string> path_;
  std::string key_;
  BindZone zone_;
  std::string zoneClass_;
  std::string zoneType_;
  mutable std::string view_;
  std::string error_;
};

// This is curl's write callback. Returning anything other than size*n, here 0, makes curl abort
// the transfer with a write error, which then shows in FetchZoneList's result code.
size_t appendBody(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  // No answer of BIND's is this large; a longer one is not the zone list.
  constexpr std::size_t kMaxBody = std::size_t{4} << 30;
  // std::size_t{4} << 30 is 4 GiB for the whole body, counted across all calls.
  if (body->size() + size * n > kMaxBody) {
    return 0;
  }
  body->append(data, size * n);
  return size * n;
}

}  // namespace

// Drops at most one trailing dot and lower-cases byte by byte with the C library's tolower:
// "Example.COM." becomes "example.com".
std::string ZoneKey(std::string_view name) {
  std::string out(name);
  if (!out.empty() && out.back() == '.') {
    out.pop_back();
  }
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}


std::optional<std::int64_t> ParseTimestamp(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS, then an optional fraction, then Z.
  if (text.size() < 20 || text.back() != 'Z' || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  auto num = [&text](std::size_t at, std::size_t len) { return FixedDigits(text, at, len); };
  const auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !s || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 ||
      *mi > 59 || *s > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = *y - 1900;
  tm.tm_mon = *mo - 1;
  tm.tm_mday = *d;
  tm.tm_hour = *h;
  tm.tm_min = *mi;
  tm.tm_sec = *s;
  // timegm reads the fields as UTC.
  return static_cast<std::int64_t>(::timegm(&tm));
}

Result<std::vector<BindZone>> ParseZoneList(std::string_view text) {
  std::vector<BindZone> out;
  ZoneListReader reader(out);
  if (!json::sax_parse(text.begin(), text.end(), &reader)) {
    return Fail("BIND's zone list is not valid JSON " + reader.error());
  }
  return out;
}

Result<std::string> FetchZoneList(const std::string& channel, std::chrono::milliseconds timeout) {
  const std::string url = "http://" + channel + "/json/v1/zones";
  // The handle is freed by curl_easy_cleanup on every return path.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl{curl_easy_init(), curl_easy_cleanup};
  if (!curl) {
    return Fail("read " + url + ": cannot start an HTTP request");
  }
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Restricts the transfer to plain HTTP.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  // The channel is BIND's own, on this host: a proxy from the environment has no business here.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Stops curl from using signals for its timeouts, which matters in a multi-threaded process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The total limit covers the whole transfer; connecting has its own 5 s limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // curl's own detail in errbuf is preferred; if errbuf is empty, the generic text for the code
    // is used.
    return Fail("read " + url + ": " + (errbuf[0] != 0 ? std::string(errbuf) : curl_easy_strerror(rc)) +
                " \u2014 is BIND's statistics-channels statement set for " + channel + "?");
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // For any status other than 200 the body is thrown away.
  if (status != 200) {
    return Fail("read " + url + ": HTTP status " + std::to_string(status) +
                " \u2014 BIND's statistics channel must allow this host");
  }
  return body;
}

}  // namespace mhaven::zonestate
