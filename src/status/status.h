#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>

namespace mhaven::status {

using Value = std::variant<std::string, bool, std::int64_t>;
using Fields = std::map<std::string, Value>;

// Stamps "updated_at" and "pid" onto `fields` and atomically replaces
// <dir>/<name>-status.json (dir is /run/marlhaven). Never fails: problems are logged once.
void Write(const std::string& name, Fields fields);

// A time in UTC as "updated_at" shows it: 2026-01-31T12:00:00Z.
std::string UTCStamp(std::chrono::system_clock::time_point t);

// Replaceable so tests write to a temporary directory and stamp a fixed time; the program itself
// never changes them.
extern std::string statusDir;
extern std::function<std::chrono::system_clock::time_point()> now;

// Arms the once-per-process warning again, for tests that look at it.
void rearmWarning();

}  // namespace mhaven::status
