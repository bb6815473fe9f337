// End-to-end tunnel figures on loopback: the engine (Service) against vorlo-devservice, with a
// local sink/echo service. Reports the relay throughput of one and of 8 parallel connections
// (public client -> tunnel server -> engine -> local service) and the rate of new connections
// (connect, one byte each way, close).
//
//   tunnel_bench [--devservice PATH] [--mib N] [--seconds S]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "base/http_client.h"
#include "kiv/client/control.h"
#include "kiv/client/service.h"
#include "kiv/log/log.h"

// POSIX leaves this declaration to the program. It passes our environment on to the dev service.
extern char** environ;

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The dev service's tunnel, the handshake and the proxy's metadata refer to the tunnel by this one
// id, so they must agree.
constexpr const char* kID = "0b0b0b0b-1111-4222-8333-444444444444";
constexpr const char* kToken = "bench-token";

// The local service: each connection reads 8 bytes (a little-endian count N); N == 0 makes it an
// echo of one byte, otherwise it swallows N bytes and answers one byte.
asio::awaitable<void> Serve(tcp::socket s) {
  uint64_t n = 0;
  // The count is read straight into the integer in the machine's byte order. Exchange writes it
  // the same way on the same machine.
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(&n, 8), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  std::vector<char> buf(256 * 1024);
  // The echo case becomes a count of one, so both cases share the loop and the answer below.
  if (n == 0) n = 1;
  uint64_t left = n;
  while (left > 0) {
    auto [rec, r] = co_await s.async_read_some(
        asio::buffer(buf.data(), std::min<uint64_t>(left, buf.size())), asio::as_tuple(asio::use_awaitable));
    // A connection that ends early gets no answer, which Exchange reports as a failure.
    if (rec) co_return;
    left -= r;
  }
  char ack = 'k';
  // Sent after the last of the n bytes has arrived, so the client's time covers delivery through
  // the whole tunnel and not just its own writes.
  co_await asio::async_write(s, asio::buffer(&ack, 1), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> Listen(tcp::acceptor* a) {
  for (;;) {
    auto [ec, s] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(a->get_executor(), Serve(std::move(s)), asio::detached);
  }
}

uint16_t FreePort() {
  asio::io_context io;
  // Port 0 makes the system pick a free port. The acceptor closes on return, so that the dev
  // service can bind it.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// One public connection that sends `bytes` (0: the one-byte echo) and waits for the answer.
bool Exchange(const tcp::endpoint& ep, uint64_t bytes) {
  // Blocking, with a context of its own per call, so several threads can run exchanges at once.
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(ep, ec);
  if (ec) return false;
  // Without this, the single byte after the 8-byte count could be held back until the count was
  // acknowledged, and that delay would dominate the connection rate.
  s.set_option(tcp::no_delay(true), ec);
  asio::write(s, asio::buffer(&bytes, 8), ec);
  // Built once and read-only, so parallel exchanges can share it.
  static const std::vector<char> chunk(256 * 1024, 'x');
  uint64_t left = bytes == 0 ? 1 : bytes;
  while (!ec && left > 0) {
    size_t n = std::min<uint64_t>(left, chunk.size());
    asio::write(s, asio::buffer(chunk.data(), n), ec);
    left -= n;
  }
  char ack = 0;
  asio::read(s, asio::buffer(&ack, 1), ec);
  // The read replaces an earlier write error in ec, so success rests on the answer itself: ack
  // starts at 0 and must have become 'k'.
  return !ec && ack == 'k';
}

std::string ReadFile(const std::string& p) {
  // A missing file gives an empty string, which main's polling loop treats as not ready yet.
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string dev = "build/release/tools/devservice/vorlo-devservice";
  uint64_t mib = 256;
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--devservice") dev = argv[i + 1];
    if (a == "--mib") mib = std::stoull(argv[i + 1]);
    if (a == "--seconds") seconds = std::stod(argv[i + 1]);
  }
  kiv::log::SetLevel(kiv::log::Level::kWarn);

  // Local service.
  asio::io_context localIo;
  tcp::acceptor acc(localIo, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t localPort = acc.local_endpoint().port();
  asio::co_spawn(localIo, Listen(&acc), asio::detached);
  // Needs its own thread, since the exchanges block theirs. Listen is spawned first, so run()
  // finds work and does not return at once.
  std::thread localThread([&] { localIo.run(); });

  // Dev service.
  uint16_t remote = FreePort();
  std::string ready = "/tmp/tunnel-bench-ready-" + std::to_string(getpid()) + ".json";
  std::vector<std::string> args = {dev, "--token", kToken, "--user", "bench@example.com:pw",
                                   "--tunnel",
                                   std::string("id=") + kID + ",type=tcp,name=bench,local=127.0.0.1:" +
                                       std::to_string(localPort) + ",remote=" + std::to_string(remote),
                                   "--ready-file", ready};
  std::vector<char*> av;
  // The pointers lead into the strings of args, which must stay unchanged until the spawn is done.
  // The list has to end with a null pointer.
  for (auto& s : args) av.push_back(s.data());
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Keeps the service's output out of the result table.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // Returns an error number instead of setting errno. It does not search PATH, so dev must be a
  // path to the program.
  if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ) != 0) {
    std::cerr << "cannot start " << dev << "\n";
    return 1;
  }
  boost::json::value r;
  // Polls up to 500 times with 20 ms pauses, about 10 seconds. A file that is still incomplete
  // fails to parse and is read again.
  for (int i = 0; i < 500 && !r.is_object(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    boost::system::error_code ec;
    r = boost::json::parse(ReadFile(ready), ec);
    if (ec) r = nullptr;
  }
  if (!r.is_object()) {
    std::cerr << "dev service did not start\n";
    kill(pid, SIGTERM);
    return 1;
  }
  std::string api(r.at("api").as_string());

  vorlo::HttpClient http({.proxy_from_environment = false});
  vorlo::HttpRequest hreq{"POST", api + "/api/client/handshake",
                          {{"Content-Type", "application/json"}, {"Authorization", std::string("Bearer ") + kToken}},
                          std::string("{\"tunnels\":[\"") + kID + "\"]}"};
  auto hs = http.Do(vorlo::Context::Background(), hreq);
  if (!hs || hs->status != 200) {
    std::cerr << "handshake failed\n";
    kill(pid, SIGTERM);
    return 1;
  }
  auto a = boost::json::parse(hs->body).as_object();
  std::string server(a.at("server_addr").as_string());

  kiv::config::ClientCommonConfig cfg;
  cfg.ServerAddr = server.substr(0, server.rfind(':'));
  cfg.ServerPort = std::stoi(server.substr(server.rfind(':') + 1));
  cfg.Metadatas["client_token"] = std::string(a.at("client_token").as_string());
  cfg.Complete();
  auto p = std::make_shared<kiv::config::TCPProxyConfig>();
  p->Name = "bench";
  p->Type = "tcp";
  p->LocalPort = localPort;
  p->RemotePort = remote;
  p->Metadatas["tunnel_id"] = kID;
  p->Complete("");
  auto svc = *kiv::client::NewService(cfg, {p}, {}, "");
  auto runCtx = vorlo::Context::Background().WithCancel();
  // Has its own thread so that the measurements can go on here while the engine runs; svc and
  // runCtx must outlive it, hence the join below.
  std::thread engine([&] { (void)svc->Run(runCtx); });

  tcp::endpoint pub(asio::ip::make_address("127.0.0.1"), remote);
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // There may be no controller yet, so that is checked in each round.
    if (auto c = svc->GetController()) {
      auto st = c->Manager()->GetAllProxyStatus();
      // The one configured proxy must be running before anything is measured, or the first
      // exchange would time the startup as well.
      up = st.size() == 1 && st[0].Phase == "running";
    }
  }
  if (!up) {
    std::cerr << "proxy did not start\n";
  } else {
    // 256 MiB become 268,435,456 bytes. The shift leaves a multiple of 8, so the eight parts below
    // add up to the same amount.
    uint64_t bytes = mib << 20;
    // One connection.
    auto t0 = Clock::now();
    bool ok1 = Exchange(pub, bytes);
    double s1 = std::chrono::duration<double>(Clock::now() - t0).count();
    // Eight connections sharing the same amount.
    std::atomic<int> ok8{0};
    t0 = Clock::now();
    std::vector<std::thread> ts;
    // Counts the successes; atomic because eight threads add to it. At 256 MiB, each connection
    // carries 33,554,432 bytes.
    for (int i = 0; i < 8; ++i) ts.emplace_back([&] { ok8 += Exchange(pub, bytes / 8) ? 1 : 0; });
    for (auto& t : ts) t.join();
    double s8 = std::chrono::duration<double>(Clock::now() - t0).count();
    // New connections, one after the other.
    int conns = 0, failed = 0;
    t0 = Clock::now();
    // The clock is checked before an exchange, so the last one may run past the limit. The rate
    // therefore divides by the measured time sc and not by seconds.
    while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
      if (Exchange(pub, 0)) ++conns; else ++failed;
    }
    double sc = std::chrono::duration<double>(Clock::now() - t0).count();

    std::printf("| figure | value |\n|---|---|\n");
    std::printf("| relay throughput, 1 connection (%llu MiB) | %.1f MiB/s%s |\n",
                (unsigned long long)mib, double(mib) / s1, ok1 ? "" : " (FAILED)");
    std::printf("| relay throughput, 8 connections (%llu MiB in all) | %.1f MiB/s%s |\n",
                (unsigned long long)mib, double(mib) / s8, ok8 == 8 ? "" : " (FAILED)");
    std::printf("| new connections (connect, 1 byte each way, close), sequential | %.0f /s (%d failed) |\n",
                conns / sc, failed);
  }
  // Shutdown goes from the middle outwards: closing the service lets Run return and the join
  // finish, then the dev service is ended and collected, and the local service goes last.
  svc->Close();
  engine.join();
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  acc.close();
  // Needed for the join below, as an accept still waiting would otherwise keep run() busy.
  localIo.stop();
  localThread.join();
  std::remove(ready.c_str());
  // The exit status tells whether the proxy came up; failed exchanges appear in the table instead.
  return up ? 0 : 1;
}
