/*
 * Plays the client side of the tunnel protocol for the tests, along with two plain socket helpers
 * that act as the public visitor. Connect has to come first, then Login, which on success sets
 * secure_ and starts Pump; Send needs the encrypted stream that Login leaves behind. Pump reads
 * that stream, turns each ReqWorkConn into a Work coroutine or a held count, and queues the rest
 * in inbox_ for Next. Work opens a further stream on the shared session and relays it to the
 * address that locals_ gives for the proxy.
 */
#include "mini_client.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kiv/auth/auth.h"
#include "kiv/client/service.h"
#include "kiv/crypto/crypto.h"
#include "kiv/io/join.h"
#include "kiv/net/tcp_conn.h"
#include "kiv/net/tls_conn.h"
#include "util.h"

namespace devtest {

using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

asio::awaitable<Result<tcp::socket>> DialSocket(const std::string& addr) {
  auto hp = kiv::SplitHostPortNumber(addr);
  if (!hp) co_return Error::New("bad address " + addr);
  const std::string& host = hp->host;
  const uint16_t port = hp->port;
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) co_return Error::New("bad host " + host);
  auto [cec] = co_await sock.async_connect(tcp::endpoint(ip, port), asio::as_tuple(asio::use_awaitable));
  if (cec) co_return Error::New("connect " + addr + ": " + cec.message());
  co_return std::move(sock);
}

}  // namespace

asio::awaitable<Error> MiniClient::Connect(const std::string& server_addr) {
  auto sock = co_await DialSocket(server_addr);
  if (!sock) co_return sock.error();
  auto made = kiv::NewTlsClientConn(kiv::TcpConn::Make(std::move(*sock)), {});
  if (!made) co_return made.error();
  kiv::ConnPtr tls = *made;
  // An empty read runs the handshake; the read deadline bounds it.
  tls->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  std::span<uint8_t> none;
  auto hs = co_await tls->ReadSome(none);
  // Lifted before the multiplexer takes over the connection, whose reads may sit idle for longer
  // than 5 s.
  tls->SetReadDeadline(std::nullopt);
  if (!hs) co_return hs.error();
  auto cfg = kiv::mux::DefaultConfig();
  cfg.max_stream_window_size = kiv::client::kTunnelStreamWindow;
  auto session = kiv::mux::Session::Client(tls, cfg);
  if (!session) co_return session.error();
  session_ = *session;
  auto stream = co_await session_->OpenStream();
  if (!stream) co_return stream.error();
  control_ = *stream;
  co_return Error();
}

// Failure has two layers: a transport error or timeout is the Result's error, while a refusal is a
// normal value with resp.Error set. After a refusal run_id_ and secure_ stay as they were and Pump
// is not started.
asio::awaitable<Result<msg::LoginResp>> MiniClient::Login(
    const std::string& client_token, const std::string& run_id,
    const std::optional<std::string>& privilege_key, std::optional<int64_t> timestamp) {
  msg::Login login;
  login.Version = "0.52.3";
  login.Os = "windows";
  login.Arch = "amd64";
  login.Timestamp = timestamp.value_or(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
  // The key is computed from the timestamp actually sent, so a test that passes a stale time still
  // sends a matching key.
  login.PrivilegeKey = privilege_key.value_or(kiv::auth::GetAuthKey("", login.Timestamp));
  login.RunID = run_id;
  login.Metas = {{"client_token", client_token}};
  login.PoolCount = pool_count_;
  msg::Message m = login;
  if (auto err = co_await msg::WriteMsg(*control_, m)) co_return err;
  control_->SetReadDeadline(std::chrono::steady_clock::now() + login_timeout_);
  msg::LoginResp resp;
  auto err = co_await msg::ReadMsgInto(*control_, resp);
  control_->SetReadDeadline(std::nullopt);
  if (err) co_return err;
  if (resp.Error.empty()) {
    run_id_ = resp.RunID;
    auto writer = kiv::crypto::NewWriter(control_, "");
    if (!writer) co_return writer.error();
    // The reader wraps the writer, which wraps control_, so secure_ carries both directions. It
    // must be set before Pump starts, because Pump copies it on entry.
    secure_ = kiv::crypto::NewReader(*writer, "");
    asio::co_spawn(io_, Pump(), asio::detached);
  }
  co_return resp;
}

asio::awaitable<Error> MiniClient::Send(const msg::Message& m) {
  co_return co_await msg::WriteMsg(*secure_, m);
}

asio::awaitable<void> MiniClient::Pump() {
  auto secure = secure_;
  for (;;) {
    auto m = co_await msg::ReadMsg(*secure);
    if (m && std::holds_alternative<msg::ReqWorkConn>(*m)) {
      ++work_requests_;
      if (answer_work_) {
        asio::co_spawn(io_, Work(), asio::detached);
      } else {
        ++held_requests_;
      }
      continue;
    }
    // Noted before m is moved into the inbox. The failed read is queued too, so Next can report
    // the end of the stream.
    bool end = !m;
    inbox_.push_back(std::move(m));
    inbox_ev_.Notify();
    if (end) co_return;
  }
}

asio::awaitable<Result<msg::Message>> MiniClient::Next(std::chrono::milliseconds timeout) {
  // Fixed once, so a wake-up that finds the inbox empty does not lengthen the total wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (inbox_.empty()) {
    if (co_await inbox_ev_.Wait(deadline)) co_return Error::New("no control message in time");
  }
  auto m = std::move(inbox_.front());
  if (m) inbox_.pop_front();  // an error stays: the stream has ended
  co_return m;
}

