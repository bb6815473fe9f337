// A loopback TCP port for tests that must name a port before anything listens on it. On Linux it
// is reserved (devservice::ReserveTcpPort): outside the range of outgoing connections and not
// handed out to another test process or dev service while this test runs. Fails the test (and
// gives 0) when none can be had.
#pragma once

#include <cstdint>

namespace testsupport {

uint16_t FreePort();

}  // namespace testsupport
