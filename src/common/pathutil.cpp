/*
 * Lexical path cleaning done in one pass from the input into a single output string, with Dir,
 * Join and Abs built on it. Abs reads the working directory into a PATH_MAX buffer and joins the
 * relative path to it.
 */
#include "common/pathutil.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace mhaven::path {

std::string Clean(std::string_view p) {
  if (p.empty()) {
    return ".";
  }
  const bool rooted = p.front() == '/';
  const std::size_t n = p.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // Index in `out` below which ".." may not back up: the root, or leading ".." elements.
  std::size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      // Backs up to the last slash above dotdot: "a/b/.." goes from "a/b" to "a", and "/a/.." goes
      // to "/". A relative path with nothing to remove keeps the ".." and moves dotdot past it.
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') {
          --w;
        }
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) {
          out.push_back('/');
        }
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes before each element except the first, and after a root the root's own
      // slash already serves.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out.push_back('/');
      }
      while (r < n && p[r] != '/') {
        out.push_back(p[r++]);
      }
    }
  }
  if (out.empty()) {
    return ".";
  }
  return out;
}

std::string Dir(std::string_view p) {
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  return Clean(p.substr(0, slash + 1));
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) {
    return "";
  }
  if (a.empty()) {
    return Clean(b);
  }
  if (b.empty()) {
    return Clean(a);
  }
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return Clean(joined);
}

Result<std::string> Abs(std::string_view p) {
  if (!p.empty() && p.front() == '/') {
    return Clean(p);
  }
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return Fail(Error::Sys("getwd", "", errno));
  }
  return Join(buf, p);
}

}  // namespace mhaven::path
