// The fault matrix: the real vorlo program and the real dev service as separate processes, with
// the tunnel server killed and cut off mid-transfer, a local service that never reads, many
// concurrent connections, and an interrupt in the middle of transfers (a frozen tunnel server is
// in the engine's tests, where the keep-alive can run on a short clock). Every wait is for an
// event (a log line, an answer, a process end), bounded by a deadline.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.h"
#include "local_services.h"
#include "vorlo_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kEchoID[] = "6e2f8d8b-9b64-4b9f-8d2f-7c3e4d5f6a01";
constexpr char kSinkID[] = "6e2f8d8b-9b64-4b9f-8d2f-7c3e4d5f6a02";
constexpr char kToken[] = "fault-matrix-client-token";
constexpr char kDone[] = "按 Ctrl+C 停止。\n";

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Polls `cond` every 20 ms until it holds or the deadline passes.
bool WaitFor(const std::function<bool()>& cond, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string Sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (size_t i = 0; i + 4 <= n; i += 4) {
    const uint32_t v = rng();
    std::memcpy(&s[i], &v, 4);
  }
  return s;
}

// One public connection through the tunnel, driven by a poll loop: sends `out`, reads back.
struct Flow {
  int fd = -1;
  std::string out;
  size_t sent = 0;
  std::string in;
  bool ended = false;  // the peer closed or the connection failed
  std::string why;
};

// Drives every flow until each has read back `expect` bytes or ended, or `limit` passes.
// Returns false at the limit.
bool Pump(std::vector<Flow>& flows, size_t expect, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  char buf[65536];
  for (;;) {
    std::vector<pollfd> pfds;
    std::vector<Flow*> owners;
    for (auto& f : flows) {
      if (f.ended || f.in.size() >= expect) continue;
      short ev = POLLIN;
      if (f.sent < f.out.size()) ev |= POLLOUT;
      pfds.push_back({f.fd, ev, 0});
      owners.push_back(&f);
    }
    if (pfds.empty()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const int n = ::poll(pfds.data(), pfds.size(), static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) return false;
    for (size_t i = 0; i < pfds.size(); i++) {
      Flow& f = *owners[i];
      if (pfds[i].revents & POLLOUT) {
        const ssize_t w = ::send(f.fd, f.out.data() + f.sent, std::min<size_t>(f.out.size() - f.sent, 65536),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) f.sent += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          f.ended = true;
          f.why = std::string("send: ") + std::strerror(errno);
        }
      }
      if (pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t r = ::recv(f.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) f.in.append(buf, static_cast<size_t>(r));
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          f.ended = true;
          f.why = r == 0 ? "end of stream" : std::string("recv: ") + std::strerror(errno);
        }
      }
    }
  }
}

// The lines of a log that are not about a connection starting or ending normally (at most 60).
// With `whole` (the bytes a relay moves each way when it ends normally), the dev service's
// "relay ended" lines that moved fewer count as unusual too.
std::string Unusual(const std::string& log, size_t whole = 0) {
  static const std::regex routine(
      "relay started|relay ended|public connection|join connections|start a new work connection");
  const std::string complete =
      "bytes_to_public=" + std::to_string(whole) + " bytes_from_public=" + std::to_string(whole);
  std::istringstream in(log);
  std::string line, out;
  int n = 0;
  while (std::getline(in, line) && n < 60) {
    const bool cut_relay = whole > 0 && line.find("msg=\"relay ended\"") != std::string::npos &&
                           line.find(complete) == std::string::npos && line.find("bytes_to_public=19 ") == std::string::npos;
    if (!cut_relay && std::regex_search(line, routine)) continue;
    out += line.substr(0, 300) + "\n";
    n++;
  }
  return out;
}

