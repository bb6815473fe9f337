// Whether the test runs under wine, for the few checks of Windows behaviour that wine does not
// have (each use says which).
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace testsupport {

inline bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace testsupport
