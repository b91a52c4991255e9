#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "common/error.h"
#include "bind/checkconf.h"

namespace mhaven::bind {

// One zone to render: its normalised name and its master's address.
struct Zone {
  std::string Name;
  std::string IP;
};

// A zone whose text lives elsewhere.
struct ZoneRef {
  std::string_view Name;
  std::string_view IP;
};

// The zones to write, read in runs by position: a caller that keeps a million names in its own
// tables hands them over without first copying each into a string.
class ZoneSource {
 public:
  virtual ~ZoneSource() = default;
  virtual std::size_t size() const = 0;
  // Fills `out` with the zones from position `from` on; returns how many it filled (fewer only
  // at the end).
  virtual std::size_t read(std::size_t from, std::span<ZoneRef> out) const = 0;
  // True when no two zones share a name, so de-duplication has nothing to drop.
  virtual bool namesUnique() const { return false; }
};

// Calls fn(position, zone) for each zone of `zones`, in order, read in runs so that no copy of
// the set is made.
template <typename Fn>
void ForEachZone(const ZoneSource& zones, Fn fn) {
  std::array<ZoneRef, 1024> run;
  for (std::size_t at = 0; at < zones.size();) {
    const std::size_t n = zones.read(at, run);
    if (n == 0) {
      break;
    }
    for (std::size_t i = 0; i < n; ++i) {
      fn(at + i, run[i]);
    }
    at += n;
  }
}

// The zones of a vector, for the callers that hold them so.
class VectorSource : public ZoneSource {
 public:
  explicit VectorSource(const std::vector<Zone>& zones) : zones_(zones) {}
  std::size_t size() const override { return zones_.size(); }
  std::size_t read(std::size_t from, std::span<ZoneRef> out) const override {
    const std::size_t n = std::min(out.size(), zones_.size() - std::min(from, zones_.size()));
    for (std::size_t k = 0; k < n; ++k) {
      out[k] = ZoneRef{zones_[from + k].Name, zones_[from + k].IP};
    }
    return n;
  }

