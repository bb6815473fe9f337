// Stream faults that only show on the wire: FIN ordering under a full write batch, the two stream
// timers, the memory of a drained receive buffer, lending buffered data to a relay (and to a sink
// while it waits), and frames read straight into the stream's buffer.
#include "kiv/mux/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kiv/mux/session.h"
#include "mux_test_util.h"

namespace kiv::mux {
namespace {

using namespace std::chrono_literals;
using testutil::ReadFrameHeader;
using testutil::RunCo;
using testutil::kMaxWindow;
using testutil::TestConfig;
using testutil::Spawn;
using testutil::WriteFrame;

// A Conn whose writes wait while the gate is held, so a test can decide when the session's
// writer gets its next batch onto the wire.
class GatedConn : public testutil::ForwardingConn {
 public:
  explicit GatedConn(ConnPtr inner) : ForwardingConn(std::move(inner)), ev_(inner_->GetExecutor()) {}
  void Hold() { held_ = true; }
  void Release() {
    held_ = false;
    ev_.Notify();
  }
  int blocked = 0;  // writes waiting at the gate now

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override {
    ++blocked;
    while (held_) co_await ev_.Wait();
    --blocked;
    co_return co_await inner_->Write(data);
  }
  void Close() override {
    Release();
    inner_->Close();
  }

 private:
  bool held_ = false;
  Event ev_;
};

// Opens the session's first stream and has the peer acknowledge it; null when the open fails.
asio::awaitable<StreamPtr> OpenAcked(Session& s, Conn& peer) {
  auto st = co_await s.OpenStream();
  if (!st) co_return nullptr;
  co_await WriteFrame(peer, kTypeWindowUpdate, kFlagACK, 1, 0);
  co_return *st;
}

// Waits (by polling the executor) until cond holds, at most `limit`.
template <class C>
asio::awaitable<bool> WaitFor(C cond, std::chrono::milliseconds limit = 5s) {
  auto until = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > until) co_return false;
    co_await testutil::Sleep(2ms);
  }
  co_return true;
}

// Takes a batch of the pool's 16 KiB and 64 KiB buffers (a stream's chunk sizes) and fills them
// with 0xEE: a chunk handed back to the pool too early is among them and gets overwritten.
std::vector<io::PooledBuffer> ScribbleOverPool() {
  std::vector<io::PooledBuffer> v;
  for (size_t size : {size_t(16 * 1024), size_t(64 * 1024)}) {
    for (int i = 0; i < 8; ++i) {
      v.push_back(io::BufferPool::Default().Get(size));
      std::fill(v.back().span().begin(), v.back().span().end(), uint8_t(0xEE));
    }
  }
  return v;
}

// Whether nobody wrote into the scribbled buffers since.
bool Untouched(const std::vector<io::PooledBuffer>& v) {
  for (const auto& b : v) {
    for (uint8_t x : b.span()) {
      if (x != 0xEE) return false;
    }
  }
  return true;
}

