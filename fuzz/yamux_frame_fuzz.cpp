// Feeds arbitrary bytes to a yamux session as if a peer had sent them, in either role, with
// a consumer that accepts streams, reads them and writes back. The session must end cleanly
// (no crash, no hang, no unbounded memory) whatever arrives.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kiv/mux/session.h"
#include "kiv/net/pipe_conn.h"

namespace {

namespace asio = boost::asio;

asio::awaitable<void> Consume(std::shared_ptr<kiv::mux::Session> s) {
  while (true) {
    auto st = co_await s->AcceptStream();
    if (!st) co_return;
    auto stream = *st;
    std::vector<uint8_t> buf(4096);
    auto n = co_await stream->ReadSome(buf);
    if (n) {
      auto part = std::span<const uint8_t>(buf.data(), *n);
      auto w = co_await stream->Write(part);
      (void)w;
    }
    stream->CloseWrite();
  }
}

asio::awaitable<void> Feed(kiv::ConnPtr peer, std::vector<uint8_t> data) {
  std::span<const uint8_t> all(data);
  auto w = co_await peer->Write(all);
  (void)w;
  peer->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  asio::io_context io;
  auto [ours, peer] = kiv::NewPipe(io.get_executor());
  kiv::mux::Config cfg;
  cfg.enable_keepalive = false;
  cfg.accept_backlog = 8;
  cfg.max_stream_window_size = 512 * 1024;
  bool client = (data[0] & 1) != 0;
  auto session = client ? kiv::mux::Session::Client(ours, cfg) : kiv::mux::Session::Server(ours, cfg);
  if (!session) return 0;
  auto s = *session;
  asio::co_spawn(io, Consume(s), asio::detached);
  if (client) {
    // Our own open, so that acknowledgements and data for our streams are exercised too.
    asio::co_spawn(io, [s]() -> asio::awaitable<void> {
      auto st = co_await s->OpenStream();
      (void)st;
    }, asio::detached);
  }
  std::vector<uint8_t> bytes(data + 1, data + size);
  asio::co_spawn(io, Feed(peer, std::move(bytes)), asio::detached);
  io.run_for(std::chrono::seconds(5));
  s->Close();
  io.run_for(std::chrono::seconds(1));
  return 0;
}
