#pragma once

// The config package's own helpers: the steps of Load, and the pieces of the location and
// permission policy. Declared here so the package's tests can reach them; nothing outside
// src/config includes this.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "common/error.h"
#include "config/config.h"

namespace mhaven::config {

// --- syntax and keys ---

// Longest line accepted, counting its line feed; longer lines end the scan.
inline constexpr std::size_t kMaxLine = 1024 * 1024;

using KeyValues = std::map<std::string, std::string>;

// Block comments out, then each line through stripInlineComment; blank lines dropped.
std::string preprocess(std::string_view text);
std::string stripInlineComment(std::string_view line);
KeyValues parseKV(std::string_view text);
// Everything Load does once the file is read.
Config loadFromText(std::string_view text);

std::vector<std::string> splitCSV(std::string_view value);
std::string normalizeDNSServer(std::string_view value);
std::string sanitizeController(std::string_view value);
std::string unescapeTemplate(std::string_view value);
std::string findPdnsUtil();
bool fileExists(const std::string& path);

// Runs `which <program>` and gives its standard output, or nothing when it cannot start or
// fails. Replaceable so tests (and the fuzzer) need not start a process.
extern std::function<std::optional<std::string>(const std::string& program)> runWhich;

// --- location and permission policy ---

// The system configuration directory: "/etc". Replaceable for tests.
extern std::string etcDir;
// The running program's path as the system reports it, links resolved when possible.
// Replaceable for tests.
extern std::function<Result<std::string>()> executablePath;

struct Allowed {
  bool allowed = false;
  std::string reason;  // set only when not allowed
};
Result<Allowed> isAllowedConfigPath(const std::string& path);

// Refuses links, non-regular files and (without allowUnsafe) places outside the allowed
// directories; repairs owner and mode. Gives the path of the file that was checked and must be
// read: `path` itself, or, with allowUnsafe, the target of the link at `path`.
Result<std::string> ensureStrictPerms(const std::string& path, bool allowUnsafe);

// Why root must not take the configuration at `file` (whose status is `st`): it lies outside
// /etc and is owned by another user, or a directory above it lets another user replace it.
// Nothing when root may use it.
Result<std::optional<std::string>> untrustedByRoot(const std::string& file, const struct stat& st);

// A mode in its symbolic form: "drwxr-xr-x", "-rw-------", "Dcrw-rw-rw-".
std::string modeString(mode_t mode);

}  // namespace mhaven::config
