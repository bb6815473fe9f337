/*
 * Builds the client's first and third handshake messages and parses the server's challenge that
 * comes between them, working purely on byte buffers. A caller sends NegotiateMessage, then passes
 * the server's reply to AuthenticateMessage, which parses it, draws a random client challenge and
 * hands both to AuthenticateMessageWith. There the password hash keys an HMAC over user and
 * domain, and that result in turn keys the proofs over the two challenges. Each message is a
 * fixed-size header followed by payloads that the header locates by length and offset.
 */
#include "kiv/net/ntlm.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/format.h"

namespace kiv::ntlm {

namespace {

constexpr uint32_t kNegotiateUnicode = 0x00000001;
constexpr uint32_t kNegotiateOEM = 0x00000002;
constexpr uint32_t kRequestTarget = 0x00000004;
constexpr uint32_t kNegotiateNTLM = 0x00000200;
constexpr uint32_t kDomainSupplied = 0x00001000;
constexpr uint32_t kWorkstationSupplied = 0x00002000;
constexpr uint32_t kAlwaysSign = 0x00008000;
constexpr uint32_t kExtendedSessionSecurity = 0x00080000;
constexpr uint32_t kNegotiateTargetInfo = 0x00800000;
constexpr uint32_t kNegotiate128 = 0x20000000;
constexpr uint32_t kNegotiateKeyExch = 0x40000000;
constexpr uint32_t kNegotiate56 = 0x80000000;
constexpr uint32_t kNegotiateLMKey = 0x00000080;

// The trailing zero belongs to the signature, so copies and comparisons must cover all 8 bytes.
const uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

// Overwrites in place, low byte first, and does not grow the buffer: `at + 1` must already be a
// valid index.
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
uint16_t Get16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
// Each byte is widened before its shift, because a uint8_t promotes to signed int and a high byte
// of 0x80 or more would not fit there after a shift by 24.
uint32_t Get32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

// Appends payload and fills the (len, maxlen, offset) field at `field`.
void AddField(Bytes& msg, size_t field, const Bytes& payload) {
  Put16(msg, field, uint16_t(payload.size()));
  Put16(msg, field + 2, uint16_t(payload.size()));
  // The offset is the message size before the append, so this has to precede the insert. After a
  // 32-byte header, the domain "CORP" gets length 4 and offset 32, and the next field gets offset
  // 36.
  Put32(msg, field + 4, uint32_t(msg.size()));
  msg.insert(msg.end(), payload.begin(), payload.end());
}

// Changes only ASCII a to z, so the result does not depend on the locale; bytes of multi-byte
// UTF-8 characters pass through.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return out;
}

uint64_t NowFiletime() {
  using namespace std::chrono;
  auto since_unix = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // FILETIME counts 100 ns ticks from 1601, so the Unix time is divided down to ticks and the
  // distance between the two epochs is added.
  return uint64_t(since_unix / 100) + 116444736000000000ull;
}

}  // namespace

Bytes Utf16le(std::string_view s) {
  Bytes out;
  size_t i = 0;
  while (i < s.size()) {
    auto [r, size] = vorlo::DecodeRune(s, i);
    // Moves on by at least one byte even when the decoder reports size 0, so the loop ends on
    // malformed input.
    i += size > 0 ? size_t(size) : 1;
    uint32_t cp = r < 0 ? 0xFFFDu : uint32_t(r);
    // Code points above 0xFFFF need a surrogate pair. U+1F600 leaves 0xF600 after the subtraction,
    // which gives hi 0xD83D and lo 0xDE00, stored as 3D D8 00 DE.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      uint16_t hi = uint16_t(0xD800 + (cp >> 10)), lo = uint16_t(0xDC00 + (cp & 0x3FF));
      out.push_back(uint8_t(hi));
      out.push_back(uint8_t(hi >> 8));
      out.push_back(uint8_t(lo));
      out.push_back(uint8_t(lo >> 8));
    } else {
      out.push_back(uint8_t(cp));
      out.push_back(uint8_t(cp >> 8));
    }
  }
  return out;
}

