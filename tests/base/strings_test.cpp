/*
 * Checks the string helpers against fixed inputs and results: trimming, splitting and joining,
 * ASCII case, constant-time comparison, and the hex, base64 and base32 codecs. The tests share no
 * state, and the tables print the input on a mismatch where the comparison alone would not show
 * it. Multi-byte text is included because trimming and splitting by an empty separator work on
 * UTF-8 characters, while the case helpers must leave such text alone.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace vorlo {
namespace {

TEST(Strings, TrimSpaceSplitJoinAndCase) {
  struct Trim {
    std::string in, want;
  } trims[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\u00a0\u3000x\u2009", "x"},  // no-break, ideographic and thin spaces
      {"\u200bx", "\u200bx"},        // a zero-width space is not white space
      {"\xff x ", "\xff x"},         // an invalid byte stops the trim
  };
  for (const auto& c : trims) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;

  using Parts = std::vector<std::string_view>;
  // A non-empty separator gives one part more than it has matches, so empty input still gives one
  // empty part. With an empty separator the same input gives no parts.
  EXPECT_EQ(Split("", ","), Parts{""});
  EXPECT_EQ(Split("a,,b,", ","), (Parts{"a", "", "b", ""}));
  EXPECT_EQ(Split("a::b", "::"), (Parts{"a", "b"}));
  // The literal is broken before b because b is a hex digit and would otherwise join the \xA9
  // escape.
  EXPECT_EQ(Split("a\xC3\xA9" "b", ""), (Parts{"a", "\xC3\xA9", "b"}));  // no endless loop
  EXPECT_EQ(Split("", ""), Parts{});
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(Join({"a", "", "b"}, ", "), "a, , b");

  EXPECT_EQ(ToUpperASCII("abc-XYZ-\u00e9"), "ABC-XYZ-\u00e9");  // only ASCII letters change
  EXPECT_EQ(ToLowerASCII("ABC-xyz-\u00c9"), "abc-xyz-\u00c9");
  struct Fold {
    const char *a, *b;
    bool equal;
  } folds[] = {
      {"Content-Type", "content-type", true}, {"", "", true},       {"abc", "abcd", false},
      {"a-b", "a_b", false},                  {"[", "{", false},    // 0x5b and 0x7b differ by 0x20
      {"\u00c9", "\u00e9", false},
  };
  for (const auto& c : folds) EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(Strings, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  // The explicit length keeps the NUL and the byte after it; a comparison that stopped at the NUL
  // would call these equal.
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(Strings, HexAndBase64KnownAnswers) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(HexEncode(std::span<const uint8_t>(bytes)), "000fa5ff");
  EXPECT_EQ(HexEncode(std::string_view("")), "");

  // RFC 4648 section 10.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto back = Base64Decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(*back, plain);
  }
  // AP8= carries the bits 000000 001111 111100, which give 00 and ff. The expected text begins
  // with a NUL, so it needs its length.
  EXPECT_EQ(*Base64Decode("AP8="), std::string("\x00\xff", 2));
  // RFC 4648 section 10, with the padding left off.
  const std::pair<const char*, const char*> base32[] = {
      {"", ""},           {"f", "MY"},           {"fo", "MZXQ"},          {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [plain, encoded] : base32) EXPECT_EQ(Base32EncodeNoPad(plain), encoded);
  // Besides short or misplaced padding, the decoder must refuse line breaks, spaces and the
  // URL-safe - and _.
  for (const char* bad : {"Zg", "Zg=", "Z===", "====", "Zg==Zg==", "Zm9v\n", " Zm9", "Zm-v", "Zm_v",
                          "Zm9=v", "!!!!"}) {
    auto r = Base64Decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "illegal base64 data");
  }
}

}  // namespace
}  // namespace vorlo
