#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace mhaven::status {

using Value = std::variant<std::string, bool, std::int64_t>;
using Fields = std::map<std::string, Value>;

// Stamps "updated_at" and "pid" onto `fields` and atomically replaces
// <dir>/<name>-status.json (dir is /run/marlhaven). Never fails: problems are logged once.
void Write(const std::string& name, Fields fields);

}  // namespace mhaven::status
