// Asio, Asio SSL and Beast are compiled once, here, for the whole program.
#include <boost/asio/detail/config.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL)
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/object_pool.hpp>

// The epoll reactor keeps one record per registered socket (about 170 bytes) and reuses it for
// later sockets; it frees none while the event loop lives. Allocated one at a time, these records
// land between each connection's other allocations, so once a crowd of connections has closed,
// every record pins a page of otherwise free memory (about 4 KiB kept per connection of the
// peak). They come from blocks of their own instead, so the pages the connections used can go
// back to the system.
namespace boost::asio::detail {

namespace {

class DescriptorRecords {
 public:
  using Record = epoll_reactor::descriptor_state;

  static DescriptorRecords& Get() {
    static DescriptorRecords* r = new DescriptorRecords;  // records may outlive static objects
    return *r;
  }

  void* Take() {
    std::lock_guard lk(mu_);
    if (!free_) Grow();
    Slot* s = free_;
    free_ = s->next;
    ++live_;
    return s;
  }

  void Give(void* p) {
    std::lock_guard lk(mu_);
    auto* s = static_cast<Slot*>(p);
    s->next = free_;
    free_ = s;
    if (--live_ == 0) {  // every event loop is gone: hand the blocks back
      free_ = nullptr;
      blocks_.clear();
    }
  }

 private:
  union Slot {
    Slot* next;
    alignas(Record) std::byte storage[sizeof(Record)];
  };
  static constexpr size_t kPerBlock = 64;

  void Grow() {
    blocks_.push_back(std::make_unique<Slot[]>(kPerBlock));
    Slot* b = blocks_.back().get();
    for (size_t i = kPerBlock; i-- > 0;) {
      b[i].next = free_;
      free_ = &b[i];
    }
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<Slot[]>> blocks_;
  Slot* free_ = nullptr;
  size_t live_ = 0;
};

}  // namespace

template <>
epoll_reactor::descriptor_state* object_pool_access::create<epoll_reactor::descriptor_state, bool>(
    bool locking) {
  auto& records = DescriptorRecords::Get();
  void* p = records.Take();
  try {
    return new (p) epoll_reactor::descriptor_state(locking);
  } catch (...) {
    records.Give(p);
    throw;
  }
}

template <>
void object_pool_access::destroy<epoll_reactor::descriptor_state>(
    epoll_reactor::descriptor_state* o) {
  o->~descriptor_state();
  DescriptorRecords::Get().Give(o);
}

}  // namespace boost::asio::detail
#endif  // BOOST_ASIO_HAS_EPOLL

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
