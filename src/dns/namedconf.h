#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dns/healthcheck.h"

// A read-only look into BIND's own configuration: is the zones file included, and where will
// BIND keep the slave zone files.
namespace mhaven::dns {

// Main configuration files, examined in this order. Replaceable so tests use a temporary root.
extern std::vector<std::string> namedConfCandidates;
// Where a relative slave file path is looked for, in this order. Replaceable likewise.
extern std::vector<std::string> slaveBaseDirs;

// Appends one "zones-included" result (nothing for an empty path) and clears Healthy when no
// candidate includes the zones file.
void checkZonesFileIncluded(HealthReport& report, const std::string& zonesFile);

// The include paths of one configuration file, in file order, relative ones resolved against the
// file's directory. Empty when the file cannot be read.
std::vector<std::string> readNamedConfIncludes(const std::string& path);

// The directory BIND will store slave zone files in, guessed from the template's `file`
// statement; "" when the template names no file.
std::string detectSlavesDir(std::string_view tmpl, const std::string& zonesFile);

// Whether this process can create a file in `dir`. Leaves nothing behind and never touches an
// existing file.
bool dirWritable(const std::string& dir);

}  // namespace mhaven::dns