// Resident memory of a process in KiB, from /proc.
long RssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The dev service on fixed ports with a state file (so it can be killed and started again as the
// same server), a tcp tunnel to an echo service and one to a service that never reads.
struct FaultStack {
  e2e::LocalService echo{e2e::LocalService::Kind::kEcho};
  e2e::LocalService sink{e2e::LocalService::Kind::kSink};
  int echo_port = e2e::FreePort();
  int sink_port = e2e::FreePort();
  std::string api = "127.0.0.1:" + std::to_string(e2e::FreePort());
  std::string tunnel = "127.0.0.1:" + std::to_string(e2e::FreePort());
  std::string vhost = "127.0.0.1:" + std::to_string(e2e::FreePort());
  std::string dir = devtest::MakeTempDir();
  std::string home = devtest::MakeTempDir();
  std::unique_ptr<devtest::DevService> svc;

  FaultStack() { Start(); }
  ~FaultStack() {
    svc.reset();
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(home);
  }
  void Start() {
    svc = std::make_unique<devtest::DevService>(
        std::vector<std::string>{
            "--api-listen", api, "--tunnel-listen", tunnel, "--vhost-listen", vhost,
            "--state", dir + "/state.json", "--token", kToken,
            "--tunnel", std::string("id=") + kEchoID + ",type=tcp,name=echo,local=" + echo.Addr() +
                            ",remote=" + std::to_string(echo_port),
            "--tunnel", std::string("id=") + kSinkID + ",type=tcp,name=sink,local=" + sink.Addr() +
                            ",remote=" + std::to_string(sink_port)},
        dir);
  }
  std::vector<std::string> Env() const { return {"HOME=" + home, "VORLO_API_URL=" + svc->api()}; }
  std::vector<std::string> Args() const {
    return {"--token", kToken, "--tunnel", std::string(kEchoID) + "," + kSinkID};
  }
  // Waits until the dev service's log holds a login of the client; returns its run ID.
  std::string WaitForLogin(bool reconnect, Clock::duration limit) {
    std::string run_id;
    const std::regex line(std::string("msg=\"client logged in\" run_id=([0-9a-f]+) .*reconnect=") +
                          (reconnect ? "true" : "false"));
    WaitFor([&] {
      std::smatch m;
      const std::string log = svc->Log();
      if (!std::regex_search(log, m, line)) return false;
      run_id = m[1];
      return true;
    }, limit);
    return run_id;
  }
  // Waits until an echo through the public port comes back whole.
  bool EchoWorks(Clock::duration limit = 20s) {
    const std::string line = "through the tunnel\n";
    return WaitFor([&] { return e2e::Exchange(echo_port, line, line.size(), 2000) == line; }, limit);
  }
};

}  // namespace

// The tunnel server dies (SIGKILL) and comes back on the same ports: the client logs in again
// within its retry back-off (at most 20 s between attempts), presenting the run ID it had, and
// relays again.
TEST(FaultMatrix, TunnelServerKilledAndStartedAgainOnTheSamePorts) {
  FaultStack s;
  ASSERT_TRUE(s.svc->ok()) << s.svc->Log();
  e2e::VorloProcess vorlo(s.Args(), s.Env());
  ASSERT_TRUE(vorlo.WaitForOutput(kDone)) << vorlo.Out() << vorlo.Err();
  const std::string run_id = s.WaitForLogin(false, 20s);
  ASSERT_FALSE(run_id.empty()) << s.svc->Log();
  ASSERT_TRUE(s.EchoWorks()) << vorlo.Out() << vorlo.Err() << s.svc->Log();

  s.svc->Signal(SIGKILL);
  // The client notices and retries; the first attempts fail while nothing listens.
  EXPECT_TRUE(vorlo.WaitForOutput("try to reconnect to server...", 20s)) << vorlo.Out();
  s.Start();
  ASSERT_TRUE(s.svc->ok());
  const std::string again = s.WaitForLogin(true, 25s);
  EXPECT_EQ(again, run_id) << s.svc->Log() << vorlo.Out();
  EXPECT_TRUE(s.EchoWorks()) << vorlo.Out();

  vorlo.Signal(SIGTERM);
  EXPECT_EQ(vorlo.Wait(), 0) << vorlo.Err();
}

// The whole session drops in the middle of a 100 MiB transfer: the transfer ends (the public
// connection is closed, not left hanging; the local service's connection ends too), the client
// reconnects and new connections work.
TEST(FaultMatrix, SessionDroppedInTheMiddleOfABigTransfer) {
  FaultStack s;
  ASSERT_TRUE(s.svc->ok()) << s.svc->Log();
  e2e::VorloProcess vorlo(s.Args(), s.Env());
  ASSERT_TRUE(vorlo.WaitForOutput(kDone)) << vorlo.Out() << vorlo.Err();
  ASSERT_TRUE(s.EchoWorks()) << vorlo.Out() << vorlo.Err() << s.svc->Log();
  const int accepted_before = s.echo.Accepted();

  const size_t size = size_t(EnvInt("VORLO_FAULT_BIG_MIB", 100)) << 20;
  std::vector<Flow> flows(1);
  flows[0].fd = Connect(s.echo_port);
  ASSERT_GE(flows[0].fd, 0);
  flows[0].out = RandomBytes(size, 11);
  // Some of it goes through first.
  Pump(flows, 4u << 20, 60s);
  ASSERT_GE(flows[0].in.size(), 4u << 20);
  EXPECT_TRUE(WaitFor([&] { return s.echo.Open() == 1; }, 5s));
  devtest::Http h;
  ASSERT_EQ(h.PostJSON(s.svc->api() + "/dev/faults", R"({"fault":"close-session"})").status, 200);
  EXPECT_TRUE(Pump(flows, size, 30s));  // ends: the peer closes, nothing hangs
  EXPECT_TRUE(flows[0].ended);
  EXPECT_LT(flows[0].in.size(), size);
  // What came back is a prefix of what went out: nothing corrupted before the cut.
  EXPECT_EQ(flows[0].in, flows[0].out.substr(0, flows[0].in.size()));
  ::close(flows[0].fd);
  EXPECT_TRUE(WaitFor([&] { return s.echo.Open() == 0; }, 10s)) << "the local connection stayed open";

  EXPECT_FALSE(s.WaitForLogin(true, 25s).empty()) << s.svc->Log();
  EXPECT_TRUE(s.EchoWorks()) << vorlo.Out();
  EXPECT_GT(s.echo.Accepted(), accepted_before + 1);
  vorlo.Signal(SIGTERM);
  EXPECT_EQ(vorlo.Wait(), 0) << vorlo.Err();
}

