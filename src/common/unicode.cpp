/*
 * UTF-8 decoding and encoding, with whitespace, printability and case mapping driven by
 * compiled-in sorted range tables. DecodeRune and AppendRune convert between bytes and code
 * points, and mapString applies a per-rune mapping through them. ASCII takes a fast path
 * everywhere. Lower can also report, for each output byte, the input offset it came from, because
 * case mapping can change a rune's byte length.
 */
#include "common/unicode.h"

#include <algorithm>
#include <cstdint>

namespace mhaven::unicode {

namespace {

// The tables are compiled in, so case mapping and quoting never depend on a locale or any other
// file on the host.
struct CaseRange {
  char32_t lo;
  char32_t hi;
  std::int32_t delta;
  std::uint8_t stride;  // 2: only every other code point from lo maps, the others are themselves
};
struct PrintRange {
  char32_t lo;
  char32_t hi;
};

#include "common/unicode_tables.inc"

template <class Range, std::size_t N>
const Range* findRange(const Range (&table)[N], char32_t r) {
  // upper_bound returns the first range whose lo exceeds r, so the one before it is the last range
  // starting at or below r; this needs the table sorted by lo and without overlaps.
  const auto* it = std::upper_bound(std::begin(table), std::end(table), r,
                                    [](char32_t v, const Range& x) { return v < x.lo; });
  if (it == std::begin(table)) {
    return nullptr;
  }
  --it;
  return r <= it->hi ? it : nullptr;
}

template <std::size_t N>
char32_t mapCase(const CaseRange (&table)[N], char32_t r) {
  const CaseRange* c = findRange(table, r);
  // With stride 2 and lo 0x100, 0x102 maps but 0x101 is left as it is.
  if (c == nullptr || (r - c->lo) % c->stride != 0) {
    return r;
  }
  return static_cast<char32_t>(static_cast<std::int64_t>(r) + c->delta);
}

template <class Map>
std::string mapString(std::string_view s, std::vector<std::size_t>* from, Map map) {
  std::string out;
  out.reserve(s.size());
  if (from != nullptr) {
    from->clear();
    from->reserve(s.size() + 1);
  }
  for (std::size_t off = 0; off < s.size();) {
    const auto c = static_cast<unsigned char>(s[off]);
    const std::size_t before = out.size();
    std::size_t width = 1;
    if (c < 0x80) {
      out.push_back(static_cast<char>(map(c)));
    } else {
      const Decoded d = DecodeRune(s.substr(off));
      AppendRune(out, map(d.rune));
      width = d.width;
    }
    if (from != nullptr) {
      // Each output byte records the offset of the input rune it came from: a 2-byte rune at
      // offset 5 whose mapping is 3 bytes long appends 5, 5, 5.
      from->insert(from->end(), out.size() - before, off);
    }
    off += width;
  }
  if (from != nullptr) {
    // A final entry equal to the input length, so the end of output maps to the end of input.
    from->push_back(s.size());
  }
  return out;
}

}  // namespace

Decoded DecodeRune(std::string_view s) {
  if (s.empty()) {
    return {kReplacement, 0};
  }
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  std::size_t need = 0;
  char32_t r = 0;
  char32_t min = 0;
  // 0xC0 and 0xC1 are rejected here because they could only start overlong forms; for longer
  // sequences the min check below catches them.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  // Each failure reports width 1, so the caller resumes at the very next byte and one bad byte
  // costs exactly one replacement rune.
  if (s.size() < need + 1) {
    return {kReplacement, 1};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      return {kReplacement, 1};
    }
    r = (r << 6) | (b & 0x3F);
  }
  // Example: E0 80 80 decodes to 0, which is below 0x800, so it is an overlong form and is
  // rejected.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    return {kReplacement, 1};
  }
  return {r, need + 1};
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values beyond U+10FFFF have no valid UTF-8 form, so they are written as the
  // replacement rune.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    r = kReplacement;
  }
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrint(char32_t r) {
  if (r < 0x80) {
    return r >= 0x20 && r < 0x7F;
  }
  return findRange(kPrintRanges, r) != nullptr;
}

char32_t ToLower(char32_t r) {
  if (r < 0x80) {
    // ASCII letters differ from their lowercase forms by exactly 32: 'A' (65) becomes 'a' (97).
    return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  }
  return mapCase(kLowerRanges, r);
}

char32_t ToUpper(char32_t r) {
  if (r < 0x80) {
    return (r >= 'a' && r <= 'z') ? r - 32 : r;
  }
  return mapCase(kUpperRanges, r);
}

std::string Lower(std::string_view s, std::vector<std::size_t>* from) {
  return mapString(s, from, ToLower);
}

std::string Upper(std::string_view s) { return mapString(s, nullptr, ToUpper); }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto d = DecodeRune(s);
    if (!IsSpace(d.rune)) {
      break;
    }
    s.remove_prefix(d.width);
  }
  // Walk backwards to the start of the last sequence; continuation bytes are 10xxxxxx.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    // At most three continuation bytes are stepped over, the most a valid four-byte sequence has.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto d = DecodeRune(s.substr(start));
    if (start + d.width != s.size()) {
      // The tail is not one complete sequence: its last byte is an invalid byte, not space.
      break;
    }
    if (!IsSpace(d.rune)) {
      break;
    }
    s.remove_suffix(d.width);
  }
  return s;
}

}  // namespace mhaven::unicode
