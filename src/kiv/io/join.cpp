#include "kiv/io/join.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/io/pool.h"
#include "kiv/io/reclaim.h"

namespace kiv::io {

namespace {

struct Direction {
  int64_t count = 0;
  Error err;
};

// A direction that runs as a task of its own, and how the relay learns that it ended.
struct SpawnedDirection {
  explicit SpawnedDirection(const asio::any_io_executor& ex)
      : wake(ex, std::chrono::steady_clock::time_point::max()) {}
  Direction d;
  bool ended = false;
  asio::steady_timer wake;
};

// While a relay waits for its source: what arrives goes to the destination at once where the
// destination takes it without waiting, and counts as copied.
class WriteNowSink final : public LentSink {
 public:
  WriteNowSink(Conn& dst, Direction& d) : dst_(dst), d_(d) {}
  size_t Take(std::span<const std::span<const uint8_t>> pieces) override {
    size_t n = dst_.WriteNow(pieces);
    d_.count += static_cast<int64_t>(n);
    return n;
  }

 private:
  Conn& dst_;
  Direction& d_;
};

// Offers a sink for as long as it lives (also when the waiting frame is destroyed unresumed).
class SinkOffer {
 public:
  SinkOffer(Conn& src, LentSink& sink) : src_(src) { src_.SetSink(&sink); }
  ~SinkOffer() { src_.SetSink(nullptr); }
  SinkOffer(const SinkOffer&) = delete;
  SinkOffer& operator=(const SinkOffer&) = delete;

