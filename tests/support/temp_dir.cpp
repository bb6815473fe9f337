/*
 * Makes folders under random names, trying another name on a clash, and removes them with their
 * contents when a TempDir ends.
 */
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace testsupport {

namespace fs = std::filesystem;

std::string MakeTempDir(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::random_device random;
  for (int attempt = 0; attempt < 100; attempt++) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    const fs::path p = base / (std::string(prefix) + "-" + suffix);
    // create_directory gives false without an error when a folder of that name exists already, so
    // a folder that something else made is not handed out.
    if (fs::create_directory(p, ec)) {
      fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
      return p.string();
    }
  }
  ADD_FAILURE() << "cannot make a temporary folder under " << base.string() << ": " << ec.message();
  return "";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path.empty()) fs::remove_all(path, ec);
}

}  // namespace testsupport
