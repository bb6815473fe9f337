# Dependencies of the Windows cross-build (toolchain file cmake/mingw-w64-x86_64.cmake).
# OpenSSL and libcurl come static from scripts/cross-deps (VORLO_CROSS_PREFIX); zlib from Debian's
# mingw-w64 package; Boost.JSON, spdlog and fmt are used header-only; GoogleTest is built from
# Debian's sources in /usr/src/googletest.
if(NOT VORLO_CROSS_PREFIX OR NOT EXISTS "${VORLO_CROSS_PREFIX}/include/boost")
  message(FATAL_ERROR "VORLO_CROSS_PREFIX is not set or incomplete: run scripts/cross-deps")
endif()

# Windows 10 APIs; Unicode (wide) Win32 calls are made explicitly with the W suffix.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

set(OPENSSL_ROOT_DIR "${VORLO_CROSS_PREFIX}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
# Static OpenSSL on Windows needs the socket and certificate-store libraries.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 user32 advapi32)
find_package(CURL CONFIG REQUIRED)
set(ZLIB_USE_STATIC_LIBS ON)  # libz.a, not zlib1.dll, which Windows does not have
if(ZLIB_LIBRARY MATCHES "dll" OR ZLIB_LIBRARY_RELEASE MATCHES "dll")
  unset(ZLIB_LIBRARY CACHE)
  unset(ZLIB_LIBRARY_RELEASE CACHE)
endif()
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)

set(_vorlo_headers "${VORLO_CROSS_PREFIX}/include")

add_library(vorlo_fmt INTERFACE)
target_include_directories(vorlo_fmt SYSTEM INTERFACE ${_vorlo_headers})
target_compile_definitions(vorlo_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS vorlo_fmt)

add_library(vorlo_spdlog INTERFACE)
target_include_directories(vorlo_spdlog SYSTEM INTERFACE ${_vorlo_headers})
target_link_libraries(vorlo_spdlog INTERFACE vorlo_fmt)
add_library(spdlog::spdlog ALIAS vorlo_spdlog)

# Boost: headers only; Boost.JSON's sources are compiled once in this small library.
add_library(vorlo_boost_headers INTERFACE)
target_include_directories(vorlo_boost_headers SYSTEM INTERFACE ${_vorlo_headers})
target_compile_definitions(vorlo_boost_headers INTERFACE BOOST_ALL_NO_LIB)
target_link_libraries(vorlo_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS vorlo_boost_headers)
add_library(vorlo_boost_json STATIC ${CMAKE_CURRENT_LIST_DIR}/windows/boost_json.cpp)
target_link_libraries(vorlo_boost_json PUBLIC vorlo_boost_headers)
target_compile_features(vorlo_boost_json PUBLIC cxx_std_17)
add_library(Boost::json ALIAS vorlo_boost_json)

if(VORLO_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gmock gtest_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endif()
