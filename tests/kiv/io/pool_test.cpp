#include "kiv/io/pool.h"

#include <gtest/gtest.h>

#include <vector>

using namespace kiv::io;

namespace {

TEST(BufferPool, ReusesAndBoundsIdleBuffers) {
  BufferPool pool;
  uint8_t* p;
  {
    auto b = pool.Get(100);
    EXPECT_EQ(b.size(), 100u);
    p = b.span().data();
  }
  EXPECT_EQ(pool.Idle(100), 1u);
  auto again = pool.Get(100);
  EXPECT_EQ(again.span().data(), p);
  EXPECT_EQ(pool.Idle(100), 0u);
  std::vector<PooledBuffer> many;
  for (size_t i = 0; i < BufferPool::kMaxIdlePerSize + 10; ++i) many.push_back(pool.Get(8));
  many.clear();
  EXPECT_EQ(pool.Idle(8), BufferPool::kMaxIdlePerSize);
  // Large buffers are bounded by bytes: a burst's buffers do not stay.
  const size_t big = 256 * 1024;
  for (size_t i = 0; i < 10; ++i) many.push_back(pool.Get(big));
  many.clear();
  EXPECT_EQ(pool.Idle(big), BufferPool::kMaxIdleBytesPerSize / big);
  // Once quiet, nothing stays; the pool works as before afterwards.
  pool.DropIdle();
  EXPECT_EQ(pool.Idle(big), 0u);
  EXPECT_EQ(pool.Idle(8), 0u);
  { auto b = pool.Get(8); }
  EXPECT_EQ(pool.Idle(8), 1u);
}

}  // namespace