// A stream closed while its write is still queued, behind a batch the writer cut short and with
// another stream's data in the queue: the peer must see every byte of the stream before its FIN.
TEST(Stream, FinNeverOvertakesQueuedData) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto p = co_await testutil::TcpPair();
    auto gate = std::make_shared<GatedConn>(p.a);
    auto s = *Session::Client(gate, TestConfig());
    auto raw = p.b;
    auto a = co_await s->OpenStream();
    auto b = co_await s->OpenStream();
    CO_ASSERT_TRUE(a.has_value() && b.has_value());
    // Acknowledge both, granting the full window so that each write goes in one piece.
    co_await WriteFrame(*raw, kTypeWindowUpdate, kFlagACK, 1, kMaxWindow - kInitialStreamWindow);
    co_await WriteFrame(*raw, kTypeWindowUpdate, kFlagACK, 3, kMaxWindow - kInitialStreamWindow);
    CO_ASSERT_TRUE(co_await WaitFor([&] { return (*a)->SendWindow() == kMaxWindow; }));
    CO_ASSERT_TRUE(co_await WaitFor([&] { return (*b)->SendWindow() == kMaxWindow; }));

    // Hold the wire: the writer takes its first batch and waits at the gate with it.
    gate->Hold();
    const size_t kSize = 700 * 1024;  // more than two batches
    auto data_a = testutil::Pattern(kSize, 1);
    auto data_b = testutil::Pattern(kSize, 2);
    bool wrote_a = false, wrote_b = false;
    auto sa = *a, sb = *b;
    auto ex = co_await asio::this_coro::executor;
    Spawn(ex, [sa, &data_a, &wrote_a]() -> asio::awaitable<void> {
      std::span<const uint8_t> d(data_a);
      wrote_a = (co_await sa->Write(d)).has_value();
    });
    Spawn(ex, [sb, &data_b, &wrote_b]() -> asio::awaitable<void> {
      std::span<const uint8_t> d(data_b);
      wrote_b = (co_await sb->Write(d)).has_value();
    });
    CO_ASSERT_TRUE(co_await WaitFor([&] { return gate->blocked == 1; }));
    // Both writes are queued and cut short by the batch; now both streams close.
    sa->Close();
    sb->Close();
    gate->Release();

    // Collect what reaches the peer until both streams have sent FIN.
    std::map<uint32_t, std::vector<uint8_t>> got;
    std::map<uint32_t, bool> fin;
    while (!(fin[1] && fin[3])) {
      auto h = co_await ReadFrameHeader(*raw);
      CO_ASSERT_TRUE(h.has_value());
      if (h->type == kTypeData && h->length > 0) {
        EXPECT_FALSE(fin[h->stream_id]) << "data for stream " << h->stream_id << " after its FIN";
        std::vector<uint8_t> payload(h->length);
        auto r = co_await ReadFull(*raw, payload);
        CO_ASSERT_TRUE(r.has_value());
        auto& v = got[h->stream_id];
        v.insert(v.end(), payload.begin(), payload.end());
      }
      if (h->flags & kFlagFIN) {
        fin[h->stream_id] = true;
        EXPECT_EQ(got[h->stream_id].size(), kSize) << "FIN of stream " << h->stream_id << " came early";
      }
    }
    EXPECT_TRUE(wrote_a);
    EXPECT_TRUE(wrote_b);
    EXPECT_EQ(got[1], data_a);
    EXPECT_EQ(got[3], data_b);
    s->Close();
  });
}

// The open time-out and the close time-out run separately: closing a stream before the peer's ACK
// keeps the open check, and an ACK arriving after our close does not cancel the close reset.
TEST(Stream, OpenAndCloseTimersAreSeparate) {
  struct Case {
    const char* name;
    Clock::duration open_timeout, close_timeout;
    bool ack_after_close;
    bool want_session_closed;  // by the open time-out
    bool want_rst;             // the close time-out reset the stream
  };
  const Case cases[] = {
      {"close before ACK keeps the open time-out", 40ms, 1h, false, true, false},
      {"late ACK keeps the close time-out", 1h, 40ms, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RunCo(io, [&]() -> asio::awaitable<void> {
      Config cfg = TestConfig();
      cfg.stream_open_timeout = c.open_timeout;
      cfg.stream_close_timeout = c.close_timeout;
      auto p = co_await testutil::TcpPair();
      auto s = *Session::Client(p.a, cfg);
      auto st = co_await s->OpenStream();
      CO_ASSERT_TRUE(st.has_value());
      auto h = co_await ReadFrameHeader(*p.b);  // SYN
      CO_ASSERT_TRUE(h.has_value() && h->flags == kFlagSYN);
      (*st)->Close();
      h = co_await ReadFrameHeader(*p.b);
      CO_ASSERT_TRUE(h.has_value());
      EXPECT_EQ(h->flags, kFlagFIN);
      if (c.ack_after_close) co_await WriteFrame(*p.b, kTypeWindowUpdate, kFlagACK, 1, 0);
      if (c.want_session_closed) {
        EXPECT_TRUE(co_await WaitFor([&] { return s->IsClosed(); }));
        EXPECT_TRUE(vorlo::Is(s->CloseError(), vorlo::ErrDeadlineExceeded)) << s->CloseError().Message();
      }
      if (c.want_rst) {
        // Nothing else is queued for this stream, so the next frame is the reset.
        auto rst = co_await ReadFrameHeader(*p.b);
        CO_ASSERT_TRUE(rst.has_value());
        EXPECT_EQ(rst->flags, kFlagRST);
        EXPECT_EQ(rst->stream_id, 1u);
        EXPECT_FALSE(s->IsClosed());
      }
      s->Close();
    });
  }
}

// A stream that buffered a burst nobody read gives the memory back once the reader drains it.
TEST(Stream, DrainedReceiveBufferGivesMemoryBack) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto p = co_await testutil::TcpPair();
    auto s = *Session::Client(p.a, TestConfig());
    auto stream = co_await OpenAcked(*s, *p.b);
    CO_ASSERT_TRUE(stream != nullptr);
    // A 2 MiB burst in 64 KiB frames, while nobody reads.
    const size_t kBurst = 2 * 1024 * 1024;
    auto data = testutil::Pattern(kBurst, 7);
    for (size_t off = 0; off < kBurst; off += 64 * 1024) {
      auto part = std::span<const uint8_t>(data).subspan(off, 64 * 1024);
      co_await WriteFrame(*p.b, kTypeData, 0, 1, uint32_t(part.size()), part);
    }
    CO_ASSERT_TRUE(co_await WaitFor([&] { return stream->Buffered() == kBurst; }));
    EXPECT_GE(stream->BufferCapacity(), kBurst);

    std::vector<uint8_t> out, buf(32 * 1024);
    while (out.size() < kBurst) {
      auto n = co_await stream->ReadSome(buf);
      CO_ASSERT_TRUE(n.has_value());
      out.insert(out.end(), buf.begin(), buf.begin() + ptrdiff_t(*n));
      // Memory goes back as it is read, not only once the whole burst is.
      EXPECT_LE(stream->BufferCapacity(), stream->Buffered() + 128u * 1024);
    }
    EXPECT_EQ(out, data);
    EXPECT_EQ(stream->Buffered(), 0u);
    EXPECT_EQ(stream->BufferCapacity(), 0u) << "a drained buffer is kept";
    s->Close();
  });
}

