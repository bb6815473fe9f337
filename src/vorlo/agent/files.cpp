/*
 * Prepares the per-user agent directory, names the files in it, wraps the platform's locks and
 * errors, checks tunnel IDs and makes random secrets. Callers take the directory from rootDir and
 * hand it to the path builders, which only join text and touch no file. The builders insert the ID
 * unchanged, so an ID from outside has to pass validID first.
 */
#include "vorlo/agent/files.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "base/filepath.h"
#include "base/strings.h"

namespace vorlo::agent {

Result<std::string> rootDir() {
  auto base = platform::RoamingConfigDir();
  if (!base) return base.error();
  std::string dir = filepath::Join({*base, "vorlo", "agent"});
  if (auto r = privateDir(dir); !r) return r.error();
  return dir;
}

Result<void> privateDir(const std::string& path) {
  if (Error err = platform::MakePrivateDir(path)) return err;
  return {};
}

std::string profilePath(const std::string& dir, const std::string& id) {
  return filepath::Join({dir, id + ".json"});
}
std::string runtimePath(const std::string& dir, const std::string& id) {
  return filepath::Join({dir, id + ".runtime.json"});
}
std::string runLockPath(const std::string& dir, const std::string& id) {
  return filepath::Join({dir, id + ".run.lock"});
}
std::string logPath(const std::string& dir, const std::string& id) {
  return filepath::Join({dir, id + ".log"});
}

Result<platform::FileLock> lockFile(const std::string& path) { return platform::LockFile(path); }

void unlockFile(platform::FileLock& lock) { lock.Unlock(); }

bool isMissing(const Error& err) { return Is(err, platform::ErrNotExist); }

bool validID(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    // Dashes follow groups of 8, 4, 4 and 4 digits: index 8, then 8 + 1 + 4 = 13, then 18 and 23.
    // Upper-case digits fail, so an ID has a single spelling.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string secret() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // Without a working random source no credential can be made safely: stop here.
    std::fputs("vorlo: internal error: the secure random source failed\n", stderr);
    std::abort();
  }
  // The explicit length keeps zero bytes in the data.
  return Base32EncodeNoPad(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

}  // namespace vorlo::agent
