/*
 * Supplies the copying default for gathered writes and an exact-length read loop on top of a Conn.
 */
#include "kiv/net/conn.h"

#include <vector>

namespace kiv {

asio::awaitable<Result<size_t>> Conn::WriteGather(std::span<const std::span<const uint8_t>> pieces) {
  size_t total = 0;
  for (const auto& p : pieces) total += p.size();
  std::vector<uint8_t> joined;
  joined.reserve(total);
  for (const auto& p : pieces) joined.insert(joined.end(), p.begin(), p.end());
  // joined lives in this coroutine's frame, so it outlasts the write even if the caller reuses the
  // pieces.
  co_return co_await Write(joined);
}

asio::awaitable<Result<void>> ReadFull(Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto part = buf.subspan(got);
    auto n = co_await c.ReadSome(part);
    if (!n) {
      if (vorlo::Is(n.error(), vorlo::ErrEOF) && got > 0) co_return vorlo::ErrUnexpectedEOF;
      co_return n.error();
    }
    // Without this check, a read that keeps returning zero bytes would loop forever.
    if (*n == 0) co_return vorlo::ErrNoProgress;
    got += *n;
  }
  co_return Result<void>();
}

}  // namespace kiv