 private:
  const std::vector<Zone>& zones_;
};

struct Written {
  // Names of the entries written, in file order; filled by WriteZones only.
  std::vector<std::string> names;
  // How many entries were written.
  std::size_t count = 0;
  // Set when the file was replaced but `rndc reconfig` failed.
  std::optional<Error> reloadError;
  // `rndc reconfig` failed, and the file BIND last accepted was put back in place of the new one.
  bool restored = false;
  // The new content was byte for byte the file BIND last accepted from this process: nothing was
  // checked, written or reconfigured.
  bool unchanged = false;
};

// What the writer remembers between calls of one process.
struct State {
  // The zones file as it was when `rndc reconfig` of it last succeeded.
  struct Accepted {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    // How many zone entries it holds.
    std::size_t zones = 0;
  };
  std::optional<Accepted> accepted;
};

// Judges a written file of `zones` zones before it replaces the old one (or before its zone
// statements reach BIND).
using Validator = std::function<Status(const std::string& path, std::size_t zones)>;

// BIND's own checker, found and run through `checker`; `whileRunning`, when set, is called about
// every second while it runs.
Validator CheckconfValidator(checkconf::HostParts checker, std::function<void()> whileRunning = {});

// The single steps of a commit that cannot count their work as they go and take long at scale:
// BIND's checker on the whole zones file (over a minute at a million zones) and a reconfig
// (minutes).
inline constexpr std::string_view kFileCheckStep = "zones file check";
inline constexpr std::string_view kReconfigStep = "reconfig";

// Who is told of them; each member may be unset.
struct StepWatch {
  // A step begins, working on `zones` zones; `firstGuess` is what it is expected to take where
  // no earlier run of it was timed.
  std::function<void(std::string_view step, std::size_t zones, std::chrono::nanoseconds firstGuess)>
      begin;
  // About every second while a step's program runs.
  std::function<void()> running;
  // The step ended; `ok` when it came to its end (a checker's verdict either way, a reconfig
  // BIND took), so that its length says what the next one will take.
  std::function<void(std::string_view step, bool ok)> end;
};

// How long one rndc command may take before it is killed.
inline constexpr std::chrono::seconds kRndcTimeout{10};

// How long `rndc reconfig` may take. BIND loads the whole configuration again, in a time that
// grows with the zones it holds: measured with BIND 9.18 on 2 cores, 20,000 zones take 0.7 s and
// 100,000 take 5.4 s on a quiet machine, 12-19 s under load; 50,000 took 5 s with both cores busy
// with other work, and a start of 1,000,000 zones 204-224 s. 300 µs a zone gives 30 s at 100,000
// (1.6 times the slowest run seen) and 300 s at a million, and leaves the 10 s floor in force up
// to 33,333 zones, so small files keep the limit they always had.
inline constexpr std::chrono::microseconds kReconfigTimePerZone{300};
// What a reconfig usually takes a zone, from the same runs: its expected length before one was
// timed here.
inline constexpr std::chrono::microseconds kReconfigTypicalPerZone{100};

struct ReconfigLimit {
  std::chrono::nanoseconds floor{kRndcTimeout};
  std::chrono::nanoseconds perZone{kReconfigTimePerZone};
  // The limit for a configuration of `zones` zones: the larger of the floor and the per-zone rule.
  std::chrono::nanoseconds For(std::size_t zones) const;
};

// What `rndc status` says of the last reconfiguration, for one asked for at `asked`.
enum class ReconfigState {
  kInProgress,  // BIND is still loading
  kFailed,      // BIND refused the configuration ("reload/reconfig failed")
  kLoaded,      // configured at or after `asked`, and nothing failed
  kNotSince,    // BIND was last configured before `asked`: it never got the command
  kUnknown,     // the answer names no time of configuration
};
ReconfigState ReadReconfigState(std::string_view status, std::chrono::system_clock::time_point asked);

// Renders, validates with `validate`, atomically replaces and activates the zones include file.
// An error means nothing was replaced. When `rndc reconfig` fails, the file BIND last accepted is
// put back so that BIND still loads after a restart.
Result<Written> WriteZones(const Validator& validate, const std::string& zonesFile,
                           const std::string& tmpl, const std::string& rndcPath,
                           const std::vector<Zone>& zones);
// The same, remembering in `state` what BIND accepted: a file identical to the one BIND last
// accepted from this process is left alone.
Result<Written> WriteZonesWith(const Validator& validate, State& state,
                               const std::string& zonesFile, const std::string& tmpl,
                               const std::string& rndcPath, const std::vector<Zone>& zones,
                               const ReconfigLimit& limit = {});
// The same for zones read from a source, with `state` when not null; the names written are not
// collected, only counted. An unset `validate`: the caller judged the file already. `watch` is told as the whole file's check (through `validate`, which
// calls its `running` where it can) and the reconfig begin and end, and while the reconfig runs.
Result<Written> WriteZonesFrom(const Validator& validate, State* state,
                               const std::string& zonesFile, const std::string& tmpl,
                               const std::string& rndcPath, const ZoneSource& zones,
                               const ReconfigLimit& limit = {}, const StepWatch& watch = {});

// The hard link beside the zones file that keeps the file BIND last accepted, for putting it back.
std::string AcceptedCopyPath(const std::string& zonesFile);

// Removes the temporary copies that a write interrupted by the death of the process left in the
// zones file's directory, and logs what it removed. WriteZones calls it before every write; the
// daemon also calls it at start-up.
void RemoveLeftovers(const std::string& zonesFile);

// WriteZones without the activation: the file is rendered and replaced, BIND is not told, and no
// accepted copy is kept beside it. Runtime activation keeps the file as its record and changes
// BIND zone by zone; BIND never reads the file, so it is not validated whole (the zone
// statements sent to BIND are, with ValidateZoneStatements).
Result<Written> WriteZonesFile(const std::string& zonesFile, const std::string& tmpl,
                               const std::vector<Zone>& zones);
// The same for zones read from a source; the names written are not collected, only counted.
Result<Written> WriteZonesFileFrom(const std::string& zonesFile, const std::string& tmpl,
                                   const ZoneSource& zones);

// The zones file as the base of hybrid activation: BIND's configuration includes it, but the
// change it carries already reached BIND at run time. Rendered and replaced (the statements
// that changed are checked by the caller, with ValidateZoneStatements), not checked whole, not
// reconfigured, and the accepted copy beside it is left as it is.
Result<Written> WriteBaseFrom(const std::string& zonesFile, const std::string& tmpl,
                              const ZoneSource& zones);

// Makes the zones file in place the one to put back should BIND refuse a later one.
Status KeepAsAccepted(const std::string& zonesFile);

// The one check every master address passes before it reaches BIND, in the zones file or in a
// runtime `addzone`/`modzone`: a literal IPv4 address in dotted decimal without leading zeros, or
// a literal IPv6 address, white space around it ignored. Anything else (prefix length, port, zone
// index, host name, or text that BIND would read as more configuration) is refused with the
// write's alert for `zone`.
Status CheckMasterAddress(std::string_view zone, std::string_view ip);

// What rndc says when it stopped waiting for BIND's answer by itself, after a minute.
inline constexpr std::string_view kRndcNoAnswer = "recv failed: timed out";

// Runs `rndc` with `args` under its 10-second limit; `timedOut`, when given, says whether rndc
// was killed at the limit or gave up waiting for BIND's answer by itself. `whileRunning`, when
// set, is called about every second while it runs.
Status rndc(const std::string& path, const std::vector<std::string>& args,
            std::chrono::nanoseconds timeout = kRndcTimeout, bool* timedOut = nullptr,
            const std::function<void()>& whileRunning = {});

// Asks BIND to re-transfer each zone; failures are logged. Once `stop` is requested the zones not
// yet started are skipped (the one running finishes) and counted in one log line.
void Retransfer(const std::string& rndcPath, const std::vector<std::string>& zones,
                std::stop_token stop = {});

// Checks the zone statements about to reach BIND one by one (runtime activation): `zones`
// rendered from `tmpl` into one file, judged by `validate` in one run, as the zones file would
// be. Statements of a template whose one-zone sample the checker refuses on its own pass
// unchecked, as the zones file does. No zones: nothing to check, the checker is not run.
Status ValidateZoneStatements(const Validator& validate, const std::string& tmpl,
                              const std::vector<Zone>& zones);

// Internal to the writer, visible for its tests.
// The template with every domain placeholder replaced by `name`, then every address placeholder
// replaced by `ip`.
std::string render(std::string_view tmpl, std::string_view name, std::string_view ip);
// True when `validate` accepts a one-zone sample of the template, so that its verdict on the
// real file means something; false when the checker ran and rejected the sample. An error when no
// verdict could be had (no room for the sample, the checker hung, crashed or could not start):
// the real file then cannot be validated either and must not be written.
Result<bool> templateSelfChecks(const Validator& validate, const std::string& tmpl);

}  // namespace mhaven::bind
