#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace mhaven::config {

// The loaded configuration: loaded once, passed and copied by value.
struct Config {
  std::string Token;
  std::string Controller;  // host[:port]; never a scheme or a path
  std::int64_t Interval = 0;
  bool Daemonize = false;
  bool AllowInsecureCert = false;
  std::vector<std::string> Nameservers;
  std::string DNSServer;
  std::string NamedConfPath;
  std::string BindIP;
  std::string ActiveView;
  std::string PDNSUtilPath;
  std::vector<std::string> ExcludeZones;
  bool PathStrictMode = false;
  std::string ZoneFile;
  std::string ZoneTemplate;
  std::string RndcPath;
  // Where the Prometheus text file goes after every tick; empty means none is written.
  std::string MetricsFile;
  std::int64_t HTTPConnectTimeout = 0;
  std::int64_t HTTPReadTimeout = 0;
  std::int64_t HTTPWriteTimeout = 0;
  // Largest share (percent) of the zones BIND runs that one commit may remove; 0 is no limit.
  std::int64_t MaxRemovalPercent = 0;
  // How zone changes reach BIND: kActivationInclude (the zones file, included by named.conf, and
  // `rndc reconfig`) or kActivationRuntime (`rndc addzone`/`delzone`/`modzone`, the zones file
  // kept as the record only) or kActivationHybrid (the zones file, included, is the base BIND
  // loads with one reconfig in bulk; changes reach BIND at run time). Lower-cased and trimmed;
  // any other value fails the daemon's validation.
  static constexpr const char* kActivationInclude = "include";
  static constexpr const char* kActivationRuntime = "runtime";
  static constexpr const char* kActivationHybrid = "hybrid";
  std::string BindActivation = kActivationInclude;
  // Seconds between two reads of what BIND serves of each zone (zone_state_interval); 0 or
  // less: never read.
  std::int64_t ZoneStateInterval = 0;
  // Where BIND's statistics channel listens, host:port (bind_statistics_channel).
  std::string BindStatisticsChannel = "127.0.0.1:8053";
  // BIND's log file, searched for a zone's last error (bind_log_file); empty: not searched.
  std::string BindLogFile;
  // Where the zone states are read (zone_state_source): "auto" (the statistics channel for small
  // nodes, the control-channel sweep for large ones), "sweep" or "statistics-channel". Lower-cased
  // and trimmed; any other value fails the daemon's validation.
  static constexpr const char* kZoneStateAuto = "auto";
  static constexpr const char* kZoneStateSweep = "sweep";
  static constexpr const char* kZoneStateStatistics = "statistics-channel";
  std::string ZoneStateSource = kZoneStateAuto;
  // The daily window of local time in which a hybrid node folds the zones added at run time into
  // the zones file (rebase_hours, "03:00-04:00"), trimmed; empty: never unless asked (--rebase).
  // A value that does not parse (ParseDailyWindow) fails the daemon's validation.
  std::string RebaseHours;

  bool RuntimeActivation() const { return BindActivation == kActivationRuntime; }
  bool HybridActivation() const { return BindActivation == kActivationHybrid; }

  // Fails when the daemon cannot run with this configuration (no controller, no token, an unknown
  // bind_activation); `path` only appears in the message.
  Status ValidateForDaemon(const std::string& path) const;
  // Every reason ValidateForDaemon could give, in its order; empty when the daemon can run.
  std::vector<std::string> DaemonProblems(const std::string& path) const;
};

// What finding and loading the configuration take from the machine; tests use a temporary root
// and fakes.
struct HostParts {
  // The system configuration directory: "/etc".
  std::string etcDir;
  // The running program's path as the system reports it, links resolved when possible.
  std::function<Result<std::string>()> executablePath;
  // Runs `which <program>` and gives its standard output, or nothing when it cannot start or
  // fails.
  std::function<std::optional<std::string>(const std::string& program)> which;
};

// This machine's: /etc, /proc/self/exe, the `which` program.
HostParts RealHostParts();

// Reads and parses the file at `path`. Content never fails a load; only a read error does.
Result<Config> Load(const HostParts& host, const std::string& path);
// Load, and describe in `problems` (one line each) what Load only warns about or passes over:
// a value that does not parse, a line too long, a key that no setting reads.
Result<Config> LoadStrict(const HostParts& host, const std::string& path,
                          std::vector<std::string>& problems);

// A daily window of local time, in minutes after midnight: [from, to), across midnight when `to`
// is before `from`.
struct DailyWindow {
  int from = 0;
  int to = 0;
  // "03:00-04:00", as the configuration writes it.
  std::string String() const;
};
// Reads "HH:MM-HH:MM" (hours 0-23, or 24:00 as the end); a window of no length fails.
Result<DailyWindow> ParseDailyWindow(std::string_view text);

// The failure for a bind_activation that is not "include", "runtime" or "hybrid"; nothing when
// valid.
Status ValidateBindActivation(const Config& cfg, const std::string& path);

}  // namespace mhaven::config
