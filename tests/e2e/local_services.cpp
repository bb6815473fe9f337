/*
 * Runs small TCP servers on loopback for tests, plus a blocking client call to talk to them. One
 * thread accepts connections and starts another for each, which echoes, leaves the data unread or
 * answers with one page, depending on the kind. The mutex covers the descriptor list and stop flag
 * shared by the accepting thread and the destructor. Connection threads only shut down their
 * sockets; the destructor closes them.
 */
#include "local_services.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>

namespace e2e {

namespace {

// The local services write with plain system calls: a peer that resets in the middle of a write
// (the fault tests do that on purpose) must end that write with EPIPE, not the test program.
[[maybe_unused]] const bool kBrokenPipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
// back. On failure returns -1 and leaves *port untouched.
int Listen(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

// Returns 0 if listening failed. The port is released before returning, so nothing reserves it for
// the caller.
int FreePort() {
  int port = 0;
  const int fd = Listen(&port);
  if (fd >= 0) ::close(fd);
  return port;
}

LocalService::LocalService(Kind kind, std::string page) : kind_(kind), page_(std::move(page)) {
  listen_fd_ = Listen(&port_);
  acceptor_ = std::thread([this] {
    for (;;) {
      const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard l(mu_);
      // A connection accepted after the destructor went through fds_ would never be woken, so it
      // is dropped here.
      if (stop_) {
        ::close(c);
        return;
      }
      fds_.push_back(c);
      conns_.emplace_back([this, c] { Serve(c); });
    }
  });
}

LocalService::~LocalService() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
    for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  // Joined first, so conns_ can no longer grow while it is walked; descriptors are closed last,
  // when no thread can still use them.
  acceptor_.join();
  for (auto& t : conns_) t.join();
  for (const int fd : fds_) ::close(fd);
}

void LocalService::Serve(int fd) {
  accepted_++;
  open_++;
  struct Ended {
    std::atomic<int>& open;
    ~Ended() { open--; }
  } ended{open_};
  if (kind_ == Kind::kSink) {
    // Never reads; waits for the peer's end (or the service's).
    for (;;) {
      // POLLIN is not requested, so waiting data does not wake the poll.
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, -1) < 0 && errno == EINTR) continue;
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) break;
    }
    ::shutdown(fd, SHUT_WR);
    return;
  }
  char buf[16384];
  std::string request;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    if (kind_ == Kind::kEcho) {
      if (::write(fd, buf, static_cast<size_t>(n)) != n) break;
      continue;
    }
    request.append(buf, static_cast<size_t>(n));
    // A request may arrive in pieces; the answer waits for the blank line ending its headers.
    if (request.find("\r\n\r\n") == std::string::npos) continue;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                               std::to_string(page_.size()) + "\r\nConnection: close\r\n\r\n" + page_;
    (void)!::write(fd, answer.data(), answer.size());
    break;
  }
  ::shutdown(fd, SHUT_WR);
}

// Returns whatever arrived by the deadline, empty if connecting failed. With until_bytes 0 it
// reads until the peer ends or time runs out.
std::string Exchange(int port, const std::string& data, size_t until_bytes, int timeout_ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size())) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[16384];
    for (;;) {
      // One deadline covers all reads: with 2000 ms and 1500 spent, the next poll waits at most
      // 500.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (until_bytes > 0 && got.size() >= until_bytes) break;
    }
  }
  ::close(fd);
  return got;
}

}  // namespace e2e
