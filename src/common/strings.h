#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace mhaven {

// `s` with every occurrence of `from`, found left to right without overlap, replaced by `to`.
// An empty `from` replaces nothing.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// The number that the `len` characters of `text` from `at` spell when all are decimal digits
// (fixed-width fields of a date); none otherwise, or when they run past its end.
std::optional<int> FixedDigits(std::string_view text, std::size_t at, std::size_t len);

// Hash for string-keyed containers that are looked up with string_views.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

}  // namespace mhaven
