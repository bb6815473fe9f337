// Local TCP services for tests to publish or reach, on 127.0.0.1 with a port of their own, each
// served by a thread of its own until destruction: an echo service, a service that never reads,
// and an HTTP/1.1 server (one fixed page, or the answers of a handler). Built on Asio, so they run
// wherever the engine does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct SeenRequest {
  std::string head;  // request line and headers, each ending in CRLF (the blank line left out)
  std::string body;
};

// A whole HTTP/1.1 answer with a Content-Length; `extra` holds further header lines, each ending
// in CRLF.
std::string Answer(int status, const std::string& body, const std::string& extra = "");

class LocalService {
 public:
  enum class Kind {
    kEcho,     // writes back what it reads; ends its side when the peer does
    kWebPage,  // answers every request with 200, text/html, the page, and closes
    kSink,     // accepts and never reads; a connection ends when the peer ends it
  };
  // The raw bytes to answer a request with. An empty answer means "never answer": the connection
  // stays open, unread, until the service ends. As an HTTP/1.1 server does, the service ends the
  // connection after an answer whose head says "Connection: close" and otherwise reads the next
  // request on it.
  using Handler = std::function<std::string(const SeenRequest&)>;

  explicit LocalService(Kind kind, std::string page = "");
  explicit LocalService(Handler handler);
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  uint16_t Port() const;
  std::string Addr() const { return "127.0.0.1:" + std::to_string(Port()); }
  std::string Base() const { return "http://" + Addr(); }
  // Connections accepted and not yet ended, and accepted in all.
  int Open() const;
  int Accepted() const;
  // The HTTP requests read so far, in order.
  std::vector<SeenRequest> Seen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Connects to 127.0.0.1:port, writes data and reads until until_bytes have come (0: until the
// peer ends the stream), for at most timeout_ms in all. What was read; empty when the connection
// failed.
std::string Exchange(int port, const std::string& data, size_t until_bytes = 0, int timeout_ms = 3000);

}  // namespace testsupport
