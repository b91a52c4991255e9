#include "common/strings.h"

namespace mhaven {

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  while (true) {
    const auto at = s.find(from);
    if (at == std::string_view::npos || from.empty()) {
      out.append(s);
      return out;
    }
    out.append(s.substr(0, at)).append(to);
    s.remove_prefix(at + from.size());
  }
}

}  // namespace mhaven
