// Join: the relay that couples two bidirectional streams.
#pragma once

#include <cstdint>
#include <vector>

#include "kiv/net/conn.h"

namespace kiv::io {

// The relay copies in chunks of this size, with buffers from BufferPool::Default(). While data
// streams (a read fills the whole buffer) it moves up to kRelayLargeBufferSize, so that one system
// call and one multiplexer write carry more, and goes back to the small buffer (returning the
// large one to the pool) as soon as a read fills less than half of it. Where the source can tell
// that nothing is waiting (Conn::ReadableNow), the relay gives its buffer back and waits for data
// without one (Conn::WaitReadable), so an idle relay holds no buffer at all. A source that waits
// more cheaply in a read (Conn::PrefersSmallReadToWait: a socket) is waited on with a read into
// a small buffer that the relay carries with it; a read that fills it goes back to the pool's.
// A source that keeps what it received in buffers of its own (Conn::Lends: a multiplexed stream)
// is waited on with WaitReadable and its buffers are written from where they are (Conn::Lend), up
// to kRelayLendPieces per gathering write: no copy, and no buffer of the relay's.
inline constexpr size_t kRelayBufferSize = 16 * 1024;
inline constexpr size_t kRelayLendPieces = 8;
inline constexpr size_t kRelayIdleBufferSize = 1024;
inline constexpr size_t kRelayLargeBufferSize = 256 * 1024;

struct JoinResult {
  int64_t inCount = 0;   // bytes copied from the second stream into the first
  int64_t outCount = 0;  // bytes copied from the first stream into the second
  // The errors that ended the copies: direction 0 (second -> first), then direction 1;
  // a direction that ended on end of stream leaves nothing here.
  std::vector<Error> errors;
};

// Copies both ways, each direction a task of its own, until both directions have ended.
// A direction ends on end of stream (no error), or on a read error, a write error or a short
// write; it then gives back its buffer and closes its source and then its destination. There is
// no half-close: the first direction to end closes both streams, which ends the other one, so
// each stream is closed twice. Completes only after both directions have ended.
asio::awaitable<JoinResult> Join(ConnPtr first, ConnPtr second);

}  // namespace kiv::io
