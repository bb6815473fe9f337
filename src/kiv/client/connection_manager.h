// ConnectionManager: the engine's connection to the tunnel server.
//
// OpenConnection dials the server once (outbound proxy, TCP, TLS) and starts the client side of
// a multiplexed session on it; Connect then hands out one stream of that session per logical
// connection. Closing the manager ends the session and every stream.
//
// OpenConnection, Connect and realConnect run on the engine's executor. Close may be called from
// any thread: it closes the session on that executor.
#pragma once

#include <memory>
#include <mutex>

#include "base/context.h"
#include "kiv/client/timing.h"
#include "kiv/config/config.h"
#include "kiv/mux/session.h"
#include "kiv/net/conn.h"

namespace kiv::client {

class ConnectionManager {
 public:
  ConnectionManager(vorlo::Context ctx, const config::ClientCommonConfig& cfg, Timing timing = {});
  ~ConnectionManager();

  // Establishes the underlying connection and the session; called once, before Connect.
  asio::awaitable<vorlo::Result<void>> OpenConnection();
  // A new logical connection: a stream of the session (or, without multiplexing, a dial).
  asio::awaitable<vorlo::Result<ConnPtr>> Connect();
  // One complete dial: outbound proxy, TCP, TLS.
  asio::awaitable<vorlo::Result<ConnPtr>> realConnect();
  // Closes the session if there is one. Always succeeds; idempotent; safe before OpenConnection.
  vorlo::Result<void> Close();

  // The multiplexer settings the session is created with.
  mux::Config MuxConfig() const;

 private:
  std::shared_ptr<mux::Session> Session() const;

  vorlo::Context ctx;
  const config::ClientCommonConfig& cfg;
  Timing timing_;
  std::shared_ptr<mux::Session> muxSession;

  mutable std::mutex mu_;  // guards muxSession and closed_ (Close may come from another thread)
  bool closed_ = false;
};

using ConnectionManagerPtr = std::shared_ptr<ConnectionManager>;

ConnectionManagerPtr NewConnectionManager(vorlo::Context ctx, const config::ClientCommonConfig& cfg,
                                          Timing timing = {});

}  // namespace kiv::client
