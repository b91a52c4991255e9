#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/random.h"
#include "config/config.h"
#include "controller/client.h"
#include "bind/healthcheck.h"
#include "netx/netx.h"
#include "node/node.h"
#include "status/status.h"

// What the program takes from the machine, built once by the entry and handed to each part as
// the piece it uses. Tests build the pieces themselves.
namespace mhaven::host {

struct Host {
  Clock* clock = nullptr;
  Random* random = nullptr;
  // Tried in order for the one-daemon lock.
  std::vector<std::string> lockDirs;
  // Writes the status files; its directory also takes the operator's removal approval.
  std::shared_ptr<status::Writer> status;
  // The resolver configuration, the fallback resolvers and the trust store.
  netx::HostParts net;
  // The health check's commands and probes, where BIND's files are and how its checker is found.
  bind::HostParts dns;
  // /etc, the program's own path and the `which` lookup, for finding and loading the
  // configuration.
  config::HostParts config;

  node::HostParts Node() const { return {clock, status, dns}; }
  controller::HostParts Controller() const {
    return {clock, random, controller::PhasedHTTPClients(net)};
  }
};

// The machine this process runs on: the real clocks and random source, /run/marlhaven, and the
// lock directories of the environment as it is now.
Host Real();

}  // namespace mhaven::host
