// Ports for the local development processes: the dev service (the public ports it hands out) and
// the tests that name ports before anything listens on them.
//
// A port asked for with bind(0) comes from the system's range for outgoing connections, so any
// connection made meanwhile (by this process or any other) may take it as its local port, and the
// later listen fails. A reserved port instead lies below that range (20000-32767; Linux starts
// outgoing ports at 32768 and Windows at 49152), is free when handed out, and is held by a lock
// file in a private folder under the temporary directory for as long as this process lives, so
// no other process that reserves ports this way hands it out too. Without that folder (another
// user's, or none can be made) reservations still avoid the outgoing range.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace devservice {

// A port that can be bound on `host` ("" or "0.0.0.0": every address) right now and that no
// other reserving process holds. Errors when none is free.
vorlo::Result<uint16_t> ReserveTcpPort(std::string_view host);

}  // namespace devservice
