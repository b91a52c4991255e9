#pragma once

#include <string>
#include <string_view>
#include <vector>

// Small text helpers of the health check.
namespace mhaven::bind {

// Lower-cased text that remembers where each of its bytes came from, so that a position found in
// it can be used on the original even where lower-casing changed a character's length.
struct LoweredText {
  std::string text;
  // For each byte of `text`, the offset of the character it came from; one more entry for the
  // end of the text.
  std::vector<std::size_t> from;

  std::size_t original(std::size_t pos) const { return from[pos]; }
};
LoweredText lowerMapped(std::string_view s);

}  // namespace mhaven::bind
