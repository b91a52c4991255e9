// docs/log-messages.md is the operator's catalogue of every line the program can write. This test
// reads the program's sources and holds the catalogue against them: every text that starts with a
// topic tag ("[write] wrote {} zone entries to {}") and every fatal start-up text must appear in
// the catalogue, piece by piece between its values, so a new or reworded line cannot go
// undocumented.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace mhaven {
namespace {

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

struct Literal {
  std::string text;  // adjacent literals joined, escapes resolved
  std::size_t line = 0;
  std::string before;  // up to 200 characters of source before the first literal
};

// The string literals of a C++ source, adjacent ones ("a" "b") joined; comments and character
// literals skipped.
std::vector<Literal> literals(const std::string& src) {
  std::vector<Literal> out;
  std::size_t line = 1;
  bool joinable = false;  // only white space since the last literal
  for (std::size_t i = 0; i < src.size();) {
    const char c = src[i];
    if (c == '\n') {
      ++line;
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      while (i < src.size() && src[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
      const auto end = src.find("*/", i + 2);
      for (std::size_t k = i; k < std::min(end, src.size()); ++k) line += src[k] == '\n';
      i = end == std::string::npos ? src.size() : end + 2;
      continue;
    }
    if (c == '\'') {
      ++i;
      while (i < src.size() && src[i] != '\'') i += src[i] == '\\' ? 2 : 1;
      ++i;
      joinable = false;
      continue;
    }
    if (c == 'R' && i + 1 < src.size() && src[i + 1] == '"') {
      // Raw strings hold shell and test scripts here, never log texts.
      const auto open = src.find('(', i);
      const std::string delim = ")" + src.substr(i + 2, open - i - 2) + "\"";
      const auto end = src.find(delim, open);
      for (std::size_t k = i; k < std::min(end, src.size()); ++k) line += src[k] == '\n';
      i = end == std::string::npos ? src.size() : end + delim.size();
      joinable = false;
      continue;
    }
    if (c == '"') {
      std::string text;
      const std::size_t start = i;
      ++i;
      while (i < src.size() && src[i] != '"') {
        if (src[i] != '\\') {
          text.push_back(src[i++]);
          continue;
        }
        const char e = src[i + 1];
        i += 2;
        switch (e) {
          case 'n': text.push_back('\n'); break;
          case 't': text.push_back('\t'); break;
          case 'u': appendUtf8(text, static_cast<char32_t>(std::stoul(src.substr(i, 4), nullptr, 16))); i += 4; break;
          default: text.push_back(e); break;
        }
      }
      ++i;
      if (joinable && !out.empty()) {
        out.back().text += text;
      } else {
        const std::size_t from = start > 200 ? start - 200 : 0;
        out.push_back({text, line, src.substr(from, start - from)});
      }
      joinable = true;
      continue;
    }
    if (c != ' ' && c != '\t' && c != '\r') {
      joinable = false;
    }
    ++i;
  }
  return out;
}

// The fixed pieces of a format string: the text between its {} fields, with {{ and }} as braces.
std::vector<std::string> fixedPieces(const std::string& fmt) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if ((fmt[i] == '{' || fmt[i] == '}') && i + 1 < fmt.size() && fmt[i + 1] == fmt[i]) {
      out.back().push_back(fmt[i++]);
    } else if (fmt[i] == '{') {
      i = fmt.find('}', i);
      out.emplace_back();
    } else {
      out.back().push_back(fmt[i]);
    }
  }
  std::vector<std::string> kept;
  for (auto& p : out) {
    while (!p.empty() && (p.back() == '\n' || p.back() == ' ')) p.pop_back();
    while (!p.empty() && p.front() == ' ') p.erase(0, 1);
    // A lone quote, colon or bracket around a value says nothing on its own.
    if (p.size() >= 3) {
      kept.push_back(p);
    }
  }
  return kept;
}

TEST(LogCatalogue, EveryTaggedAndFatalTextIsDocumented) {
  const std::filesystem::path root = MHAVEN_SOURCE_DIR;
  std::string doc = readAll(root / "docs/log-messages.md");
  // Table cells escape the bar.
  doc = std::regex_replace(doc, std::regex(R"(\\\|)"), "|");
  ASSERT_FALSE(doc.empty());

  // A log text starts with its topic tags; a fatal one is handed to the entry's fatal().
  const std::regex tagged(R"(^\[[A-Za-z][A-Za-z_-]*\])");
  const std::regex fatalCall(R"((fatal|PrintFatal)\(\s*$)");
  std::vector<std::string> missing;
  std::size_t texts = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "src")) {
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".h") {
      continue;
    }
    const std::string rel = std::filesystem::relative(entry.path(), root).string();
    for (const Literal& lit : literals(readAll(entry.path()))) {
      const bool isFatal = std::regex_search(lit.before, fatalCall);
      if (!std::regex_search(lit.text, tagged) && !isFatal) {
        continue;
      }
      ++texts;
      for (const auto& piece : fixedPieces(lit.text)) {
        if (doc.find(piece) == std::string::npos) {
          missing.push_back(rel + ":" + std::to_string(lit.line) + ": \"" + piece + "\"");
        }
      }
    }
  }
  EXPECT_GT(texts, 0u) << "the sources were not read";
  std::string list;
  for (const auto& m : missing) {
    list += "  " + m + "\n";
  }
  EXPECT_TRUE(missing.empty()) << "not in docs/log-messages.md:\n" << list;
}

}  // namespace
}  // namespace mhaven
