// A tiny loopback HTTP/1.1 server for tests of HTTP clients: each request is answered with the raw
// bytes the handler returns; an empty answer means "never answer" (held open until destruction).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

struct SeenRequest {
  std::string head;  // request line and headers
  std::string body;
};

// A tiny loopback HTTP/1.1 server: each request is answered with the raw bytes the handler
// returns; an empty answer means "never answer" (the connection stays open until Stop).
class TinyServer {
 public:
  using Handler = std::function<std::string(const SeenRequest&)>;

  // The zeroed address leaves the port at 0, which lets the system choose a free one; getsockname
  // then reads back which it was. The thread starts in the body, when mu_ and conns_, declared
  // after acceptor_, exist already.
  explicit TinyServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~TinyServer() {
    // Set first, so that the connection threads leave their loops. The acceptor is joined before
    // conns_ is walked, because until then it may still add threads to it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& t : conns_) t.join();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  std::vector<SeenRequest> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard l(mu_);
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }

  bool ReadMore(int c, std::string& buf) {
    for (;;) {
      if (stop_) return false;
      // Waits at most 50 ms at a time, so that stop_ is looked at again soon; a blocking read on
      // an idle connection would hold up the join in the destructor.
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char tmp[4096];
      const ssize_t n = ::read(c, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }

  void Serve(int c) {
    // Outlives one request: bytes read past its end stay here and begin the next one.
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadMore(c, buf)) return (void)::close(c);
      }
      SeenRequest r;
      // end is where the blank line's CRLFCRLF begins, so end + 2 keeps the last header's CRLF and
      // end + 4 is the start of the body. For "GET / HTTP/1.1" without headers, end is 14, the
      // head has 16 bytes and the body starts at 18.
      r.head = buf.substr(0, end + 2);
      size_t length = 0;
      for (const char* name : {"Content-Length: ", "content-length: "}) {
        // Either spelling is 16 characters long with its colon and space, so the number starts at
        // p + 16. Without the header, length stays 0 and the body is empty.
        if (auto p = r.head.find(name); p != std::string::npos) length = std::stoul(r.head.substr(p + 16));
      }
      while (buf.size() < end + 4 + length) {
        if (!ReadMore(c, buf)) return (void)::close(c);
      }
      r.body = buf.substr(end + 4, length);
      buf.erase(0, end + 4 + length);
      {
        std::lock_guard l(mu_);
        seen_.push_back(r);
      }
      const std::string answer = handler_(r);
      if (answer.empty()) {
        while (!stop_) std::this_thread::sleep_for(10ms);
        return (void)::close(c);
      }
      (void)!::write(c, answer.data(), answer.size());
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  // Guards conns_ and seen_, which the accept thread, the connection threads and the test share.
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<SeenRequest> seen_;
};

// Answer(200, "hi") gives a head with "Content-Length: 2", a blank line and "hi". The blank line
// follows `extra` directly, so a header line in it without its own CRLF would swallow it.
inline std::string Answer(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extra + "\r\n" + body;
}

}  // namespace testsupport
