/*
 * A stream buffer that appends whatever is logged to one string under a mutex, so that readers can
 * work on a copy while other threads go on writing.
 */
#include "log_capture.h"

#include <cstdio>
#include <sstream>

#include "kiv/log/log.h"

namespace testsupport {

LogCapture::LogCapture() : os_(this) { kiv::log::SetOutputForTesting(&os_); }

LogCapture::~LogCapture() { kiv::log::SetOutputForTesting(nullptr); }

std::string LogCapture::Text() const {
  std::lock_guard l(mu_);
  return text_;
}

std::vector<std::string> LogCapture::Lines(std::string_view containing) const {
  std::vector<std::string> out;
  std::istringstream in(Text());
  for (std::string line; std::getline(in, line);) {
    if (line.find(containing) != std::string::npos) out.push_back(line);
  }
  return out;
}

int LogCapture::overflow(int c) {
  if (c != EOF) {
    std::lock_guard l(mu_);
    text_.push_back(static_cast<char>(c));
  }
  return c;
}

// Takes a whole run of characters under one lock, so that another thread's output cannot land
// inside it.
std::streamsize LogCapture::xsputn(const char* s, std::streamsize n) {
  std::lock_guard l(mu_);
  text_.append(s, static_cast<size_t>(n));
  return n;
}

}  // namespace testsupport
