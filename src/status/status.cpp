/*
 * Writes one daemon's status as a JSON file. Writer::Write stamps the given fields with the
 * clock's wall time and the process id, turns each variant value into a JSON member (an Object
 * becomes a nested object of scalars), and replaces the file with an atomic write. UTCStamp gives
 * the second-resolution UTC text that the summary parses back.
 */
#include "status/status.h"

#include <cerrno>
#include <ctime>
#include <type_traits>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/fd.h"
#include "fileutil/atomic_write.h"
#include "logging/logging.h"

namespace mhaven::status {

std::string UTCStamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void Writer::Write(const std::string& name, Fields fields) {
  // Both warnings share one flag, so only the first failure of either kind is ever logged.
  const auto warnOnce = [this](const std::string& message) {
    if (warningArmed_.exchange(false)) {
      logging::Print(message);
    }
  };
  // `fields` is taken by value, so these stamps never reach the caller's map; they replace any
  // "updated_at" or "pid" it already held.
  fields["updated_at"] = UTCStamp(clock_->WallNow());
  fields["pid"] = static_cast<std::int64_t>(::getpid());

  // std::map keeps the members sorted by key in byte order.
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [key, value] : fields) {
    std::visit(
        [&doc, &key](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Object>) {
            nlohmann::json member = nlohmann::json::object();
            for (const auto& [member_name, scalar] : v) {
              std::visit([&member, &member_name](const auto& s) { member[member_name] = s; }, scalar);
            }
            doc[key] = std::move(member);
          } else {
            doc[key] = v;
          }
        },
        value);
  }
  std::string data;
  try {
    // With error_handler_t::replace, invalid UTF-8 in a string is replaced instead of throwing;
    // any other JSON exception skips this write without a log line.
    data = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  data.push_back('\n');

  // The directory is made on every write, so one removed while the daemon runs is created again on
  // the next tick.
  if (auto made = MkdirAll(dir_, 0755); !made) {
    warnOnce(fmt::format("[status] cannot create {}: {} — status file disabled", dir_, made.error()));
    return;
  }
  const std::string path = dir_ + "/" + name + "-status.json";
  if (auto written = fileutil::AtomicWriteWith(path, data, 0644, fileutil::Ownership::kKeep, 0, 0, nullptr); !written) {
    warnOnce(fmt::format("[status] cannot write {}: {} — status file disabled", path, written.error()));
  }
}

}  // namespace mhaven::status
