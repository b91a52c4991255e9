// The control channel's decoder reads what arrives on the socket before any signature is checked.
// What it accepts must encode back to the same bytes, and nothing may read past the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bind/control_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  namespace control = mhaven::bind::control;
  if (auto v = control::DecodeEntries(in); v && control::EncodeEntries(*v) != in) {
    __builtin_trap();
  }
  static const control::Key key{"k", "hmac-sha256", "0123456789abcdef"};
  (void)control::VerifiedResponse(key, in);
  return 0;
}
