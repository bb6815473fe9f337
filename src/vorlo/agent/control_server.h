// The background process's loopback control endpoint and its local service probe.
//
// Every request must carry "Authorization: Bearer <run secret>" (else 401, empty body).
//   GET  /status  200, the Status as one JSON line
//   POST /stop    200, {"state":"stopping"}; then the stop callback runs
//   other methods on those paths 405 (empty body); other paths 404
// A client has a few seconds to send its request header. Answers carry no content type.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "vorlo/agent/agent.h"
#include "vorlo/agent/files.h"

namespace vorlo::agent {

// The one Status of a background process, shared by the control server, the probe and the
// readiness observer. The lock is held only to copy or change fields.
class StatusBox {
 public:
  explicit StatusBox(Status initial) : status_(std::move(initial)) {}
  Status Get() const {
    std::lock_guard l(mu_);
    return status_;
  }
  template <class F>
  void Update(F&& change) {
    std::lock_guard l(mu_);
    change(status_);
  }

 private:
  mutable std::mutex mu_;
  Status status_;
};

class ControlServer {
 public:
  ControlServer(std::string secret, std::shared_ptr<StatusBox> box, std::function<void()> onStop,
                milliseconds headerTimeout);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Opens the listener on 127.0.0.1 with a port the system picks; returns "127.0.0.1:<port>".
  // Connections made from now on wait in the system's queue until Start.
  Result<std::string> Listen();
  // Serves on a thread of its own.
  void Start();
  // Probes the local service at `address` (host:port) at once and then every `period`: a TCP
  // connection within `connectTimeout`, closed at once, sets "local_reachable".
  void StartProbe(const std::string& address, milliseconds period, milliseconds connectTimeout);
  // Closes the listener, drops open connections, ends the probe and waits for the thread.
  // Idempotent.
  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace vorlo::agent
