#include "kiv/net/conn.h"

namespace kiv {

asio::awaitable<Result<void>> ReadFull(Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto part = buf.subspan(got);
    auto n = co_await c.ReadSome(part);
    if (!n) {
      if (vorlo::Is(n.error(), vorlo::ErrEOF) && got > 0) co_return vorlo::ErrUnexpectedEOF;
      co_return n.error();
    }
    if (*n == 0) co_return vorlo::ErrNoProgress;
    got += *n;
  }
  co_return Result<void>();
}

}  // namespace kiv
