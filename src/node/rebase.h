#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

// The operator's `--rebase` and the running daemon meet in the status directory, as the removal
// approval does: the command leaves a request there (root only), the daemon takes it at its next
// tick, folds the zones added at run time into the zones file, and leaves the outcome for the
// command that waits for it.
namespace mhaven::node {

inline constexpr std::string_view kRebaseRequestName = "mhavennode-rebase-request";
inline constexpr std::string_view kRebaseResultName = "mhavennode-rebase-result";

// Writes the request `id` (mode 0600).
Status WriteRebaseRequest(const std::string& dir, std::string_view id);
// Takes the request waiting in `dir`, if any (see TakeOperatorFile).
std::optional<std::string> TakeRebaseRequest(const std::string& dir, std::string* refused);

struct RebaseResult {
  std::string id;
  bool ok = false;
  std::string text;
};
// Leaves the outcome of the request `id`.
Status WriteRebaseResult(const std::string& dir, const RebaseResult& result);
// The outcome left in `dir`, if any.
std::optional<RebaseResult> ReadRebaseResult(const std::string& dir);

}  // namespace mhaven::node
