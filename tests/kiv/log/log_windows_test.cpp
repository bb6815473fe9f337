// The engine log's standard output on Windows: the bytes as they are when it is redirected, text
// through the console's wide-character output when it is a console.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/platform/platform.h"
#include "base/platform/windows_detail.h"
#include "kiv/log/log.h"
#include "temp_dir.h"
#include "win_console.h"

using namespace kiv;

namespace {

// The engine's own standard output, at the default threshold, for one test.
class StandardLog : public ::testing::Test {
 protected:
  void SetUp() override { log::SetOutputForTesting(nullptr); }
  void TearDown() override { log::SetLevel(log::Level::kDebug); }
};

}  // namespace

TEST_F(StandardLog, RedirectedOutputGetsTheBytes) {
  testsupport::TempDir tmp;
  const std::string path = tmp.path + "\\out.log";
  HANDLE f = ::CreateFileW(vorlo::platform::windows::Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  {
    testsupport::StdHandleSwap out(STD_OUTPUT_HANDLE, f);
    log::Infof("tunnel %s up", "隧道");
  }
  ::CloseHandle(f);
  auto got = vorlo::platform::ReadFile(path);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->ends_with("] tunnel 隧道 up\n")) << *got;
}

TEST_F(StandardLog, ConsoleGetsTheText) {
  testsupport::ScreenBuffer screen;
  VORLO_NEED_CONSOLE(screen);
  {
    testsupport::StdHandleSwap out(STD_OUTPUT_HANDLE, screen.get());
    log::Warnf("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xD0\x96");
  }
  const std::wstring row = screen.Row(0, 120);
  EXPECT_NE(row.find(L"[W] "), std::wstring::npos) << vorlo::platform::windows::Narrow(row);
  EXPECT_NE(row.find(L"] Gr\u00fc\u00dfe \u20ac \u0416"), std::wstring::npos) << vorlo::platform::windows::Narrow(row);
}
