#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "zonestate/assess.h"
#include "zonestate/zone_list.h"

// BIND's zone states read zone by zone over its control channel (`zonestatus`), paced so that
// BIND serves one small command at a time and is otherwise left alone. The statistics channel's
// zone list gives every zone in one answer, but BIND builds that answer on a network thread and
// holds the queries behind it for as long as it takes (seconds at 100,000 zones); a zonestatus
// costs BIND under a millisecond.
namespace mhaven::zonestate {

// What BIND answered a `zonestatus`: its text, and whether the command succeeded.
struct StatusReply {
  bool ok = false;
  std::string text;
};

// Sends one command over the control channel; an error when BIND could not be asked at all
// (refused connection, time-out, a key it does not accept).
using AskBind = std::function<Result<StatusReply>(std::string_view command)>;

// A zone's state from BIND's `zonestatus` answer. A served zone gives its serial, last load, next
// refresh and expiry. BIND says only "zone not loaded" for a zone without data, never loaded or
// expired alike: that is a zone without serial or times. "not found": nothing. Any other answer
// is an error.
Result<std::optional<BindZone>> ParseZoneStatus(std::string_view zone, const StatusReply& reply);

// "Wed, 16 Dec 2026 03:58:29 GMT" (how zonestatus writes times) as Unix seconds.
std::optional<std::int64_t> ParseHTTPDate(std::string_view text);

// A failing control channel is asked again after kBackoffFirst, the wait doubling up to kBackoffMax.
inline constexpr std::chrono::seconds kBackoffFirst{1};
inline constexpr std::chrono::seconds kBackoffMax{300};

// One pass over the node's zones after another; each zone's last load and expiry are kept between
// passes so that a zone seen served and then not loaded is told apart as expired.
class Sweep {
 public:
  // What a step has to say, for the log: once when BIND stops answering, once when it answers again.
  struct Note {
    enum class Kind { kNone, kFailing, kRecovered } kind = Kind::kNone;
    std::string error;              // kFailing: why
    std::chrono::seconds retryIn{};  // kFailing: the first wait
    std::int64_t failures = 0;      // kRecovered: failed attempts in the run
  };

  explicit Sweep(Clock& clock) : clock_(clock) {}

  // Starts a pass over `zones` meant to last `spread`: one command every spread/N, but never
  // sooner than twice the last command's time after its start, so BIND's control channel is busy
  // at most half the time whatever its speed. The pass starts at once.
  void Begin(std::vector<Want> zones, std::chrono::milliseconds spread);
  bool Running() const { return next_ < zones_.size(); }
  // When the next command is due (the end of a back-off while BIND fails).
  Clock::time_point NextAt() const { return nextAt_; }
  // Asks BIND about the next zone; call at NextAt() or later.
  Note Step(const AskBind& ask);
  // The zones of the finished pass, in the order given to Begin, with what BIND said of them;
  // zones BIND does not hold are left out.
  std::vector<BindZone> TakePass();
  // The zones of the pass (their names and masters are the sweep's own copies).
  const std::vector<Want>& Zones() const { return zones_; }
  std::chrono::milliseconds Gap() const { return gap_; }
  std::int64_t FailedAttempts() const { return failedTotal_; }
  // Answers that were neither a zone's status, "zone not loaded" nor "not found", in this pass,
  // and the first of them.
  std::int64_t OddAnswers() const { return odd_; }
  const std::string& FirstOddAnswer() const { return firstOdd_; }

 private:
  struct Seen {
    std::uint64_t hash;
    std::int64_t loaded;
    std::int64_t expires;
  };

  Clock& clock_;
  std::vector<Want> zones_;
  std::vector<std::string> names_;    // owners of zones_' names
  std::vector<std::string> masters_;  // and of their masters
  std::vector<std::optional<BindZone>> got_;
  std::size_t next_ = 0;
  std::chrono::milliseconds gap_{0};
  Clock::time_point nextAt_{};
  // Served zones of the last passes (sorted by name hash): a zone not loaded now that was served
  // then has expired.
  std::vector<Seen> seen_;
  std::chrono::seconds backoff_{0};
  std::int64_t failing_ = 0;  // failed attempts of the current run
  std::int64_t failedTotal_ = 0;
  std::int64_t odd_ = 0;
  std::string firstOdd_;
};

}  // namespace mhaven::zonestate
