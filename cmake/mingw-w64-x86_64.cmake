# Cross-build for Windows x86-64 with Debian's mingw-w64 GCC (posix threads variant, which gives
# std::thread and std::mutex). Programs link the C/C++ runtime and winpthread statically, so the
# .exe needs nothing beyond the DLLs every Windows installation has.
#
# The cross-built OpenSSL and libcurl come from scripts/cross-deps; pass their prefix as
# VORLO_CROSS_PREFIX (the `windows` preset does, through the environment).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VORLO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VORLO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VORLO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VORLO_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VORLO_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VORLO_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT VORLO_CROSS_PREFIX AND DEFINED ENV{VORLO_CROSS_PREFIX})
  set(VORLO_CROSS_PREFIX "$ENV{VORLO_CROSS_PREFIX}")
endif()
set(VORLO_CROSS_PREFIX "${VORLO_CROSS_PREFIX}" CACHE PATH "Prefix of the cross-built dependencies")

set(CMAKE_FIND_ROOT_PATH /usr/${VORLO_MINGW_TRIPLE} ${VORLO_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

# Test programs run under wine (headless, quiet).
find_program(VORLO_WINE wine)
if(VORLO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORLO_WINE})
endif()
