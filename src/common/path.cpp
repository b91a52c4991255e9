/*
 * Lexical path operations that touch the file system only in Getwd, and in Abs for a relative
 * path; most results pass through Clean before they are returned.
 */
#include "common/path.h"

#include <cerrno>
#include <unistd.h>
#include <vector>

namespace mhaven::path {

std::string Clean(std::string_view p) {
  if (p.empty()) {
    return ".";
  }
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) {
      j = p.size();
    }
    const std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") {
      continue;
    }
    if (elem == "..") {
      // A ".." cancels the previous element unless that is itself a leading ".."; above the root
      // it is dropped, and in a relative path it is kept, so "../../a" stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) {
      out.push_back('/');
    }
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string Dir(std::string_view p) {
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  return Clean(p.substr(0, slash + 1));
}

std::string DirOf(std::string_view p) {
  const auto slash = p.find_last_of('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  // Backs over the run of slashes before the last element: "a//b" gives "a", and "//b", all
  // slashes, gives "/".
  const auto end = p.find_last_not_of('/', slash);
  return end == std::string_view::npos ? "/" : std::string(p.substr(0, end + 1));
}

std::string Base(std::string_view p) {
  if (p.empty()) {
    return ".";
  }
  while (p.size() > 1 && p.back() == '/') {
    p.remove_suffix(1);
  }
  if (p == "/") {
    return "/";
  }
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) {
    return "";
  }
  if (a.empty() || b.empty()) {
    return Clean(a.empty() ? b : a);
  }
  return Clean(std::string(a) + "/" + std::string(b));
}

Result<std::string> Getwd() {
  std::string buf(4096, '\0');
  // getcwd fails with ERANGE while the buffer is too small, so the buffer doubles from 4096 until
  // the path fits; the resize after the loop trims at the terminating NUL.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      return Fail(Error::Sys("getwd", "", errno));
    }
    buf.resize(buf.size() * 2);
  }
  buf.resize(buf.find('\0'));
  return buf;
}

Result<std::string> Abs(std::string_view p) {
  if (!p.empty() && p.front() == '/') {
    return Clean(p);
  }
  auto wd = Getwd();
  if (!wd) {
    return Fail(wd.error());
  }
  return Clean(*wd + "/" + std::string(p));
}

}  // namespace mhaven::path
