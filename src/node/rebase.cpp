#include "node/rebase.h"

#include <fcntl.h>

#include "common/fd.h"
#include "common/unicode.h"
#include "fileutil/atomic_write.h"
#include "node/brake.h"

namespace mhaven::node {

namespace {

std::string pathIn(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

}  // namespace

Status WriteRebaseRequest(const std::string& dir, std::string_view id) {
  return fileutil::AtomicWriteWith(pathIn(dir, kRebaseRequestName), std::string(id) + "\n", 0600,
                                   fileutil::Ownership::kKeep, 0, 0, nullptr);
}

std::optional<std::string> TakeRebaseRequest(const std::string& dir, std::string* refused) {
  return TakeOperatorFile(pathIn(dir, kRebaseRequestName), refused);
}

Status WriteRebaseResult(const std::string& dir, const RebaseResult& result) {
  return fileutil::AtomicWriteWith(pathIn(dir, kRebaseResultName),
                                   result.id + "\n" + (result.ok ? "ok" : "failed") + "\n" + result.text + "\n",
                                   0600, fileutil::Ownership::kKeep, 0, 0, nullptr);
}

std::optional<RebaseResult> ReadRebaseResult(const std::string& dir) {
  auto text = ReadFile(pathIn(dir, kRebaseResultName), O_NOFOLLOW | O_NONBLOCK);
  if (!text) {
    return std::nullopt;
  }
  const std::string_view all = *text;
  const auto first = all.find('\n');
  const auto second = first == std::string_view::npos ? first : all.find('\n', first + 1);
  if (second == std::string_view::npos) {
    return std::nullopt;
  }
  return RebaseResult{std::string(all.substr(0, first)), all.substr(first + 1, second - first - 1) == "ok",
                      std::string(unicode::TrimSpace(all.substr(second + 1)))};
}

}  // namespace mhaven::node
