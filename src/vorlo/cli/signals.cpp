#include "vorlo/cli/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>

namespace vorlo::cli {

namespace {
sigset_t Captured() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

static_assert(sizeof(sigset_t) <= 128, "saved mask buffer too small");

SignalCapture::SignalCapture(Context root) : root_(std::move(root)) {
  const sigset_t set = Captured();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  std::memcpy(saved_mask_, &old, sizeof old);
  waiter_ = std::thread([this] { Wait(); });
}

void SignalCapture::Wait() {
  const sigset_t set = Captured();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (stopping_.load()) return;
    if (received_.fetch_add(1) == 0) root_.Cancel();  // later ones are only absorbed
  }
}

void SignalCapture::Stop() {
  if (stopped_) return;
  stopped_ = true;
  stopping_.store(true);
  // Wake the waiter with a signal aimed at that thread alone.
  pthread_kill(waiter_.native_handle(), SIGTERM);
  waiter_.join();
  sigset_t old;
  std::memcpy(&old, saved_mask_, sizeof old);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace vorlo::cli
