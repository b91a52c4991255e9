#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/clock.h"

namespace mhaven::status {

using Scalar = std::variant<std::string, bool, std::int64_t>;
// A member that groups figures of one thing (the step running now).
using Object = std::map<std::string, Scalar>;
using Value = std::variant<std::string, bool, std::int64_t, Object>;
using Fields = std::map<std::string, Value>;

// The program's status directory.
inline constexpr std::string_view kDir = "/run/marlhaven";

// Writes status files into one directory, stamped by one clock.
class Writer {
 public:
  Writer(std::string dir, Clock& clock) : dir_(std::move(dir)), clock_(&clock) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Stamps "updated_at" and "pid" onto `fields` and atomically replaces
  // <dir>/<name>-status.json. Never fails: problems are logged once.
  void Write(const std::string& name, Fields fields);

  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  Clock* clock_;
  // Shared by both warnings: a broken /run would otherwise repeat the same line every tick.
  std::atomic<bool> warningArmed_{true};
};

// A time in UTC as "updated_at" shows it: 2026-01-31T12:00:00Z.
std::string UTCStamp(std::chrono::system_clock::time_point t);

}  // namespace mhaven::status
