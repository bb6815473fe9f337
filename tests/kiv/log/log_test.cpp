/*
 * Checks the log's text by sending it to a string stream instead of the real output. The fixture
 * installs the stream before each test, then removes it and sets the threshold back to debug,
 * because both settings are shared by all loggers. The tests log through a logger, a context or
 * the free function, then compare what was captured: whole for the exact format, or line by line
 * with the varying date and location cut out.
 */
#include "kiv/log/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <sstream>

using namespace kiv;
using namespace std::chrono_literals;

namespace {

// Captures the sink's lines and restores the threshold and the output afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetOutputForTesting(&out_); }
  void TearDown() override {
    log::SetOutputForTesting(nullptr);
    log::SetLevel(log::Level::kDebug);
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::string s = out_.str(), line;
    std::istringstream in(s);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  // The 20-character date-and-time head for the local time t.
  static std::string Head(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);  // as the library does there
#else
    localtime_r(&t, &tm);
#endif
    char buf[32];
    // Ten characters of date, a space, eight of time and a space make the 20 at which the tests
    // cut.
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return buf;
  }
  std::ostringstream out_;
};

TEST_F(LogTest, LineFormatIsExact) {
  auto logger = std::make_shared<log::Logger>();
  logger->AppendPrefix("R");
  auto before = std::time(nullptr);
  // The expected location is the line right after this one, so the Info call must stay directly
  // below it.
  int line = __LINE__ + 1;
  logger->Info("login to server success, get run id [%s]", std::string("R"));
  auto after = std::time(nullptr);
  std::string text = out_.str();
  std::string tail = "[I] [log_test.cpp:" + std::to_string(line) +
                     "] [R] login to server success, get run id [R]\n";
  ASSERT_EQ(text.size(), 20 + tail.size()) << text;
  EXPECT_EQ(text.substr(20), tail);
  std::string head = text.substr(0, 20);
  // The second may change during the call, so the time before and the time after are both
  // accepted.
  EXPECT_TRUE(head == Head(before) || head == Head(after)) << head;
  EXPECT_TRUE(std::regex_match(head, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )")));
}

TEST_F(LogTest, SpawnedLabelsAndContextLookup) {
  auto session = std::make_shared<log::Logger>();
  session->AppendPrefix("R");
  auto proxy = session->Spawn();
  proxy->AppendPrefix("P");
  proxy->Warn("proxy %s: %v after %v", std::string("web"), vorlo::Error::New("refused"), 64s);
  session->Error("session %d", 7);

  // A context without a logger gives one without labels; one that carries a logger gives it.
  vorlo::Context bare;
  log::FromContextSafe(bare)->Debug("no labels");
  auto ctx = log::NewContext(bare.WithCancel(), session);
  EXPECT_EQ(log::FromContextSafe(ctx.WithCancel()), session);
  log::Infof("context-free");
  session->ResetPrefixes();
  session->Info("after reset");

  std::vector<std::string> tails;
  for (auto& l : Lines()) {
    // The head takes 20 characters and the tag with its space 4, so a search from 24 finds the
    // bracket that closes the location; labels and message follow it.
    auto pos = l.find("] ", 24);  // skip the date, the tag and the location
    tails.push_back(l.substr(20, 4) + l.substr(pos + 2));
  }
  EXPECT_EQ(tails, (std::vector<std::string>{
                       "[W] [R] [P] proxy web: refused after 1m4s",
                       "[E] [R] session 7",
                       "[D] no labels",
                       "[I] context-free",
                       "[I] after reset",
                   }));
}

TEST_F(LogTest, ThresholdDebugThenWarn) {
  auto l = std::make_shared<log::Logger>();
  l->Trace("t1");
  l->Debug("d1");
  log::SetLevel(log::Level::kWarn);
  l->Trace("t2");
  l->Debug("d2");
  l->Info("i2");
  l->Warn("w2");
  l->Error("e2");
  auto lines = Lines();
  // Trace is below the starting threshold, and the warn threshold drops d2 and i2, which leaves
  // d1, w2 and e2.
  ASSERT_EQ(lines.size(), 3u) << out_.str();
  EXPECT_NE(lines[0].find("[D] "), std::string::npos);
  EXPECT_NE(lines[1].find("[W] "), std::string::npos);
  EXPECT_NE(lines[2].find("[E] "), std::string::npos);
}

}  // namespace
