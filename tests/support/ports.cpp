#include "ports.h"

#include <gtest/gtest.h>

#include "kiv/net/addr.h"

namespace testsupport {

uint16_t FreePort() {
  auto port = kiv::FreeTcpPort("127.0.0.1");
  if (!port) {
    ADD_FAILURE() << "no free loopback port: " << port.error().Message();
    return 0;
  }
  return *port;
}

}  // namespace testsupport
