/*
 * Checks how the store saves, loads and deletes the configuration file, with real files under a
 * temporary home. Save creates the folder and writes exact JSON, Load reads the current path and
 * falls back to the legacy one, and Delete touches only the current file. Each test starts from an
 * empty home given by the fixture, which holds both paths. Failures are compared by message,
 * because the prefix names the step that failed. On systems other than Windows the file modes are
 * checked as well.
 */
#include "vorlo/config/store.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/platform/platform.h"
#include "base/format.h"
#include "temp_dir.h"

using namespace vorlo;
using namespace vorlo::config;
namespace fs = std::filesystem;

namespace {

// The two paths differ in one letter of the folder name, vorlo against vorlod. Setting them up
// creates neither file, so a test begins with no configuration until it calls Write or Save.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testsupport::MakeTempDir("vorlo-store");
    store_ = Store{home_ + "/.config/vorlo/config.json"};
    legacy_ = home_ + "/.config/vorlod/config.json";
  }
  void TearDown() override { fs::remove_all(home_); }

  // Binary mode keeps the bytes as given; on Windows text mode would turn each newline into two
  // characters.
  static void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // A failed read becomes a visible text, so a comparison fails with "<missing>" in its output
  // instead of stopping on an absent value.
  static std::string Read(const std::string& path) { return platform::ReadFile(path).value_or("<missing>"); }
#ifndef _WIN32
  // The mask drops the file type and keeps the permission bits with the set-id and sticky bits, so
  // a stray special bit also fails the comparison.
  static unsigned Mode(const std::string& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
#endif

  std::string home_, legacy_;
  Store store_;
};

}  // namespace

TEST_F(StoreTest, SaveWritesTheExactFileAndLoadReadsItBack) {
  Config cfg;
  cfg.APIURL = "https://api.example/<v1>&x";
  cfg.ClientToken = "tok\u2028\"en";
  cfg.TunnelIDs = std::vector<std::string>{"a", "b"};
  // 120000000 nanoseconds are written as .12, since trailing zeros of the fraction are dropped.
  cfg.CreatedAt = Time::Date(2024, 3, 5, 6, 7, 8, 120000000);
  ASSERT_TRUE(store_.Save(cfg).has_value());
  EXPECT_EQ(Read(store_.Path),
            "{\n"
            "  \"api_url\": \"https://api.example/\\u003cv1\\u003e\\u0026x\",\n"
            "  \"client_token\": \"tok\\u2028\\\"en\",\n"
            "  \"tunnel_ids\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"created_at\": \"2024-03-05T06:07:08.12Z\"\n"
            "}\n");
#ifndef _WIN32  // file modes; the Windows owner-only access is in base/platform_windows_test.cpp
  EXPECT_EQ(Mode(store_.Path), 0600u);
  EXPECT_EQ(Mode(home_ + "/.config/vorlo"), 0700u);
#endif
  auto back = store_.Load();
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->APIURL, cfg.APIURL);
  EXPECT_EQ(back->ClientToken, cfg.ClientToken);
  EXPECT_EQ(back->TunnelIDs, cfg.TunnelIDs);
  EXPECT_TRUE(back->CreatedAt == cfg.CreatedAt);

  // Absent list -> null; present but empty -> []; nanoseconds survive.
  Config bare;
  bare.CreatedAt = Time::Date(2025, 1, 2, 3, 4, 5, 123456789);
  ASSERT_TRUE(store_.Save(bare).has_value());
  EXPECT_EQ(Read(store_.Path),
            "{\n  \"api_url\": \"\",\n  \"client_token\": \"\",\n  \"tunnel_ids\": null,\n"
            "  \"created_at\": \"2025-01-02T03:04:05.123456789Z\"\n}\n");
  back = store_.Load();
  ASSERT_TRUE(back.has_value());
  // A null list loads as no value, which is not the same as an empty list; the next save shows
  // that the file keeps the two apart.
  EXPECT_FALSE(back->TunnelIDs.has_value());
  EXPECT_EQ(back->CreatedAt.Nanosecond(), 123456789);
  bare.TunnelIDs = std::vector<std::string>{};
  ASSERT_TRUE(store_.Save(bare).has_value());
  EXPECT_NE(Read(store_.Path).find("\"tunnel_ids\": [],\n"), std::string::npos);

