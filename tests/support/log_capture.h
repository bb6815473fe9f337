// Collects the engine's log lines for a test, safe against the engine's threads writing meanwhile.
// While one exists, the engine's log goes to it instead of standard error.
#pragma once

#include <cstddef>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class LogCapture : public std::streambuf {
 public:
  LogCapture();
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const;
  // The lines that contain `containing` (every line for "").
  std::vector<std::string> Lines(std::string_view containing = "") const;
  size_t Count(std::string_view containing) const { return Lines(containing).size(); }

 protected:
  int overflow(int c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::ostream os_;
};

}  // namespace testsupport
