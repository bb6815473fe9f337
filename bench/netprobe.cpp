// netprobe: the small network tools of the side-by-side benchmark (scripts/bench-paths).
//
//   netprobe echo                         serve an echo on a free loopback port; prints the port
//   netprobe forward PORT                 serve on a free loopback port; every connection is
//                                         relayed to 127.0.0.1:PORT as it is (one thread, no
//                                         encryption, no multiplexing); prints the port
//   netprobe latency PORT COUNT SIZE      COUNT round trips of SIZE bytes over one connection
//   netprobe connrate PORT SECONDS PAR    PAR workers: connect, one byte each way, close
//   netprobe hold PORT COUNT              COUNT connections, each checked with a one-byte echo,
//                                         held until a line (or end) on standard input
//   netprobe burst PORT CONNS MIB         CONNS connections each echo MIB MiB (written and read
//                                         back at once), then held like `hold`
//
// Every client mode talks to 127.0.0.1:PORT and prints one JSON object per result line; `hold`
// and `burst` print {"ready":...} once their connections are up and {"closed":...} at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

tcp::endpoint Loopback(int port) {
  return tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
}

asio::awaitable<void> EchoOne(tcp::socket s) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (rec) co_return;
    auto [wec, m] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
    if (wec) co_return;
  }
}

asio::awaitable<void> EchoServer(tcp::acceptor& acc) {
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(kTuple);
    if (ec) continue;
    asio::co_spawn(acc.get_executor(), EchoOne(std::move(s)), asio::detached);
  }
}

int Echo() {
  asio::io_context io;
  tcp::acceptor acc(io, Loopback(0));
  std::printf("%d\n", acc.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(io, EchoServer(acc), asio::detached);
  io.run();
  return 0;
}

// One direction of a forwarded connection: what one side sends goes to the other; its end is
// passed on as a half close, and a failure ends both sides.
asio::awaitable<void> Pump(tcp::socket& from, tcp::socket& to) {
  std::vector<char> buf(256 * 1024);
  boost::system::error_code ec;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    if (rec) {
      if (rec == asio::error::eof) {
        to.shutdown(tcp::socket::shutdown_send, ec);
      } else {
        from.close(ec);
        to.close(ec);
      }
      co_return;
    }
    auto [wec, m] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
    if (wec) {
      from.close(ec);
      to.close(ec);
      co_return;
    }
  }
}

asio::awaitable<void> ForwardOne(tcp::socket in, int target) {
  boost::system::error_code ec;
  in.set_option(tcp::no_delay(true), ec);
  tcp::socket out(in.get_executor());
  auto [cec] = co_await out.async_connect(Loopback(target), kTuple);
  if (cec) co_return;
  out.set_option(tcp::no_delay(true), ec);
  // Both directions run until each has seen its end; the sockets live in this frame.
  auto ex = in.get_executor();
  asio::steady_timer both(ex, asio::steady_timer::time_point::max());
  int done = 0;
  auto finish = [&] {
    if (++done == 2) both.cancel();
  };
  asio::co_spawn(ex, Pump(in, out), [&](std::exception_ptr) { finish(); });
  asio::co_spawn(ex, Pump(out, in), [&](std::exception_ptr) { finish(); });
  co_await both.async_wait(kTuple);
}

asio::awaitable<void> ForwardServer(tcp::acceptor& acc, int target) {
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(kTuple);
    if (ec) continue;
    asio::co_spawn(acc.get_executor(), ForwardOne(std::move(s), target), asio::detached);
  }
}

int Forward(int target) {
  asio::io_context io(1);
  tcp::acceptor acc(io, Loopback(0));
  std::printf("%d\n", acc.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(io, ForwardServer(acc, target), asio::detached);
  io.run();
  return 0;
}

// Blocking helpers for the simple client modes.
bool Connect(tcp::socket& s, int port) {
  boost::system::error_code ec;
  s.connect(Loopback(port), ec);
  if (ec) return false;
  s.set_option(tcp::no_delay(true), ec);
  return true;
}

bool RoundTrip(tcp::socket& s, std::vector<char>& out, std::vector<char>& in) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(out), ec);
  if (ec) return false;
  asio::read(s, asio::buffer(in), ec);
  return !ec;
}