#ifndef _WIN32
  // An existing, too-open folder and file are tightened on save.
  ::chmod((home_ + "/.config/vorlo").c_str(), 0755);
  ::chmod(store_.Path.c_str(), 0644);
  ASSERT_TRUE(store_.Save(bare).has_value());
  EXPECT_EQ(Mode(store_.Path), 0600u);
  EXPECT_EQ(Mode(home_ + "/.config/vorlo"), 0700u);
#endif
}

TEST_F(StoreTest, SaveFailures) {
  Config cfg;
  // Five-digit years do not fit the time format, so the save fails while building the text, before
  // a file appears at the store's path.
  cfg.CreatedAt = Time::Date(10000, 1, 1, 0, 0, 0);
  auto r = store_.Save(cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("marshal config: ")) << r.error().Message();
  EXPECT_NE(r.error().Message().find("year outside of range [0,9999]"), std::string::npos);
  EXPECT_FALSE(fs::exists(store_.Path));

  // The folder's place is taken by a file.
  Write(home_ + "/blocked", "x");
  // The parent folder would have to lie below a regular file, so creating it fails before any
  // writing is tried.
  Store blocked{home_ + "/blocked/vorlo/config.json"};
  r = blocked.Save(Config{});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("create config dir: ")) << r.error().Message();

  // The file's place is taken by a folder.
  fs::create_directories(store_.Path + "/inner");
  // The parent folder is fine this time, so the failure moves on to the writing step and its
  // message names the path.
  r = store_.Save(Config{});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("write config " + Quote(store_.Path) + ": ")) << r.error().Message();
}

TEST_F(StoreTest, LoadCases) {
  const std::string valid = R"({"api_url":"u","client_token":"t","tunnel_ids":["x"],"created_at":"2024-01-01T00:00:00Z"})";
  struct Case {
    const char* name;
    // No value means the file is not created, while "" creates an empty one. The two end
    // differently: "config not found" against a parse error.
    std::optional<std::string> current, legacy;
    std::string want_token;  // "" when an error is expected
    std::string want_error;  // exact text, or prefix when ending in "*"
  };
  const std::string cur = store_.Path;
  // A malformed legacy file counts as not found, but a malformed current file is an error even
  // when a valid legacy file exists. A null document loads as an empty configuration.
  const Case cases[] = {
      {"nothing anywhere", std::nullopt, std::nullopt, "", "config not found"},
      {"legacy only", std::nullopt, valid, "t", ""},
      {"malformed legacy only", std::nullopt, "{", "", "config not found"},
      {"malformed current beats legacy", "{\"api_url\":", valid, "", "parse config " + Quote(cur) + ": unexpected end of JSON input"},
      {"empty file", "", std::nullopt, "", "parse config " + Quote(cur) + ": unexpected end of JSON input"},
      {"trailing data", valid + " {}", std::nullopt, "", "parse config " + Quote(cur) + ": invalid character '{' after top-level value"},
      {"wrong type", R"({"tunnel_ids":"x"})", std::nullopt, "", "parse config " + Quote(cur) + ": json: cannot unmarshal string into field tunnel_ids of type []string"},
      {"bad time", R"({"created_at":"yesterday"})", std::nullopt, "", "parse config " + Quote(cur) + ": parsing time*"},
      {"array", "[]", std::nullopt, "", "parse config*"},
      {"null document", "null", std::nullopt, "", ""},
      {"other letter case and extra keys", R"( {"Client_Token":"T2","EXTRA":1,"Tunnel_IDs":null} )", std::nullopt, "T2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files left by the previous case would otherwise decide this one, for example a current file
    // hiding the legacy one.
    fs::remove_all(home_ + "/.config");
    if (c.current) Write(store_.Path, *c.current);
    if (c.legacy) Write(legacy_, *c.legacy);
    auto got = store_.Load();
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->ClientToken, c.want_token);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    const std::string& msg = got.error().Message();
    // want_error is not empty here, because successful cases have left through continue. "parse
    // config*" is compared as the prefix "parse config", with the star cut off.
    if (c.want_error.back() == '*') {
      EXPECT_TRUE(msg.starts_with(c.want_error.substr(0, c.want_error.size() - 1))) << msg;
    } else {
      EXPECT_EQ(msg, c.want_error);
    }
    // The error must match ErrConfigNotFound in exactly the cases with that text, so a damaged
    // file cannot be taken for an absent one.
    EXPECT_EQ(Is(got.error(), ErrConfigNotFound), c.want_error == "config not found");
  }
}

