/*
 * Checks that a random sleep is the base time scaled by a ratio between two bounds, in whole
 * milliseconds, repeatable through the seed.
 */
#include "kiv/client/service.h"

#include <gtest/gtest.h>

#include <random>

namespace kiv::client {
namespace {

TEST(ServiceSleep, RandomSleepStaysWithinItsRatios) {
  std::minstd_rand rng(7);
  using std::chrono::milliseconds;
  for (int i = 0; i < 200; ++i) {
    auto quick = RandomSleepDuration(std::chrono::seconds(1), 0, 0.5, rng);
    EXPECT_GE(quick, milliseconds(0));
    EXPECT_LT(quick, milliseconds(500));
    EXPECT_EQ(quick % milliseconds(1), Duration::zero());
    auto jitter = RandomSleepDuration(std::chrono::seconds(4), 0.9, 1.1, rng);
    EXPECT_GE(jitter, milliseconds(3600));
    EXPECT_LT(jitter, milliseconds(4400));
  }
  // Equal ratios leave nothing to draw: 2 s times 0.5 is exactly 1000 ms.
  EXPECT_EQ(RandomSleepDuration(std::chrono::seconds(2), 0.5, 0.5, rng), milliseconds(1000));
}

}  // namespace
}  // namespace kiv::client
