#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"

namespace mhaven::config {

struct Located {
  Config config;
  // The configuration path as found (relative when the candidate was relative).
  std::string path;
};

// Finds the configuration file, refuses it or repairs its owner and mode, and loads it. A -c path
// that does not exist fails: no other file is looked for.
// `allowUnsafe` lifts the directory restriction and lets a symbolic link be followed once (its
// target must be a regular file, and is what gets checked, repaired and read). `host` gives /etc,
// the executable's path and the `which` lookup.
Result<Located> LoadDefault(const HostParts& host, const std::string& cliPath, bool allowUnsafe);

// LoadDefault for a check that changes nothing and forgives nothing: an owner or mode the daemon would repair is left as it is and described in
// `problems`, and so is every key and value LoadStrict objects to.
Result<Located> LoadForCheck(const HostParts& host, const std::string& cliPath, bool allowUnsafe,
                             std::vector<std::string>& problems);

// Fails when `cliPath` is given and nothing is there; both loads start with it.
Status RequireGivenPath(const std::string& cliPath);

// The first existing candidate: `cliPath`, MHAVENAGENT_CONFIG, MHAVENNODE_CONFIG, MHAVEN_CONFIG,
// the two file names next to the executable, in the working directory, then under /etc; the
// node's file name first when the executable's name contains "node".
Result<std::string> ResolvePath(const HostParts& host, const std::string& cliPath);

}  // namespace mhaven::config
