// A loopback TCP port that was free a moment ago (kiv::FreeTcpPort), for tests that must name a
// port before anything listens on it. Fails the test (and gives 0) when none can be had.
#pragma once

#include <cstdint>

namespace testsupport {

uint16_t FreePort();

}  // namespace testsupport
