#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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
// private-use, unassigned and non-characters are not printable.
bool IsPrint(char32_t r);
// Unicode simple lower-case mapping.
char32_t ToLower(char32_t r);
// Unicode simple upper-case mapping.
char32_t ToUpper(char32_t r);

// The program's one lower-casing of text: Unicode simple case mapping, code point by code point;
// each invalid UTF-8 byte becomes U+FFFD. With `from`, also records for each byte of the result
// the offset in `s` of the character it came from, plus one entry for the end of `s`, so that a
// position found in the result can be used on `s` where lower-casing changed a length.
std::string Lower(std::string_view s, std::vector<std::size_t>* from = nullptr);
// The same with the simple upper-case mapping.
std::string Upper(std::string_view s);

// Removes Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace mhaven::unicode
