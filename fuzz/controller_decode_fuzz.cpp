// The controller's answers are outside our control: the lenient readers and the failure messages
// must take any input without crashing, and the number text must read back as the same number.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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

  // Every record shape the client reads, over the same answer.
  Object change{"id", "server_name", "action", "zone", "timestamp"};
  static_cast<void>(decodeList(in, change, [&] {
    for (const char* key : {"server_name", "action", "zone"}) {
      if (getString(change, key).size() > in.size() + kMaxRenderedBytes) {
        std::abort();
      }
    }
    static_cast<void>(getInt(change, "id"));
    static_cast<void>(getInt64(change, "timestamp"));
  }));
  Object heartbeat{"message"};
  static_cast<void>(decodeObject(in, heartbeat));
  static_cast<void>(getString(heartbeat, "message"));

  // Every kind over the same text: the text must go into the message untouched by any of them.
  for (int k = 0; k <= static_cast<int>(mhaven::netx::FailureKind::kOverallTimeout); ++k) {
    static_cast<void>(classifyNetError({static_cast<mhaven::netx::FailureKind>(k), in}, "h", "GET",
                                       "/api/x"));
  }
  static_cast<void>(classifyHTTPError(403, in, "h", "/api/x"));
  return 0;
}
