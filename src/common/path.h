#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

// Lexical path handling: no file system access except where the working directory is needed.
namespace mhaven::path {

// The shortest equivalent path by pure lexical processing: repeated slashes collapse, "." and
// "dir/.." elements go, ".." at the root stays at the root, no trailing slash; "" gives ".".
std::string Clean(std::string_view p);
// Everything but the last element, cleaned: "." for a bare name, "/" for a file in the root.
std::string Dir(std::string_view p);
// Everything but the last element as written, only the slashes before it dropped: "." for a bare
// name, "/" for a file in the root. For messages and sibling names that must show the path the
// way it was configured.
std::string DirOf(std::string_view p);
// The last element, trailing slashes ignored: "" gives ".", "///" gives "/".
std::string Base(std::string_view p);
// The non-empty elements joined with slashes and cleaned; "" when both are empty.
std::string Join(std::string_view a, std::string_view b);
// `p` joined to the working directory when relative, then cleaned. Symbolic links stay.
Result<std::string> Abs(std::string_view p);
// The working directory.
Result<std::string> Getwd();

}  // namespace mhaven::path
