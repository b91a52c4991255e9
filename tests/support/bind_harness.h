#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// Drives tests/e2e/bind_harness.sh: two BIND primaries (127.0.0.2, 127.0.0.3) serving the same
// zones with data that tells them apart, and a BIND secondary on 127.0.0.1 whose configuration
// directory is mounted over /etc/bind. Only usable inside the private namespaces of
// support/private_ns.h.
namespace mhaven::testing {

inline constexpr std::string_view kPrimary2 = "127.0.0.2";
inline constexpr std::string_view kPrimary3 = "127.0.0.3";
inline constexpr std::string_view kSecondary = "127.0.0.1";
// The zones include file the secondary's named.conf includes.
inline constexpr std::string_view kZonesFile = "/etc/bind/mhaven-zones.conf";
// Where the operator's own zones go; included by the secondary before the zones file.
inline constexpr std::string_view kOperatorZonesFile = "/etc/bind/named.conf.local";

class BindHarness {
 public:
  // Generates the set-up under `dir` (which must exist) and starts the three servers; the
  // primaries serve `zones` (a.test ... e.test when empty).
  static Result<BindHarness> Start(const std::string& dir, const std::vector<std::string>& zones = {});

  BindHarness(BindHarness&& o) noexcept;
  BindHarness& operator=(BindHarness&&) = delete;
  BindHarness(const BindHarness&) = delete;
  BindHarness& operator=(const BindHarness&) = delete;
  ~BindHarness();

  // Stops the three servers; also done on destruction.
  void Stop();

  const std::string& dir() const { return dir_; }
  // The one-zone template for the secondary, with real line feeds.
  std::string Template() const;
  // The same template as a configuration value: one line, line feeds written as \n.
  std::string TemplateConfigValue() const;
  // The template rendered for one zone, as the daemon would.
  std::string Render(std::string_view zone, std::string_view master) const;
  // Stops the secondary and starts it again from the files on disk; fails when it will not start.
  Status RestartSecondary();
  // The secondary's own log, for failure messages.
  std::string SecondaryLog() const;
  // Puts the zones file's include line into the secondary's named.conf or takes it out; BIND
  // sees it at its next reconfig or start.
  Status SetZonesFileIncluded(bool included) const;
  // Stops and starts the secondary; with `loseAddedZones` its added-zone database is removed
  // while it is down.
  Status RestartSecondary(bool loseAddedZones = false) const;
  // The zones the secondary added at run time, sorted, as its added-zone database lists them
  // ("name master" each).
  std::vector<std::string> AddedZones() const;

 private:
  explicit BindHarness(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
  bool running_ = false;
};

// The short answer of one query as one line (records joined by spaces); "" when none.
std::string Dig(std::string_view server, std::string_view type, std::string_view name);

// The TXT record a primary serves at the apex of each of its zones: "primary 127.0.0.2" quoted.
std::string PrimaryTxt(std::string_view primary);

// Runs the plain `rndc` (it finds the secondary's key under /etc/bind) and returns its failure.
Status Rndc(const std::vector<std::string>& args);

// Polls `done` every `every` until it holds or `timeout` passed; returns whether it held.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every = std::chrono::milliseconds(100));

// Polls the secondary until `name` `type` answers `want`; returns the last answer seen.
std::string WaitForAnswer(std::string_view name, std::string_view type, std::string_view want,
                          std::chrono::milliseconds timeout);

}  // namespace mhaven::testing
