#pragma once

#include <cstdint>
#include <string>

namespace mhaven::controller {

// One agent: a master DNS server known to the controller.
struct Server {
  std::string ID;
  std::string Name;
  std::string IP;
};

// One zone of one agent, with the time it was added to that agent.
struct Zone {
  std::string Name;
  std::int64_t InsertUnix = 0;
};

// One entry of the change feed.
struct Change {
  std::int64_t ID = 0;
  std::string ServerName;
  std::string Action;
  std::string Zone;
  std::int64_t Timestamp = 0;
};

// One excluded (agent, zone) pair.
struct Excluded {
  std::string Server;
  std::string Zone;
  std::int64_t InsertUnix = 0;
};

}  // namespace mhaven::controller
