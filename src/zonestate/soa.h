#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The master's own serial for a zone: one SOA query over UDP, answered or timed out. Used only
// where a zone's refreshes fail, or when the operator asks, and then at a bounded rate, so that a
// node of a million zones never floods its masters.
namespace mhaven::zonestate {

struct SoaQuestion {
  std::string zone;
  std::string master;  // an IPv4 or IPv6 address
};

struct SoaAnswer {
  std::optional<std::uint32_t> serial;
  std::string error;  // why there is no serial: "timed out", "REFUSED", ...
};

struct SoaOptions {
  int port = 53;
  std::chrono::milliseconds timeout{2000};
  // Queries sent per second, at most.
  int perSecond = 100;
};

// Asks each master for its zone's SOA, the answers in the order of `questions`. Never fails as a
// whole: a socket that cannot be opened is every answer's error.
std::vector<SoaAnswer> AskSerials(std::span<const SoaQuestion> questions, const SoaOptions& opts);

// The DNS query for `zone`'s SOA with id `id`, recursion not desired; for tests.
std::string SoaQuery(const std::string& zone, std::uint16_t id);
// The serial of an answer to SoaQuery(zone, id), or why there is none.
SoaAnswer ReadSoaAnswer(std::string_view packet, const std::string& zone, std::uint16_t id);

}  // namespace mhaven::zonestate
