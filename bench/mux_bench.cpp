// Multiplexer figures, side by side with the Go yamux peer in the same run:
//   - bulk throughput of one stream and of 8 concurrent streams through one session over
//     loopback TLS, both directions (client->server "upload", server->client "download");
//   - resident memory of a client session holding 1,000 idle streams (against the Go peer,
//     so that only our side is in this process).
//
// Usage: mux_bench [--bytes N] [--idle N] [--go PATH]   (PATH: the yamux_peer test program)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/mux/session.h"
#include "kiv/net/tcp_conn.h"
#include "kiv/net/tls_conn.h"

namespace asio = boost::asio;
using kiv::ConnPtr;
using kiv::mux::Session;
using kiv::mux::StreamPtr;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kChunk = 64 * 1024;

// Used for both ends, so uploads and downloads run under the same window limit.
kiv::mux::Config BenchConfig() {
  kiv::mux::Config c;
  c.max_stream_window_size = 6 * 1024 * 1024;
  c.keepalive_interval = std::chrono::seconds(60);
  return c;
}

// One measured run, shared by the main thread and both loops. The plain fields are filled in
// before the phase is published through `current` and are just read afterwards; done and finished
// carry the result back. It lives on Throughput's stack.
struct Phase {
  bool upload = true;
  int streams = 1;
  uint64_t per_stream = 0;
  std::atomic<int> done{0};
  std::promise<void> finished;
};

asio::awaitable<void> Send(StreamPtr s, uint64_t n) {
  std::vector<uint8_t> buf(kChunk, 0x5a);
  while (n > 0) {
    // A full chunk or what is left: 100,000 bytes go out as 65,536 and then 34,464.
    size_t m = std::min<uint64_t>(n, buf.size());
    auto part = std::span<const uint8_t>(buf.data(), m);
    auto w = co_await s->Write(part);
    if (!w) {
      std::fprintf(stderr, "write: %s\n", w.error().Message().c_str());
      co_return;
    }
    // Goes down by m rather than by the write's own result, so Write must take the whole span when
    // it succeeds.
    n -= m;
  }
  // Ends this direction, which lets Receive on the other side leave its read loop; reading still
  // works here.
  s->CloseWrite();
  // Wait for the other side's close.
  std::vector<uint8_t> sink(4096);
  while (co_await s->ReadSome(sink)) {
  }
  s->Close();
}

asio::awaitable<void> Receive(StreamPtr s, Phase* ph) {
  std::vector<uint8_t> buf(kChunk);
  uint64_t got = 0;
  while (true) {
    auto n = co_await s->ReadSome(buf);
    // End of stream and errors both stop the loop, so the byte count below is what reveals a
    // stream that was cut short.
    if (!n) break;
    got += *n;
  }
  if (got != ph->per_stream) std::fprintf(stderr, "short stream: %llu\n", (unsigned long long)got);
  s->Close();
  // The increment returns a different number to each stream, so one caller sees the full count (8
  // of 8, say) and completes the promise; a second set_value would throw. Throughput may drop the
  // phase after this, so nothing here touches ph any more.
  if (++ph->done == ph->streams) ph->finished.set_value();
}

asio::awaitable<void> ServerAccept(std::shared_ptr<Session> s, std::atomic<Phase*>* current) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    auto st = co_await s->AcceptStream();
    if (!st) co_return;
    // Looked up when a stream arrives, so Throughput must store the phase before the client opens
    // its streams.
    Phase* ph = current->load();
    if (ph->upload) {
      asio::co_spawn(ex, Receive(*st, ph), asio::detached);
    } else {
      // The mirror image of ClientPhase: in a download the server sends and the client receives.
      asio::co_spawn(ex, Send(*st, ph->per_stream), asio::detached);
    }
  }
}

asio::awaitable<void> ClientPhase(std::shared_ptr<Session> s, Phase* ph) {
  auto ex = co_await asio::this_coro::executor;
  // Streams are opened one after another, but their transfers are spawned and so run side by side.
  for (int i = 0; i < ph->streams; ++i) {
    auto st = co_await s->OpenStream();
    if (!st) {
      std::fprintf(stderr, "open: %s\n", st.error().Message().c_str());
      co_return;
    }
    if (ph->upload) {
      asio::co_spawn(ex, Send(*st, ph->per_stream), asio::detached);
    } else {
      asio::co_spawn(ex, Receive(*st, ph), asio::detached);
    }
  }
}

