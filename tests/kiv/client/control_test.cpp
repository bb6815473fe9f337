// The control session against an in-process server: TLS, the server side of the multiplexed
// session, the encrypted control stream, and scripted server messages.
#include "kiv/client/control.h"

#include <gtest/gtest.h>

#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "coro.h"
#include "log_capture.h"
#include "kiv/crypto/crypto.h"
#include "kiv/net/tcp_conn.h"
#include "kiv/net/tls_conn.h"

namespace kiv::client {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::RunCo;
using testsupport::Sleep;

// The server side: one TLS connection with a multiplexed session.
struct Server {
  std::shared_ptr<TcpListener> listener;
  std::shared_ptr<mux::Session> session;
};

asio::awaitable<void> AcceptOne(Server* s) {
  static const TlsIdentity id = *GenerateSelfSigned("tunnel.test");
  auto c = co_await s->listener->Accept();
  if (!c) co_return;
  auto tls = NewTlsServerConn(*c, id);
  if (!tls) co_return;
  s->session = *mux::Session::Server(*tls, mux::DefaultConfig());
}

TEST(Control, AnswersWorkRequestsDropsUnknownKindsAndTearsDownInOrder) {
  asio::io_context io;
  LogCapture logs;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Server srv;
    srv.listener = *TcpListener::Listen(ex, "127.0.0.1:0");
    asio::co_spawn(ex, AcceptOne(&srv), asio::detached);

    config::ClientCommonConfig cfg;
    cfg.ServerAddr = "127.0.0.1";
    cfg.ServerPort = srv.listener->Port();
    cfg.Auth.Token = "k";
    cfg.Complete();
    auto proxyCfg = std::make_shared<config::TCPProxyConfig>();
    proxyCfg->Name = "ssh";
    proxyCfg->Type = "tcp";
    proxyCfg->LocalPort = 22;
    proxyCfg->Complete("");

    auto xl = std::make_shared<log::Logger>();
    xl->AppendPrefix("R1");
    auto ctx = log::NewContext(vorlo::Context::Background(), xl);
    auto cm = NewConnectionManager(ctx, cfg);
    CO_ASSERT_TRUE((co_await cm->OpenConnection()).has_value());
    auto control = co_await cm->Connect();
    CO_ASSERT_TRUE(control.has_value());
    auto ctl = NewControl(ctx, "R1", *control, cm, cfg, {proxyCfg}, {},
                          auth::NewAuthSetter(cfg.Auth));
    ctl->Run();

    while (!srv.session) co_await Sleep(1ms);
    auto stream = co_await srv.session->AcceptStream();
    CO_ASSERT_TRUE(stream.has_value());
    ConnPtr sc = *stream;
    auto in = crypto::NewReader(sc, "k");
    auto out = *crypto::NewWriter(sc, "k");
    auto first = co_await msg::ReadMsg(*in);
    CO_ASSERT_TRUE(first.has_value());
    auto* np = std::get_if<msg::NewProxy>(&*first);
    CO_ASSERT_TRUE(np != nullptr);
    EXPECT_EQ(np->ProxyName, "ssh");

    // A kind the client does not act on is dropped; then the proxy is accepted.
    msg::Message udp = msg::UDPPacket{};
    EXPECT_FALSE(co_await msg::WriteMsg(*out, udp));
    msg::NewProxyResp ok;
    ok.ProxyName = "ssh";
    ok.RemoteAddr = ":6000";
    msg::Message okm = ok;
    EXPECT_FALSE(co_await msg::WriteMsg(*out, okm));

    // Three requests back to back: three work connections, each opened by exactly one
    // NewWorkConn that carries the run ID and nothing else.
    msg::Message req = msg::ReqWorkConn{};
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(co_await msg::WriteMsg(*out, req));
    std::vector<ConnPtr> works;
    for (int i = 0; i < 3; ++i) {
      auto w = co_await srv.session->AcceptStream();
      CO_ASSERT_TRUE(w.has_value());
      auto frame = co_await msg::Codec().ReadFrame(**w);
      CO_ASSERT_TRUE(frame.has_value());
      EXPECT_EQ(frame->type, msg::TypeNewWorkConn);
      EXPECT_EQ(frame->body, "{\"run_id\":\"R1\"}");
      works.push_back(*w);
    }
    // One answer with an error: that work connection is closed, the session goes on.
    msg::StartWorkConn bad;
    bad.ProxyName = "ssh";
    bad.Error = "no capacity";
    msg::Message badm = bad;
    EXPECT_FALSE(co_await msg::WriteMsg(*works[0], badm));
    std::vector<uint8_t> b(4);
    std::span<uint8_t> bs(b);
    auto r = co_await works[0]->ReadSome(bs);
    EXPECT_TRUE(!r.has_value() && vorlo::Is(r.error(), vorlo::ErrEOF));
    EXPECT_EQ(logs.Count("[R1] StartWorkConn contains error: no capacity"), 1u);
    EXPECT_EQ(logs.Count("[R1] [ssh] start proxy success"), 1u);
    EXPECT_FALSE(ctl->ClosedDoneCh().IsSet());

    // The server closes the control stream: teardown, proxies stopped, closed-done set, and the
    // whole multiplexed session (work connections included) closed.
    sc->Close();
    co_await ctl->ClosedDoneCh().Wait();
    EXPECT_EQ(logs.Count("read from control connection EOF"), 1u);
    EXPECT_EQ(logs.Count("control writer is closing"), 1u);
    EXPECT_TRUE(ctl->Manager()->GetAllProxyStatus().empty());
    EXPECT_TRUE(ctl->ClosedDoneCh().IsSet());
    co_await Sleep(20ms);
    auto r2 = co_await works[1]->ReadSome(bs);
    EXPECT_FALSE(r2.has_value());
    EXPECT_EQ(logs.Count("UDPPacket"), 0u);
    EXPECT_EQ(logs.Count("[W]"), 0u) << logs.Text();
  });
}

}  // namespace
}  // namespace kiv::client
