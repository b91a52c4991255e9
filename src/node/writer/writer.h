#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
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

// Removes the temporary copies that a write interrupted by the death of the process left in the
// zones file's directory, and logs what it removed. WriteZones calls it before every write; the
// daemon also calls it at start-up.
void RemoveLeftovers(const std::string& zonesFile);

// How long one rndc command may take before it is killed.
inline constexpr std::chrono::seconds kRndcTimeout{10};

// Runs `rndc` with `args` under its 10-second limit.
Status rndc(const std::string& path, const std::vector<std::string>& args,
            std::chrono::nanoseconds timeout = kRndcTimeout);

// Asks BIND to re-transfer each zone; failures are logged. Once `stop` is requested the zones not
// yet started are skipped (the one running finishes) and counted in one log line.
void Retransfer(const std::string& rndcPath, const std::vector<std::string>& zones,
                std::stop_token stop = {});

// Validates a written zones file of `zones` zones before it replaces the old one. Replaceable for
// tests.
extern std::function<Status(const std::string& path, std::size_t zones)> validateZonesFile;

// Internal to the writer, visible for its tests.
// The template with every domain placeholder replaced by `name`, then every address placeholder
// replaced by `ip`.
std::string render(std::string_view tmpl, std::string_view name, std::string_view ip);
// True when the validator accepts a one-zone sample of the template, so that its verdict on the
// real file means something; false when the checker ran and rejected the sample. An error when no
// verdict could be had (no room for the sample, the checker hung, crashed or could not start):
// the real file then cannot be validated either and must not be written.
Result<bool> templateSelfChecks(const std::string& tmpl);

}  // namespace mhaven::node::writer
