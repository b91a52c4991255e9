#include <fmt/format.h>

#include "common/format.h"
#include "common/process.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "bind/writer.h"
#include "zonevalidate/zonevalidate.h"

namespace mhaven::bind {

Status rndc(const std::string& path, const std::vector<std::string>& args,
            std::chrono::nanoseconds timeout, bool* timedOut) {
  if (timedOut != nullptr) {
    *timedOut = false;
  }
  if (unicode::TrimSpace(path).empty()) {
    return Fail("rndc path empty");
  }
  // rndc reports its complaints on standard error; standard output only carries chatter.
  const proc::Outcome out = proc::Run({path, args, timeout, proc::Capture::kStderr});
  if (out.ok()) {
    return {};
  }
  if (out.timed_out) {
    if (timedOut != nullptr) {
      *timedOut = true;
    }
    return Failf("rndc timeout: {} {}", path, FormatList(args));
  }
  const std::string_view complaint = unicode::TrimSpace(out.output);
  if (complaint.empty()) {
    return Fail(*out.error);
  }
  return Failf("rndc error: {} ({})", *out.error, complaint);
}

void Retransfer(const std::string& rndcPath, const std::vector<std::string>& zones,
                std::stop_token stop) {
  int ok = 0;
  int failed = 0;
  int skipped = 0;
  for (const auto& zone : zones) {
    // The name goes onto rndc's command line: only a name that passes the validator may.
    auto name = zonevalidate::Normalize(zone);
    if (!name) {
      continue;
    }
    // With BIND's control channel hung, each run waits out its full time limit; a stop must not
    // wait for all of them. A skipped zone is fetched at its next refresh, or by the next
    // commit that touches it.
    if (stop.stop_requested()) {
      ++skipped;
      continue;
    }
    if (auto st = rndc(rndcPath, {"retransfer", *name}); !st) {
      logging::Printf("[writer] rndc retransfer {}: {}", zone, st.error());
      ++failed;
    } else {
      ++ok;
    }
  }
  if (skipped > 0) {
    logging::Printf("[writer] shutting down: skipped {} retransfer(s) not yet started", skipped);
  }
  if (failed > 0) {
    logging::Printf("[writer] retransfer complete: {} ok, {} failed", ok, failed);
  }
}

}  // namespace mhaven::bind
