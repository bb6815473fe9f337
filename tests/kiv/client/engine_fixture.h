// The engine against the real dev service on loopback: local services on a helper thread, the
// dev service as a process, the engine's Service on a thread of its own, and public clients made
// of plain blocking sockets in the test thread.
#pragma once

#include <gtest/gtest.h>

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

#include "../../devservice/harness.h"
#include "kiv/client/control.h"
#include "kiv/client/service.h"
#include "kiv/log/log.h"

namespace enginetest {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Collects the engine's log lines; safe against the engine thread writing meanwhile.
class LogCapture : public std::streambuf {
 public:
  LogCapture() : os_(this) { kiv::log::SetOutputForTesting(&os_); }
  ~LogCapture() override { kiv::log::SetOutputForTesting(nullptr); }
  std::string Text() const {
    std::lock_guard l(mu_);
    return text_;
  }
  std::vector<std::string> Lines(std::string_view containing) const {
    std::vector<std::string> out;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) {
      if (line.find(containing) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  size_t Count(std::string_view containing) const { return Lines(containing).size(); }

 protected:
  int overflow(int c) override {
    if (c != EOF) {
      std::lock_guard l(mu_);
      text_.push_back(static_cast<char>(c));
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard l(mu_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::ostream os_;
};

// Waits up to `limit` for pred.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Local services on a helper thread: an echo server and an HTTP server that records what it got.
class LocalServices {
 public:
  LocalServices() : guard_(io_.get_executor()) {
    echo_.emplace(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    http_.emplace(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(io_, EchoLoop(), asio::detached);
    asio::co_spawn(io_, HttpLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LocalServices() {
    asio::post(io_, [this] {
      echo_->close();
      http_->close();
    });
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  std::string EchoAddr() const { return "127.0.0.1:" + std::to_string(echo_->local_endpoint().port()); }
  std::string HttpAddr() const { return "127.0.0.1:" + std::to_string(http_->local_endpoint().port()); }
  std::string LastRequest() const {
    std::lock_guard l(mu_);
    return lastRequest_;
  }
  static constexpr const char* kHttpAnswer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\nConnection: close\r\n"
      "X-Odd:  spaced\tvalue \r\n\r\nhello, world\n";
  std::atomic<int> echoConns{0};

 private:
  asio::awaitable<void> Echo(tcp::socket s) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                                   asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
  }
  asio::awaitable<void> EchoLoop() {
    for (;;) {
      auto [ec, s] = co_await echo_->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++echoConns;
      asio::co_spawn(io_, Echo(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> Http(tcp::socket s) {
    asio::streambuf in;
    auto [ec, n] = co_await asio::async_read_until(s, in, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string req(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
    {
      std::lock_guard l(mu_);
      lastRequest_ = req;
    }
    std::string ans = kHttpAnswer;
    co_await asio::async_write(s, asio::buffer(ans), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignore;
    s.shutdown(tcp::socket::shutdown_send, ignore);
  }
  asio::awaitable<void> HttpLoop() {
    for (;;) {
      auto [ec, s] = co_await http_->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, Http(std::move(s)), asio::detached);
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::optional<tcp::acceptor> echo_, http_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::string lastRequest_;
};

// A free loopback port (bound, read, released).
inline uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Blocking public client.
class Public {
 public:
  explicit Public(const std::string& hostport) : sock_(io_) {
    auto colon = hostport.rfind(':');
    tcp::endpoint ep(asio::ip::make_address(hostport.substr(0, colon)),
                     static_cast<uint16_t>(std::stoi(hostport.substr(colon + 1))));
    sock_.connect(ep, ec_);
  }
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
      boost::system::error_code ec;
      size_t n = sock_.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec) break;
    }
    return out;
  }
  tcp::socket& socket() { return sock_; }

 private:
  asio::io_context io_;
  tcp::socket sock_;
  boost::system::error_code ec_;
};

struct ProxySpec {
  std::string id, type, name, local, subdomain;
};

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
    for (const auto& p : specs) ids += (ids.empty() ? "\"" : ",\"") + p.id + "\"";
    devtest::Http h;
    auto hs = h.PostJSON(dev_->api() + "/api/client/handshake", "{\"tunnels\":[" + ids + "]}",
                         {std::string("Authorization: Bearer ") + kToken});
    ASSERT_EQ(hs.status, 200) << hs.body;
    auto a = hs.Json().as_object();
    std::string server(a.at("server_addr").as_string());
    serverToken_ = std::string(a.at("client_token").as_string());
    auto colon = server.rfind(':');
    cfg_.ServerAddr = server.substr(0, colon);
    cfg_.ServerPort = std::stoi(server.substr(colon + 1));
    cfg_.Metadatas["client_token"] = serverToken_;
    cfg_.Complete();
    proxies_.clear();
    publicAddr_.clear();
    for (const auto& p : a.at("proxies").as_array()) {
      std::string name(p.at("name").as_string());
      std::string local(p.at("local_addr").as_string());
      auto lc = local.rfind(':');
      std::string id(p.at("metas").at("tunnel_id").as_string());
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
    runCtx_ = vorlo::Context::Background().WithCancel();
    runDone_ = false;
    runThread_ = std::thread([this] {
      runErr_ = svc_->Run(runCtx_);
      runDone_ = true;
    });
  }

  // Waits for Run to return.
  bool WaitRun(std::chrono::milliseconds limit = 10s) {
    bool done = Eventually([this] { return runDone_.load(); }, limit);
    if (done && runThread_.joinable()) runThread_.join();
    return done;
  }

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
      if (runThread_.joinable()) runThread_.join();
    }
  }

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
