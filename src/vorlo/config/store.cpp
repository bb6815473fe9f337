/*
 * Reads, writes and removes one JSON configuration file named by a path. Reading goes through
 * loadFrom, which reports a missing file differently from one that cannot be read or parsed, and
 * Load relies on that difference to choose the legacy path. Saving encodes first, then replaces
 * the file.
 */
#include "vorlo/config/store.h"

#include "base/filepath.h"
#include "base/format.h"
#include "base/platform/platform.h"

namespace vorlo::config {

const Error ErrConfigNotFound = Error::New("config not found");

Result<Store> DefaultStore() {
  auto home = platform::HomeDir();
  if (!home) return Wrapf("find user home dir: %w", home.error());
  return Store{filepath::Join({*home, ".config", "vorlo", "config.json"})};
}

// For "/home/u/.config/vorlo/config.json" the result is "/home/u/.config/vorlod/config.json".
std::string legacyPath(const Store& s) {
  const std::string dir = filepath::Dir(s.Path);
  if (filepath::Base(dir) != "vorlo") return "";
  return filepath::Join({filepath::Dir(dir), "vorlod", "config.json"});
}

Result<Config> loadFrom(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) {
    if (Is(data.error(), platform::ErrNotExist)) return ErrConfigNotFound;
    return Wrapf("read config %q: %w", path, data.error());
  }
  Config cfg;
  if (auto ok = json::Unmarshal(*data, cfg); !ok) return Wrapf("parse config %q: %w", path, ok.error());
  return cfg;
}

Result<Config> Store::Load() const {
  auto cfg = loadFrom(Path);
  // Only a missing file leads to the legacy path; a damaged current file is reported, not hidden
  // behind older settings.
  if (cfg || !Is(cfg.error(), ErrConfigNotFound)) return cfg;
  const std::string legacy = legacyPath(*this);
  if (!legacy.empty()) {
    // A legacy file that cannot be read or parsed counts as no configuration at all.
    if (auto old = loadFrom(legacy)) return old;
  }
  return cfg;
}

Result<std::string> encode(const Config& cfg) {
  auto text = json::MarshalIndent(cfg, "", "  ");
  if (!text) return text.error();
  return *text + "\n";
}

Result<void> Store::Save(const Config& cfg) const {
  const std::string dir = filepath::Dir(Path);
  if (Error err = platform::MakeDirs(dir)) return Wrapf("create config dir: %w", err);
  // The folder is restricted before the file is written, since the file's own permissions are set
  // only after it is in place.
  if (Error err = platform::SetOwnerOnlyDir(dir)) return Wrapf("chmod config dir %q: %w", dir, err);
  auto data = encode(cfg);
  // Failing here leaves the existing file untouched.
  if (!data) return Wrapf("marshal config: %w", data.error());
  // Written through a temporary file and renamed, so a reader never sees half a file.
  if (Error err = platform::WriteFileAtomic(Path, *data)) return Wrapf("write config %q: %w", Path, err);
  // An error from this step comes after the new content has already replaced the old.
  if (Error err = platform::SetOwnerOnlyFile(Path)) return Wrapf("chmod config %q: %w", Path, err);
  return {};
}

Result<void> Store::Delete() const {
  if (Error err = platform::RemoveFile(Path); err && !Is(err, platform::ErrNotExist)) {
    return Wrapf("delete config %q: %w", Path, err);
  }
  return {};
}

}  // namespace vorlo::config
