#include "bind/zones_file.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>

#include "common/fd.h"

namespace mhaven::bind {

namespace {

constexpr std::string_view kDomainPlaceholder = "[%DOMAIN_NAME%]";
constexpr std::string_view kAddressPlaceholder = "[%SERVER_IP%]";

// One piece of a template block: literal text, or the place of the name or the address.
struct Piece {
  enum Kind { kText, kName, kAddress } kind;
  std::string_view text;
};

std::vector<Piece> splitTemplate(std::string_view block) {
  std::vector<Piece> out;
  while (!block.empty()) {
    const auto d = block.find(kDomainPlaceholder);
    const auto a = block.find(kAddressPlaceholder);
    const auto at = std::min(d, a);
    if (at == std::string_view::npos) {
      out.push_back({Piece::kText, block});
      break;
    }
    if (at > 0) {
      out.push_back({Piece::kText, block.substr(0, at)});
    }
    if (at == d) {
      out.push_back({Piece::kName, {}});
      block.remove_prefix(at + kDomainPlaceholder.size());
    } else {
      out.push_back({Piece::kAddress, {}});
      block.remove_prefix(at + kAddressPlaceholder.size());
    }
  }
  return out;
}

// The file read as consecutive blocks of the template, or nothing when any part of it differs.
// A placeholder's value runs up to the literal text that follows it; the writer only puts
// validated names and literal addresses there, which never contain that text's first
// characters (a quote, a blank, a semicolon).
std::optional<std::vector<Zone>> parseByTemplate(std::string_view content,
                                                         std::string_view tmpl) {
  std::string block(tmpl);
  if (!block.ends_with('\n')) {
    block.push_back('\n');
  }
  const std::vector<Piece> pieces = splitTemplate(block);
  bool hasName = false;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].kind == Piece::kName) {
      hasName = true;
    }
    // Two placeholders side by side cannot be told apart; the block ends in a line feed, so
    // every placeholder has text after it.
    if (pieces[i].kind != Piece::kText &&
        (i + 1 >= pieces.size() || pieces[i + 1].kind != Piece::kText)) {
      return std::nullopt;
    }
  }
  if (!hasName) {
    return std::nullopt;
  }
  std::vector<Zone> zones;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::optional<std::string_view> name;
    std::optional<std::string_view> address;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const Piece& p = pieces[i];
      if (p.kind == Piece::kText) {
        if (content.substr(pos, p.text.size()) != p.text) {
          return std::nullopt;
        }
        pos += p.text.size();
        continue;
      }
      const auto end = content.find(pieces[i + 1].text, pos);
      if (end == std::string_view::npos || end == pos) {
        return std::nullopt;
      }
      const std::string_view value = content.substr(pos, end - pos);
      if (value.find('\n') != std::string_view::npos) {
        return std::nullopt;
      }
      auto& slot = p.kind == Piece::kName ? name : address;
      if (slot && *slot != value) {
        return std::nullopt;
      }
      slot = value;
      pos = end;
    }
    zones.push_back(Zone{std::string(*name), address ? std::string(*address) : ""});
  }
  return zones;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Splits BIND's configuration syntax into words, quoted strings (without their quotes) and the
// single characters { } ; — comments dropped.
std::vector<std::string_view> tokenize(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (isSpace(c)) {
      ++i;
    } else if (c == '#' || s.substr(i, 2) == "//") {
      const auto nl = s.find('\n', i);
      i = nl == std::string_view::npos ? s.size() : nl + 1;
    } else if (s.substr(i, 2) == "/*") {
      const auto end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else if (c == '"') {
      const auto end = s.find('"', i + 1);
      const std::size_t stop = end == std::string_view::npos ? s.size() : end;
      out.push_back(s.substr(i + 1, stop - i - 1));
      i = stop + 1;
    } else if (c == '{' || c == '}' || c == ';') {
      out.push_back(s.substr(i, 1));
      ++i;
    } else {
      const std::size_t start = i;
      while (i < s.size() && !isSpace(s[i]) && s[i] != '{' && s[i] != '}' && s[i] != ';' &&
             s[i] != '"' && s[i] != '#') {
        ++i;
      }
      out.push_back(s.substr(start, i - start));
    }
  }
  return out;
}

// BIND's keywords and the names this program writes are ASCII.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) {
      return false;
    }
  }
  return true;
}

// Every `zone "name"` statement, with the first address of its masters (or primaries) list.
std::vector<Zone> parseByStatements(std::string_view content) {
  const std::vector<std::string_view> t = tokenize(content);
  std::vector<Zone> zones;
  bool statementStart = true;
  int zoneDepth = -1;  // brace depth of the open zone statement's body, -1 outside one
  int depth = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const std::string_view tok = t[i];
    if (tok == "{") {
      ++depth;
      statementStart = true;
      continue;
    }
    if (tok == "}") {
      --depth;
      if (depth < zoneDepth) {
        zoneDepth = -1;
      }
      statementStart = true;
      continue;
    }
    if (tok == ";") {
      statementStart = true;
      continue;
    }
    if (statementStart && equalsFold(tok, "zone") && i + 1 < t.size() && t[i + 1] != "{" &&
        t[i + 1] != ";") {
      std::string name;
      for (char c : t[i + 1]) {
        name.push_back(asciiLower(c));
      }
      if (name.size() > 1 && name.ends_with('.')) {
        name.pop_back();
      }
      zones.push_back(Zone{std::move(name), ""});
      zoneDepth = depth + 1;
      ++i;
    } else if (statementStart && zoneDepth >= 0 && depth == zoneDepth &&
               (equalsFold(tok, "masters") || equalsFold(tok, "primaries"))) {
      // masters [port N] { address; ... }: the first word inside the braces.
      std::size_t j = i + 1;
      while (j < t.size() && t[j] != "{" && t[j] != ";") {
        ++j;
      }
      if (j + 1 < t.size() && t[j] == "{" && t[j + 1] != "}" && t[j + 1] != ";" &&
          zones.back().IP.empty()) {
        zones.back().IP = std::string(t[j + 1]);
      }
    }
    statementStart = false;
  }
  return zones;
}

}  // namespace

std::string TemplateDataFile(std::string_view tmpl) {
  const std::vector<std::string_view> t = tokenize(tmpl);
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (equalsFold(t[i], "file") && (i == 0 || t[i - 1] == "{" || t[i - 1] == ";")) {
      return std::string(t[i + 1]);
    }
  }
  return "";
}

ZonesFileContent ParseZonesFile(std::string_view content, std::string_view tmpl) {
  if (auto zones = parseByTemplate(content, tmpl)) {
    return ZonesFileContent{std::move(*zones), true};
  }
  return ZonesFileContent{parseByStatements(content), false};
}

Result<ZonesFileContent> ReadZonesFile(const std::string& path, std::string_view tmpl) {
  auto text = ReadFile(path, O_NOFOLLOW);
  if (!text) {
    if (text.error().sys_errno() == ENOENT) {
      return ZonesFileContent{};
    }
    return Fail(text.error());
  }
  return ParseZonesFile(*text, tmpl);
}

}  // namespace mhaven::bind
