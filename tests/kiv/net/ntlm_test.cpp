/*
 * Checks the NTLM code against fixed byte strings. The helpers convert hex, build a target info
 * block and a challenge message by hand, and cut fields out of finished messages. The first test
 * takes the hashes and responses step by step, feeding the password hash and the blob into what
 * follows. The second passes the same inputs through a parsed challenge and a complete
 * authenticate message and expects the same proof. Client nonce and time are passed in, so the
 * results can be repeated.
 */
#include "kiv/net/ntlm.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kiv::ntlm {
namespace {

std::string Hex(const Bytes& b) {
  static const char* h = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += h[x >> 4];
    s += h[x & 15];
  }
  return s;
}

Bytes FromHex(std::string_view s) {
  Bytes b;
  // Two digits make one byte; an odd last digit is dropped.
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return b;
}

// AV pairs: MsvAvNbDomainName "Domain", MsvAvNbComputerName "Server", MsvAvEOL.
Bytes TargetInfo() {
  Bytes ti;
  auto add = [&](uint16_t id, const Bytes& v) {
    ti.push_back(uint8_t(id));
    ti.push_back(uint8_t(id >> 8));
    // Lengths count bytes, not characters, low byte first: "Domain" in UTF-16LE is 12 bytes, hence
    // 0c00 in the expected blob.
    ti.push_back(uint8_t(v.size()));
    ti.push_back(uint8_t(v.size() >> 8));
    ti.insert(ti.end(), v.begin(), v.end());
  };
  add(2, Utf16le("Domain"));
  add(1, Utf16le("Server"));
  add(0, {});
  return ti;
}

// Known answers from the protocol documentation's NTLMv2 example.
TEST(Ntlm, KnownAnswerVectors) {
  EXPECT_EQ(Hex(NtowfV1("Password")), "a46ecfd7d3e5be03630ec990b6f5164d");
  Bytes v2 = NtowfV2("Password", "User", "Domain");
  EXPECT_EQ(Hex(v2), "0c868a403bfd7a93a3001ef22ef02e3f");
  Bytes server = FromHex("0123456789abcdef");
  Bytes client = FromHex("aaaaaaaaaaaaaaaa");
  Bytes temp = TempBlob(0, client, TargetInfo());
  EXPECT_EQ(Hex(temp),
            "01010000000000000000000000000000aaaaaaaaaaaaaaaa0000000002000c0044006f006d00610069006e"
            "0001000c005300650072007600650072000000000000000000");
  // The response is a 16-byte proof followed by the blob unchanged, so the two parts are cut apart
  // and checked separately.
  Bytes nt = NtV2Response(v2, server, temp);
  Bytes proof(nt.begin(), nt.begin() + 16);
  EXPECT_EQ(Hex(proof), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(Hex(Bytes(nt.begin() + 16, nt.end())), Hex(temp));
  EXPECT_EQ(Hex(HmacMd5(v2, proof)), "8de40ccadbc14a82f15cb0ad0de95ca3");
  // Here the 16-byte hash is followed by the 8 client nonce bytes, the run of aa at the end.
  EXPECT_EQ(Hex(LmV2Response(v2, server, client)),
            "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
}

// Reads low byte first. The bytes are widened before the shift, since a top byte such as 0xe2
// shifted by 24 as an int would reach the sign bit.
uint32_t Get32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
// Follows a descriptor: a 2-byte length at `at`, two bytes that are skipped, then a 4-byte offset
// counted from the message start. The range must lie inside the message.
Bytes Field(const Bytes& m, size_t at) {
  size_t len = size_t(m[at] | m[at + 1] << 8);
  size_t off = Get32(m, at + 4);
  return Bytes(m.begin() + ptrdiff_t(off), m.begin() + ptrdiff_t(off + len));
}

Bytes ChallengeMessage(uint32_t flags, const Bytes& server, const Bytes& target_info) {
  Bytes m(48, 0);
  std::memcpy(m.data(), "NTLMSSP\0", 8);
  m[8] = 2;
  for (int i = 0; i < 4; ++i) m[20 + size_t(i)] = uint8_t(flags >> (8 * i));
  std::copy(server.begin(), server.end(), m.begin() + 24);
  // The size goes into one byte, so the block must stay under 256 bytes; TargetInfo() makes 16 +
  // 16 + 4 = 36. It starts right behind the 48-byte header.
  m[40] = uint8_t(target_info.size());
  m[42] = uint8_t(target_info.size());
  m[44] = 48;
  m.insert(m.end(), target_info.begin(), target_info.end());
  return m;
}

// The full messages: negotiate layout, and an authenticate message built from a challenge
// carries the documented responses in its fields.
TEST(Ntlm, MessagesCarryTheResponses) {
  Bytes neg = NegotiateMessage("Domain", "");
  // The explicit length keeps the closing NUL, which a plain string literal conversion would drop.
  EXPECT_EQ(std::string(neg.begin(), neg.begin() + 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(Get32(neg, 8), 1u);
  Bytes dom = Field(neg, 16);
  EXPECT_EQ(std::string(dom.begin(), dom.end()), "Domain");
  EXPECT_NE(Get32(neg, 12) & 0x1000u, 0u);  // domain supplied

  Bytes server = FromHex("0123456789abcdef");
  Bytes client = FromHex("aaaaaaaaaaaaaaaa");
  auto ch = ParseChallenge(ChallengeMessage(0xe2898215, server, TargetInfo()));
  ASSERT_TRUE(ch.has_value());
  EXPECT_FALSE(ch->has_timestamp);
  Bytes auth = AuthenticateMessageWith(*ch, "User", "Password", "Domain", client, 0);
  EXPECT_EQ(Get32(auth, 8), 3u);
  Bytes nt = Field(auth, 20);
  EXPECT_EQ(Hex(Bytes(nt.begin(), nt.begin() + 16)), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(Hex(Field(auth, 12)), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  EXPECT_EQ(Field(auth, 28), Utf16le("Domain"));
  EXPECT_EQ(Field(auth, 36), Utf16le("User"));
  // The challenge flags 0xe2898215 do have this bit set, so the answer must clear it rather than
  // echo them.
  EXPECT_EQ(Get32(auth, 60) & 0x40000000u, 0u);  // no key exchange

  // Truncated or inconsistent challenges are rejected, not read out of bounds.
  Bytes bad = ChallengeMessage(0, server, TargetInfo());
  // Offset 200 points past the end of a message of 48 + 36 = 84 bytes.
  bad[44] = 200;
  EXPECT_FALSE(ParseChallenge(bad).has_value());
  EXPECT_FALSE(ParseChallenge(Bytes(10, 0)).has_value());

  EXPECT_EQ(SplitDomainUser("CORP\\alice"), std::make_pair(std::string("CORP"), std::string("alice")));
  EXPECT_EQ(SplitDomainUser("alice"), std::make_pair(std::string(""), std::string("alice")));
}

}  // namespace
}  // namespace kiv::ntlm
