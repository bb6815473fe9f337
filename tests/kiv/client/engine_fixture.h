// The engine against the real dev service on loopback: local services on a helper thread, the
// dev service as a process, the engine's Service on a thread of its own, and public clients made
// of plain blocking sockets in the test thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "eventually.h"
#include "harness.h"
#include "local_services.h"
#include "log_capture.h"
#include "ports.h"
#include "kiv/client/control.h"
#include "kiv/client/service.h"
#include "kiv/log/log.h"

namespace enginetest {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

using testsupport::Eventually;
using testsupport::FreePort;
using testsupport::LogCapture;

// The local services the tunnels publish: an echo service and an HTTP server that answers with
// kHttpAnswer (odd header spacing included) and records what it got.
class LocalServices {
 public:
  std::string EchoAddr() const { return echo_.Addr(); }
  std::string HttpAddr() const { return http_.Addr(); }
  // The last request's head, blank line included.
  std::string LastRequest() const {
    auto seen = http_.Seen();
    // The head ends with its last header's line break, so the added "\r\n" restores the blank
    // line. The result is empty until a request has come in.
    return seen.empty() ? "" : seen.back().head + "\r\n" + seen.back().body;
  }
  // The body "hello, world\n" is 13 bytes and must stay in step with Content-Length. The double
  // space, the tab and the trailing space reveal a relay that normalizes headers.
  static constexpr const char* kHttpAnswer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\nConnection: close\r\n"
      "X-Odd:  spaced\tvalue \r\n\r\nhello, world\n";