TEST_F(StoreTest, LegacyFileIsReadButNeverMovedOrDeleted) {
  const std::string legacy_text = R"({"client_token":"old","tunnel_ids":["l"]})";
  Write(legacy_, legacy_text);
  auto cfg = store_.Load();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->ClientToken, "old");
  // Loading from the legacy path does not create the current file; only Save does.
  EXPECT_FALSE(fs::exists(store_.Path));

  ASSERT_TRUE(store_.Save(*cfg).has_value());
  EXPECT_EQ(Read(legacy_), legacy_text);
  cfg->ClientToken = "new";
  ASSERT_TRUE(store_.Save(*cfg).has_value());
  // With both files present the current one wins, although the legacy file still says "old".
  EXPECT_EQ(store_.Load()->ClientToken, "new");

  // Delete removes only the current file; the legacy one shows through again. Twice is fine.
  ASSERT_TRUE(store_.Delete().has_value());
  ASSERT_TRUE(store_.Delete().has_value());
  EXPECT_EQ(Read(legacy_), legacy_text);
  EXPECT_EQ(store_.Load()->ClientToken, "old");
}

TEST_F(StoreTest, PathsAndReadErrors) {
  // A legacy path is derived for the store's usual location. The two other paths below have no
  // legacy counterpart and give an empty string.
  EXPECT_EQ(legacyPath(store_), legacy_);
  EXPECT_EQ(legacyPath(Store{"/etc/other/config.json"}), "");
  EXPECT_EQ(legacyPath(Store{"config.json"}), "");

#ifdef _WIN32
  const char* home_var = "USERPROFILE";
#else
  const char* home_var = "HOME";
#endif
  const char* old = std::getenv(home_var);
  // The value is copied before the variable changes, because the pointer from getenv may no longer
  // be valid afterwards.
  const std::string saved = old ? old : "";
  // SetEnv reports an error by a true result, so false is success here.
  ASSERT_FALSE(platform::SetEnv(home_var, home_));
  auto def = DefaultStore();
  // The old value is put back before def is checked, so a failed check cannot leave later tests
  // with this temporary home.
  if (old) ASSERT_FALSE(platform::SetEnv(home_var, saved));
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->Path, home_ + "/.config/vorlo/config.json");
  EXPECT_EQ(legacyPath(*def), home_ + "/.config/vorlod/config.json");

  // A directory where the file should be: a read error, not "not found".
  fs::create_directories(store_.Path);
  auto got = store_.Load();
  ASSERT_FALSE(got.has_value());
#ifdef _WIN32
  // Windows refuses to open a folder as a file.
  EXPECT_TRUE(got.error().Message().starts_with("read config " + Quote(store_.Path) + ": open " + store_.Path + ": "))
      << got.error().Message();
#else
  EXPECT_EQ(got.error().Message(),
            "read config " + Quote(store_.Path) + ": read " + store_.Path + ": is a directory");
#endif
  // Delete does not remove a folder found at the file's path, not even an empty one, and reports
  // an error instead.
  auto del = store_.Delete();
  ASSERT_FALSE(del.has_value());
  EXPECT_TRUE(del.error().Message().starts_with("delete config " + Quote(store_.Path) + ": ")) << del.error().Message();
}