// A relay takes buffered data straight from the stream's chunks: what it consumes counts as read
// (window granted for exactly that much), the rest is read on from where it stopped, and a close
// during the loan keeps the lent bytes intact until they are handed back.
TEST(Stream, LentChunksStayIntactAndCountAsRead) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto p = co_await testutil::TcpPair();
    auto cfg = TestConfig();
    cfg.max_stream_window_size = kInitialStreamWindow;  // window updates show what was read
    auto s = *Session::Client(p.a, cfg);
    auto stream = co_await OpenAcked(*s, *p.b);
    CO_ASSERT_TRUE(stream != nullptr);
    const size_t kBurst = 200 * 1024;
    auto data = testutil::Pattern(kBurst, 11);
    for (size_t off = 0; off < kBurst; off += 64 * 1024) {
      auto part = std::span<const uint8_t>(data).subspan(off, std::min<size_t>(64 * 1024, kBurst - off));
      co_await WriteFrame(*p.b, kTypeData, 0, 1, uint32_t(part.size()), part);
    }
    CO_ASSERT_TRUE(co_await WaitFor([&] { return stream->Buffered() == kBurst; }));

    auto joined = [](std::span<const std::span<const uint8_t>> pieces) {
      std::vector<uint8_t> v;
      for (auto piece : pieces) v.insert(v.end(), piece.begin(), piece.end());
      return v;
    };
    const size_t kTaken = 130 * 1024;
    std::array<std::span<const uint8_t>, 3> three;
    size_t k = stream->Lend(three);
    CO_ASSERT_TRUE(k == 3u);
    auto first = joined(std::span(three.data(), k));
    CO_ASSERT_TRUE(first.size() >= kTaken);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), data.begin()));
    std::array<std::span<const uint8_t>, 8> more;
    EXPECT_EQ(stream->Lend(more), 0u) << "one loan at a time";
    stream->ConsumeLent(kTaken);
    EXPECT_EQ(stream->Buffered(), kBurst - kTaken);

    // The peer is granted window for what was read, no more and no less.
    const uint32_t expect = kTaken;
    p.b->SetReadDeadline(Clock::now() + 5s);
    bool granted = false;
    while (!granted) {
      auto h = co_await ReadFrameHeader(*p.b);
      CO_ASSERT_TRUE(h.has_value());
      if (h->type == kTypeWindowUpdate && h->flags == 0 && h->stream_id == 1) {
        EXPECT_EQ(h->length, expect);
        granted = true;
      }
    }

    // The rest, lent again: it goes on exactly where the first loan stopped.
    k = stream->Lend(more);
    CO_ASSERT_TRUE(k >= 1u);
    auto rest = joined(std::span(more.data(), k));
    EXPECT_EQ(rest.size(), kBurst - kTaken);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), data.begin() + kTaken));
    // Closed while lent: the chunks must not go back to the pool (where the next stream would
    // write over them) before the loan ends.
    stream->Close();
    auto scribble = ScribbleOverPool();
    EXPECT_EQ(joined(std::span(more.data(), k)), rest) << "lent bytes changed under the borrower";
    stream->ConsumeLent(rest.size());
    EXPECT_EQ(stream->BufferCapacity(), 0u);
    uint8_t b[8];
    auto r = co_await stream->ReadSome(b);
    EXPECT_FALSE(r.has_value());
    s->Close();
  });
}

