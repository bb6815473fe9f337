// The engine's network and session tests use the shared time-limited coroutine runner
// (tests/support/coro.h) under these names.
#pragma once

#include "coro.h"

namespace kiv::testutil {

namespace asio = boost::asio;
using testsupport::RunCo;
using testsupport::Sleep;

}  // namespace kiv::testutil
