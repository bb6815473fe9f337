/*
 * Asks one of two port sources, picked at build time by VORLO_DEV_PORTS, and turns an error from
 * it into a test failure and port 0.
 */
#include "ports.h"

#include <gtest/gtest.h>

#include "kiv/net/addr.h"
#if defined(VORLO_DEV_PORTS)
#include "port_reserve.h"
#endif

namespace testsupport {

uint16_t FreePort() {
#if defined(VORLO_DEV_PORTS)
  auto port = devservice::ReserveTcpPort("127.0.0.1");
#else
  auto port = kiv::FreeTcpPort("127.0.0.1");
#endif
  if (!port) {
    ADD_FAILURE() << "no free loopback port: " << port.error().Message();
    return 0;
  }
  return *port;
}

}  // namespace testsupport
