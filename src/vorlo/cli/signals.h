// Interrupt and termination capture for the command's lifetime.
//
// While a capture is active, SIGINT and SIGTERM do not end the process: a dedicated thread waits
// for them, the first one cancels the root context and later ones are absorbed, so a command can
// wind down. Stop() gives both signals back their default effect.
#pragma once

#include <atomic>
#include <thread>

#include "base/context.h"

namespace vorlo::cli {

class SignalCapture {
 public:
  // Blocks the two signals in the calling thread (and so in every thread it starts later) and
  // starts the waiting thread. Call it before any other thread exists.
  explicit SignalCapture(Context root);
  ~SignalCapture() { Stop(); }
  SignalCapture(const SignalCapture&) = delete;
  SignalCapture& operator=(const SignalCapture&) = delete;

  // Ends the capture: the waiting thread stops and the calling thread's signal mask is restored.
  void Stop();
  // How many signals arrived so far.
  int Received() const { return received_.load(); }

 private:
  void Wait();

  Context root_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> received_{0};
  std::thread waiter_;
  bool stopped_ = false;
  unsigned char saved_mask_[128];  // sigset_t of the calling thread, kept opaque here
};

}  // namespace vorlo::cli
