// Interrupt and termination capture for the command's lifetime.
//
// While a capture is active, the interrupt and termination requests (see
// platform::InterruptCapture) do not end the process: the first one cancels the root context and
// later ones are absorbed, so a command can wind down. Stop() gives them back their default effect.
#pragma once

#include <atomic>

#include "base/context.h"
#include "base/platform/platform.h"

namespace vorlo::cli {

class SignalCapture {
 public:
  // Starts capturing. Call it before any other thread exists.
  explicit SignalCapture(Context root);
  ~SignalCapture() { Stop(); }
  SignalCapture(const SignalCapture&) = delete;
  SignalCapture& operator=(const SignalCapture&) = delete;

  // Ends the capture.
  void Stop() { capture_.Stop(); }
  // How many requests arrived so far.
  int Received() const { return received_.load(); }

 private:
  Context root_;
  std::atomic<int> received_{0};
  platform::InterruptCapture capture_;
};

}  // namespace vorlo::cli
