/*
 * Pins the JSON text that json::Marshal writes, and the leniency and error texts of
 * json::Unmarshal and DecodeFirst. The records below describe themselves through a static
 * JsonFields() tuple that ties each key to a member pointer, and the same tuple serves both
 * directions. Writer tests mostly compare whole output strings, so key order, escaping and omitted
 * fields all count. Reader tests start from text and check the filled members, or the exact
 * message when reading fails.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include "base/time.h"

using namespace vorlo;

namespace {

struct Inner {
  std::string name;
  int64_t port = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &Inner::name),
                           json::Field("port", &Inner::port, json::kOmitEmpty));
  }
};

// Gathers the kinds of value the tests need: scalars, lists, a map, nested records, optionals and
// a time. The keys small, ratio and maybe_inner carry kOmitEmpty; the others are written even when
// zero or empty. Keys appear in the order of the tuple.
struct Outer {
  std::string text;
  bool flag = false;
  int count = 0;
  uint16_t small = 0;
  double ratio = 0;
  std::vector<std::string> list;
  std::optional<std::vector<std::string>> maybe_list;
  std::map<std::string, std::string> meta;
  Inner inner;
  std::vector<Inner> inners;
  std::optional<Inner> maybe_inner;
  Time when;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("text", &Outer::text), json::Field("flag", &Outer::flag),
        json::Field("count", &Outer::count), json::Field("small", &Outer::small, json::kOmitEmpty),
        json::Field("ratio", &Outer::ratio, json::kOmitEmpty), json::Field("list", &Outer::list),
        json::Field("maybe_list", &Outer::maybe_list), json::Field("meta", &Outer::meta),
        json::Field("inner", &Outer::inner), json::Field("inners", &Outer::inners),
        json::Field("maybe_inner", &Outer::maybe_inner, json::kOmitEmpty),
        json::Field("when", &Outer::when));
  }
};

// All its fields carry kOmitEmpty, so a default Sparse is written as {}. Each field has its own
// notion of empty: empty string, false, 0, empty list, empty map, and an optional list.
struct Sparse {
  std::string a;
  bool b = false;
  int64_t c = 0;
  std::vector<std::string> d;
  std::map<std::string, std::string> e;
  std::optional<std::vector<std::string>> f;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("a", &Sparse::a, json::kOmitEmpty),
                           json::Field("b", &Sparse::b, json::kOmitEmpty),
                           json::Field("c", &Sparse::c, json::kOmitEmpty),
                           json::Field("d", &Sparse::d, json::kOmitEmpty),
                           json::Field("e", &Sparse::e, json::kOmitEmpty),
                           json::Field("f", &Sparse::f, json::kOmitEmpty));
  }
};

std::string Str(std::string_view s) {
  auto r = json::Marshal(std::string(s));
  EXPECT_TRUE(r.has_value());
  return *r;
}

}  // namespace

TEST(JsonWriter, StringEscaping) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nret\rtab\t", R"("line\nret\rtab\t")"},
      {std::string("nul\x00" "bel\x07" "esc\x1b", 12), R"("nul\u0000bel\u0007esc\u001b")"},
      {"\x7f", "\"\x7f\""},
      {"sep\u2028para\u2029", R"("sep\u2028para\u2029")"},
      {"隧道 ü", "\"隧道 ü\""},
      {"bad\xff\xfe" "end", R"("bad\ufffd\ufffdend")"},
      {"cut\xe9\x9a", R"("cut\ufffd\ufffd")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.want) << c.in;
}

TEST(JsonWriter, RecordOrderOmitEmptyAndNulls) {
  Outer o;
  o.text = "t";
  o.count = -3;
  o.list = {};
  // Map keys come out in byte order, whatever the order here: Alpha (0x41) before alpha (0x61),
  // then zeta, and é last, as its first byte is 0xC3.
  o.meta = {{"zeta", "1"}, {"Alpha", "2"}, {"alpha", "3"}, {"\xc3\xa9", "4"}};
  o.inner.name = "n";
  o.inners = {Inner{"a", 80}, Inner{"b", 0}};
  auto got = json::Marshal(o);
  ASSERT_TRUE(got.has_value());
  // list is empty but present and gives [], while the unset maybe_list gives null. small, ratio
  // and maybe_inner are missing because they are empty, and an untouched Time prints as the first
  // instant of year 1.
  EXPECT_EQ(*got,
            R"({"text":"t","flag":false,"count":-3,"list":[],"maybe_list":null,)"
            R"("meta":{"Alpha":"2","alpha":"3","zeta":"1","é":"4"},"inner":{"name":"n"},)"
            R"("inners":[{"name":"a","port":80},{"name":"b"}],"when":"0001-01-01T00:00:00Z"})");

  o.maybe_list = std::vector<std::string>{};
  o.maybe_inner = Inner{"m", 1};
  o.small = 65535;
  o.ratio = 0.5;
  got = json::Marshal(o);
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->find(R"("small":65535,"ratio":0.5,)"), std::string::npos) << *got;
  EXPECT_NE(got->find(R"("maybe_list":[])"), std::string::npos) << *got;
  EXPECT_NE(got->find(R"("maybe_inner":{"name":"m","port":1})"), std::string::npos) << *got;

  EXPECT_EQ(*json::Marshal(Sparse{}), "{}");
  Sparse s;
  s.f = std::vector<std::string>{};  // present but empty still counts as empty
  EXPECT_EQ(*json::Marshal(s), "{}");
  s = Sparse{"x", true, 7, {"d"}, {{"k", "v"}}, std::vector<std::string>{"f"}};
  EXPECT_EQ(*json::Marshal(s), R"({"a":"x","b":true,"c":7,"d":["d"],"e":{"k":"v"},"f":["f"]})");
}

TEST(JsonWriter, NumbersAndAdHocValues) {
  struct Case { double in; const char* want; };
  // Large numbers are written out in full at 1e20 and with an exponent at 1e21; on the small side
  // 1e-7 has one too, without zero padding.
  const Case cases[] = {{0, "0"}, {1, "1"}, {-2.5, "-2.5"}, {0.1, "0.1"}, {1e20, "100000000000000000000"},
                        {1e21, "1e+21"}, {1e-7, "1e-7"}, {123456.789, "123456.789"}};
  for (const auto& c : cases) EXPECT_EQ(*json::Marshal(c.in), c.want);
  EXPECT_FALSE(json::Marshal(std::nan("")).has_value());

  boost::json::value v = {{"error", "bad <id>; retry"}, {"code", 3}, {"ok", false}, {"z", nullptr}};
  EXPECT_EQ(*json::Marshal(v), R"({"error":"bad \u003cid\u003e; retry","code":3,"ok":false,"z":null})");
}

TEST(JsonWriter, IndentLayout) {
  Outer o;
  // The punctuation inside the string must not be taken for structure, or the layout would break
  // the line after the comma.
  o.text = "a,b:{c}";
  o.list = {"x", "y"};
  o.inner.name = "n";
  auto got = json::MarshalIndent(o);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, R"({
  "text": "a,b:{c}",
  "flag": false,
  "count": 0,
  "list": [
    "x",
    "y"
  ],
  "maybe_list": null,
  "meta": {},
  "inner": {
    "name": "n"
  },
  "inners": [],
  "when": "0001-01-01T00:00:00Z"
})");
  // The prefix starts each line except the first, followed by one indent per level: the 1 sits two
  // levels deep and gets > and two tabs. The value of b holds an escaped quote and then ], which a
  // scanner that ended the string too early would take for the end of the array.
  EXPECT_EQ(json::Indent(R"({"a":[1,{"b":"\"]"}]})", ">", "\t"),
            "{\n>\t\"a\": [\n>\t\t1,\n>\t\t{\n>\t\t\t\"b\": \"\\\"]\"\n>\t\t}\n>\t]\n>}");
}

TEST(JsonWriter, TimeOutOfRangeFails) {
  Outer o;
  // 10000 is the first year past the four-digit range, and this one bad field makes the whole
  // Marshal call fail.
  o.when = Time::Date(10000, 1, 1, 0, 0, 0);
  auto got = json::Marshal(o);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("year outside of range [0,9999]"), std::string::npos);
}

TEST(JsonReader, LenientKeysNullsAndRoundTrip) {
  Outer o;
  auto ok = json::Unmarshal(R"( {"TEXT":"upper","text":"exact","Flag":true,"count":-7,"small":65535,
      "ratio":2,"list":["a","b"],"maybe_list":null,"meta":{"k":"v"},"unknown":{"deep":[1,2]},
      "inner":{"NAME":"n","port":9},"inners":[{"name":"i"}],"maybe_inner":{"name":"m"},
      "when":"2024-02-29T23:59:59.123456789+05:30"} )",
                            o);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(o.text, "exact");  // both keys match; the later one wins
  EXPECT_TRUE(o.flag);
  EXPECT_EQ(o.count, -7);
  EXPECT_EQ(o.small, 65535);
  EXPECT_EQ(o.ratio, 2.0);
  EXPECT_EQ(o.list, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(o.maybe_list.has_value());
  EXPECT_EQ(o.meta.at("k"), "v");
  EXPECT_EQ(o.inner.name, "n");
  EXPECT_EQ(o.inner.port, 9);
  ASSERT_EQ(o.inners.size(), 1u);
  EXPECT_EQ(o.inners[0].name, "i");
  ASSERT_TRUE(o.maybe_inner.has_value());
  EXPECT_EQ(o.maybe_inner->name, "m");
  // The offset written in the text is kept: +05:30 is 5 * 3600 + 1800 = 19800 seconds.
  EXPECT_EQ(o.when.OffsetSeconds(), 5 * 3600 + 1800);
  EXPECT_EQ(o.when.Nanosecond(), 123456789);

  auto text = json::Marshal(o);
  ASSERT_TRUE(text.has_value());
  Outer back;
  ASSERT_TRUE(json::Unmarshal(*text, back).has_value());
  // Comparing the two texts covers the written fields at once, without an equality operator on the
  // records.
  EXPECT_EQ(*json::Marshal(back), *text);

  // A key goes to the field of exactly that name before a case-folded one.
  struct TwoCases {
    std::string lower, upper;
    static constexpr auto JsonFields() {
      return std::make_tuple(json::Field("id", &TwoCases::lower), json::Field("ID", &TwoCases::upper));
    }
  };
  TwoCases two;
  // ID matches upper exactly. iD matches neither name exactly but both when case is ignored, so it
  // goes to the first such field in the tuple, lower.
  ASSERT_TRUE(json::Unmarshal(R"({"ID":"u","iD":"folded"})", two).has_value());
  EXPECT_EQ(two.upper, "u");
  EXPECT_EQ(two.lower, "folded");
  Outer empty;
  // null is accepted for a plain list, a record and a time, whereas [] makes the optional list
  // present and empty.
  ASSERT_TRUE(json::Unmarshal(R"({"maybe_list":[],"list":null,"inner":null,"when":null})", empty).has_value());
  ASSERT_TRUE(empty.maybe_list.has_value());
  EXPECT_TRUE(empty.maybe_list->empty());
  EXPECT_TRUE(empty.when.IsZero());
  Outer nul;
  EXPECT_TRUE(json::Unmarshal("null", nul).has_value());
  // Invalid UTF-8 inside a string is repaired when read.
  Inner bad;
  ASSERT_TRUE(json::Unmarshal("{\"name\":\"a\xff\"}", bad).has_value());
  EXPECT_EQ(bad.name, "a\xef\xbf\xbd");
}

TEST(JsonReader, Errors) {
  struct Case { const char* in; const char* want; };
  // The rows cover broken syntax, values of the wrong type and a time that does not parse. Type
  // errors give the path of the field, as in inner.port, and for a bad list or map element the
  // element's type. Offsets count from 0: in {"text" "a"} the second string opens at byte 8.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   \n", "unexpected end of JSON input"},
      {R"({"text":"a")", "unexpected end of JSON input"},
      {"hello", "invalid character 'h' looking for beginning of value"},
      {R"({"text":"a"} x)", "invalid character 'x' after top-level value"},
      {R"({"flag":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"text" "a"})", "invalid character '\"' at offset 8"},
      {R"({"text":"a"}{})", "invalid character '{' after top-level value"},
      {R"({"text":1})", "json: cannot unmarshal number into field text of type string"},
      {R"({"flag":"yes"})", "json: cannot unmarshal string into field flag of type bool"},
      {R"({"count":1.5})", "json: cannot unmarshal number into field count of type int32"},
      {R"({"small":70000})", "json: cannot unmarshal number into field small of type uint16"},
      {R"({"small":-1})", "json: cannot unmarshal number into field small of type uint16"},
      {R"({"list":"a"})", "json: cannot unmarshal string into field list of type []string"},
      {R"({"list":[1]})", "json: cannot unmarshal number into field list of type string"},
      {R"({"meta":{"k":2}})", "json: cannot unmarshal number into field meta of type string"},
      {R"({"inner":{"port":"80"}})", "json: cannot unmarshal string into field inner.port of type int64"},
      {R"({"when":5})", "json: cannot unmarshal number into field when of type time"},
      {R"({"when":"2024-13-01T00:00:00Z"})", "parsing time \"2024-13-01T00:00:00Z\": month out of range"},
      {"[]", "json: cannot unmarshal array into value of type object"},
      {"\"s\"", "json: cannot unmarshal string into value of type object"},
  };
  for (const auto& c : cases) {
    Outer o;
    auto r = json::Unmarshal(c.in, o);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
  }
}

TEST(JsonReader, FirstValueOfStream) {
  Inner in;
  size_t used = 0;
  ASSERT_TRUE(json::DecodeFirst(R"(  {"name":"a"}{"name":"b"} trailing junk)", in, &used).has_value());
  EXPECT_EQ(in.name, "a");
  // Two leading spaces plus the 12 bytes of {"name":"a"} make 14, so used is where the next value
  // begins. The junk further on causes no error.
  EXPECT_EQ(used, 14u);

  int64_t n = 0;
  ASSERT_TRUE(json::DecodeFirst("42", n).has_value());  // a number ending the input is complete
  EXPECT_EQ(n, 42);
  ASSERT_TRUE(json::DecodeFirst("43 44", n).has_value());
  EXPECT_EQ(n, 43);

  auto r = json::DecodeFirst("  ", in);
  ASSERT_FALSE(r.has_value());
  // Blank input gives ErrEOF and a value cut in half gives ErrUnexpectedEOF, which lets a caller
  // reading a stream tell a normal end from a broken one.
  EXPECT_TRUE(Is(r.error(), ErrEOF));
  r = json::DecodeFirst(R"({"name":)", in);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrUnexpectedEOF));
  r = json::DecodeFirst("}", in);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "invalid character '}' looking for beginning of value");
}

