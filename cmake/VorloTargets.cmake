# Shared compile settings for every target of the project.
add_library(vorlo_options INTERFACE)
target_compile_options(vorlo_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
target_compile_definitions(vorlo_options INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_JSON_NO_LIB)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Coroutine frames trip these false positives in g++ 12.
  target_compile_options(vorlo_options INTERFACE -Wno-mismatched-new-delete -Wno-maybe-uninitialized)
endif()
target_include_directories(vorlo_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vorlo_options INTERFACE Threads::Threads)

# vorlo_glob_sources(VAR DIR...) collects the .cpp files of the given folders (not recursive).
function(vorlo_glob_sources out)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# vorlo_test_suite(NAME DIR LIBS...) builds every *_test.cpp of DIR into one GoogleTest binary.
# Files named *_windows_test.cpp are built only for Windows; on Windows, the files and tests listed
# in VORLO_WINDOWS_SKIP_SUITES, _FILES and _TESTS (tests/CMakeLists.txt) are left out,
# and each binary is one CTest test run under wine.
function(vorlo_test_suite name dir)
  if(WIN32 AND name IN_LIST VORLO_WINDOWS_SKIP_SUITES)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(WIN32)
    foreach(skip IN LISTS VORLO_WINDOWS_SKIP_FILES)
      list(REMOVE_ITEM srcs ${PROJECT_SOURCE_DIR}/tests/${skip})
    endforeach()
  else()
    list(FILTER srcs EXCLUDE REGEX "_windows_test\\.cpp$")
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main vorlo_options)
  if(VORLO_PCH AND TARGET vorlo_test_pch)
    # GoogleTest, Asio and Beast dominate the compile time of every test file. One header image
    # serves every suite: a sanitizer build's image is about 240 MB, one per suite filled a disk.
    target_precompile_headers(${name} REUSE_FROM vorlo_test_pch)
  endif()
  if(WIN32)
    # The cross-build compiles each suite as one unit (a test file's time goes mostly into the
    # Asio, Beast and GoogleTest headers it shares with its neighbours) and at -O1: the tests
    # check the Release libraries, their own code needs no speed.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    target_compile_options(${name} PRIVATE -O1)
  endif()
  if(WIN32)
    list(JOIN VORLO_WINDOWS_SKIP_TESTS ":" skipped)
    add_test(NAME ${name} COMMAND ${name} --gtest_filter=-${skipped})
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "VORLO_BUILD_DIR=${PROJECT_BINARY_DIR};VORLO_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      LABELS ${name})
  else()
    # Each suite's tests carry the suite's name as a label (ctest -L). The properties are a flat
    # list of names and values, so the environment holds one variable (a list would swallow the
    # label).
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "VORLO_BUILD_DIR=${PROJECT_BINARY_DIR}" LABELS ${name})
  endif()
endfunction()
