/*
 * Produces random identifiers, digests, UTC time texts and log lines for the dev service. The
 * random helpers draw on RandomBytes, which ends the process when the random source fails, so
 * their callers have no error to check. Digests, password hashes and RandomHex leave as hex text
 * through vorlo::HexEncode. Nothing is kept between calls except the mutex in Log, which
 * serialises writes to standard output.
 */
#include "util.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace devservice {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("fatal: secure random source failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string RandomHex(size_t n) { return vorlo::HexEncode(RandomBytes(n)); }

std::string NewUUID() {
  std::string b = RandomBytes(16);
  // The high nibble of byte 6 becomes 4, the version, and the top two bits of byte 8 become 10,
  // the variant: 0xff turns into 0x4f and 0xbf. The other 122 bits stay random.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string h = vorlo::HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

bool IsCanonicalUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // These offsets hold the dashes of the 36-character form. Upper-case hex fails below, so a
    // UUID has a single accepted spelling.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool ValidSubdomain(std::string_view s) {
  // The empty test comes first because front() and back() need at least one character.
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

static std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return vorlo::HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

std::string Sha256Hex(std::string_view data) { return Digest(EVP_sha256(), data); }
std::string Md5Hex(std::string_view data) { return Digest(EVP_md5(), data); }

std::string PasswordHash(std::string_view password, std::string_view salt) {
  unsigned char out[32];
  // The same password and salt must give the same text again, so changing the iteration count,
  // digest or output length makes hashes stored earlier stop matching.
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), 10000, EVP_sha256(), sizeof out, out);
  return vorlo::HexEncode(std::string_view(reinterpret_cast<char*>(out), sizeof out));
}

std::string FormatTime(TimePoint t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<TimePoint> ParseTime(std::string_view s) {
  std::tm tm{};
  std::string str(s);
  const char* end = strptime(str.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) return std::nullopt;
  // Fractional seconds are dropped; only UTC ("Z") is written by this service.
  while (*end == '.' || (*end >= '0' && *end <= '9')) ++end;
  // Exactly "Z" must remain, so an offset such as "+02:00" or trailing text gives nullopt, while
  // "05:30:00.25Z" reads as 05:30:00.
  if (std::string_view(end) != "Z") return std::nullopt;
  // timegm takes the fields as UTC, matching gmtime_r in FormatTime; mktime would shift them by
  // the local zone.
  return Clock::from_time_t(timegm(&tm));
}

static void AppendValue(std::string& line, std::string_view v) {
  // An empty value is quoted too, so the field shows as key="".
  bool quote = v.empty();
  for (char c : v) {
    if (c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
      quote = true;
      break;
    }
  }
  if (!quote) {
    line += v;
    return;
  }
  line.push_back('"');
  for (char c : v) {
    if (c == '"' || c == '\\') {
      line.push_back('\\');
      line.push_back(c);
    } else if (c == '\n') {
      // Control characters are escaped so that a value cannot split the log line; a tab becomes
      // \x09. The unsigned casts keep UTF-8 bytes from 0x80 up out of this range where char is
      // signed.
      line += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
      line += buf;
    } else {
      line.push_back(c);
    }
  }
  line.push_back('"');
}

void Log(std::string_view level, std::string_view msg, std::span<const LogField> fields) {
  static std::mutex mu;
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t tt = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char ts[40];
  std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string line = "time=";
  line += ts;
  char frac[8];
  // Milliseconds are zero-padded to three digits: 7 gives ".007Z".
  std::snprintf(frac, sizeof frac, ".%03dZ", static_cast<int>(ms % 1000));
  line += frac;
  line += " level=";
  line += level;
  line += " msg=";
  AppendValue(line, msg);
  for (const auto& [k, v] : fields) {
    line.push_back(' ');
    line += k;
    line.push_back('=');
    AppendValue(line, v);
  }
  line.push_back('\n');
  // The line is complete before the lock is taken, so threads wait only for the write and flush,
  // and their lines do not mix.
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace devservice
