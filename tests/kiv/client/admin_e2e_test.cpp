// The local admin API of a running engine.
#include <zlib.h>

#include "engine_fixture.h"

namespace enginetest {
namespace {

constexpr const char* kApiID = "11111111-2222-4333-8444-555555555511";
constexpr const char* kWebID = "11111111-2222-4333-8444-555555555512";
constexpr const char* kSiteID = "11111111-2222-4333-8444-555555555513";

class Admin : public EngineTest {
 protected:
  void SetUp() override {
    StartDev({{kWebID, "tcp", "web", locals_.EchoAddr(), ""},
              {kApiID, "tcp", "api", locals_.EchoAddr(), ""},
              {kSiteID, "http", "site", locals_.HttpAddr(), "site"}});
    cfg_.WebServer.Port = FreePort();
    cfg_.WebServer.User = "agent";
    cfg_.WebServer.Password = "s3cret";
    base_ = "http://127.0.0.1:" + std::to_string(cfg_.WebServer.Port);
    StartEngine();
    ASSERT_TRUE(Eventually([&] { return AllRunning(3); })) << logs_.Text();
    ASSERT_TRUE(Eventually([&] { return logs_.Count("admin server listen on 127.0.0.1:") == 1; }));
  }
  devtest::Response Get(const std::string& method, const std::string& path,
                        std::vector<std::string> headers = {}, const std::string& body = "") {
    devtest::Http h;
    return h.Do(method, base_ + path, body, std::move(headers));
  }
  static std::vector<std::string> Auth(const std::string& user, const std::string& pass) {
    std::string raw = user + ":" + pass;
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < raw.size(); i += 3) {
      uint32_t n = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8) | uint8_t(raw[i + 2]);
      for (int k = 3; k >= 0; --k) out += tbl[(n >> (6 * k)) & 63];
    }
    if (i < raw.size()) {
      uint32_t n = uint8_t(raw[i]) << 16;
      if (i + 1 < raw.size()) n |= uint8_t(raw[i + 1]) << 8;
      out += tbl[(n >> 18) & 63];
      out += tbl[(n >> 12) & 63];
      out += i + 1 < raw.size() ? tbl[(n >> 6) & 63] : '=';
      out += '=';
    }
    return {"Authorization: Basic " + out};
  }
  std::vector<std::string> Good() { return Auth("agent", "s3cret"); }
  std::string base_;
};

TEST_F(Admin, CredentialsAreCheckedAndFailuresWait) {
  struct Case {
    const char* what;
    std::vector<std::string> headers;
  } cases[] = {
      {"none", {}},
      {"wrong password", Auth("agent", "s3cres")},
      {"wrong user", Auth("agenT", "s3cret")},
      {"longer password", Auth("agent", "s3cret1")},
      {"not basic", {"Authorization: Bearer s3cret"}},
  };
  for (auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = Get("GET", "/api/status", c.headers);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms) << c.what;
    EXPECT_EQ(r.status, 401) << c.what;
    EXPECT_EQ(r.body, "Unauthorized\n") << c.what;
    EXPECT_EQ(r.headers["www-authenticate"], "Basic realm=\"Restricted\"") << c.what;
  }
  auto ok = Get("GET", "/api/status", Good());
  EXPECT_EQ(ok.status, 200);
  auto health = Get("GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "");
}

TEST_F(Admin, StatusListsTypesAndNamesInOrder) {
  auto r = Get("GET", "/api/status", Good());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  std::map<std::string, kiv::client::proxy::WorkingStatus> st;
  for (auto& s : Status()) st[s.Name] = s;
  std::string echo = locals_.EchoAddr();
  std::string want =
      "{\"http\":[{\"name\":\"site\",\"type\":\"http\",\"status\":\"running\",\"err\":\"\","
      "\"local_addr\":\"" + locals_.HttpAddr() + "\",\"plugin\":\"\",\"remote_addr\":\"" +
      st["site"].RemoteAddr + "\"}],"
      "\"tcp\":[{\"name\":\"api\",\"type\":\"tcp\",\"status\":\"running\",\"err\":\"\","
      "\"local_addr\":\"" + echo + "\",\"plugin\":\"\",\"remote_addr\":\"127.0.0.1" +
      st["api"].RemoteAddr + "\"},"
      "{\"name\":\"web\",\"type\":\"tcp\",\"status\":\"running\",\"err\":\"\","
      "\"local_addr\":\"" + echo + "\",\"plugin\":\"\",\"remote_addr\":\"127.0.0.1" +
      st["web"].RemoteAddr + "\"}]}";
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(st["api"].RemoteAddr.substr(0, 1), ":");
  EXPECT_EQ(logs_.Count("Http request [/api/status]"), 1u);
  EXPECT_EQ(logs_.Count("Http response [/api/status]"), 1u);
}

