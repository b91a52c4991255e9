#include "dns/text.h"

#include "common/unicode.h"

namespace mhaven::dns {

LoweredText lowerMapped(std::string_view s) {
  LoweredText out;
  out.text.reserve(s.size());
  out.from.reserve(s.size() + 1);
  std::size_t off = 0;
  while (off < s.size()) {
    const auto d = unicode::DecodeRune(s.substr(off));
    const std::size_t before = out.text.size();
    if (d.rune < 0x80) {
      out.text.push_back(static_cast<char>(d.rune >= 'A' && d.rune <= 'Z' ? d.rune + ('a' - 'A') : d.rune));
    } else {
      unicode::AppendRune(out.text, unicode::ToLower(d.rune));
    }
    out.from.insert(out.from.end(), out.text.size() - before, off);
    off += d.width;
  }
  out.from.push_back(s.size());
  return out;
}

std::string lower(std::string_view s) { return lowerMapped(s).text; }

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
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

}  // namespace mhaven::dns
