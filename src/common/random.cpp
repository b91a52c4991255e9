/*
 * SeededRandom is the one implementation behind SystemRandom: a 64-bit Mersenne Twister seeded
 * once, from getrandom or from the wall clock when getrandom returns fewer than 8 bytes, with each
 * draw taken under a mutex. Int63n works with any Random by wrapping it in Bits, so
 * std::uniform_int_distribution pulls 64-bit words from Uint64.
 */
#include "common/random.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <random>
#include <sys/random.h>
#include <sys/types.h>

namespace mhaven {

namespace {

// UniformRandomBitGenerator over a Random, for the standard distributions.
struct Bits {
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()() { return source->Uint64(); }
  Random* source;
};

class SeededRandom final : public Random {
 public:
  SeededRandom() {
    unsigned char b[8];
    std::uint64_t seed = 0;
    if (::getrandom(b, sizeof b, 0) == static_cast<ssize_t>(sizeof b)) {
      // The bytes are assembled little-endian: b[0] ends up as the lowest byte of the seed.
      for (int i = 7; i >= 0; --i) {
        seed = (seed << 8) | b[i];
      }
    } else {
      seed = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
    }
    engine_.seed(seed);
  }

  std::uint64_t Uint64() override {
    std::lock_guard lock(mu_);
    return engine_();
  }

 private:
  std::mutex mu_;
  std::mt19937_64 engine_;
};

}  // namespace

std::int64_t Random::Int63n(std::int64_t n) {
  // Zero and negative bounds land here as well as 1, so the distribution below never gets an empty
  // range.
  if (n <= 1) {
    return 0;
  }
  std::uniform_int_distribution<std::int64_t> dist(0, n - 1);
  Bits bits{this};
  return dist(bits);
}

Random& SystemRandom() {
  // A function-local static, so it is built once, on the first call, even when several threads
  // call at the same time.
  static SeededRandom r;
  return r;
}

}  // namespace mhaven
