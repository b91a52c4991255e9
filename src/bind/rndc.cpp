#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/format.h"
#include "common/process.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "bind/runtime.h"
#include "bind/writer.h"
#include "zonevalidate/zonevalidate.h"

namespace mhaven::bind {

Status rndc(const std::string& path, const std::vector<std::string>& args,
            std::chrono::nanoseconds timeout, bool* timedOut,
            const std::function<void()>& whileRunning) {
  if (timedOut != nullptr) {
    *timedOut = false;
  }
  if (unicode::TrimSpace(path).empty()) {
    return Fail("rndc path empty");
  }
  // rndc reports its complaints on standard error; standard output only carries chatter.
  proc::Command cmd{path, args, timeout, proc::Capture::kStderr};
  cmd.whileRunning = whileRunning;
  const proc::Outcome out = proc::Run(cmd);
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
  // rndc gives up by itself when BIND has not answered within a minute (a wait no option of
  // BIND 9.18's rndc changes): the command was sent, and BIND may be at work on it still.
  if (timedOut != nullptr && complaint.ends_with(kRndcNoAnswer)) {
    *timedOut = true;
  }
  if (complaint.empty()) {
    return Fail(*out.error);
  }
  return Failf("rndc error: {} ({})", *out.error, complaint);
}

namespace {

// rndc run by `rndc`, one process a command: its failures read as that function words them.
class RndcProcess : public BindControl {
 public:
  explicit RndcProcess(const std::string& path) : path_(path) {}

  std::vector<ControlReply> Send(const std::vector<ControlCommand>& commands) override {
    return SendUntilStopped(commands, {});
  }

  std::vector<ControlReply> SendUntilStopped(const std::vector<ControlCommand>& commands,
                                             std::stop_token stop) override {
    std::vector<ControlReply> out;
    for (const auto& cmd : commands) {
      if (stop.stop_requested()) {
        break;
      }
      auto st = rndc(path_, cmd);
      out.push_back(st ? ControlReply{true, ""} : ControlReply{false, st.error().message()});
    }
    return out;
  }

 private:
  const std::string& path_;
};

}  // namespace

void Retransfer(const std::string& rndcPath, const std::vector<std::string>& zones,
                std::stop_token stop) {
  RndcProcess control(rndcPath);
  Retransfer(control, zones, stop);
}

void Retransfer(BindControl& control, const std::vector<std::string>& zones, std::stop_token stop,
                const std::unordered_set<std::string>* skip) {
  std::vector<ControlCommand> commands;
  std::vector<const std::string*> asPassed;
  for (const auto& zone : zones) {
    // The name goes onto rndc's command line: only a name that passes the validator may.
    auto name = zonevalidate::Normalize(zone);
    if (!name || (skip != nullptr && skip->contains(*name))) {
      continue;
    }
    commands.push_back({"retransfer", std::move(*name)});
    asPassed.push_back(&zone);
  }
  if (commands.empty()) {
    return;
  }
  // With BIND's control channel hung, each rndc run waits out its full time limit; a stop must
  // not wait for all of them. A skipped zone is fetched at its next refresh, or by the next
  // commit that touches it.
  const auto replies = control.SendUntilStopped(commands, stop);
  std::size_t ok = 0;
  std::size_t failed = 0;
  for (std::size_t i = 0; i < replies.size() && i < commands.size(); ++i) {
    if (replies[i].ok) {
      ++ok;
      continue;
    }
    logging::Printf("[writer] rndc retransfer {}: {}", *asPassed[i], replies[i].text);
    ++failed;
  }
  const std::size_t skipped = commands.size() - std::min(replies.size(), commands.size());
  if (skipped > 0) {
    logging::Printf("[writer] shutting down: skipped {} retransfer(s) not yet started", skipped);
  }
  if (failed > 0) {
    logging::Printf("[writer] retransfer complete: {} ok, {} failed", ok, failed);
  }
}

}  // namespace mhaven::bind