TEST_F(Admin, RoutingAndConfigurationAnswers) {
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    long status;
    std::string answer;
  } cases[] = {
      {"POST", "/api/status", "", 405, ""},
      {"GET", "/api/stop", "", 405, ""},
      {"GET", "/api/unknown", "", 404, "404 page not found\n"},
      {"GET", "/api/config", "", 400, "kivc has no config file path"},
      {"PUT", "/api/config", "", 400, "body can't be empty"},
      {"GET", "/api/reload", "", 400, "open : no such file or directory"},
      {"GET", "/static/app.js", "", 404, "404 page not found\n"},
      {"GET", "/favicon.ico", "", 404, "404 page not found\n"},
  };
  for (auto& c : cases) {
    auto r = Get(c.method, c.path, Good(), c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.answer) << c.method << " " << c.path;
  }
  // 405 and 404 come before the credential check.
  EXPECT_EQ(Get("POST", "/api/status").status, 405);
  EXPECT_EQ(Get("GET", "/nothing").status, 404);

  auto put = Get("PUT", "/api/config", Good(), "[common]\n");
  EXPECT_EQ(put.status, 500);
  EXPECT_EQ(put.body.rfind("write content to kivc config file error: ", 0), 0u) << put.body;

  auto unclean = Get("GET", "/api//status/./?x=1");
  EXPECT_EQ(unclean.status, 301);
  EXPECT_EQ(unclean.headers["location"], "/api/status/?x=1");
  auto root = Get("GET", "/", Good());
  EXPECT_EQ(root.status, 301);
  EXPECT_EQ(root.headers["location"], "/static/");

  auto gz = Get("GET", "/static/", {Good()[0], "Accept-Encoding: gzip"});
  EXPECT_EQ(gz.headers["content-encoding"], "gzip");
  char out[64];
  uLongf outLen = sizeof out;
  z_stream zs{};
  inflateInit2(&zs, 31);
  zs.next_in = reinterpret_cast<Bytef*>(gz.body.data());
  zs.avail_in = static_cast<uInt>(gz.body.size());
  zs.next_out = reinterpret_cast<Bytef*>(out);
  zs.avail_out = static_cast<uInt>(outLen);
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(std::string(out, zs.total_out), "404 page not found\n");
  inflateEnd(&zs);

  // Nothing changed in the running engine.
  EXPECT_TRUE(AllRunning(3));
  EXPECT_EQ(logs_.Count("reload kivc proxy config error: open : no such file or directory"), 1u);
}

TEST_F(Admin, StopWithdrawsTheProxiesEndsTheEngineAndKeepsListening) {
  auto start = std::chrono::steady_clock::now();
  auto r = Get("POST", "/api/stop", Good());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  ASSERT_TRUE(WaitRun());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_FALSE(runErr_);
  EXPECT_EQ(svc_->GetController(), nullptr);
  EXPECT_EQ(logs_.Count("api response [/api/stop], code [200]"), 1u);
  // Each proxy was withdrawn with CloseProxy before the control stream closed.
  EXPECT_TRUE(Eventually([&] {
    std::string log = dev_->Log();
    size_t n = 0;
    for (size_t p = log.find("proxy closed"); p != std::string::npos; p = log.find("proxy closed", p + 1)) ++n;
    return n == 3;
  })) << dev_->Log();
  EXPECT_EQ(Get("GET", "/healthz").status, 200);
  auto st = Get("GET", "/api/status", Good());
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.body, "{}");
}

}  // namespace
}  // namespace enginetest
