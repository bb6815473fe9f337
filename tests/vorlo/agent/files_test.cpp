// Records, identifiers, secrets, locks and atomic record files of the agent directory.
#include <atomic>
#include <set>
#include <thread>

#include "agent_testutil.h"
#include "vorlo/agent/device.h"

using namespace agenttest;

namespace {

// The canonical form is 36 bytes of lower-case hex with hyphens at offsets 8, 13, 18 and 23. The
// all-zero id passes, so the version and variant digits of a UUID are not checked.
TEST(AgentFiles, ValidIDTakesOnlyTheCanonicalForm) {
  const std::string good = "0b5c6a50-3f3e-4f57-9a43-6f0f3c1d2e10";
  EXPECT_TRUE(validID(good));
  EXPECT_TRUE(validID("00000000-0000-0000-0000-000000000000"));
  EXPECT_TRUE(validID("abcdefab-cdef-abcd-efab-cdefabcdef01"));
  // After the first three entries every string is exactly 36 bytes long, so a length check alone
  // cannot reject it and each one needs the hyphen positions or the character set to be tested.
  const std::string bad[] = {
      "",
      good.substr(1),
      good + "0",
      "0b5c6a5-03f3e-4f57-9a43-6f0f3c1d2e10",  // hyphen moved
      "0b5c6a50-3f3e-4f57-9a436-f0f3c1d2e10",  // hyphen moved
      "0b5c6a50-3f3e-4f57-9a43-6f0f3c1d2e1g",  // not hex
      "0B5C6A50-3f3e-4f57-9a43-6f0f3c1d2e10",  // upper case
      "0b5c6a50-3f3e-4f57-9a43-6f0f3c1d2e1A",
      "0b5c6a50+3f3e-4f57-9a43-6f0f3c1d2e10",
      "{b5c6a50-3f3e-4f57-9a43-6f0f3c1d2e1}",
      "../../../../../../../../../etc/passw",  // 36 bytes of path
  };
  for (const auto& b : bad) EXPECT_FALSE(validID(b)) << b;
}

// 256 bits need 52 base32 characters without padding, since 256 / 5 is 51.2 and rounds up.
TEST(AgentFiles, SecretsAreFiftyTwoBase32CharactersAndDiffer) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::set<std::string> seen;
  for (int i = 0; i < 20; i++) {
    const std::string s = secret();
    ASSERT_EQ(s.size(), 52u);
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << s;
    seen.insert(s);
  }
  // The set drops duplicates, so a size of 20 proves that no two of the 20 secrets were equal.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(AgentFiles, RecordsAreWrittenInFieldOrderAndReadLeniently) {
  Status s;
  s.tunnel_id = "t";
  s.state = "connected";
  s.public_reachability = "not_checked";
  s.log_path = "/x/t.log";
  // An empty public_url, local_addr or error is left out of the text, while local_reachable is
  // written even when false.
  EXPECT_EQ(*json::Marshal(s), R"({"tunnel_id":"t","state":"connected","local_reachable":false,)"
                               R"("public_reachability":"not_checked","log_path":"/x/t.log"})");
  s.public_url = "http://a<b>&c";
  s.local_addr = "127.0.0.1:80";
  s.local_reachable = true;
  s.error = "e\u2028";
  EXPECT_EQ(
      *json::Marshal(s),
      R"({"tunnel_id":"t","state":"connected","public_url":"http://a\u003cb\u003e\u0026c",)"
      R"("local_addr":"127.0.0.1:80","local_reachable":true,"public_reachability":"not_checked",)"
      R"("error":"e\u2028","log_path":"/x/t.log"})");

