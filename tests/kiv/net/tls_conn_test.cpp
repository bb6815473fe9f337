#include "kiv/net/tls_conn.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "coro.h"
#include "kiv/net/tcp_conn.h"

namespace kiv {
namespace {

using testsupport::RunCo;

struct TlsPair {
  ConnPtr client, server;
};

// A TLS client and server over loopback TCP.
asio::awaitable<TlsPair> MakeTlsPair() {
  static const TlsIdentity id = *GenerateSelfSigned("tunnel.example");
  auto ex = co_await asio::this_coro::executor;
  auto l = TcpListener::Listen(ex, "127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  auto c = co_await DialTcp(ex, (*l)->Addr());
  EXPECT_TRUE(c.has_value());
  auto s = co_await (*l)->Accept();
  EXPECT_TRUE(s.has_value());
  (*l)->Close();
  TlsPair p;
  p.client = *NewTlsClientConn(*c, TlsClientOptions{});
  p.server = *NewTlsServerConn(*s, id);
  co_return p;
}

std::vector<uint8_t> GatherPattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 7 + (i >> 11));
  return v;
}

// A gathered write carries its pieces in order, before and after the handshake, and reads them
// only before it first suspends: the session's writer hands over buffers its streams reuse once
// the write is under way. Here the pieces are overwritten while the write waits for the peer to
// read (far more than the socket buffers hold), and the peer must still see the original bytes.
TEST(TlsConn, GatheredWriteTakesItsPiecesBeforeItWaits) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, server] = co_await MakeTlsPair();

    for (int round = 0; round < 2; round++) {  // round 0 runs the handshake first
      std::vector<std::vector<uint8_t>> parts = {GatherPattern(12, 1), GatherPattern(3, 2),
                                                 GatherPattern(9 << 20, 3), GatherPattern(12, 4),
                                                 GatherPattern(70000, 5)};
      std::vector<uint8_t> expected;
      for (auto& p : parts) expected.insert(expected.end(), p.begin(), p.end());
      std::vector<std::span<const uint8_t>> spans(parts.begin(), parts.end());
      spans.insert(spans.begin() + 1, std::span<const uint8_t>());  // empty pieces are fine

      bool started = false;
      std::optional<Result<size_t>> wrote;
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            started = true;
            wrote.emplace(co_await client->WriteGather(spans));
          },
          [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
          });
      while (!started) co_await asio::post(ex, asio::use_awaitable);
      // The write has suspended (it started and did not finish: the peer has not read yet).
      EXPECT_FALSE(wrote.has_value());
      for (auto& p : parts) std::fill(p.begin(), p.end(), uint8_t(0xEE));
      spans.clear();

      std::vector<uint8_t> got(expected.size());
      auto r = co_await ReadFull(*server, got);
      if (!r) ADD_FAILURE() << r.error().Message();
      CO_ASSERT_TRUE(r.has_value());
      while (!wrote) co_await asio::post(ex, asio::use_awaitable);
      if (!*wrote) ADD_FAILURE() << wrote->error().Message();
      CO_ASSERT_TRUE(wrote->has_value());
      EXPECT_EQ(**wrote, expected.size());
      EXPECT_TRUE(got == expected) << "round " << round;
    }
    client->Close();
    server->Close();
  });
}

}  // namespace
}  // namespace kiv
