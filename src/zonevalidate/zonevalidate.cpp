#include "zonevalidate/zonevalidate.h"

#include <fmt/format.h>

#include "common/format.h"
#include "common/unicode.h"

namespace mhaven::zonevalidate {

namespace {

constexpr std::size_t kMaxNameBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

bool isControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

bool isLabelByte(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '-' || r == '_';
}

Status checkLabel(std::string_view label, std::size_t index, std::size_t count) {
  if (label.empty()) {
    return Fail("zone contains empty label");
  }
  if (label.size() > kMaxLabelBytes) {
    return Failf("zone label {} exceeds 63 characters ({})", Quote(label), label.size());
  }
  if (label == "*") {
    if (index != 0) {
      return Failf("wildcard label {} is only allowed as the leftmost label", Quote(label));
    }
    if (count == 1) {
      return Failf("wildcard label {} requires a parent domain", Quote(label));
    }
    return {};
  }
  if (label.front() == '-' || label.back() == '-') {
    return Fail("zone label starts or ends with hyphen");
  }
  // Walk by code point so the message names the whole character, not one byte of it.
  while (!label.empty()) {
    const auto d = unicode::DecodeRune(label);
    if (!isLabelByte(d.rune)) {
      return Failf("zone contains invalid character {}", QuoteRune(d.rune));
    }
    label.remove_prefix(d.width);
  }
  return {};
}

}  // namespace

Result<std::string> Normalize(std::string_view zone) {
  if (zone.empty()) {
    return Fail("zone is empty");
  }
  if (unicode::TrimSpace(zone).size() != zone.size()) {
    return Fail("zone contains leading or trailing whitespace");
  }
  // Characters that could leave a quoted string in the zones file or a path in BIND's data
  // directory are named first, whatever else is wrong with the name.
  if (zone.find_first_of("/\\") != std::string_view::npos) {
    return Fail("zone contains path separator");
  }
  if (zone.find_first_of("\"'") != std::string_view::npos) {
    return Fail("zone contains quote");
  }

  for (std::string_view rest = zone; !rest.empty();) {
    const auto d = unicode::DecodeRune(rest);
    if (unicode::IsSpace(d.rune)) {
      return Fail("zone contains whitespace");
    }
    if (isControl(d.rune)) {
      return Fail("zone contains control character");
    }
    rest.remove_prefix(d.width);
  }
  // An invalid byte becomes U+FFFD here, which the label check then names.
  std::string lower = unicode::Lower(zone);

  if (lower.ends_with('.')) {
    lower.pop_back();
  }
  if (lower.empty()) {
    return Fail("zone is empty");
  }
  if (lower.size() > kMaxNameBytes) {
    return Fail("zone exceeds 253 characters");
  }

  const std::string_view name = lower;
  std::size_t count = 1;
  for (char c : name) {
    count += c == '.' ? 1 : 0;
  }
  std::size_t index = 0;
  for (std::size_t start = 0;; ++index) {
    const auto dot = name.find('.', start);
    const auto label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (auto ok = checkLabel(label, index, count); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  return lower;
}

}  // namespace mhaven::zonevalidate