  // Unlike Status, this record keeps its empty strings, and an unset time is written as the first
  // instant of year 1.
  deviceLoginState st;
  st.device_code = "D";
  EXPECT_EQ(*json::Marshal(st),
            R"({"device_code":"D","exchange_key":"","user_code":"","verification_uri_complete":"",)"
            R"("expires_at":"0001-01-01T00:00:00Z","next_poll":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(*json::Marshal(exchangeRecord{"K", ""}), R"({"key":"K"})");
  EXPECT_EQ(*json::Marshal(exchangeRecord{"K", "T"}), R"({"key":"K","tunnel_id":"T"})");
  EXPECT_EQ(*json::Marshal(runtimeState{"127.0.0.1:5", "S"}),
            R"({"address":"127.0.0.1:5","secret":"S"})");
  // The last two arguments are nanoseconds and the zone offset in seconds, so 500000000 prints as
  // .5 and 3600 as +01:00.
  Profile p{"tok", "tid", "T", Time::Date(2030, 1, 2, 3, 4, 5, 500000000, 3600)};
  EXPECT_EQ(
      *json::Marshal(p),
      R"({"token":"tok","token_id":"tid","tunnel_id":"T","expires_at":"2030-01-02T03:04:05.5+01:00"})");

  // Reading: exact keys first, then any letter case; unknown keys ignored; null leaves empty.
  Profile back;
  ASSERT_TRUE(json::Unmarshal(
      R"({"TOKEN":"a","token":"b","Tunnel_ID":"T","extra":[1],"token_id":null,"expires_at":"2030-01-02T03:04:05Z"})",
      back));
  EXPECT_EQ(back.token, "b");
  EXPECT_EQ(back.tunnel_id, "T");
  EXPECT_EQ(back.token_id, "");
  EXPECT_TRUE(back.expires_at.Equal(Time::Date(2030, 1, 2, 3, 4, 5)));
  // The year 1 text must read back as a zero time, or an unset expiry would turn into a real date
  // after one save and load.
  deviceLoginState zero;
  ASSERT_TRUE(json::Unmarshal(*json::Marshal(deviceLoginState{}), zero));
  EXPECT_TRUE(zero.expires_at.IsZero());
  Profile wrong;
  EXPECT_FALSE(json::Unmarshal(R"({"token":5})", wrong));
}

TEST(AgentFiles, AnswersAreOneLineWithSortedKeysAndSafeText) {
  std::ostringstream out;
  Object answer{{"tunnel_id", boost::json::value("t")},
                {"logs", boost::json::value(std::string("a<b>&\xe2\x80\xa9 \xff\xfe z\n"))}};
  ASSERT_TRUE(printJSON(out, answer).has_value());
  EXPECT_EQ(
      out.str(),
      "{\"logs\":\"a\\u003cb\\u003e\\u0026\\u2029 \\ufffd\\ufffd z\\n\",\"tunnel_id\":\"t\"}\n");
}

class AgentDirFiles : public AgentTest {};

TEST_F(AgentDirFiles, ReadJSONTellsAMissingFileFromABadOne) {
  mkdirAgent();
  Profile p;
  auto missing = readJSON(dir_ + "/none.json", p);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isMissing(missing.error()));
  // Empty text, an array, a second value after the object, a wrong field type and a bare null are
  // all errors. A null for one field is accepted, but not for the whole record.
  for (const char* text : {"", "[1]", "{\"token\":\"a\"} {}", "{\"token\":1}", "null"}) {
    ASSERT_FALSE(platform::WriteFileAtomic(dir_ + "/bad.json", text));
    auto bad = readJSON(dir_ + "/bad.json", p);
    ASSERT_FALSE(bad) << text;
    EXPECT_FALSE(isMissing(bad.error())) << text;
  }
  ASSERT_TRUE(writeJSON(dir_ + "/p.json", Profile{"a", "b", "c", {}}).has_value());
  // The profile holds a token, so only the owner may read or write the file.
  EXPECT_EQ(modeOf(dir_ + "/p.json"), 0600u);
  EXPECT_EQ(*platform::ReadFile(dir_ + "/p.json"),
            R"({"token":"a","token_id":"b","tunnel_id":"c","expires_at":"0001-01-01T00:00:00Z"})");
}

TEST_F(AgentDirFiles, ReadersSeeTheOldOrTheNewFileWhileItIsReplaced) {
  mkdirAgent();
  const std::string path = dir_ + "/r.json";
  // The two records differ in key length and in whether tunnel_id is set, so a mix of both or a
  // cut-off file fails to parse or breaks one of the checks in the read loop.
  const exchangeRecord a{std::string(3000, 'A'), ""};
  const exchangeRecord b{std::string(5000, 'B'), kID};
  ASSERT_TRUE(writeJSON(path, a).has_value());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Even turns write b and odd turns a, so each write replaces the other record.
    for (int i = 0; i < 60; i++) ASSERT_TRUE(writeJSON(path, i % 2 ? a : b).has_value());
    done = true;
  });
  int reads = 0;
  while (!done) {
    exchangeRecord got;
    ASSERT_TRUE(readJSON(path, got).has_value());
    EXPECT_TRUE(got.key == a.key || got.key == b.key);
    EXPECT_EQ(got.tunnel_id.empty(), got.key == a.key);
    reads++;
  }
  writer.join();
  // Without this the test could pass with no read having overlapped the writes.
  EXPECT_GT(reads, 0);
  // Each replacement goes through a temporary file in the same directory; none may remain after 60
  // writes.
  int left = 0;
  for (const auto& e : fs::directory_iterator(dir_))
    left += e.path().filename().string().starts_with(".pending-");
  EXPECT_EQ(left, 0);
}

TEST_F(AgentDirFiles, LocksFailAtOnceWhileHeld) {
  mkdirAgent();
  auto first = lockFile(dir_ + "/x.lock");
  ASSERT_TRUE(first.has_value());
  // The second attempt comes from the same process and must still fail, without waiting, so the
  // lock cannot be one that a process may take twice.
  EXPECT_FALSE(lockFile(dir_ + "/x.lock").has_value());
  unlockFile(*first);
  EXPECT_TRUE(lockFile(dir_ + "/x.lock").has_value());
}

}  // namespace
