#pragma once

#include <cstdint>

namespace mhaven {

// The program's source of random numbers: back-off jitter, the choice among fallback resolvers
// and the names of temporary files. Not for secrets.
class Random {
 public:
  virtual ~Random() = default;
  // Uniform over all 64-bit values.
  virtual std::uint64_t Uint64() = 0;

  // Uniform in [0, n); 0 when n is below 2.
  std::int64_t Int63n(std::int64_t n);
  int Intn(int n) { return static_cast<int>(Int63n(n)); }
};

// A generator seeded from the kernel's random source (the time of day when that fails); safe to
// use from several threads.
Random& SystemRandom();

}  // namespace mhaven
