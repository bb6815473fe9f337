// A process-wide pool of reusable byte buffers, so relays do not allocate copy buffers anew.
//
// Buffers are grouped by size; the pool keeps at most kMaxIdlePerSize idle buffers of each size,
// and no more than kMaxIdleBytesPerSize bytes of them, and frees the rest as they come back, so
// that memory used by a burst goes back once it is over. Safe for use from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kiv::io {

class PooledBuffer;

class BufferPool {
 public:
  static constexpr size_t kMaxIdlePerSize = 64;
  static constexpr size_t kMaxIdleBytesPerSize = 1024 * 1024;

  BufferPool();
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // The shared pool (never destroyed, so buffers may come back during shutdown).
  static BufferPool& Default();

  // A buffer of exactly `size` bytes (contents unspecified).
  PooledBuffer Get(size_t size);
  // Number of idle buffers of `size` currently kept.
  size_t Idle(size_t size) const;
  // Frees every idle buffer (the relays have gone quiet: keep nothing resident for them).
  void DropIdle();

 private:
  friend class PooledBuffer;
  void Put(std::unique_ptr<uint8_t[]> buf, size_t size);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A buffer on loan from a pool; goes back on Release() or destruction.
class PooledBuffer {
 public:
  PooledBuffer() = default;
  PooledBuffer(PooledBuffer&& o) noexcept;
  PooledBuffer& operator=(PooledBuffer&& o) noexcept;
  ~PooledBuffer() { Release(); }

  std::span<uint8_t> span() const { return {data_.get(), size_}; }
  size_t size() const { return size_; }
  void Release();

 private:
  friend class BufferPool;
  PooledBuffer(BufferPool* pool, std::unique_ptr<uint8_t[]> data, size_t size)
      : pool_(pool), data_(std::move(data)), size_(size) {}
  BufferPool* pool_ = nullptr;
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

}  // namespace kiv::io
