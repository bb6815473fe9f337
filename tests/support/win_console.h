// Windows tests of console output: a screen buffer to write into and read back, and a standard
// handle swapped for one test. Only in the Windows build.
//
// A process of headless wine has no console unless it runs in a terminal; the console tests skip
// then, and scripts/windows-test runs them again in a pseudo-terminal with VORLO_REQUIRE_CONSOLE=1,
// where a missing console fails them.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace testsupport {

// A fresh screen buffer of this process's console (not shown), or none.
class ScreenBuffer {
 public:
  ScreenBuffer()
      : h_(::CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       CONSOLE_TEXTMODE_BUFFER, nullptr)) {}
  ~ScreenBuffer() {
    if (ok()) ::CloseHandle(h_);
  }
  ScreenBuffer(const ScreenBuffer&) = delete;
  ScreenBuffer& operator=(const ScreenBuffer&) = delete;

  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  // The first `n` character cells of row `row`.
  std::wstring Row(int row, int n) const {
    std::wstring cells(static_cast<size_t>(n), L'\0');
    DWORD got = 0;
    ::ReadConsoleOutputCharacterW(h_, cells.data(), static_cast<DWORD>(n), COORD{0, static_cast<SHORT>(row)}, &got);
    cells.resize(got);
    return cells;
  }

 private:
  HANDLE h_;
};

inline bool ConsoleRequired() {
  const char* v = std::getenv("VORLO_REQUIRE_CONSOLE");
  return v != nullptr && std::string(v) == "1";
}

// Makes `which` (STD_OUTPUT_HANDLE, ...) refer to `h` until destruction.
class StdHandleSwap {
 public:
  StdHandleSwap(DWORD which, HANDLE h) : which_(which), saved_(::GetStdHandle(which)) { ::SetStdHandle(which, h); }
  ~StdHandleSwap() { ::SetStdHandle(which_, saved_); }
  StdHandleSwap(const StdHandleSwap&) = delete;
  StdHandleSwap& operator=(const StdHandleSwap&) = delete;

 private:
  DWORD which_;
  HANDLE saved_;
};

}  // namespace testsupport

// Skips the test when the process has no console (fails it when one is required).
#define VORLO_NEED_CONSOLE(buffer)                                                              \
  do {                                                                                          \
    if (!(buffer).ok()) {                                                                       \
      if (::testsupport::ConsoleRequired()) FAIL() << "no console although one is required";     \
      GTEST_SKIP() << "no console (headless wine outside a terminal)";                          \
    }                                                                                           \
  } while (0)
