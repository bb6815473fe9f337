// The engine's timetable. Every long wait of the service, the control session and the proxies
// comes from here, so tests can run the whole timetable in milliseconds.
#pragma once

#include <chrono>

namespace kiv::client {

using Duration = std::chrono::steady_clock::duration;

struct Timing {
  // Proxies: pause between two checks of a proxy, NewProxy again after this long without an
  // answer, and this long after a refusal.
  Duration statusCheckInterval = std::chrono::seconds(3);
  Duration waitResponseTimeout = std::chrono::seconds(20);
  Duration startErrorRetryDelay = std::chrono::seconds(30);
  // Connecting to the local service of a proxy.
  Duration localConnectTimeout = std::chrono::seconds(10);
  // Login: how long to wait for LoginResp.
  Duration loginReadTimeout = std::chrono::seconds(10);
  // Reconnection: the window in which reconnects are counted, the first back-off delay (also the
  // scale of the short pause before the first reconnects), the first retry delay after a failed
  // login and its ceiling.
  Duration reconnectWindow = std::chrono::seconds(60);
  Duration reconnectDelay = std::chrono::seconds(1);
  Duration retryDelay = std::chrono::seconds(1);
  Duration maxRetryDelay = std::chrono::seconds(20);
  // The unit of the configuration's heartbeat settings (whole seconds), and the period of the
  // heartbeat check.
  Duration heartbeatUnit = std::chrono::seconds(1);
  Duration heartbeatCheckInterval = std::chrono::seconds(1);
  // The multiplexed session: the unit of the configuration's keep-alive interval (whole
  // seconds), and how long a write, or the answer to a keep-alive ping, may take before the
  // session closes itself.
  Duration keepaliveUnit = std::chrono::seconds(1);
  Duration muxWriteTimeout = std::chrono::seconds(10);
};

}  // namespace kiv::client
