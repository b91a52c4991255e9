#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

// The message forms used throughout the program: %q of a string or a single character, %v of a
// list or a duration, %o, and %-Ns padding.
namespace mhaven {

// %q of a string: double quotes, printable Unicode kept as is, \" \\ \a \b \f \n \r \t \v,
// other control bytes as \x.., other non-printable code points as \u.... or \U........, and each
// byte of invalid UTF-8 as \x...
std::string Quote(std::string_view s);
// %q of a single character: single quotes, \' for the quote, otherwise as Quote.
std::string QuoteRune(char32_t r);

// %v of a list: "[a b c]".
std::string FormatList(std::span<const std::string> items);
inline std::string FormatList(const std::vector<std::string>& items) {
  return FormatList(std::span<const std::string>(items));
}

// %v of a duration: "12s", "1.5s", "150ms", "2m30s", "1h0m0s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// %o: octal without a leading zero ("644").
std::string Octal(std::uint64_t v);

// %-Ns: left-aligned, padded with spaces to `width` characters (counted as code points, like a
// format verb's width); longer text is not cut.
std::string PadRight(std::string_view s, std::size_t width);

}  // namespace mhaven
