// Waiting in a test thread for something another thread makes true.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Checks pred every few milliseconds until it holds or the limit passes; its last answer.
// The limit only matters when the test fails, so it is generous: a machine busy with other
// builds can take many seconds for a login and three registrations under a sanitizer.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace testsupport
