/*
 * Checks the path helpers against a table of got/want pairs that are computed while the table is
 * built: "/a//b/./c/../d/" cleans to "/a/b/d" and an empty path to ".". The loop uses EXPECT_EQ,
 * so one failing row does not hide the later ones.
 */
#include "base/filepath.h"

#include <gtest/gtest.h>

using namespace vorlo;

namespace {

TEST(FilePath, CleanJoinDirBase) {
  struct Case { std::string got, want; };
  const Case cases[] = {
      {filepath::Clean("/a//b/./c/../d/"), "/a/b/d"}, {filepath::Clean("../a/.."), ".."},
      {filepath::Clean("/.."), "/"}, {filepath::Clean(""), "."},
      {filepath::Join({"/home/u", ".config", "vorlo", "config.json"}), "/home/u/.config/vorlo/config.json"},
      {filepath::Join({"", "a", "", "b/"}), "a/b"},
      {filepath::Dir("/home/u/.config/vorlo/config.json"), "/home/u/.config/vorlo"},
      {filepath::Dir("config.json"), "."}, {filepath::Dir("/x"), "/"},
      {filepath::Base("/home/u/vorlo/"), "vorlo"}, {filepath::Base("/"), "/"}, {filepath::Base(""), "."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
