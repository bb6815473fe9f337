#include "local_services.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace testsupport {

namespace asio = boost::asio;
using asio::ip::tcp;
using Socket = std::shared_ptr<tcp::socket>;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The value of header `name` (lower case) in a head, or "".
std::string HeaderValue(const std::string& head, const std::string& name) {
  const std::string lower = Lower(head);
  const std::string key = "\r\n" + name + ":";
  const size_t at = lower.find(key);
  if (at == std::string::npos) return "";
  size_t from = at + key.size();
  const size_t to = lower.find("\r\n", from);
  while (from < to && (lower[from] == ' ' || lower[from] == '\t')) from++;
  return lower.substr(from, to - from);
}

// True when the peer has ended its side, without reading what it sent.
bool PeerEnded(tcp::socket& s) {
#if defined(POLLRDHUP)
  pollfd p{s.native_handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
#else
  // Without a way to see the end past unread data, only an end with nothing unread is seen.
  boost::system::error_code ec;
  s.non_blocking(true, ec);
  char c;
  const size_t n = s.receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
  return n == 0 && ec && ec != asio::error::would_block;
#endif
}

// Keeps a socket out of the programs the tests start (the real client, the dev service): a copy
// held by a child would keep a connection or the port open after the service has let it go.
void CloseOnExec(tcp::socket::native_handle_type fd) {
#ifndef _WIN32
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
#else
  (void)fd;
#endif
}

}  // namespace

std::string Answer(int status, const std::string& body, const std::string& extra) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extra + "\r\n" + body;
}

struct LocalService::Impl {
  Impl(Kind k, Handler h)
      : kind(k), handler(std::move(h)), acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port = acceptor.local_endpoint().port();
    CloseOnExec(acceptor.native_handle());
    asio::co_spawn(io, AcceptLoop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  // Everything ends: the acceptor, every connection and every wait; then the thread.
  ~Impl() {
    asio::post(io, [this] {
      stopping = true;
      boost::system::error_code ignore;
      acceptor.close(ignore);
      for (const auto& s : live) s->close(ignore);
      stopped.cancel();
    });
    thread.join();
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kNoThrow);
      if (ec || stopping) co_return;
      CloseOnExec(sock.native_handle());
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      live.insert(s);
      accepted++;
      open++;
      asio::co_spawn(io, Serve(s), asio::detached);
    }
  }

  asio::awaitable<void> Serve(Socket s) {
    if (kind == Kind::kEcho) {
      co_await Echo(*s);
    } else if (kind == Kind::kSink) {
      co_await Sink(*s);
    } else {
      co_await Http(*s);
    }
    live.erase(s);
    open--;
  }

  asio::awaitable<void> Echo(tcp::socket& s) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kNoThrow);
      if (wec) co_return;
    }
    boost::system::error_code ignore;
    s.shutdown(tcp::socket::shutdown_send, ignore);
  }

  asio::awaitable<void> Sink(tcp::socket& s) {
    asio::steady_timer tick(io);
    while (!stopping && !PeerEnded(s)) {
      tick.expires_after(std::chrono::milliseconds(20));
      co_await tick.async_wait(kNoThrow);
    }
    boost::system::error_code ignore;
    s.shutdown(tcp::socket::shutdown_send, ignore);
  }

  // Reads more into buf; false at the end of the stream or on an error.
  static asio::awaitable<bool> ReadMore(tcp::socket& s, std::string& buf) {
    char tmp[16384];
    auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), kNoThrow);
    if (ec) co_return false;
    buf.append(tmp, n);
    co_return true;
  }

  asio::awaitable<void> Http(tcp::socket& s) {
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!co_await ReadMore(s, buf)) co_return;
      }
      SeenRequest r;
      r.head = buf.substr(0, end + 2);
      const std::string length_text = HeaderValue(r.head, "content-length");
      const size_t length = length_text.empty() ? 0 : std::stoul(length_text);
      while (buf.size() < end + 4 + length) {
        if (!co_await ReadMore(s, buf)) co_return;
      }
      r.body = buf.substr(end + 4, length);
      buf.erase(0, end + 4 + length);
      {
        std::lock_guard l(mu);
        seen.push_back(r);
      }
      const std::string answer = handler(r);
      if (answer.empty()) {  // never answer: held open until the service ends
        if (!stopping) co_await stopped.async_wait(kNoThrow);
        co_return;
      }
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(answer), kNoThrow);
      if (wec) co_return;
      const size_t head_end = answer.find("\r\n\r\n");
      if (HeaderValue(answer.substr(0, head_end == std::string::npos ? answer.size() : head_end + 2),
                      "connection") == "close") {
        // Our side ends; the connection closes once the peer has read the answer and ended too.
        boost::system::error_code ignore;
        s.shutdown(tcp::socket::shutdown_send, ignore);
        std::string rest;
        while (co_await ReadMore(s, rest)) rest.clear();
        co_return;
      }
    }
  }

  Kind kind;
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer stopped{io, asio::steady_timer::time_point::max()};
  uint16_t port = 0;
  bool stopping = false;      // service thread only
  std::set<Socket> live;      // service thread only
  std::atomic<int> open{0}, accepted{0};
  std::thread thread;
  mutable std::mutex mu;
  std::vector<SeenRequest> seen;
};

LocalService::LocalService(Kind kind, std::string page) {
  Handler h;
  if (kind == Kind::kWebPage) {
    h = [page = std::move(page)](const SeenRequest&) {
      return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
             "\r\nConnection: close\r\n\r\n" + page;
    };
  }
  impl_ = std::make_unique<Impl>(kind, std::move(h));
}

LocalService::LocalService(Handler handler)
    : impl_(std::make_unique<Impl>(Kind::kWebPage, std::move(handler))) {}

LocalService::~LocalService() = default;

uint16_t LocalService::Port() const { return impl_->port; }
int LocalService::Open() const { return impl_->open.load(); }
int LocalService::Accepted() const { return impl_->accepted.load(); }

std::vector<SeenRequest> LocalService::Seen() const {
  std::lock_guard l(impl_->mu);
  return impl_->seen;
}

std::string Exchange(int port, const std::string& data, size_t until_bytes, int timeout_ms) {
  asio::io_context io;
  tcp::socket s(io);
  std::string got;
  auto run = [&]() -> asio::awaitable<void> {
    auto [cec] = co_await s.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), kNoThrow);
    if (cec) co_return;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(data), kNoThrow);
    if (wec) co_return;
    std::vector<char> buf(16384);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
      got.append(buf.data(), n);
      if (ec || (until_bytes > 0 && got.size() >= until_bytes)) co_return;
    }
  };
  asio::co_spawn(io, run, asio::detached);
  io.run_for(std::chrono::milliseconds(timeout_ms));
  // At the time limit: the exchange ends on the closed socket before anything it uses goes away.
  boost::system::error_code ignore;
  s.close(ignore);
  io.restart();
  io.run();
  return got;
}

}  // namespace testsupport
