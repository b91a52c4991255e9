// The controller's answers are outside our control: the lenient readers and the failure messages
// must take any input without crashing, and the number text must read back as the same number.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "controller/client.h"

using namespace mhaven::controller;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);

  if (size >= sizeof(double)) {
    double d = 0;
    std::memcpy(&d, data, sizeof d);
    if (std::isfinite(d)) {
      const std::string text = formatNumber(d);
      if (std::strtod(text.c_str(), nullptr) != d) {
        std::abort();
      }
    }
  }

  const auto doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_discarded()) {
    const auto& objects = doc.is_array() ? doc : nlohmann::json::array({doc});
    for (const auto& o : objects) {
      if (!o.is_object()) {
        continue;
      }
      for (const auto& item : o.items()) {
        static_cast<void>(getString(o, item.key()));
        static_cast<void>(getInt(o, item.key()));
      }
    }
  }

  static_cast<void>(classifyNetError(in, "h", "GET", "/api/x"));
  static_cast<void>(classifyHTTPError(403, in, "h", "/api/x"));
  return 0;
}
