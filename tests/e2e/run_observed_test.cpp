// The observed run against the real engine and dev service: readiness follows the tunnel.
#include "vorlo/runner/run.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "harness.h"
#include "kiv/log/log.h"
#include "local_services.h"
#include "vorlo/runner/handshake.h"

using namespace vorlo;
using namespace std::chrono_literals;

namespace {

constexpr char kEchoID[] = "7a0c2c7e-1d2b-4c3d-8e4f-5a6b7c8d9e01";
constexpr char kWebID[] = "7a0c2c7e-1d2b-4c3d-8e4f-5a6b7c8d9e02";

// Judgments of the readiness callback; shared with the observer, which may outlive the run.
struct Judgments {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> values;
  void Add(bool v) {
    std::lock_guard l(mu);
    values.push_back(v);
    cv.notify_all();
  }
  // Waits for a judgment equal to want after the first `from` ones; its index, or -1.
  int WaitFor(bool want, size_t from, std::chrono::seconds timeout = 20s) {
    std::unique_lock l(mu);
    int found = -1;
    cv.wait_for(l, timeout, [&] {
      for (size_t i = from; i < values.size(); i++) {
        if (values[i] == want) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

}  // namespace

TEST(RunObserved, ReadinessFollowsTheTunnelAndCancellationIsSuccess) {
  e2e::LocalService echo{e2e::LocalService::Kind::kEcho};
  e2e::LocalService web{e2e::LocalService::Kind::kWebPage, "page"};
  devtest::DevService svc({"--token", "tok", "--tunnel",
                           std::string("id=") + kEchoID + ",type=tcp,name=echo,local=" + echo.Addr() +
                               ",remote=" + std::to_string(e2e::FreePort()),
                           "--tunnel", std::string("id=") + kWebID + ",type=http,name=web,local=" + web.Addr() +
                                           ",subdomain=web"});
  ASSERT_TRUE(svc.ok()) << svc.Log();
  auto resp = runner::Handshake(svc.api(), "tok", std::vector<std::string>{kEchoID, kWebID});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();

  auto judgments = std::make_shared<Judgments>();
  const Context ctx = Context::Background().WithCancel();
  auto run = std::async(std::launch::async, [&, judgments] {
    return runner::RunObserved(ctx, *resp, [judgments](bool ready) { judgments->Add(ready); });
  });
  struct CancelOnExit {
    Context c;
    ~CancelOnExit() { c.Cancel(); }
  } stop_run{ctx};  // a failed assertion must not leave the run going

  // Both proxies run: ready. Engine logging is down to warnings for this run.
  const int ready = judgments->WaitFor(true, 0);
  ASSERT_GE(ready, 0);
  EXPECT_EQ(kiv::log::GetLevel(), kiv::log::Level::kWarn);

  // The tunnel server drops the control stream and refuses logins for a while: not ready until
  // the engine is back.
  devtest::Http http;
  ASSERT_EQ(http.PostJSON(svc.api() + "/dev/faults", R"({"fault":"login-refuse,times=0,text=maintenance"})").status / 100, 2);
  ASSERT_EQ(http.PostJSON(svc.api() + "/dev/faults", R"({"fault":"close-control"})").status / 100, 2);
  const int lost = judgments->WaitFor(false, static_cast<size_t>(ready) + 1);
  ASSERT_GE(lost, 0);
  ASSERT_EQ(http.Do("DELETE", svc.api() + "/dev/faults").status / 100, 2);
  EXPECT_GE(judgments->WaitFor(true, static_cast<size_t>(lost) + 1, 30s), 0);

  ctx.Cancel();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  auto result = run.get();
  EXPECT_TRUE(result.has_value()) << result.error().Message();
  kiv::log::SetLevel(kiv::log::Level::kDebug);
}

TEST(RunObserved, AnUnrunnablePlanStartsNothing) {
  runner::HandshakeResponse resp;
  resp.ServerAddr = "127.0.0.1:1";
  resp.Proxies.resize(2);
  resp.Proxies[0].Type = "tcp";
  resp.Proxies[0].LocalAddr = "127.0.0.1:22";
  resp.Proxies[1].Type = "udp";
  auto judgments = std::make_shared<Judgments>();
  for (const bool observed : {false, true}) {
    auto r = observed ? runner::RunObserved(Context::Background(), resp, [judgments](bool v) { judgments->Add(v); })
                      : runner::Run(Context::Background(), resp);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "unsupported proxy type \"udp\"");
  }
  std::this_thread::sleep_for(700ms);  // longer than one observer period
  std::lock_guard l(judgments->mu);
  EXPECT_TRUE(judgments->values.empty());
}

TEST(RunObserved, PasswordAndPort) {
  auto a = runner::randomPassword();
  auto b = runner::randomPassword();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  auto port = runner::freeLoopbackPort();
  ASSERT_TRUE(port.has_value());
  EXPECT_GT(*port, 0);
}