// An io_context with a thread of its own. The member order matters: the thread starts last, when
// io and the guard exist, and the guard keeps run() from returning while there is no work.
struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    guard.reset();
    // Makes run() return without waiting for pending operations. The join must follow before io is
    // destroyed, and a std::thread that is still joinable would end the program.
    io.stop();
    thread.join();
  }
};

// Runs a coroutine on a loop and blocks until its value is there. It must be called from another
// thread than the loop's, which would otherwise wait for itself. The promise can live on this
// stack because get() returns only after it is set.
template <class T>
T RunOn(asio::io_context& io, asio::awaitable<T> aw) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(io, std::move(aw), [&p](std::exception_ptr e, T v) {
    // Rethrown on the loop's thread, where nothing catches it, so a coroutine that throws ends the
    // program instead of reporting to the caller.
    if (e) std::rethrow_exception(e);
    p.set_value(std::move(v));
  });
  return f.get();
}

asio::awaitable<std::shared_ptr<Session>> ServerSide(std::shared_ptr<kiv::TcpListener> l,
                                                     std::atomic<Phase*>* current) {
  // Generated on the first call and kept until the program ends, so it outlives the connections
  // made with it.
  static const kiv::TlsIdentity id = *kiv::GenerateSelfSigned("bench.local");
  auto c = co_await l->Accept();
  auto tls = *kiv::NewTlsServerConn(*c, id);
  auto s = *Session::Server(tls, BenchConfig());
  // The executor is bound first: a co_await beside a capturing lambda temporary
  // makes g++ 12 destroy the lambda twice.
  auto spawn_ex = co_await asio::this_coro::executor;
  // The accept loop is started before the session is handed back, so it is in place when the first
  // phase opens streams.
  asio::co_spawn(spawn_ex, ServerAccept(s, current), asio::detached);
  co_return s;
}

asio::awaitable<std::shared_ptr<Session>> ClientSide(std::string addr) {
  auto ex = co_await asio::this_coro::executor;
  auto c = co_await kiv::DialTcp(ex, addr);
  // The same name as in ServerSide's certificate. IdleStreams uses this client against the Go peer
  // as well.
  auto tls = *kiv::NewTlsClientConn(*c, kiv::TlsClientOptions{"bench.local"});
  co_return *Session::Client(tls, BenchConfig());
}

