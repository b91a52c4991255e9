#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mhaven::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at the start of `s`. An invalid or truncated sequence decodes to
// U+FFFD with width 1, so a walk always advances; an empty input gives width 0.
struct Decoded {
  char32_t rune;
  std::size_t width;
};
Decoded DecodeRune(std::string_view s);

void AppendRune(std::string& out, char32_t r);

// Unicode White_Space property.
bool IsSpace(char32_t r);
// Printable in the sense of a quoting routine: letters, marks, numbers, punctuation, symbols and
// the ASCII space. Controls, format characters, separators other than U+0020, surrogates,
// private-use and non-characters are not printable.
bool IsPrint(char32_t r);
// Unicode simple lower-case mapping.
char32_t ToLower(char32_t r);
// Unicode simple upper-case mapping.
char32_t ToUpper(char32_t r);

// Removes Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace mhaven::unicode
