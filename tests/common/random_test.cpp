/*
 * Draws from SystemRandom and checks that Intn(4) stays in [0, 4) and shows all four values in 400
 * draws, that a bound of 1 gives 0, and that Int63n stays within 2^40.
 */
#include "common/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace mhaven {
namespace {

TEST(Random, DrawsCoverTheRangeAndStayInside) {
  std::set<int> seen;
  for (int i = 0; i < 400; ++i) {
    const int v = SystemRandom().Intn(4);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 4);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(SystemRandom().Intn(1), 0);
  EXPECT_EQ(SystemRandom().Int63n(1), 0);
  for (int i = 0; i < 100; ++i) {
    const auto v = SystemRandom().Int63n(std::int64_t{1} << 40);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, std::int64_t{1} << 40);
  }
}

}  // namespace
}  // namespace mhaven