 private:
  testsupport::LocalService echo_{testsupport::LocalService::Kind::kEcho};
  testsupport::LocalService http_{[](const testsupport::SeenRequest&) { return std::string(kHttpAnswer); }};
};

// Blocking public client.
class Public {
 public:
  explicit Public(const std::string& hostport) : sock_(io_) {
    auto colon = hostport.rfind(':');
    tcp::endpoint ep(asio::ip::make_address(hostport.substr(0, colon)),
                     static_cast<uint16_t>(std::stoi(hostport.substr(colon + 1))));
    sock_.connect(ep, ec_);
  }
  // Reports the latest connect, Write or Read, as they share ec_. A Read cut short by the end of
  // the stream therefore makes it false, while ReadAll and the raw calls leave it alone.
  bool ok() const { return !ec_; }
  void Write(const std::string& s) { asio::write(sock_, asio::buffer(s), ec_); }
  // Reads exactly n bytes (less on end of stream or error).
  std::string Read(size_t n) {
    std::string out(n, '\0');
    size_t got = asio::read(sock_, asio::buffer(out), ec_);
    out.resize(got);
    return out;
  }
  // Reads until the peer closes.
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      // A separate error code, because the end of the stream is the expected way out here. Other
      // errors end the loop too, so a reset connection looks like a close.
      boost::system::error_code ec;
      size_t n = sock_.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec) break;
    }
    return out;
  }
  // Plain system calls on the descriptor: one thread may read while another writes (the socket
  // object itself is not for concurrent use).
  bool WriteRaw(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // would end the test process. send may take only part of the data, so off moves by what was
      // accepted.
      ssize_t n = ::send(sock_.native_handle(), s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  std::string ReadRaw(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(sock_.native_handle(), out.data() + got, n - got, 0);
      // Zero is the end of the stream and a negative value an error. Both give a short result,
      // which the caller notices by its size.
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  tcp::socket& socket() { return sock_; }

 private:
  // Declared before sock_, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::socket sock_;
  boost::system::error_code ec_;
};

// One tunnel to publish. local is "address:port", and subdomain is used only when type is "http".
struct ProxySpec {
  std::string id, type, name, local, subdomain;
};

// Holds what the tests share: the dev service, the engine's configuration and the thread that runs
// it. StartDev must come before StartEngine, and TearDown stops an engine that is still running.
class EngineTest : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "engine-test-token";

  // Fast timetable: every path of the real one, in milliseconds.
  static kiv::client::Timing FastTiming() {
    kiv::client::Timing t;
    t.statusCheckInterval = 50ms;
    t.waitResponseTimeout = 1s;
    t.startErrorRetryDelay = 300ms;
    t.localConnectTimeout = 2s;
    t.loginReadTimeout = 2s;
    t.reconnectWindow = 3s;
    // Tests look for these delays in the log text, such as "wait 100ms to reconnect", so a change
    // here needs the same change there.
    t.reconnectDelay = 100ms;
    t.retryDelay = 100ms;
    t.maxRetryDelay = 400ms;
    return t;
  }

  // Starts the dev service with these tunnels and does the handshake for all of them.
  void StartDev(const std::vector<ProxySpec>& specs, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {devtest::DevServiceBinary(), "--user", "ann@example.com:pw",
                                     "--token", kToken};
    int remote = 0;
    for (const auto& p : specs) {
      std::string t = "id=" + p.id + ",type=" + p.type + ",name=" + p.name + ",local=" + p.local;
      if (p.type == "http") t += ",subdomain=" + p.subdomain;
      // Each TCP tunnel gets its own free port. It comes back as remote_port in the handshake
      // answer and ends up in publicAddr_.
      if (p.type == "tcp") t += ",remote=" + std::to_string(remote = FreePort());
      args.push_back("--tunnel");
      args.push_back(t);
    }
    (void)remote;
    args.insert(args.end(), extra.begin(), extra.end());
    args.erase(args.begin());  // DevService puts the binary first itself
    dev_ = std::make_unique<devtest::DevService>(args);
    ASSERT_TRUE(dev_->ok());
    std::string ids;
    // Builds the inside of a JSON array: the first ID adds "\"a\"" and later ones ",\"b\"", giving
    // "\"a\",\"b\"".
    for (const auto& p : specs) ids += (ids.empty() ? "\"" : ",\"") + p.id + "\"";
    devtest::Http h;
    auto hs = h.PostJSON(dev_->api() + "/api/client/handshake", "{\"tunnels\":[" + ids + "]}",
                         {std::string("Authorization: Bearer ") + kToken});
    ASSERT_EQ(hs.status, 200) << hs.body;
    auto a = hs.Json().as_object();
    std::string server(a.at("server_addr").as_string());
    // Two tokens are in play: kToken authorizes the handshake, and the token it returns goes into
    // the engine's metadata.
    serverToken_ = std::string(a.at("client_token").as_string());
    auto colon = server.rfind(':');
    cfg_.ServerAddr = server.substr(0, colon);
    cfg_.ServerPort = std::stoi(server.substr(colon + 1));
    cfg_.Metadatas["client_token"] = serverToken_;
    // Runs once the server address and metadata are set. Tests that change cfg_.Transport do so
    // afterwards, so their values do not pass through it.
    cfg_.Complete();
    proxies_.clear();
    publicAddr_.clear();
    for (const auto& p : a.at("proxies").as_array()) {
      std::string name(p.at("name").as_string());
      std::string local(p.at("local_addr").as_string());
      auto lc = local.rfind(':');
      std::string id(p.at("metas").at("tunnel_id").as_string());
      // Any type other than "tcp" is handled as HTTP and must carry a subdomain, since at() throws
      // on a missing key.
      if (p.at("type").as_string() == "tcp") {
        auto c = std::make_shared<kiv::config::TCPProxyConfig>();
        c->Name = name;
        c->Type = "tcp";
        c->LocalIP = local.substr(0, lc);
        c->LocalPort = std::stoi(local.substr(lc + 1));
        c->Metadatas["tunnel_id"] = id;
        c->RemotePort = p.at("remote_port").as_int64();
        c->Complete("");
        publicAddr_[name] = "127.0.0.1:" + std::to_string(c->RemotePort);
        proxies_.push_back(c);
      } else {
        auto c = std::make_shared<kiv::config::HTTPProxyConfig>();
        c->Name = name;
        c->Type = "http";
        c->LocalIP = local.substr(0, lc);
        c->LocalPort = std::stoi(local.substr(lc + 1));
        c->Metadatas["tunnel_id"] = id;
        c->SubDomain = std::string(p.at("subdomain").as_string());
        c->Complete("");
        // HTTP tunnels share the one vhost address; the Host header of a request tells them apart.
        publicAddr_[name] = dev_->vhost();
        proxies_.push_back(c);
      }
    }
  }

  // Runs the engine on a thread of its own.
  void StartEngine(kiv::client::Timing timing = FastTiming()) {
    auto s = kiv::client::NewService(cfg_, proxies_, {}, "", timing);
    ASSERT_TRUE(s.has_value());
    svc_ = *s;
    // The context and the cleared flag must be in place before the thread starts, because the
    // thread reads the one and sets the other.
    runCtx_ = vorlo::Context::Background().WithCancel();
    runDone_ = false;
    runThread_ = std::thread([this] {
      runErr_ = svc_->Run(runCtx_);
      // Set after runErr_ is stored, so whoever sees true in this atomic also sees the finished
      // error.
      runDone_ = true;
    });
  }

  // Waits for Run to return.
  bool WaitRun(std::chrono::milliseconds limit = 10s) {
    bool done = Eventually([this] { return runDone_.load(); }, limit);
    // Joins only after Run has returned, so the wait stays within the limit. After a time-out the
    // thread remains joinable and a later call can try again.
    if (done && runThread_.joinable()) runThread_.join();
    return done;
  }

  // Empty before the first login and after Run has ended, when there is no controller. Polling it
  // is therefore fine at any stage of a test.
  std::vector<kiv::client::proxy::WorkingStatus> Status() {
    auto c = svc_ ? svc_->GetController() : nullptr;
    if (!c) return {};
    return c->Manager()->GetAllProxyStatus();
  }
  std::string Phase(const std::string& name) {
    for (auto& s : Status()) {
      if (s.Name == name) return s.Phase;
    }
    return "";
  }
  // The exact count matters: without it an empty or partly filled list would pass, as no listed
  // proxy would be in another phase.
  bool AllRunning(size_t n) {
    auto st = Status();
    if (st.size() != n) return false;
    for (auto& s : st) {
      if (s.Phase != "running") return false;
    }
    return true;
  }

  void TearDown() override {
    if (svc_) {
      runCtx_.Cancel();
      WaitRun();
      // Joins without a limit if WaitRun timed out, because destroying a joinable std::thread
      // would terminate the whole test program.
      if (runThread_.joinable()) runThread_.join();
    }
  }

  // Members are destroyed in reverse order, so the log capture and the local services outlive the
  // dev service and the engine that use them.
  LogCapture logs_;
  LocalServices locals_;
  std::unique_ptr<devtest::DevService> dev_;
  kiv::config::ClientCommonConfig cfg_;
  std::vector<kiv::config::ProxyConfigurerPtr> proxies_;
  std::map<std::string, std::string> publicAddr_;
  std::string serverToken_;
  std::shared_ptr<kiv::client::Service> svc_;
  vorlo::Context runCtx_;
  std::thread runThread_;
  std::atomic<bool> runDone_{false};
  vorlo::Error runErr_;
};

}  // namespace enginetest
