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
// With `problems`, a scan error is described there instead of logged.
std::string preprocess(std::string_view text, std::vector<std::string>* problems = nullptr);
std::string stripInlineComment(std::string_view line);
KeyValues parseKV(std::string_view text, std::vector<std::string>* problems = nullptr);
// Everything Load does once the file is read. With `problems`, every value that does not parse
// and every key that no setting reads is described there instead of logged.
Config loadFromText(const HostParts& host, std::string_view text,
                    std::vector<std::string>* problems = nullptr);

std::vector<std::string> splitCSV(std::string_view value);
std::string normalizeDNSServer(std::string_view value);
std::string sanitizeController(std::string_view value);
std::string unescapeTemplate(std::string_view value);
std::string findPdnsUtil(const HostParts& host);
bool fileExists(const std::string& path);

// --- location and permission policy ---

// The running program's path from /proc/self/exe, links resolved when possible.
Result<std::string> selfExecutable();

struct Allowed {
  bool allowed = false;
  std::string reason;  // set only when not allowed
};
Result<Allowed> isAllowedConfigPath(const HostParts& host, const std::string& path);

// Refuses links, non-regular files and (without allowUnsafe) places outside the allowed
// directories; repairs owner and mode. Gives the path of the file that was checked and must be
// read: `path` itself, or, with allowUnsafe, the target of the link at `path`.
// With `unrepaired`, nothing is changed: the repairs that would be made are described there.
Result<std::string> ensureStrictPerms(const HostParts& host, const std::string& path,
                                      bool allowUnsafe,
                                      std::vector<std::string>* unrepaired = nullptr);

// Why root must not take the configuration at `file` (whose status is `st`): it lies outside
// /etc (`host`'s) and is owned by another user, or a directory above it lets another user replace
// it. Nothing when root may use it.
Result<std::optional<std::string>> untrustedByRoot(const HostParts& host, const std::string& file,
                                                   const struct stat& st);

// A mode in its symbolic form: "drwxr-xr-x", "-rw-------", "Dcrw-rw-rw-".
std::string modeString(mode_t mode);

}  // namespace mhaven::config