// A reader waiting in WaitReadable may offer a sink: a frame that arrives meanwhile goes to it at
// once, and what it takes counts as read, in order; the reader wakes only for what the sink left.
// A sink is never handed bytes that are out on loan.
TEST(Stream, ArrivingDataGoesToTheOfferedSinkFirst) {
  struct Sink final : LentSink {
    size_t limit = SIZE_MAX;  // takes at most this much per call
    int calls = 0;
    std::vector<uint8_t> got;
    size_t Take(std::span<const std::span<const uint8_t>> pieces) override {
      ++calls;
      size_t took = 0;
      for (auto piece : pieces) {
        size_t n = std::min(piece.size(), limit - took);
        got.insert(got.end(), piece.begin(), piece.begin() + std::ptrdiff_t(n));
        took += n;
        if (took == limit) break;
      }
      return took;
    }
  };
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto p = co_await testutil::TcpPair();
    auto s = *Session::Client(p.a, TestConfig());
    auto stream = co_await OpenAcked(*s, *p.b);
    CO_ASSERT_TRUE(stream != nullptr);
    auto data = testutil::Pattern(100 * 1024, 5);
    auto part = [&](size_t from, size_t n) { return std::span<const uint8_t>(data).subspan(from, n); };

    Sink sink;
    int woken = 0;
    auto ex = co_await asio::this_coro::executor;
    auto wait = [&]() {
      asio::co_spawn(ex, [&, stream]() -> asio::awaitable<void> {
        stream->SetSink(&sink);
        co_await stream->WaitReadable();
        stream->SetSink(nullptr);
        ++woken;
      }, asio::detached);
    };
    wait();
    // Taken whole: the reader goes on waiting.
    co_await WriteFrame(*p.b, kTypeData, 0, 1, 1000, part(0, 1000));
    CO_ASSERT_TRUE(co_await WaitFor([&] { return sink.got.size() == 1000; }));
    co_await testutil::Sleep(20ms);
    EXPECT_EQ(woken, 0);
    EXPECT_EQ(stream->Buffered(), 0u);
    // Taken in part: the rest waits for the reader, in order.
    sink.limit = 2500;
    co_await WriteFrame(*p.b, kTypeData, 0, 1, 6000, part(1000, 6000));
    CO_ASSERT_TRUE(co_await WaitFor([&] { return woken == 1 && sink.got.size() + stream->Buffered() == 7000; }));
    EXPECT_GT(sink.got.size(), 1000u);
    std::array<std::span<const uint8_t>, 8> lent;
    size_t k = stream->Lend(lent);
    std::vector<uint8_t> all = sink.got;
    for (size_t i = 0; i < k; ++i) all.insert(all.end(), lent[i].begin(), lent[i].end());
    stream->ConsumeLent(stream->Buffered());
    EXPECT_TRUE(all.size() == 7000u && std::equal(all.begin(), all.end(), data.begin()))
        << "bytes lost, repeated or out of order between sink and reader";
    // A loan is out: the sink must get neither those bytes nor what follows them meanwhile.
    co_await WriteFrame(*p.b, kTypeData, 0, 1, 500, part(7000, 500));
    CO_ASSERT_TRUE(co_await WaitFor([&] { return stream->Buffered() == 500u; }));
    k = stream->Lend(lent);
    CO_ASSERT_TRUE(k == 1u);
    const int calls = sink.calls;
    sink.limit = SIZE_MAX;
    stream->SetSink(&sink);
    co_await WriteFrame(*p.b, kTypeData, 0, 1, 700, part(7500, 700));
    CO_ASSERT_TRUE(co_await WaitFor([&] { return stream->Buffered() == 1200u; }));
    EXPECT_EQ(sink.calls, calls);
    stream->SetSink(nullptr);
    stream->ConsumeLent(500);
    EXPECT_EQ(stream->Buffered(), 700u);
    s->Close();
  });
}