 private:
  Conn& src_;
};

// Copies from a source that keeps what it received in buffers of its own (a multiplexed stream)
// into `dst` until one of them fails, then closes both. The source's buffers go to the
// destination from where they are, and the relay holds no buffer at all.
asio::awaitable<void> CopyLent(ConnPtr dst, ConnPtr src, std::shared_ptr<Direction> d) {
  std::array<std::span<const uint8_t>, kRelayLendPieces> lent;
  WriteNowSink sink(*dst, *d);
  try {
    for (;;) {
      size_t k = src->Lend(lent);
      if (k == 0) {
        // Nothing buffered: wait without a buffer (what the destination takes at once goes to it
        // meanwhile), then take what is left.
        std::optional<SinkOffer> offer(std::in_place, *src, sink);
        auto ready = co_await src->WaitReadable();
        offer.reset();
        if (!ready) {
          d->err = ready.error();
          break;
        }
        k = src->Lend(lent);
      }
      if (k == 0) {
        // Readable with nothing buffered: the source ended, and a read says how.
        uint8_t probe[1];
        auto n = co_await src->ReadSome(probe);
        if (!n) {
          if (!vorlo::Is(n.error(), vorlo::ErrEOF)) d->err = n.error();
          break;
        }
        auto w = co_await dst->Write(std::span<const uint8_t>(probe, *n));
        if (!w) {
          d->err = w.error();
          break;
        }
        d->count += static_cast<int64_t>(*w);
        continue;
      }
      size_t total = 0;
      for (size_t i = 0; i < k; ++i) total += lent[i].size();
      auto w = co_await dst->WriteGather(std::span<const std::span<const uint8_t>>(lent.data(), k));
      src->ConsumeLent(w ? *w : 0);
      if (!w) {
        d->err = w.error();
        break;
      }
      d->count += static_cast<int64_t>(*w);
      if (*w != total) {
        d->err = vorlo::ErrShortWrite;
        break;
      }
    }
  } catch (const std::exception& e) {
    // A stream that throws ends the copy like any other failure.
    d->err = Error::New(e.what());
  }
  src->Close();
  dst->Close();
}

// Copies from `src` (read into buffers of the relay's: a socket, a TLS connection) into `dst`
// until one of them fails, then closes both.
asio::awaitable<void> CopyRead(ConnPtr dst, ConnPtr src, std::shared_ptr<Direction> d) {
  auto ex = co_await asio::this_coro::executor;
  PooledBuffer small;
  PooledBuffer large;
  // Where the source waits best in a read (a socket), an idle relay waits with this buffer; a
  // source that waits with WaitReadable needs none.
  std::unique_ptr<uint8_t[]> idle;
  if (src->PrefersSmallReadToWait()) idle.reset(new uint8_t[kRelayIdleBufferSize]);
  // Reads in a row that did not fill the small buffer (nothing read yet counts as two): from two
  // on, the source trickles or is idle, and the next read may wait a long time.
  int trickle = 2;
  try {
    for (;;) {
      // An idle relay holds no pool buffer: where the source can tell that a read would wait,
      // wait for data first and take a buffer only once there is something to copy; a socket is
      // read into the relay's own idle buffer instead. Not during or right after bulk data,
      // where one short read is common: a multiplexed stream would then have to buffer each
      // frame before the copy (a reader waiting with a buffer takes the frame straight into it),
      // which cost up to a fifth more CPU per GiB.
      bool use_idle = false;
      if (trickle >= 2 && large.size() == 0) {
        if (idle) {
          small.Release();
          use_idle = true;
        } else if (src->ReadableNow() == size_t{0}) {
          small.Release();
          auto ready = co_await src->WaitReadable();
          if (!ready) {
            d->err = ready.error();
            break;
          }
        }
      }
      if (!use_idle && large.size() == 0 && small.size() == 0) small = BufferPool::Default().Get(kRelayBufferSize);
      std::span<uint8_t> space = use_idle ? std::span<uint8_t>(idle.get(), kRelayIdleBufferSize) : large.size() > 0 ? large.span() : small.span();
      auto n = co_await src->ReadSome(space);
      if (!n) {
        if (!vorlo::Is(n.error(), vorlo::ErrEOF)) d->err = n.error();
        break;
      }
      if (*n == 0) continue;
      if (use_idle) {
        // Filled: more is likely waiting, read on with a pool buffer.
        trickle = *n < space.size() ? 2 : 0;
      } else {
        trickle = large.size() == 0 && *n < space.size() ? std::min(trickle + 1, 2) : 0;
      }
      std::span<const uint8_t> chunk = space.first(*n);
      auto w = co_await dst->Write(chunk);
      if (!w) {
        d->err = w.error();
        break;
      }
      d->count += static_cast<int64_t>(*w);
      if (*w != *n) {
        d->err = vorlo::ErrShortWrite;
        break;
      }
      if (use_idle) continue;
      // A full read means more is waiting: read big. A read that took less than half of the
      // large buffer means the source is drained for now, and the next read may wait a long
      // time: do not hold the large buffer (its pages are resident) while idle.
      if (large.size() == 0 && *n == space.size()) {
        small.Release();
        large = BufferPool::Default().Get(kRelayLargeBufferSize);
        MemoryReclaimer::Busy();
      } else if (large.size() > 0 && (*n < kRelayLargeBufferSize / 2 || src->ReadableNow() == size_t{0})) {
        // A burst that ends on a full read would otherwise keep the large buffer through the
        // wait that follows.
        large.Release();
        MemoryReclaimer::Quiet(ex);
      }
    }
  } catch (const std::exception& e) {
    // A stream that throws ends the copy like any other failure.
    d->err = Error::New(e.what());
  }
  large.Release();
  small.Release();
  src->Close();
  dst->Close();
}

asio::awaitable<void> Copy(ConnPtr dst, ConnPtr src, std::shared_ptr<Direction> d) {
  return src->Lends() ? CopyLent(std::move(dst), std::move(src), std::move(d))
                      : CopyRead(std::move(dst), std::move(src), std::move(d));
}

}  // namespace

asio::awaitable<JoinResult> Join(ConnPtr first, ConnPtr second) {
  auto ex = co_await asio::this_coro::executor;
  RelayActivity activity(ex);
  auto d0 = std::make_shared<Direction>();
  // Direction 1 is a task of its own; direction 0 runs in this coroutine (one task and one frame
  // fewer per relay than running both as tasks), which then waits for direction 1 to end.
  auto d1 = std::make_shared<SpawnedDirection>(ex);
  asio::co_spawn(ex, Copy(second, first, std::shared_ptr<Direction>(d1, &d1->d)),
                 [d1](std::exception_ptr) {  // Copy catches everything itself
                   d1->ended = true;
                   d1->wake.cancel();
                 });
  co_await Copy(first, second, d0);
  while (!d1->ended) co_await d1->wake.async_wait(asio::as_tuple(asio::use_awaitable));

  JoinResult r;
  r.inCount = d0->count;
  r.outCount = d1->d.count;
  if (d0->err) r.errors.push_back(d0->err);
  if (d1->d.err) r.errors.push_back(d1->d.err);
  co_return r;
}

}  // namespace kiv::io
