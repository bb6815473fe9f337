// Local services that tunnels publish in the end-to-end tests: a TCP echo service and a tiny web
// server with one page, both on 127.0.0.1 with a free port.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class LocalService {
 public:
  // kSink accepts and never reads: its connections end when the peer closes.
  enum class Kind { kEcho, kWebPage, kSink };
  LocalService(Kind kind, std::string page = "");
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections accepted and not yet ended, and accepted in all.
  int Open() const { return open_.load(); }
  int Accepted() const { return accepted_.load(); }

 private:
  void Serve(int fd);

  Kind kind_;
  std::string page_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0}, accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;
};

// A loopback TCP port that was free a moment ago.
int FreePort();

// Connects to 127.0.0.1:port, writes data and reads until until_bytes have come (0: until the
// peer closes), for at most timeout_ms. What was read; empty on a connect failure.
std::string Exchange(int port, const std::string& data, size_t until_bytes = 0, int timeout_ms = 3000);

}  // namespace e2e
