// Temporary folders for tests: a fresh, owner-only folder under the system's temporary folder.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// Makes a new folder named `<prefix>-<random>`; its path. Fails the test (and gives "") when
// none can be made. The caller removes it.
std::string MakeTempDir(std::string_view prefix = "vorlo-test");

// A folder made by MakeTempDir that goes, with everything in it, when this goes.
struct TempDir {
  explicit TempDir(std::string_view prefix = "vorlo-test") : path(MakeTempDir(prefix)) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string path;
};

}  // namespace testsupport