void Throughput(uint64_t bytes) {
  // Separate loops put client and server on separate threads, so the two ends can work in
  // parallel.
  Loop server, client;
  auto l = *kiv::TcpListener::Listen(server.io.get_executor(), "127.0.0.1:0");
  std::atomic<Phase*> current{nullptr};
  std::promise<std::shared_ptr<Session>> sp;
  // Spawned without waiting, because Accept completes only once the client below has dialed; RunOn
  // here would block forever.
  asio::co_spawn(server.io, ServerSide(l, &current), [&sp](std::exception_ptr, std::shared_ptr<Session> s) {
    sp.set_value(s);
  });
  auto cs = RunOn(client.io, ClientSide(l->Addr()));
  auto ss = sp.get_future().get();
  for (int k : {1, 8}) {
    for (bool upload : {true, false}) {
      Phase ph;
      ph.upload = upload;
      ph.streams = k;
      // Integer division drops a remainder: 100 bytes over 8 streams are 12 each, 96 in total. The
      // figures below therefore use per_stream * k and not bytes.
      ph.per_stream = bytes / uint64_t(k);
      current = &ph;
      auto t0 = Clock::now();
      asio::co_spawn(client.io, ClientPhase(cs, &ph), asio::detached);
      // Waits until the last receiver has seen its stream end, so the time includes opening the
      // streams and their half close.
      ph.finished.get_future().wait();
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      double mb = double(ph.per_stream * uint64_t(k)) / 1e6;
      std::printf("ours  %-8s streams=%d bytes=%llu seconds=%.3f MB/s=%.1f\n",
                  upload ? "upload" : "download", k, (unsigned long long)(ph.per_stream * uint64_t(k)),
                  secs, mb / secs);
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let closes settle
    }
  }
  // Each session is closed on the loop that runs it, and the pause below gives the closes time to
  // go out before the Loop destructors stop both.
  asio::post(client.io, [cs] { cs->Close(); });
  asio::post(server.io, [ss] { ss->Close(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // Skips the six characters of the label. atol passes over the blanks and stops at the unit, so
    // "VmRSS:   5120 kB" gives 5120. A process without such a line gives -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

asio::awaitable<std::vector<StreamPtr>> OpenIdle(std::shared_ptr<Session> s, int n) {
  std::vector<StreamPtr> out;
  for (int i = 0; i < n; ++i) {
    auto st = co_await s->OpenStream();
    // Stops early with fewer streams; the caller divides by the number it really got.
    if (!st) break;
    // A named vector, because the span merely points at the byte while Write is suspended.
    std::vector<uint8_t> w = {'W'};
    auto ws = std::span<const uint8_t>(w);
    auto r = co_await (*st)->Write(ws);
    (void)r;
    // Holding the pointers keeps the streams alive until the memory has been read.
    out.push_back(*st);
  }
  // Let the acknowledgements arrive.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
  co_await t.async_wait(asio::use_awaitable);
  co_return out;
}

void IdleStreams(const std::string& go, int n) {
  if (go.empty()) return;
  int fds[2];
  if (pipe(fds) != 0) return;
  // Throughput has joined its loop threads by now and the client loop starts further down, so
  // neither runs during the fork.
  pid_t pid = fork();
  if (pid == 0) {
    // The peer's standard output becomes the pipe. If execl fails, _exit leaves without flushing
    // output buffers copied from the parent.
    dup2(fds[1], 1);
    close(fds[0]);
    execl(go.c_str(), go.c_str(), "-mode=server", "-tls", nullptr);
    _exit(127);
  }
  // With the parent's copy of the write end closed, the read below sees an end if the child exits,
  // instead of waiting forever.
  close(fds[1]);
  char line[256] = {0};
  size_t len = 0;
  while (len < sizeof line - 1 && read(fds[0], line + len, 1) == 1 && line[len] != '\n') ++len;
  line[len] = 0;
  // The address is expected after the first ten characters of the peer's line.
  std::string addr = std::string(line).substr(10);
  Loop client;
  auto s = RunOn(client.io, ClientSide(addr));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The baseline is taken with the session already up, so the growth shows the streams and not the
  // TLS setup. From 10,000 to 14,000 KiB with 1,000 streams is 4.00 KiB per stream.
  long ours0 = RssKiB(getpid()), go0 = RssKiB(pid);
  auto streams = RunOn(client.io, OpenIdle(s, n));
  long ours1 = RssKiB(getpid()), go1 = RssKiB(pid);
  std::printf("idle streams=%zu  ours: RSS %ld KiB -> %ld KiB (+%.2f KiB/stream)   go peer: RSS %ld KiB -> %ld KiB (+%.2f KiB/stream)\n",
              streams.size(), ours0, ours1, double(ours1 - ours0) / double(streams.size()), go0, go1,
              double(go1 - go0) / double(streams.size()));
  asio::post(client.io, [s] { s->Close(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(pid, SIGKILL);
  close(fds[0]);
  int st = 0;
  // Collects the killed child so that it does not stay behind as a zombie.
  waitpid(pid, &st, 0);
}

void GoThroughput(const std::string& go, uint64_t bytes) {
  if (go.empty()) return;
  for (int k : {1, 8}) {
    // bytes is passed on unchanged for 1 and for 8 streams, and the peer's own result lines are
    // printed behind a "go" label.
    std::string cmd = go + " -mode=bench -tls -streams=" + std::to_string(k) + " -bytes=" + std::to_string(bytes);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return;
    char line[512];
    while (fgets(line, sizeof line, p)) std::printf("go    %s", line);
    pclose(p);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t bytes = 1ull << 30;
  int idle = 1000;
  std::string go;
  // Options come in pairs of name and value. A last name without a value is ignored, and an
  // unknown name is skipped with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--bytes") bytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--idle") idle = std::atoi(argv[i + 1]);
    if (a == "--go") go = argv[i + 1];
  }
  std::printf("# one yamux session over loopback TLS; MB = 10^6 bytes\n");
  Throughput(bytes);
  GoThroughput(go, bytes);
  IdleStreams(go, idle);
  return 0;
}
