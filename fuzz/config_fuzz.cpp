// Arbitrary bytes as a configuration file: loading never fails on content, and what it yields
// keeps the record's promises (trimmed values, no empty list items).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/unicode.h"
#include "config/internal.h"
#include "logging/logging.h"

namespace {

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

bool trimmed(std::string_view s) { return mhaven::unicode::TrimSpace(s) == s; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mhaven::config;
  // No process per input: `which` finds nothing.
  static const HostParts host = [] {
    HostParts h = RealHostParts();
    h.which = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    return h;
  }();
  mhaven::logging::Capture quiet;

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Config c = loadFromText(host, text);
  // Controller is left out: removing its trailing "/" can uncover a blank ("host /").
  for (const auto* s : {&c.Token, &c.DNSServer, &c.NamedConfPath, &c.BindIP,
                        &c.ActiveView, &c.PDNSUtilPath, &c.ZoneFile, &c.RndcPath}) {
    check(trimmed(*s));
  }
  check(!c.RndcPath.empty() && !c.PDNSUtilPath.empty());
  for (const auto* list : {&c.Nameservers, &c.ExcludeZones}) {
    for (const auto& item : *list) {
      check(!item.empty() && trimmed(item) && item.find(',') == std::string::npos);
    }
  }

  // The steps on their own, line by line.
  const std::string stripped = stripInlineComment(text);
  check(stripped.size() <= text.size() * 3);
  const auto kv = parseKV(preprocess(text));
  for (const auto& [k, v] : kv) {
    check(trimmed(k) && trimmed(v));
  }
  (void)sanitizeController(text);
  (void)unescapeTemplate(text);
  return 0;
}