// A local service that accepts and never reads: what the public side can push is bounded by the
// stream windows and socket buffers (the writer stalls), the client's memory stays bounded, and
// other connections keep flowing meanwhile.
TEST(FaultMatrix, LocalServiceThatNeverReadsStallsOnlyItsOwnConnection) {
  FaultStack s;
  ASSERT_TRUE(s.svc->ok()) << s.svc->Log();
  e2e::VorloProcess vorlo(s.Args(), s.Env());
  ASSERT_TRUE(vorlo.WaitForOutput(kDone)) << vorlo.Out() << vorlo.Err();
  ASSERT_TRUE(s.EchoWorks()) << vorlo.Out() << vorlo.Err() << s.svc->Log();
  const int pid = vorlo.Pid();
  const long rss_before = RssKiB(pid);

  const int fd = Connect(s.sink_port);
  ASSERT_GE(fd, 0);
  const std::string chunk(1 << 16, 'x');
  size_t pushed = 0;
  const size_t cap = 256u << 20;
  auto last_progress = Clock::now();
  // Push until no byte has been taken for a second (or the cap, which would mean unbounded
  // buffering somewhere).
  while (pushed < cap && Clock::now() - last_progress < 1s) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t w = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0) {
      pushed += static_cast<size_t>(w);
      last_progress = Clock::now();
    } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      break;
    }
  }
  EXPECT_LT(pushed, 64u << 20) << "the stalled connection kept taking data";
  EXPECT_GT(pushed, 0u);
  // Meanwhile another connection flows, and a big echo goes through whole.
  std::vector<Flow> flows(1);
  flows[0].fd = Connect(s.echo_port);
  flows[0].out = RandomBytes(8u << 20, 5);
  EXPECT_TRUE(Pump(flows, flows[0].out.size(), 60s));
  EXPECT_TRUE(flows[0].in == flows[0].out)
      << "sent " << flows[0].sent << ", back " << flows[0].in.size() << ", ended " << flows[0].ended
      << ", stalled connection took " << pushed << "\n" << s.svc->Log();
  ::close(flows[0].fd);
  const long rss_after = RssKiB(pid);
  EXPECT_LT(rss_after - rss_before, 64 * 1024) << "RSS " << rss_before << " KiB -> " << rss_after << " KiB";
  // A relay blocked writing to a local service that never reads ends only with the client: the
  // interrupt ends it at once (exit 0, no task left over at shutdown) and resets the local
  // connection, since an orderly end would queue behind the data the service does not read.
  ::close(fd);
  vorlo.Signal(SIGTERM);
  EXPECT_EQ(vorlo.Wait(), 0) << vorlo.Err();
  const std::string output = vorlo.Out() + vorlo.Err();
  EXPECT_EQ(output.find("tasks still running"), std::string::npos) << output;
  EXPECT_TRUE(WaitFor([&] { return s.sink.Open() == 0; }, 10s));
}

