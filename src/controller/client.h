#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/random.h"
#include "config/config.h"
#include "controller/api.h"
#include "controller/decode.h"
#include "netx/netx.h"

namespace mhaven::controller {

using Params = std::map<std::string, std::string>;

class Client;

// Makes the HTTP client of a configured controller client (its bind address, limits and
// certificate checks).
using HTTPClientFactory = std::function<std::unique_ptr<netx::HTTPClient>(const Client& c)>;

// What a controller client takes from the machine.
struct HostParts {
  // Waits between attempts.
  Clock* clock = nullptr;
  // The back-off's jitter.
  Random* random = nullptr;
  HTTPClientFactory newHTTPClient;
};

// netx's HTTPS client with a limit per phase, resolving and checking certificates as `net` says.
HTTPClientFactory PhasedHTTPClients(netx::HostParts net);

// Never fails. Logs a warning when certificate checks are off.
std::unique_ptr<Client> NewFromConfig(config::Config cfg, const HostParts& host);

// The controller client: every request to the controller goes through `request`, which retries,
// limits the answer's size and turns failures into operator messages. One caller at a time.
class Client final : public Api {
 public:
  explicit Client(HostParts host) : host_(std::move(host)) {}

  std::string ControllerHost;
  std::string Token;
  std::string BindIP;
  bool AllowInsecureTLS = false;
  std::chrono::nanoseconds Timeout{0};
  std::chrono::nanoseconds ConnectTimeout{0};
  std::chrono::nanoseconds ReadTimeout{0};
  std::chrono::nanoseconds WriteTimeout{0};
  std::string UserAgent;

  // Keeps `UserAgent` when `text` is blank.
  void SetUserAgent(std::string_view text);

  Result<std::vector<Server>> FetchAgents() override;
  Result<std::vector<Zone>> FetchAgentZones(const std::string& serverName) override;
  Result<std::vector<Change>> FetchChanges() override;
  Result<std::vector<Excluded>> FetchExcluded() override;
  Status SendZonesCount(std::int64_t count) override;
  Status SendVersion(const std::string& version) override;
  Result<std::string> SendLastSeenMsg() override;

  // One controller call: up to four attempts with back-off; the body on success.
  Result<std::string> request(const std::string& method, const std::string& path,
                              const std::optional<Params>& params = std::nullopt);

 private:
  friend std::unique_ptr<Client> NewFromConfig(config::Config cfg, const HostParts& host);
  HostParts host_;
  // Made from the settings above at the first request.
  std::unique_ptr<netx::HTTPClient> httpc;
};

// The product token sent when no User-Agent was set.
inline constexpr std::string_view kDefaultUserAgent = "mhavennode-client/1.0";

// Attempts per request and the back-off between them.
inline constexpr int kAttempts = 4;
inline constexpr std::chrono::milliseconds kBackoffBase{150};
inline constexpr std::chrono::seconds kBackoffCap{3};

// --- Pieces of a request, exposed for tests -----------------------------------------------------

// application/x-www-form-urlencoded, pairs sorted by name.
std::string encodeForm(const Params& params);
// Exactly one leading "/".
std::string normalizePath(std::string_view path);
// The largest zone list of one agent: a million zones at about 62 bytes a record, twice over.
inline constexpr std::size_t kZoneListLimit = 128 * 1024 * 1024;
// The largest answer accepted for a normalised path.
std::size_t bodyLimitFor(std::string_view normalizedPath);
// The answer as delivered, or the read error, or the limit error when it went past `limit`.
Result<std::string> readBodyWithLimit(netx::Response&& resp, std::size_t limit,
                                      const std::string& url);

// --- Operator messages for failures ---------------------------------------------------------------

// An exchange that produced no response. An empty failure gives an empty error.
// Decided on the failure's kind alone: its text goes into the message as it is.
Error classifyNetError(const netx::NetFailure& failure, std::string_view host,
                       std::string_view method, std::string_view path);
// An answer with an unexpected status.
Error classifyHTTPError(int status, std::string_view body, std::string_view host,
                        std::string_view path);

}  // namespace mhaven::controller
