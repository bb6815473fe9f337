// An in-memory, connected pair of Conns, for tests and benchmarks.
//
// What one end writes, the other end reads. Writes never block (the buffer is unbounded).
// A read waits until data arrives, the peer closes, its own end closes or its read deadline
// passes ("i/o timeout", which Is() ErrDeadlineExceeded). After the peer's Close, reads return the buffered bytes first and then ErrEOF.
// Both ends must be used from the one thread that runs their executor.
#pragma once

#include <utility>

#include "kiv/net/conn.h"

namespace kiv {

// The error of a write to an end whose peer has closed ("io: read/write on closed pipe").
extern const Error ErrClosedPipe;

// Makes two connected ends on the executor ex.
std::pair<ConnPtr, ConnPtr> NewPipe(asio::any_io_executor ex);

}  // namespace kiv