Bytes NtowfV1(std::string_view password) {
  // MD4 lives in OpenSSL 3's legacy provider; try_load keeps the default provider active.
  // Loaded once for the whole process and unloaded at exit.
  static OSSL_PROVIDER* const legacy = [] {
    OSSL_PROVIDER* p = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
    if (p != nullptr) std::atexit([] { OSSL_PROVIDER_unload(legacy); });
    return p;
  }();
  Bytes in = Utf16le(password);
  Bytes out(16);
  unsigned int n = 0;
  EVP_MD* md4 = EVP_MD_fetch(nullptr, "MD4", nullptr);
  if (md4 == nullptr || EVP_Digest(in.data(), in.size(), out.data(), &n, md4, nullptr) != 1) {
    out.assign(16, 0);
  }
  EVP_MD_free(md4);
  return out;
}

Bytes HmacMd5(const Bytes& key, const Bytes& data) {
  Bytes out(16);
  unsigned int n = 0;
  HMAC(EVP_md5(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &n);
  return out;
}

// Only the user name is upper-cased; the domain goes in exactly as given. User "alice" with domain
// "Corp" hashes "ALICECorp".
Bytes NtowfV2(std::string_view password, std::string_view user, std::string_view domain) {
  return HmacMd5(NtowfV1(password), Utf16le(Upper(user) + std::string(domain)));
}

Bytes TempBlob(uint64_t filetime, const Bytes& client_challenge, const Bytes& target_info) {
  Bytes t = {1, 1, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) t.push_back(uint8_t(filetime >> (8 * i)));
  t.insert(t.end(), client_challenge.begin(), client_challenge.end());
  t.insert(t.end(), 4, 0);
  t.insert(t.end(), target_info.begin(), target_info.end());
  t.insert(t.end(), 4, 0);
  return t;
}

// The blob travels in the clear behind its 16-byte proof, because the server has to repeat the
// HMAC over the same bytes.
Bytes NtV2Response(const Bytes& ntowfv2, const Bytes& server_challenge, const Bytes& temp) {
  Bytes data = server_challenge;
  data.insert(data.end(), temp.begin(), temp.end());
  Bytes proof = HmacMd5(ntowfv2, data);
  proof.insert(proof.end(), temp.begin(), temp.end());
  return proof;
}

// With an 8-byte client challenge the result is 16 + 8 = 24 bytes, the same length as the zero
// block that replaces it when the server sends a timestamp.
Bytes LmV2Response(const Bytes& ntowfv2, const Bytes& server_challenge,
                   const Bytes& client_challenge) {
  Bytes data = server_challenge;
  data.insert(data.end(), client_challenge.begin(), client_challenge.end());
  Bytes out = HmacMd5(ntowfv2, data);
  out.insert(out.end(), client_challenge.begin(), client_challenge.end());
  return out;
}

Bytes NegotiateMessage(std::string_view domain, std::string_view workstation) {
  uint32_t flags = kNegotiateUnicode | kNegotiateOEM | kRequestTarget | kNegotiateNTLM |
                   kAlwaysSign | kExtendedSessionSecurity | kNegotiateTargetInfo |
                   kNegotiate128 | kNegotiate56;
  // The flags announce only non-empty names, but both header fields are written either way; an
  // empty one has length 0 and an offset at the current end of the message.
  if (!domain.empty()) flags |= kDomainSupplied;
  if (!workstation.empty()) flags |= kWorkstationSupplied;
  Bytes m(32, 0);
  std::memcpy(m.data(), kSignature, 8);
  Put32(m, 8, 1);
  Put32(m, 12, flags);
  AddField(m, 16, Bytes(domain.begin(), domain.end()));
  AddField(m, 24, Bytes(workstation.begin(), workstation.end()));
  return m;
}

vorlo::Result<Challenge> ParseChallenge(const Bytes& m) {
  auto bad = [](const char* why) { return vorlo::Errorf("ntlm: bad challenge message: %s", why); };
  // 32 bytes reach to the end of the server challenge, so the fixed reads up to there need no
  // further bounds checks.
  if (m.size() < 32) return bad("too short");
  if (std::memcmp(m.data(), kSignature, 8) != 0) return bad("wrong signature");
  if (Get32(m, 8) != 2) return bad("wrong message type");
  auto field = [&](size_t at, Bytes& out) -> bool {
    if (at + 8 > m.size()) return true;  // an absent optional field
    size_t len = Get16(m, at), off = Get32(m, at + 4);
    if (len == 0) return true;
    // The offset is tested first so that the subtraction cannot wrap. In a 60-byte message, offset
    // 56 with length 8 fails because only 4 bytes remain.
    if (off > m.size() || len > m.size() - off) return false;
    out.assign(m.begin() + ptrdiff_t(off), m.begin() + ptrdiff_t(off + len));
    return true;
  };
  Challenge ch;
  ch.flags = Get32(m, 20);
  ch.server_challenge.assign(m.begin() + 24, m.begin() + 32);
  Bytes name;
  if (!field(12, name)) return bad("target name out of range");
  ch.target_name.assign(name.begin(), name.end());
  // The target info field occupies bytes 40 to 47, so a shorter message is accepted with empty
  // target info.
  if (m.size() >= 48 && !field(40, ch.target_info)) return bad("target info out of range");
  // Look for MsvAvTimestamp (7) among the AV pairs.
  size_t i = 0;
  // Each pair is a 2-byte id, a 2-byte length and the value; id 0 ends the list. A timestamp pair
  // is 4 + 8 = 12 bytes long. The pairs are only scanned here: target_info stays unchanged, since
  // it is echoed in the response.
  while (i + 4 <= ch.target_info.size()) {
    uint16_t id = Get16(ch.target_info, i), len = Get16(ch.target_info, i + 2);
    if (id == 0) break;
    if (i + 4 + len > ch.target_info.size()) return bad("target info truncated");
    if (id == 7 && len == 8) {
      ch.has_timestamp = true;
      // Going from the highest byte down assembles the little-endian value. Eight shifts push out
      // whatever was there before, so a repeated timestamp pair replaces the earlier one.
      for (int k = 7; k >= 0; --k) ch.timestamp = ch.timestamp << 8 | ch.target_info[i + 4 + size_t(k)];
    }
    i += 4 + len;
  }
  return ch;
}

Bytes AuthenticateMessageWith(const Challenge& ch, std::string_view user, std::string_view password,
                              std::string_view domain, const Bytes& client_challenge,
                              uint64_t filetime) {
  Bytes v2 = NtowfV2(password, user, domain);
  uint64_t time = ch.has_timestamp ? ch.timestamp : filetime;
  Bytes nt = NtV2Response(v2, ch.server_challenge, TempBlob(time, client_challenge, ch.target_info));
  // With a server timestamp the LM response must be zeros.
  Bytes lm = ch.has_timestamp ? Bytes(24, 0) : LmV2Response(v2, ch.server_challenge, client_challenge);
  bool unicode = (ch.flags & kNegotiateUnicode) != 0;
  auto text = [&](std::string_view s) { return unicode ? Utf16le(s) : Bytes(s.begin(), s.end()); };
  // The reply echoes the server's flags, less those for key exchange and the LM key, as the
  // session key field at 52 is left empty.
  uint32_t flags = ch.flags & ~(kNegotiateKeyExch | kNegotiateLMKey);
  if (unicode) flags &= ~kNegotiateOEM;
  // The header must have its full 64 bytes before the first AddField, as offsets count from the
  // start of the message: the LM response lands at 64 and the NT response at 88.
  Bytes m(64, 0);
  std::memcpy(m.data(), kSignature, 8);
  Put32(m, 8, 3);
  Put32(m, 60, flags);
  AddField(m, 12, lm);
  AddField(m, 20, nt);
  AddField(m, 28, text(domain));
  AddField(m, 36, text(user));
  AddField(m, 44, Bytes());
  AddField(m, 52, Bytes());
  return m;
}

vorlo::Result<Bytes> AuthenticateMessage(const Bytes& challenge, std::string_view user,
                                         std::string_view password, std::string_view domain) {
  auto ch = ParseChallenge(challenge);
  if (!ch) return ch.error();
  Bytes cc(8);
  // A failed random draw ends the handshake with an error rather than sending a predictable client
  // challenge.
  if (RAND_bytes(cc.data(), int(cc.size())) != 1) return vorlo::Error::New("ntlm: no randomness");
  return AuthenticateMessageWith(*ch, user, password, domain, cc, NowFiletime());
}

std::pair<std::string, std::string> SplitDomainUser(std::string_view name) {
  // Splits at the first backslash, so a later one stays in the user part: "A\b\c" gives "A" and
  // "b\c".
  auto bs = name.find('\\');
  if (bs == std::string_view::npos) return {"", std::string(name)};
  return {std::string(name.substr(0, bs)), std::string(name.substr(bs + 1))};
}

}  // namespace kiv::ntlm
