// Whatever Normalize accepts must be safe to place in the zones file and on an rndc command line
// (only a-z 0-9 - _ . *), and must be a fixed point: normalising it again gives the same name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zonevalidate/zonevalidate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto got = mhaven::zonevalidate::Normalize(in);
  if (!got) {
    if (got.error().message().empty()) {
      std::abort();
    }
    return 0;
  }
  const std::string& name = *got;
  if (name.empty() || name.size() > 253 || name.back() == '.') {
    std::abort();
  }
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                    c == '.' || c == '*';
    if (!ok) {
      std::abort();
    }
  }
  auto again = mhaven::zonevalidate::Normalize(name);
  if (!again || *again != name) {
    std::abort();
  }
  return 0;
}
