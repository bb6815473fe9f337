#include "kiv/io/reclaim.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/platform/platform.h"

namespace kiv::io {
namespace {

class MemoryReclaimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MemoryReclaimer::SetQuietPeriodForTest(std::chrono::milliseconds(5));
    MemoryReclaimer::SetReleaseForTest([this] { ++releases; });
  }
  void TearDown() override {
    MemoryReclaimer::SetQuietPeriodForTest(std::chrono::milliseconds(1000));
    MemoryReclaimer::SetReleaseForTest([] { vorlo::platform::ReleaseFreeMemory(); });
  }
  int releases = 0;
  asio::io_context ctx;
};

TEST_F(MemoryReclaimerTest, OneReleaseAQuietPeriodAfterManyRelaysEnd) {
  for (int i = 0; i < 50; ++i) RelayActivity r(ctx.get_executor());
  EXPECT_EQ(releases, 0);  // nothing before the period has passed
  ctx.run();               // returns once the one timer has run
  EXPECT_EQ(releases, 1);

  // Quiet again later: released again.
  MemoryReclaimer::Quiet(ctx.get_executor());
  ctx.restart();
  ctx.run();
  EXPECT_EQ(releases, 2);
}

TEST_F(MemoryReclaimerTest, BusyWithinThePeriodPostponesTheRelease) {
  MemoryReclaimer::Quiet(ctx.get_executor());
  MemoryReclaimer::Busy();
  ASSERT_EQ(ctx.run_one(), 1u);  // the first period saw a busy report: it starts another
  EXPECT_EQ(releases, 0);
  ctx.run();
  EXPECT_EQ(releases, 1);
}

TEST_F(MemoryReclaimerTest, AnExecutorThatGoesAwayLeavesNothingStuck) {
  {
    asio::io_context gone;
    MemoryReclaimer::Quiet(gone.get_executor());
  }  // its timer is dropped unrun
  MemoryReclaimer::Quiet(ctx.get_executor());
  ctx.run();
  EXPECT_EQ(releases, 1);
}

}  // namespace
}  // namespace kiv::io
