/*
 * Small string helpers: a non-overlapping replace-all and a parser for fixed-width decimal fields.
 */
#include "common/strings.h"

#include <cctype>

namespace mhaven {

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  while (true) {
    const auto at = s.find(from);
    // Without the empty check, find("") would match at 0 on every pass and the loop would never
    // end.
    if (at == std::string_view::npos || from.empty()) {
      out.append(s);
      return out;
    }
    out.append(s.substr(0, at)).append(to);
    s.remove_prefix(at + from.size());
  }
}

std::optional<int> FixedDigits(std::string_view text, std::size_t at, std::size_t len) {
  // Written as a subtraction so that at + len cannot overflow; at == size with len 0 passes and
  // yields 0.
  if (at > text.size() || len > text.size() - at) {
    return std::nullopt;
  }
  int v = 0;
  for (const char c : text.substr(at, len)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace mhaven
