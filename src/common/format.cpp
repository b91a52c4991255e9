/*
 * Text renderings in the manner of format verbs, built on the unicode helpers. Quote and QuoteRune
 * share appendEscaped, FormatDuration builds its fractional parts with fracString, and PadRight
 * measures width in decoded code points rather than bytes.
 */
#include "common/format.h"

#include "common/unicode.h"

namespace mhaven {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscaped(std::string& out, std::string_view s, char quote) {
  while (!s.empty()) {
    auto d = unicode::DecodeRune(s);
    const char32_t r = d.rune;
    // A replacement rune only one byte wide is taken as an undecodable byte and written as \x with
    // two hex digits; a real U+FFFD, three bytes wide, goes on to the cases below.
    if (r == unicode::kReplacement && d.width == 1) {
      const auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(d.width);
    // Checked before IsPrint because the quote and the backslash are printable but must still be
    // escaped.
    if (r == static_cast<char32_t>(quote) || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (unicode::IsPrint(r)) {
      unicode::AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    // The remaining C0 controls and DEL take the two-digit form, e.g. ESC 0x1B becomes \x1b; other
    // runes get four hex digits below 0x10000 and eight above.
    if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      out.push_back(kHex[(r >> 4) & 0xF]);
      out.push_back(kHex[r & 0xF]);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) {
        out.push_back(kHex[(r >> shift) & 0xF]);
      }
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) {
        out.push_back(kHex[(r >> shift) & 0xF]);
      }
    }
  }
}

// Formats `v` (units of 10^-prec) with its fraction, trailing zeros dropped.
std::string fracString(std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  // Peels off the prec low digits, last first, skipping zeros until the first non-zero one so
  // trailing zeros drop: v=1500000000, prec=9 gives "1.5", and v=150000000, prec=6 gives "150"
  // with no fraction.
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) {
      digits.insert(digits.begin(), static_cast<char>('0' + digit));
    }
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!digits.empty()) {
    out += "." + digits;
  }
  return out;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  appendEscaped(out, s, '"');
  out.push_back('"');
  return out;
}

std::string QuoteRune(char32_t r) {
  // Values past U+10FFFF and surrogates have no UTF-8 encoding, so they become U+FFFD before being
  // encoded and escaped.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    r = unicode::kReplacement;
  }
  std::string enc;
  unicode::AppendRune(enc, r);
  std::string out = "'";
  appendEscaped(out, enc, '\'');
  out.push_back('\'');
  return out;
}

std::string FormatList(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out.push_back(' ');
    }
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  if (ns == 0) {
    return "0s";
  }
  const bool neg = ns < 0;
  // Magnitude in unsigned arithmetic so the most negative value does not overflow.
  const std::uint64_t u = neg ? ~static_cast<std::uint64_t>(ns) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = fracString(u, 3) + "µs";
    } else {
      out = fracString(u, 6) + "ms";
    }
  } else {
    std::uint64_t secsTotal = u / 1'000'000'000ULL;
    const std::uint64_t frac = u % 1'000'000'000ULL;
    const std::uint64_t hours = secsTotal / 3600;
    const std::uint64_t mins = (secsTotal / 60) % 60;
    const std::uint64_t secs = secsTotal % 60;
    // The seconds and their nanoseconds go back into one count so fracString drops trailing zeros:
    // 90.5s gives mins=1, secs=30 and prints "1m30.5s".
    std::string secPart = fracString(secs * 1'000'000'000ULL + frac, 9) + "s";
    if (hours > 0) {
      out = std::to_string(hours) + "h" + std::to_string(mins) + "m" + secPart;
    } else if (secsTotal >= 60) {
      out = std::to_string(mins) + "m" + secPart;
    } else {
      out = secPart;
    }
  }
  return neg ? "-" + out : out;
}

std::string Octal(std::uint64_t v) { return fmt::format("{:o}", v); }

std::string PadRight(std::string_view s, std::size_t width) {
  std::size_t runes = 0;
  for (std::string_view rest = s; !rest.empty();) {
    rest.remove_prefix(unicode::DecodeRune(rest).width);
    ++runes;
  }
  std::string out(s);
  if (runes < width) {
    out.append(width - runes, ' ');
  }
  return out;
}

}  // namespace mhaven
