// The bulk path of the commands to BIND (runtime activation's zone commands, every mode's
// retransfers): BIND's control channel spoken from the daemon, many commands over one
// connection, instead of one rndc process (25–30 ms) per command.
#include <algorithm>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/clock.h"
#include "common/format.h"
#include "bind/control_channel.h"
#include "logging/logging.h"
#include "bind/runtime.h"

namespace mhaven::bind {

namespace {

class ChannelControl : public BindControl {
 public:
  ChannelControl(control::Endpoint ep, std::string rndcPath, Clock& clock, std::string_view topic)
      : channel_(std::move(ep), kRndcTimeout),
        rndc_(NewRndcControl(std::move(rndcPath))),
        clock_(clock),
        topic_(topic) {}

  std::vector<ControlReply> Send(const std::vector<ControlCommand>& commands) override {
    return SendUntilStopped(commands, {});
  }

  std::vector<ControlReply> SendUntilStopped(const std::vector<ControlCommand>& commands,
                                             std::stop_token stop) override {
    if (commands.empty() || stop.stop_requested()) {
      return {};
    }
    if (rndcUntil_ && clock_.Now() < *rndcUntil_) {
      return rndc_->SendUntilStopped(commands, stop);
    }
    if (auto opened = channel_.Open(); !opened) {
      // rndc may know a way to BIND that this client does not (a server statement of its own,
      // another key), or the channel only stalled: if rndc gets an answer, it takes over until
      // the channel is tried again.
      if (rndc_->Send({{"status"}}).front().ok) {
        // A channel that failed again at its first try after a pause is given a longer one.
        retryAfter_ = rndcUntil_ ? std::min(retryAfter_ * 2, kChannelRetryMax) : kChannelRetryFirst;
        rndcUntil_ = clock_.Now() + retryAfter_;
        logging::Printf(
            "[{}] BIND's control channel failed ({}) where rndc succeeded: one rndc process "
            "per command; the channel is tried again in {}",
            topic_, opened.error(), FormatDuration(retryAfter_));
        return rndc_->SendUntilStopped(commands, stop);
      }
      // BIND is not reachable at all: each command would only wait for the same failure.
      return std::vector<ControlReply>(commands.size(),
                                       ControlReply{false, opened.error().message()});
    }
    if (rndcUntil_) {
      rndcUntil_.reset();
      logging::Printf("[{}] BIND's control channel answers again: commands go over it again", topic_);
    }
    std::vector<ControlReply> out;
    out.reserve(commands.size());
    for (const auto& cmd : commands) {
      if (stop.stop_requested()) {
        break;
      }
      // The command text as rndc builds it from its arguments.
      const std::string text = fmt::format("{}", fmt::join(cmd, " "));
      const bool reused = channel_.Connected();
      auto r = channel_.Command(text);
      if (!r && reused) {
        // BIND may have closed a connection it had served: one more try on a fresh one. What is
        // sent here is safe to run twice ("already exists" and "not found" count as done).
        r = channel_.Command(text);
      }
      if (r) {
        out.push_back({r->ok, std::move(r->text)});
      } else {
        out.push_back({false, r.error().message()});
      }
    }
    // No connection is left open between ticks.
    channel_.Close();
    return out;
  }

 private:
  control::Channel channel_;
  std::unique_ptr<BindControl> rndc_;
  Clock& clock_;
  std::string topic_;
  // Set while rndc stands in for the channel: when the channel is tried again.
  std::optional<Clock::time_point> rndcUntil_;
  std::chrono::seconds retryAfter_{kChannelRetryFirst};
};

}  // namespace

std::unique_ptr<BindControl> NewChannelControl(control::Endpoint endpoint, std::string rndcPath,
                                               Clock& clock, std::string_view topic) {
  return std::make_unique<ChannelControl>(std::move(endpoint), std::move(rndcPath), clock, topic);
}

std::unique_ptr<BindControl> NewBindControl(const std::string& rndcPath, std::string_view topic) {
  // A configured rndc other than the packaged one may be a wrapper with its own server or key:
  // it is used as it is.
  if (rndcPath != kPackagedRndc) {
    logging::Printf("[{}] rndc_path is {}: one rndc process per command", topic, rndcPath);
    return NewRndcControl(rndcPath);
  }
  auto ep = control::FindEndpoint(std::string(kRndcConf), std::string(kRndcKey));
  if (!ep) {
    logging::Printf(
        "[{}] BIND's control channel cannot be spoken directly ({}); one rndc process per "
        "command",
        topic, ep.error());
    return NewRndcControl(rndcPath);
  }
  logging::Printf("[{}] commands go over BIND's control channel at {}#{} (key {})", topic,
                  ep->address, ep->port, Quote(ep->key.name));
  return NewChannelControl(std::move(*ep), rndcPath, RealClock(), topic);
}

}  // namespace mhaven::bind
