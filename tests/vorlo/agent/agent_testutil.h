// Shared pieces of the agent tests: a private configuration folder per test, running a command
// in process, profiles, and a fake background process that answers /status.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "local_services.h"
#include "temp_dir.h"
#include "vorlo/agent/agent.h"
#include "vorlo/agent/files.h"

namespace agenttest {

using namespace vorlo;
using namespace vorlo::agent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr char kID[] = "0b5c6a50-3f3e-4f57-9a43-6f0f3c1d2e10";
inline constexpr char kOtherID[] = "0b5c6a50-3f3e-4f57-9a43-6f0f3c1d2e11";

inline unsigned modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

struct RunResult {
  int code = -1;
  std::string out, err;
};

// A fresh $XDG_CONFIG_HOME for every test; the agent directory lives below it.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = testsupport::MakeTempDir("vorlo-agent");
    ::setenv("XDG_CONFIG_HOME", base_.c_str(), 1);
    dir_ = base_ + "/vorlo/agent";
    env_.apiURL = "http://127.0.0.1:1";  // nothing listens there unless a test says otherwise
    env_.hostName = [] { return Result<std::string>(std::string("test-host")); };
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(base_);
  }

  RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    RunResult r;
    r.code = Execute(Context::Background(), args, &in, &out, &err, env_);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  std::string mkdirAgent() {
    EXPECT_TRUE(privateDir(dir_).has_value());
    return dir_;
  }

  Profile writeProfile(const std::string& id = kID, const std::string& token = "tok-secret-1",
                       Time expires = Time::Now().Add(std::chrono::hours(24))) {
    mkdirAgent();
    Profile p{token, "tid-1", id, expires};
    EXPECT_TRUE(writeJSON(profilePath(dir_, id), p).has_value());
    return p;
  }

  std::string base_, dir_;
  Env env_;
};

// Stands in for a running background process of tunnel `id`: a runtime file pointing at a server
// that answers /status with `state` for the right secret.
class FakeProcess {
 public:
  FakeProcess(const std::string& dir, const std::string& id, const std::string& state)
      : server_([this, id, state](const testsupport::SeenRequest& r) {
          if (r.head.find("Authorization: Bearer " + secret_ + "\r\n") == std::string::npos) {
            return testsupport::Answer(401, "");
          }
          if (r.head.starts_with("GET /status ")) {
            Status s;
            s.tunnel_id = id;
            s.state = state;
            s.public_reachability = "not_checked";
            return testsupport::Answer(200, *json::Marshal(s) + "\n");
          }
          if (r.head.starts_with("POST /stop "))
            return testsupport::Answer(200, "{\"state\":\"stopping\"}\n");
          return testsupport::Answer(404, "404 page not found\n");
        }) {
    EXPECT_TRUE(writeJSON(runtimePath(dir, id),
                          runtimeState{"127.0.0.1:" + std::to_string(server_.Port()), secret_})
                    .has_value());
  }
  std::vector<testsupport::SeenRequest> Seen() { return server_.Seen(); }

 private:
  std::string secret_ = "FAKESECRET";
  testsupport::LocalService server_;
};

}  // namespace agenttest
