/*
 * Byte-level text helpers: trimming and splitting UTF-8, ASCII case changes, comparisons, and the
 * hex, base32 and base64 forms of binary data. The functions share no state, so they can be called
 * in any order. TrimSpace and Split return views into their input, which must outlive the result,
 * while the case changers, Join and the encoders build new strings. Base64Decode is the one
 * function here that reports bad input as an error.
 */
#include "base/strings.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/format.h"

namespace vorlo {

// Takes a code point, not a byte: 0x85 and 0xA0 stand for U+0085 and U+00A0, which take two bytes
// each in UTF-8. A negative value falls through to the default and is no space.
bool IsSpaceRune(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [r, n] = DecodeRune(s, start);
    if (r < 0 || !IsSpaceRune(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) b--;
    auto [r, n] = DecodeRune(s, b);
    // The decoded rune must end exactly at `end`. For a space followed by a stray 0x80, the step
    // back lands on the space, which decodes to one byte and stops short of `end`, so the trimming
    // stops and the stray byte is kept.
    if (r < 0 || b + n != end || !IsSpaceRune(r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

// Empty pieces are kept: "a,,b" split at "," gives "a", "" and "b", and an empty `s` gives one
// empty piece. With an empty separator, `s` is cut into characters instead, and an empty `s` gives
// no pieces.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  if (sep.empty()) {
    // Each piece a lead byte and its continuation bytes (10xxxxxx).
    for (size_t i = 0; i < s.size();) {
      size_t j = i + 1;
      while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
      out.push_back(s.substr(i, j - i));
      i = j;
    }
    return out;
  }
  size_t i = 0;
  for (;;) {
    const size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Bytes from 0x80 up are left alone, so UTF-8 sequences stay intact and the length is unchanged.
std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The size check must come first, because CRYPTO_memcmp reads a.size() bytes from both sides. Its
// running time does not depend on where the contents differ, unlike the early return in
// EqualFoldASCII.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  // The unsigned type matters: a negative char would make `c >> 4` a negative index.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string Base32EncodeNoPad(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // At most 4 bits are left over from the previous byte, so 12 bits at most are in use; older
    // bits shifted out at the top have already been written.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Left-over bits are filled up with zeros on the right. The byte 0xFF gives 31 ('7') and leaves
  // 111, which becomes 11100 = 28 ('4'), so the result is "74".
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  // The extra byte is for the terminating NUL that EVP_EncodeBlock writes; the resize drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  const Error illegal = Error::New("illegal base64 data");
  if (text.size() % 4 != 0) return illegal;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  // Checks all but the final padding, so a '=' further forward is refused. This check is needed
  // because EVP_DecodeBlock by itself tolerates surrounding whitespace. For "QQ==", `pad` is 2,
  // and the 3 bytes decoded are cut to 1.
  for (size_t i = 0; i + pad < text.size(); i++) {
    const char c = text[i];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!alphabet) return illegal;
  }
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return illegal;
  // EVP_DecodeBlock counts the padding as zero bytes.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace vorlo
