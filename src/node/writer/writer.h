#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace mhaven::node::writer {

// One zone to render: its normalised name and its master's address.
struct Zone {
  std::string Name;
  std::string IP;
};

struct Written {
  // Names of the entries written, in file order.
  std::vector<std::string> names;
  // Set when the file was replaced but `rndc reconfig` failed.
  std::optional<Error> reloadError;
};

// Renders, validates, atomically replaces and activates the zones include file. An error means
// nothing was replaced.
Result<Written> WriteZones(const std::string& zonesFile, const std::string& tmpl,
                           const std::string& rndcPath, const std::vector<Zone>& zones);

// Runs `rndc` with `args` under its 10-second limit.
Status rndc(const std::string& path, const std::vector<std::string>& args);

// Asks BIND to re-transfer each zone; failures are logged.
void Retransfer(const std::string& rndcPath, const std::vector<std::string>& zones);

// Validates a written zones file before it replaces the old one. Replaceable for tests.
extern std::function<Status(const std::string& path)> validateZonesFile;

}  // namespace mhaven::node::writer