int Latency(int port, int count, int size) {
  asio::io_context io;
  tcp::socket s(io);
  if (!Connect(s, port)) return 1;
  std::vector<char> out(size, 'x'), in(size);
  for (int i = 0; i < 200; ++i) {
    if (!RoundTrip(s, out, in)) return 1;
  }
  std::vector<double> us;
  us.reserve(count);
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    if (!RoundTrip(s, out, in)) return 1;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) { return us[std::min(us.size() - 1, size_t(p * double(us.size())))]; };
  std::printf("{\"p50_us\":%.1f,\"p99_us\":%.1f}\n", pct(0.50), pct(0.99));
  return 0;
}

int ConnRate(int port, double seconds, int parallel) {
  std::vector<std::thread> ts;
  std::vector<long> ok(parallel, 0), failed(parallel, 0);
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto t0 = Clock::now();
  for (int w = 0; w < parallel; ++w) {
    ts.emplace_back([&, w] {
      asio::io_context io;
      std::vector<char> out(1, 'c'), in(1);
      while (Clock::now() < until) {
        tcp::socket s(io);
        if (Connect(s, port) && RoundTrip(s, out, in)) {
          ++ok[w];
        } else {
          ++failed[w];
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  long total = 0, bad = 0;
  for (int w = 0; w < parallel; ++w) {
    total += ok[w];
    bad += failed[w];
  }
  std::printf("{\"per_second\":%.0f,\"failed\":%ld}\n", double(total) / secs, bad);
  return 0;
}

// Writes and reads back `bytes` at the same time, so neither side stalls the other.
asio::awaitable<void> Burst(tcp::socket& s, uint64_t bytes, int& done, bool& failed) {
  auto ex = co_await asio::this_coro::executor;
  auto writer = [&s, bytes]() -> asio::awaitable<void> {
    std::vector<char> chunk(256 * 1024, 'b');
    uint64_t left = bytes;
    while (left > 0) {
      size_t n = std::min<uint64_t>(left, chunk.size());
      auto [ec, m] = co_await asio::async_write(s, asio::buffer(chunk.data(), n), kTuple);
      if (ec) co_return;
      left -= n;
    }
  };
  asio::co_spawn(ex, writer, asio::detached);
  std::vector<char> buf(256 * 1024);
  uint64_t got = 0;
  while (got < bytes) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec) {
      failed = true;
      break;
    }
    got += n;
  }
  ++done;
}

int HoldOrBurst(int port, int count, uint64_t bytes) {
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> socks;
  std::vector<char> out(1, 'h'), in(1);
  for (int i = 0; i < count; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    if (!Connect(*s, port) || !RoundTrip(*s, out, in)) {
      std::printf("{\"error\":\"connection %d failed\"}\n", i);
      return 1;
    }
    socks.push_back(std::move(s));
  }
  bool failed = false;
  if (bytes > 0) {
    int done = 0;
    auto t0 = Clock::now();
    for (auto& s : socks) asio::co_spawn(io, Burst(*s, bytes, done, failed), asio::detached);
    while (done < count && !failed) io.run_one();
    io.restart();
    std::printf("{\"ready\":%d,\"burst_seconds\":%.3f,\"failed\":%s}\n", count,
                std::chrono::duration<double>(Clock::now() - t0).count(), failed ? "true" : "false");
  } else {
    std::printf("{\"ready\":%d}\n", count);
  }
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  for (auto& s : socks) {
    boost::system::error_code ec;
    s->close(ec);
  }
  std::printf("{\"closed\":%d}\n", count);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  auto arg = [&](size_t i) { return i < a.size() ? std::atof(a[i].c_str()) : 0.0; };
  if (a.empty()) {
    std::fprintf(stderr, "usage: netprobe echo|forward|latency|connrate|hold|burst ...\n");
    return 2;
  }
  if (a[0] == "echo") return Echo();
  if (a[0] == "forward" && a.size() == 2) return Forward(int(arg(1)));
  if (a[0] == "latency" && a.size() == 4) return Latency(int(arg(1)), int(arg(2)), int(arg(3)));
  if (a[0] == "connrate" && a.size() == 4) return ConnRate(int(arg(1)), arg(2), int(arg(3)));
  if (a[0] == "hold" && a.size() == 3) return HoldOrBurst(int(arg(1)), int(arg(2)), 0);
  if (a[0] == "burst" && a.size() == 4) {
    return HoldOrBurst(int(arg(1)), int(arg(2)), uint64_t(arg(3) * 1024 * 1024));
  }
  std::fprintf(stderr, "netprobe: bad arguments\n");
  return 2;
}
