/*
 * Recycles byte buffers through per-size free lists that share one mutex. A request takes an idle
 * buffer of exactly that size or allocates one, and the returned handle remembers its pool.
 * Releasing or destroying the handle offers the memory back, where it is kept or freed depending
 * on how much of that size is already idle.
 */
#include "kiv/io/pool.h"

#include <map>
#include <mutex>
#include <vector>

namespace kiv::io {

struct BufferPool::Impl {
  mutable std::mutex mu;
  std::map<size_t, std::vector<std::unique_ptr<uint8_t[]>>> idle;
};

BufferPool::BufferPool() : impl_(std::make_unique<Impl>()) {}
BufferPool::~BufferPool() = default;

BufferPool& BufferPool::Default() {
  static BufferPool* pool = new BufferPool;
  return *pool;
}

PooledBuffer BufferPool::Get(size_t size) {
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->idle.find(size);
    // A list may exist but be empty, because taking the last buffer leaves its map entry behind.
    if (it != impl_->idle.end() && !it->second.empty()) {
      auto buf = std::move(it->second.back());
      it->second.pop_back();
      return PooledBuffer(this, std::move(buf), size);
    }
  }
  return PooledBuffer(this, std::unique_ptr<uint8_t[]>(new uint8_t[size]), size);
}

size_t BufferPool::Idle(size_t size) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->idle.find(size);
  return it == impl_->idle.end() ? 0 : it->second.size();
}

void BufferPool::DropIdle() {
  // Declared outside the locked block, so the buffers are freed after the mutex is released and
  // other threads don't wait for it.
  std::map<size_t, std::vector<std::unique_ptr<uint8_t[]>>> dropped;
  {
    std::lock_guard lock(impl_->mu);
    dropped.swap(impl_->idle);
  }
}

void BufferPool::Put(std::unique_ptr<uint8_t[]> buf, size_t size) {
  std::lock_guard lock(impl_->mu);
  auto& list = impl_->idle[size];
  // Both limits must hold: 256 KiB buffers stop at 4 (1 MiB), while 1 KiB buffers stop at 64 by
  // count. A refused buffer is freed with the parameter.
  if (list.size() < kMaxIdlePerSize && (list.size() + 1) * size <= kMaxIdleBytesPerSize) {
    list.push_back(std::move(buf));
  }
}

PooledBuffer::PooledBuffer(PooledBuffer&& o) noexcept
    : pool_(o.pool_), data_(std::move(o.data_)), size_(o.size_) {
  o.pool_ = nullptr;
  o.size_ = 0;
}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& o) noexcept {
  // Without this check, a self-move would release the buffer and then copy the emptied fields.
  if (this != &o) {
    Release();
    pool_ = o.pool_;
    data_ = std::move(o.data_);
    size_ = o.size_;
    o.pool_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

void PooledBuffer::Release() {
  if (pool_ != nullptr && data_) pool_->Put(std::move(data_), size_);
  pool_ = nullptr;
  data_.reset();
  size_ = 0;
}

}  // namespace kiv::io
