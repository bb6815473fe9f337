// A minimal tunnel client built from the engine library, for driving the dev service's tunnel
// server: TCP, TLS, one multiplexed session, Login, the encrypted control stream, and work
// connections relayed to local services.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kiv/msg/msg.h"
#include "kiv/mux/session.h"
#include "kiv/net/conn.h"

namespace devtest {

namespace asio = boost::asio;
namespace msg = kiv::msg;
using vorlo::Error;
using vorlo::Result;

class MiniClient {
 public:
  explicit MiniClient(asio::io_context& io) : io_(io), inbox_ev_(io.get_executor()) {}
  ~MiniClient() { Close(); }
  MiniClient(const MiniClient&) = delete;
  MiniClient& operator=(const MiniClient&) = delete;

  // TCP connect, TLS handshake (any certificate), yamux client session, control stream.
  asio::awaitable<Error> Connect(const std::string& server_addr);
  // Sends Login in plain (privilege key from the empty token and the timestamp, unless given)
  // and reads LoginResp within 5 s. On success the control stream turns encrypted.
  // (Coroutine arguments are references to the caller's named locals: temporaries inside a
  // co_await expression are unsafe with g++ 12.)
  asio::awaitable<Result<msg::LoginResp>> Login(const std::string& client_token,
                                                const std::string& run_id,
                                                const std::optional<std::string>& privilege_key,
                                                std::optional<int64_t> timestamp);
  // Writes one message on the encrypted control stream.
  asio::awaitable<Error> Send(const msg::Message& m);
  // The next control message other than ReqWorkConn (those are served), within `timeout`.
  asio::awaitable<Result<msg::Message>> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Where the work connections of each proxy go (proxy name -> host:port).
  void SetLocal(const std::string& proxy, const std::string& addr) { locals_[proxy] = addr; }
  // The run ID to put in NewWorkConn (default: the one from LoginResp).
  void SetWorkRunID(std::string id) { work_run_id_ = std::move(id); }
  void SetLoginTimeout(std::chrono::milliseconds t) { login_timeout_ = t; }
  // The pool_count announced in Login (default 1).
  void SetPoolCount(int64_t n) { pool_count_ = n; }
  // While off, ReqWorkConn is counted but left unanswered; turning it on answers those held.
  void SetAnswerWorkRequests(bool on);
  void Close();

  const std::string& run_id() const { return run_id_; }
  const std::vector<msg::StartWorkConn>& starts() const { return starts_; }
  int work_requests() const { return work_requests_; }
  // Work connections waiting for StartWorkConn, and those that ended without one.
  int waiting_works() const { return waiting_works_; }
  int unstarted_ends() const { return unstarted_ends_; }

 private:
  asio::awaitable<void> Pump();
  asio::awaitable<void> Work();

  asio::io_context& io_;
  std::shared_ptr<kiv::mux::Session> session_;
  kiv::ConnPtr control_, secure_;
  std::string run_id_;
  std::optional<std::string> work_run_id_;
  std::map<std::string, std::string> locals_;
  std::deque<Result<msg::Message>> inbox_;
  kiv::mux::Event inbox_ev_;
  std::vector<msg::StartWorkConn> starts_;
  int work_requests_ = 0;
  int64_t pool_count_ = 1;
  bool answer_work_ = true;
  int held_requests_ = 0;
  int waiting_works_ = 0;
  int unstarted_ends_ = 0;
  std::chrono::milliseconds login_timeout_ = std::chrono::seconds(5);
};

// A public TCP client: sends `data`, reads until `expect` bytes arrived or the peer closed.
asio::awaitable<std::string> TcpExchange(const std::string& addr, const std::string& data,
                                         size_t expect);
// A raw HTTP/1.1 GET with the given Host header; returns everything read until the peer closed.
asio::awaitable<std::string> HttpGet(const std::string& addr, const std::string& host);

}  // namespace devtest
