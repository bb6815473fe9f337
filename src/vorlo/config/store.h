// The saved client configuration: one JSON file under the user's home folder.
//
// The setup wizard writes it, connect and status read it, logout deletes it. When the file is
// missing, Load falls back to the file of the program's older folder name ("vorlod") without
// moving it; the next Save writes to the current path.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace vorlo::config {

// Load's error when there is no configuration; callers test for it with Is().
extern const Error ErrConfigNotFound;  // "config not found"

struct Config {
  std::string APIURL;
  std::string ClientToken;
  // Absent (written as null) is different from present but empty (written as []).
  std::optional<std::vector<std::string>> TunnelIDs;
  Time CreatedAt;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("api_url", &Config::APIURL),
                           json::Field("client_token", &Config::ClientToken),
                           json::Field("tunnel_ids", &Config::TunnelIDs),
                           json::Field("created_at", &Config::CreatedAt));
  }
};

// A configuration file location. A small value: copies are independent.
struct Store {
  std::string Path;

  // The configuration at Path, or at the legacy path when Path has no file.
  Result<Config> Load() const;
  // Writes cfg as the whole new content of Path (owner-only folder and file, atomic replace).
  Result<void> Save(const Config& cfg) const;
  // Removes the file at Path; a missing file counts as success. The legacy file is never touched.
  Result<void> Delete() const;
};

// The store at <home>/.config/vorlo/config.json.
Result<Store> DefaultStore();
// <parent>/vorlod/config.json when Path's folder is named "vorlo", else "".
std::string legacyPath(const Store& s);
// Reads and parses one configuration file.
Result<Config> loadFrom(const std::string& path);
// The exact file content Save writes for cfg: two-space indented JSON and a line feed.
Result<std::string> encode(const Config& cfg);

}  // namespace vorlo::config