asio::awaitable<void> MiniClient::Work() {
  auto session = session_;
  auto stream = co_await session->OpenStream();
  if (!stream) co_return;
  kiv::ConnPtr work = *stream;
  msg::Message nwc = msg::NewWorkConn{work_run_id_.value_or(run_id_), "", 0};
  if (co_await msg::WriteMsg(*work, nwc)) {
    work->Close();
    co_return;
  }
  msg::StartWorkConn start;
  // Counts the streams parked between NewWorkConn and StartWorkConn, which is the client's view of
  // the server's pool.
  ++waiting_works_;
  Error read = co_await msg::ReadMsgInto(*work, start);
  --waiting_works_;
  if (read) {
    ++unstarted_ends_;
    work->Close();
    co_return;
  }
  // Recorded before the error check, so tests can also see a StartWorkConn that carries an Error.
  starts_.push_back(start);
  auto it = locals_.find(start.ProxyName);
  if (!start.Error.empty() || it == locals_.end()) {
    work->Close();
    co_return;
  }
  asio::any_io_executor ex = io_.get_executor();
  std::string local_addr = it->second;
  auto local = co_await kiv::DialTcp(ex, local_addr);
  if (!local) {
    work->Close();
    co_return;
  }
  kiv::ConnPtr local_conn = *local;
  co_await kiv::io::Join(local_conn, work);
}

void MiniClient::SetAnswerWorkRequests(bool on) {
  answer_work_ = on;
  // Turning it on starts one Work per held request, so two held requests give two streams and a
  // count of 0. Turning it off only changes the flag.
  for (; on && held_requests_ > 0; --held_requests_) asio::co_spawn(io_, Work(), asio::detached);
}

void MiniClient::Close() {
  // There is no session before Connect has made one, and the destructor also comes through here.
  if (session_) session_->Close();
}

// A failed dial comes back as text starting with "dial failed", which tests look for. If the peer
// closes early, the result is whatever arrived, possibly nothing.
asio::awaitable<std::string> TcpExchange(const std::string& addr, const std::string& data,
                                         size_t expect) {
  auto sock = co_await DialSocket(addr);
  if (!sock) co_return "dial failed: " + sock.error().Message();
  co_await asio::async_write(*sock, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  std::string got;
  char buf[16384];
  while (got.size() < expect) {
    auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    got.append(buf, n);
  }
  co_return got;
}

// The Host header is separate from the address dialed, so a test can reach the numeric vhost
// address and still name a subdomain. The status line and headers are returned along with the
// body.
asio::awaitable<std::string> HttpGet(const std::string& addr, const std::string& host) {
  auto sock = co_await DialSocket(addr);
  if (!sock) co_return "dial failed: " + sock.error().Message();
  std::string req = "GET /hello HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: test\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(*sock, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
  std::string got;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    got.append(buf, n);
  }
  co_return got;
}

}  // namespace devtest
