#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

// Lexical path handling in the usual Unix sense: nothing here touches the file system except
// Abs, which asks for the working directory.
namespace mhaven::path {

// The shortest lexically equivalent path: repeated slashes folded, "." elements dropped, ".."
// elements cancelled against the element before them (and dropped at the root), no trailing
// slash. An empty path becomes ".".
std::string Clean(std::string_view p);

// Everything before the last slash, cleaned: "/a/b" -> "/a", "b" -> ".", "/b" -> "/".
std::string Dir(std::string_view p);

// The non-empty elements joined with slashes and cleaned; "" when all are empty.
std::string Join(std::string_view a, std::string_view b);

// The cleaned absolute form, relative paths resolved against the working directory. Fails only
// when the working directory cannot be determined.
Result<std::string> Abs(std::string_view p);

}  // namespace mhaven::path