// The rest of a large frame is read straight into the stream's last chunk. That chunk must stay
// put while the read waits: a reader that drains what came so far must not hand it back to the
// pool, and a close meanwhile must not free it; the session reads on in order either way.
TEST(Stream, ChunkBeingFilledStaysPutForReadersAndClose) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto p = co_await testutil::TcpPair();
    auto s = *Session::Client(p.a, TestConfig());
    auto st1 = co_await s->OpenStream();
    auto st2 = co_await s->OpenStream();
    CO_ASSERT_TRUE(st1.has_value() && st2.has_value());
    auto drained = *st1, closed = *st2;
    co_await WriteFrame(*p.b, kTypeWindowUpdate, kFlagACK, 1, 0);
    co_await WriteFrame(*p.b, kTypeWindowUpdate, kFlagACK, 3, 0);
    const size_t kFrame = 64 * 1024, kFirst = 8 * 1024;
    auto data1 = testutil::Pattern(kFrame, 21), data3 = testutil::Pattern(kFrame, 23);
    auto first = [&](const std::vector<uint8_t>& d) { return std::span<const uint8_t>(d).first(kFirst); };
    auto rest = [&](const std::vector<uint8_t>& d) { return std::span<const uint8_t>(d).subspan(kFirst); };

    // Stream 1: the frame's start arrives, the reader drains it while the rest is awaited.
    std::vector<uint8_t> hdr(kHeaderSize);
    EncodeHeader(hdr.data(), kTypeData, 0, 1, uint32_t(kFrame));
    co_await p.b->Write(hdr);
    co_await p.b->Write(first(data1));
    // Buffered (not handed to a waiting reader), and the session waits for the rest.
    CO_ASSERT_TRUE(co_await WaitFor([&] { return drained->Buffered() == kFirst; }));
    co_await testutil::Sleep(5ms);
    std::vector<uint8_t> got1(kFrame);
    size_t n1 = 0;
    while (n1 < kFirst) {
      auto n = co_await drained->ReadSome(std::span<uint8_t>(got1).subspan(n1));
      CO_ASSERT_TRUE(n.has_value());
      n1 += *n;
    }
    auto scribble1 = ScribbleOverPool();
    co_await p.b->Write(rest(data1));
    while (n1 < kFrame) {
      auto n = co_await drained->ReadSome(std::span<uint8_t>(got1).subspan(n1));
      CO_ASSERT_TRUE(n.has_value());
      n1 += *n;
    }
    EXPECT_EQ(got1, data1);
    EXPECT_TRUE(Untouched(scribble1)) << "the session read into a chunk handed back to the pool";

    // Stream 3: closed while the rest of its frame is awaited; then stream 1 gets another frame.
    EncodeHeader(hdr.data(), kTypeData, 0, 3, uint32_t(kFrame));
    co_await p.b->Write(hdr);
    co_await p.b->Write(first(data3));
    CO_ASSERT_TRUE(co_await WaitFor([&] { return closed->Buffered() == kFirst; }));
    co_await testutil::Sleep(5ms);  // the session now waits for the rest
    closed->Close();
    auto scribble3 = ScribbleOverPool();
    co_await p.b->Write(rest(data3));
    co_await WriteFrame(*p.b, kTypeData, 0, 1, uint32_t(kFrame), data3);
    std::vector<uint8_t> again(kFrame);
    auto r = co_await ReadFull(*drained, again);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(again, data3);
    EXPECT_TRUE(Untouched(scribble3)) << "the session read into a chunk freed by the close";
    EXPECT_EQ(closed->BufferCapacity(), 0u);
    s->Close();
  });
}

}  // namespace
}  // namespace kiv::mux