// Many public connections at once, each moving a different payload, every answer checked by
// SHA-256. VORLO_FAULT_CONNS and VORLO_FAULT_KIB change the defaults (500 x 256 KiB, to keep the
// suite short; VORLO_FAULT_KIB=1024 moves 500 MiB each way).
TEST(FaultMatrix, ManyConcurrentConnectionsEachWithItsOwnPayload) {
  FaultStack s;
  ASSERT_TRUE(s.svc->ok()) << s.svc->Log();
  e2e::VorloProcess vorlo(s.Args(), s.Env());
  ASSERT_TRUE(vorlo.WaitForOutput(kDone)) << vorlo.Out() << vorlo.Err();
  ASSERT_TRUE(s.EchoWorks()) << vorlo.Out() << vorlo.Err() << s.svc->Log();

  const int conns = EnvInt("VORLO_FAULT_CONNS", 500);
  const size_t size = size_t(EnvInt("VORLO_FAULT_KIB", 256)) << 10;
  std::vector<Flow> flows(static_cast<size_t>(conns));
  for (int i = 0; i < conns; i++) {
    flows[i].fd = Connect(s.echo_port);
    ASSERT_GE(flows[i].fd, 0) << i;
    flows[i].out = RandomBytes(size, static_cast<uint32_t>(1000 + i));
  }
  EXPECT_TRUE(Pump(flows, size, 240s));
  int intact = 0;
  std::string lost;
  for (size_t i = 0; i < flows.size(); i++) {
    auto& f = flows[i];
    if (f.in.size() == size && Sha256(f.in) == Sha256(f.out)) {
      intact++;
    } else if (lost.size() < 2000) {
      lost += "connection " + std::to_string(i) + ": sent " + std::to_string(f.sent) + ", got back " +
              std::to_string(f.in.size()) + (f.ended ? ", ended (" + f.why + ")" : "") + "\n";
    }
    ::close(f.fd);
  }
  EXPECT_EQ(intact, conns) << lost
                           << Unusual(s.svc->Log(), size) << "\n" << Unusual(vorlo.Out() + vorlo.Err());
  vorlo.Signal(SIGTERM);
  EXPECT_EQ(vorlo.Wait(), 0) << vorlo.Err();
}

// SIGTERM while transfers run: exit 0, the public connections are closed (none left hanging),
// the local connections end, the session is gone at the server, and no secret was printed.
TEST(FaultMatrix, InterruptDuringTransfersLeavesNothingBehind) {
  FaultStack s;
  ASSERT_TRUE(s.svc->ok()) << s.svc->Log();
  e2e::VorloProcess vorlo(s.Args(), s.Env());
  ASSERT_TRUE(vorlo.WaitForOutput(kDone)) << vorlo.Out() << vorlo.Err();
  ASSERT_TRUE(s.EchoWorks()) << vorlo.Out() << vorlo.Err() << s.svc->Log();
  const std::string run_id = s.WaitForLogin(false, 5s);

  std::vector<Flow> flows(8);
  for (size_t i = 0; i < flows.size(); i++) {
    flows[i].fd = Connect(s.echo_port);
    ASSERT_GE(flows[i].fd, 0);
    flows[i].out = RandomBytes(64u << 20, static_cast<uint32_t>(i));
  }
  Pump(flows, 1u << 20, 60s);  // every flow is moving
  EXPECT_TRUE(WaitFor([&] { return s.echo.Open() == 8; }, 10s));
  vorlo.Signal(SIGTERM);
  EXPECT_EQ(vorlo.Wait(10s), 0) << vorlo.Err();
  EXPECT_EQ(vorlo.Err(), "");
  EXPECT_TRUE(Pump(flows, 64u << 20, 20s));  // every flow ends
  for (auto& f : flows) {
    EXPECT_TRUE(f.ended);
    ::close(f.fd);
  }
  EXPECT_TRUE(WaitFor([&] { return s.echo.Open() == 0; }, 10s));
  EXPECT_TRUE(WaitFor([&] {
    return s.svc->Log().find("msg=\"client session ended\" run_id=" + run_id) != std::string::npos;
  }, 10s)) << s.svc->Log();
  EXPECT_EQ(e2e::Exchange(s.echo_port, "x", 1, 500), "");

  // Secrets never reach the output: the client token and the tunnel-server token of the
  // handshake (the dev service hands out tokens starting "vts_").
  const std::string all = vorlo.Out() + vorlo.Err();
  std::string server_token;
  {
    devtest::Http h;
    auto hs = h.PostJSON(s.svc->api() + "/api/client/handshake", std::string("{\"tunnels\":[\"") + kEchoID + "\"]}",
                         {std::string("Authorization: Bearer ") + kToken});
    ASSERT_EQ(hs.status, 200);
    server_token = std::string(hs.Json().at("client_token").as_string());
  }
  EXPECT_EQ(all.find(kToken), std::string::npos);
  EXPECT_EQ(all.find("vts_"), std::string::npos) << "a tunnel-server token in the output";
  EXPECT_FALSE(server_token.empty());
}
