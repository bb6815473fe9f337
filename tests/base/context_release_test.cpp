#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/context.h"

using namespace vorlo;
using namespace std::chrono_literals;

// Releasing a registration whose callback is running on another thread waits for it, so the
// callback may safely touch state owned by the releasing code.
TEST(Context, ReleaseWaitsForARunningCallback) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<bool> started{false}, finished{false};
  auto reg = std::make_unique<Context::Registration>(ctx.OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  }));
  std::thread canceller([&] { ctx.Cancel(); });
  while (!started) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished.load());
  canceller.join();

  // A callback may release its own registration without waiting for itself.
  Context ctx2 = Context::Background().WithCancel();
  Context::Registration self;
  self = ctx2.OnCancel([&] { self.Release(); });
  ctx2.Cancel();
  EXPECT_TRUE(ctx2.Done());
}
