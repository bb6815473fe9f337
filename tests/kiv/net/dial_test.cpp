// Dialing: step order, proxy errors, bounded proxy exchanges, real proxies (tinyproxy,
// microsocks), a local NTLM proxy, and TLS.
#include "kiv/net/dial.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "../testutil.h"
#include "child_process.h"
#include "base/strings.h"
#include "coro.h"
#include "ports.h"
#include "temp_dir.h"
#include "kiv/net/ntlm.h"
#include "kiv/net/proxy.h"
#include "kiv/net/tcp_conn.h"
#include "kiv/net/tls_conn.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using kivtest::EchoConn;
using kivtest::EchoRoundTrip;
using testsupport::FreePort;
using testsupport::RunCo;
using testsupport::TempDir;
using vorlo::Base64Decode;
using vorlo::Base64Encode;

// Starts f without waiting for it; detached drops its outcome. co_spawn keeps the callable for as
// long as the coroutine runs, so captures by value stay valid, while anything captured by
// reference must outlive it.
template <class F>
void Spawn(asio::any_io_executor ex, F f) {
  asio::co_spawn(ex, std::move(f), asio::detached);
}

// Takes the listener and the handler by value because the loop goes on after Serve has returned.
// Each connection gets its own coroutine, so a handler that is still echoing does not hold up the
// next accept. The first failed accept ends the loop.
asio::awaitable<void> AcceptLoop(std::shared_ptr<TcpListener> l,
                                 std::function<asio::awaitable<void>(ConnPtr)> serve) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    asio::co_spawn(ex, serve(*c), asio::detached);
  }
}

// A loopback listener whose connections are handled by serve (a coroutine function).
std::shared_ptr<TcpListener> Serve(asio::any_io_executor ex,
                                   std::function<asio::awaitable<void>(ConnPtr)> serve,
                                   const std::string& bind = "127.0.0.1:0") {
  // Port 0 in the default address lets the system choose a free port, so callers take the real one
  // from Addr() or Port(). A failed bind gives null, which the IPv6 test checks for.
  auto l = TcpListener::Listen(ex, bind);
  if (!l) return nullptr;
  asio::co_spawn(ex, AcceptLoop(*l, std::move(serve)), asio::detached);
  return *l;
}

// Reads one byte at a time so that nothing behind the blank line is consumed: whatever follows the
// head stays on the connection for the next reader, such as EchoConn after a CONNECT. If a read
// fails first, the part received so far is returned.
asio::awaitable<std::string> ReadHead(Conn& c) {
  std::string head;
  uint8_t b[1];
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    std::span<uint8_t> one(b, 1);
    auto n = co_await c.ReadSome(one);
    if (!n) break;
    head.push_back(char(b[0]));
  }
  co_return head;
}

// The string is a copy in the coroutine's frame, so the span into it stays valid while the write
// is suspended. A failed write is not reported here; the tests judge by what the dialing side
// sees.
asio::awaitable<void> WriteStr(Conn& c, std::string s) {
  std::span<const uint8_t> d(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  auto r = co_await c.Write(d);
  (void)r;
}

// Writes msg and expects it echoed back.
asio::awaitable<bool> WaitListening(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  // A freshly started proxy needs a moment before its port accepts, so this connects again and
  // again: up to 300 tries with 10 ms between them, about 3 s if each refusal is immediate. The
  // connection that succeeds is only a probe and is closed unused.
  for (int i = 0; i < 300; ++i) {
    auto c = co_await DialTcp(ex, "127.0.0.1:" + std::to_string(port));
    if (c) {
      (*c)->Close();
      co_return true;
    }
    co_await testsupport::Sleep(10ms);
  }
  co_return false;
}

TEST(Dial, StepsRunByPriorityThenTheConnectionWorks) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto echo = Serve(ex, EchoConn);
    std::vector<std::string> order;
    auto step = [&order](std::string name) {
      return [&order, name](ConnPtr c, std::string target) -> asio::awaitable<vorlo::Result<ConnPtr>> {
        order.push_back(name + "@" + target.substr(0, 9));
        // The step itself is a plain function that records its call and then returns the awaitable
        // of an inner coroutine. That inner lambda captures nothing and gets the connection as a
        // parameter, so its frame holds all it needs even after the step object is gone.
        return [](ConnPtr c2) -> asio::awaitable<vorlo::Result<ConnPtr>> { co_return c2; }(c);
      };
    };
    // The hooks are listed out of order, with priorities 10, kMaxPriority, 0 and 10. The lowest
    // must run first, and the two with 10 must keep their listed order, which gives first, a, b,
    // last.
    std::vector<DialOption> opts = {
        WithAfterConnectHook({10, step("a")}), WithAfterConnectHook({kMaxPriority, step("last")}),
        WithAfterConnectHook({0, step("first")}), WithAfterConnectHook({10, step("b")}),
        WithNetwork("tcp"), WithTimeout(2s), WithKeepAlive(7200s)};
    auto c = co_await DialContext(vorlo::Context::Background(), echo->Addr(), opts);
    CO_ASSERT_TRUE(c.has_value());
    std::vector<std::string> want = {"first@127.0.0.1", "a@127.0.0.1", "b@127.0.0.1", "last@127.0.0.1"};
    EXPECT_EQ(order, want);
    EXPECT_TRUE(co_await EchoRoundTrip(**c, "hello"));
    (*c)->Close();

    // A failing step closes the connection and its error is returned.
    auto failing = [](ConnPtr, std::string) -> asio::awaitable<vorlo::Result<ConnPtr>> {
      return []() -> asio::awaitable<vorlo::Result<ConnPtr>> { co_return vorlo::Error::New("step failed"); }();
    };
    std::vector<DialOption> bad = {WithAfterConnectHook({5, failing})};
    auto f = co_await DialContext(vorlo::Context::Background(), echo->Addr(), bad);
    EXPECT_EQ(f.error().Message(), "step failed");

    // Nothing listening: a connect error names the target.
    auto port = FreePort();
    std::vector<DialOption> none;
    auto refused = co_await DialContext(vorlo::Context::Background(), "127.0.0.1:" + std::to_string(port), none);
    // rfind with position 0 can only match at the start, so this compares the prefix alone; the
    // text after it comes from the system and may differ.
    EXPECT_EQ(refused.error().Message().rfind("dial tcp 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
        << refused.error().Message();
    echo->Close();
  });
}

TEST(Dial, ProxyTypeRules) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Counts connections that reach the proxy. It must stay at zero through both dials: the
    // unknown type has to be refused before connecting, and the second dial has to bypass the
    // proxy.
    int proxy_conns = 0;
    auto proxy = Serve(ex, [&proxy_conns](ConnPtr c) -> asio::awaitable<void> {
      ++proxy_conns;
      c->Close();
      co_return;
    });
    auto echo = Serve(ex, EchoConn);
    std::vector<DialOption> https = {WithProxy("https", proxy->Addr())};
    auto r = co_await DialContext(vorlo::Context::Background(), echo->Addr(), https);
    EXPECT_EQ(r.error().Message(), "ProxyType must be http or socks5 or ntlm, not [https]");
    // A type without an address is ignored: direct connection.
    std::vector<DialOption> noaddr = {WithProxy("proxy.example", "")};
    // The type given here is not an accepted one either, so this also shows that an empty address
    // switches the proxy off before the type is judged.
    auto d = co_await DialContext(vorlo::Context::Background(), echo->Addr(), noaddr);
    CO_ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(co_await EchoRoundTrip(**d, "direct"));
    // The accept loop shares this io_context, so a connection made by mistake would be counted
    // only once the loop gets to run. The pause gives it that chance before the zero is checked.
    co_await testsupport::Sleep(20ms);
    EXPECT_EQ(proxy_conns, 0);
    proxy->Close();
    echo->Close();
  });
}

// The CONNECT request is exact, and a 407 answer fails the dial with its status code.
TEST(Dial, HttpProxyRequestAnd407) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::string seen;
    auto proxy = Serve(ex, [&seen](ConnPtr c) -> asio::awaitable<void> {
      // The head is stored before the answer is sent, so it is complete by the time the dial
      // returns with the status code.
      seen = co_await ReadHead(*c);
      co_await WriteStr(*c, "HTTP/1.1 407 Proxy Authentication Required\r\n"
                            "Proxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n");
      c->Close();
    });
    std::vector<DialOption> opts = {WithProxy("http", proxy->Addr()),
                                    WithProxyAuth(ProxyAuth{"u", "pass"})};
    auto r = co_await DialContext(vorlo::Context::Background(), "server.example:7000", opts);
    EXPECT_EQ(r.error().Message(), "DialTcpByHttpProxy error, StatusCode [407]");
    // The whole request is compared, so the order of the headers and the single blank line at the
    // end are fixed as well as the values.
    EXPECT_EQ(seen,
              "CONNECT server.example:7000 HTTP/1.1\r\nHost: server.example:7000\r\n"
              "User-Agent: Mozilla/5.0\r\nProxy-Authorization: Basic dTpwYXNz\r\n\r\n");
    proxy->Close();
  });
}

// A proxy that accepts and never answers cannot hold a dial: the connect time-out bounds the
// exchange, and cancelling the context aborts it.
TEST(Dial, SilentProxyIsBounded) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Holds a reference to each accepted connection so that it stays open and silent. Otherwise
    // the dial could fail because the proxy hung up, and the time-out would not be tested.
    std::vector<ConnPtr> held;
    auto proxy = Serve(ex, [&held](ConnPtr c) -> asio::awaitable<void> {
      held.push_back(c);
      co_return;
    });
    for (const char* type : {"http", "socks5", "ntlm"}) {
      std::vector<DialOption> opts = {WithProxy(type, proxy->Addr()), WithTimeout(100ms)};
      auto t0 = std::chrono::steady_clock::now();
      auto r = co_await DialContext(vorlo::Context::Background(), "server.example:7000", opts);
      EXPECT_TRUE(vorlo::Is(r.error(), vorlo::ErrDeadlineExceeded)) << type << ": " << r.error().Message();
      // The time-out is 100 ms; the bound of 5 s is loose so that a slow machine does not fail the
      // test, yet a dial that hangs does.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    }
    auto ctx = vorlo::Context::Background().WithCancel();
    Spawn(ex, [ctx]() -> asio::awaitable<void> {
      co_await testsupport::Sleep(50ms);
      ctx.Cancel();
    });
    // The 30 s time-out is far beyond the cancel after 50 ms, so the error can only come from the
    // context.
    std::vector<DialOption> opts = {WithProxy("http", proxy->Addr()), WithTimeout(30s)};
    auto r = co_await DialContext(ctx, "server.example:7000", opts);
    EXPECT_TRUE(vorlo::Is(r.error(), vorlo::ErrCanceled)) << r.error().Message();
    // Cancelled before the connect even starts.
    auto r2 = co_await DialContext(ctx, proxy->Addr(), std::vector<DialOption>{});
    // This address does accept connections, so the direct dial would succeed if the cancelled
    // context were not noticed.
    EXPECT_TRUE(vorlo::Is(r2.error(), vorlo::ErrCanceled));
    proxy->Close();
  });
}

TEST(Dial, ThroughTinyproxyWithBasicAuth) {
  TempDir dir;
  uint16_t port = FreePort();
  std::string conf = dir.path + "/tinyproxy.conf";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the proxy starts and reads it.
  std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                      << "Allow 127.0.0.1\nBasicAuth vorlo s3cret\nLogLevel Critical\n";
  // With -d tinyproxy stays in the foreground, so the child process started here is the proxy
  // itself and not a parent that exits at once.
  testsupport::ChildProcess proxy({"/usr/bin/tinyproxy", "-d", "-c", conf});
  ASSERT_TRUE(proxy.Started());
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    CO_ASSERT_TRUE(co_await WaitListening(port));
    auto echo = Serve(ex, EchoConn);
    std::string paddr = "127.0.0.1:" + std::to_string(port);
    std::vector<DialOption> good = {WithProxy("http", paddr), WithProxyAuth(ProxyAuth{"vorlo", "s3cret"})};
    auto c = co_await DialContext(vorlo::Context::Background(), echo->Addr(), good);
    CO_ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(co_await EchoRoundTrip(**c, "through tinyproxy"));
    (*c)->Close();
    // No credentials: 407; wrong ones: this proxy answers 401.
    std::vector<DialOption> anon = {WithProxy("http", paddr)};
    auto r = co_await DialContext(vorlo::Context::Background(), echo->Addr(), anon);
    EXPECT_EQ(r.error().Message(), "DialTcpByHttpProxy error, StatusCode [407]");
    std::vector<DialOption> bad = {WithProxy("http", paddr), WithProxyAuth(ProxyAuth{"vorlo", "wrong"})};
    r = co_await DialContext(vorlo::Context::Background(), echo->Addr(), bad);
    EXPECT_EQ(r.error().Message(), "DialTcpByHttpProxy error, StatusCode [401]");
    echo->Close();
  });
}

TEST(Dial, ThroughMicrosocksWithUserPassword) {
  uint16_t port = FreePort();
  testsupport::ChildProcess proxy({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port),
                                "-u", "vorlo", "-P", "s3cret"});
  ASSERT_TRUE(proxy.Started());
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    CO_ASSERT_TRUE(co_await WaitListening(port));
    auto echo = Serve(ex, EchoConn);
    std::string paddr = "127.0.0.1:" + std::to_string(port);
    // The host name goes to the proxy unresolved; the proxy resolves it.
    std::string target = "localhost:" + std::to_string(echo->Port());
    std::vector<DialOption> good = {WithProxy("socks5", paddr), WithProxyAuth(ProxyAuth{"vorlo", "s3cret"})};
    auto c = co_await DialContext(vorlo::Context::Background(), target, good);
    CO_ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(co_await EchoRoundTrip(**c, "through socks"));
    (*c)->Close();
    std::vector<DialOption> bad = {WithProxy("socks5", paddr), WithProxyAuth(ProxyAuth{"vorlo", "nope"})};
    auto r = co_await DialContext(vorlo::Context::Background(), target, bad);
    EXPECT_FALSE(r.has_value());
    // SOCKS5 settles the login before the client names its target, so a wrong password must show
    // up as this error and not as a failed connect.
    EXPECT_EQ(r.error().Message(), "socks5: username/password authentication failed");
    echo->Close();
  });
}

// A small NTLM proxy: negotiate -> 407 with a challenge -> authenticate, checked against the
// password it knows, then a tunnel to the echo service (it echoes itself).
struct NtlmProxyLog {
  // Request heads in order of arrival, across all connections that share the log. They pile up
  // from dial to dial, so the test clears them before it counts again.
  std::vector<std::string> heads;
  // Taken from the negotiate message, where the domain is copied byte for byte.
  std::string neg_domain;
  // Taken from the authenticate message and narrowed from two bytes per character; each full
  // exchange overwrites them.
  std::string auth_user, auth_domain;
};

asio::awaitable<void> NtlmProxy(ConnPtr c, NtlmProxyLog* log, std::string password) {
  auto head = co_await ReadHead(*c);
  log->heads.push_back(head);
  // Returns the text between "Proxy-Authorization: Negotiate ", which is 31 characters long, and
  // the end of that line. An empty result means the header is absent.
  auto auth_value = [](const std::string& h) -> std::string {
    auto p = h.find("Proxy-Authorization: Negotiate ");
    if (p == std::string::npos) return "";
    auto e = h.find("\r\n", p);
    return h.substr(p + 31, e - p - 31);
  };
  std::string v = auth_value(head);
  // A client that offers no credentials gets its tunnel at once, which is why the anonymous dial
  // needs just one request.
  if (v.empty()) {
    co_await WriteStr(*c, "HTTP/1.1 200 Connection established\r\n\r\n");
    co_await EchoConn(c);
    co_return;
  }
  auto neg = *Base64Decode(v);
  ntlm::Bytes negb(neg.begin(), neg.end());
  // Byte 8 holds the message type, 1 for negotiate. The domain is described by a little-endian
  // length at 16 and an offset at 20, counted from the start of the message: length bytes 4 and 0
  // mean four characters. The size check covers these fields, the next one the domain itself.
  if (negb.size() >= 32 && negb[8] == 1) {
    size_t len = negb[16] | negb[17] << 8, off = negb[20] | negb[21] << 8;
    if (off + len <= negb.size()) log->neg_domain.assign(negb.begin() + ptrdiff_t(off), negb.begin() + ptrdiff_t(off + len));
  }
  // Challenge: flags (unicode, NTLM, target info), server challenge, target info with EOL only.
  ntlm::Bytes ch(48, 0);
  std::memcpy(ch.data(), "NTLMSSP\0", 8);
  ch[8] = 2;
  uint32_t flags = 0x00808201;
  // NTLM numbers are little-endian, so the lowest byte goes first: 0x00808201 is stored as 01 82
  // 80 00.
  for (int i = 0; i < 4; ++i) ch[20 + size_t(i)] = uint8_t(flags >> (8 * i));
  for (int i = 0; i < 8; ++i) ch[24 + size_t(i)] = uint8_t(0x10 + i);
  // The target info has length 4, allocated length 4 and offset 48, so it begins right behind the
  // fixed 48 bytes, where the four zero bytes are appended below.
  ch[40] = 4;
  ch[42] = 4;
  ch[44] = 48;
  ch.insert(ch.end(), {0, 0, 0, 0});
  // The client must read exactly these 11 bytes off the connection before the next status line,
  // because the exchange continues on the same connection. It must also pick the challenge from
  // the Negotiate header although a bare NTLM one comes before it.
  std::string body = "auth needed";
  co_await WriteStr(*c, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
                        "Proxy-Authenticate: Negotiate " +
                            Base64Encode(std::string(ch.begin(), ch.end())) +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  // The second request is awaited on the same connection, since NTLM ties the login to the
  // connection that received the challenge.
  head = co_await ReadHead(*c);
  log->heads.push_back(head);
  auto am = *Base64Decode(auth_value(head));
  ntlm::Bytes a(am.begin(), am.end());
  // Reads one field of the authenticate message through its descriptor: length at the given
  // position, offset four bytes later, both little-endian. The allocated length between them is
  // skipped.
  auto field = [&](size_t at) {
    size_t len = a[at] | a[at + 1] << 8, off = a[at + 4] | a[at + 5] << 8;
    return ntlm::Bytes(a.begin() + ptrdiff_t(off), a.begin() + ptrdiff_t(off + len));
  };
  // Keeps the low byte of each UTF-16 unit, which is enough for the ASCII names used here: the
  // bytes 'a', 0 become "a".
  auto narrow = [](const ntlm::Bytes& u) {
    std::string s;
    for (size_t i = 0; i < u.size(); i += 2) s += char(u[i]);
    return s;
  };
  log->auth_user = narrow(field(36));
  log->auth_domain = narrow(field(28));
  ntlm::Bytes nt = field(20);
  // The NT response starts with a 16-byte proof, and the rest is the client's own data that the
  // proof was computed over. Feeding that data back in lets the proxy rebuild the response.
  ntlm::Bytes temp(nt.begin() + 16, nt.end());
  ntlm::Bytes server(ch.begin() + 24, ch.begin() + 32);
  // Both sides can only agree if the client used the same password, user, domain and server
  // challenge, which is bytes 24 to 31 of the message sent above.
  auto expect = ntlm::NtV2Response(ntlm::NtowfV2(password, log->auth_user, log->auth_domain), server, temp);
  if (expect != nt) {
    co_await WriteStr(*c, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    c->Close();
    co_return;
  }
  co_await WriteStr(*c, "HTTP/1.1 200 Connection established\r\n\r\n");
  co_await EchoConn(c);
}

TEST(Dial, NtlmProxyTwoStepExchange) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    NtlmProxyLog log;
    auto proxy = Serve(ex, [&log](ConnPtr c) { return NtlmProxy(c, &log, "Passw0rd"); });
    std::vector<DialOption> good = {WithProxy("ntlm", proxy->Addr()),
                                    WithProxyAuth(ProxyAuth{"CORP\\alice", "Passw0rd"})};
    auto c = co_await DialContext(vorlo::Context::Background(), "server.example:7000", good);
    CO_ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(co_await EchoRoundTrip(**c, "ntlm tunnel"));
    (*c)->Close();
    // One head for the negotiate message and one for the authenticate message; a further round or
    // a repeated request would change the count.
    CO_ASSERT_TRUE(log.heads.size() == 2);
    EXPECT_EQ(log.heads[0].rfind("CONNECT server.example:7000 HTTP/1.1\r\nHost: server.example:7000\r\n", 0), 0u);
    EXPECT_EQ(log.heads[0].find("User-Agent"), std::string::npos);
    EXPECT_EQ(log.neg_domain, "CORP");
    EXPECT_EQ(log.auth_user, "alice");
    EXPECT_EQ(log.auth_domain, "CORP");

    std::vector<DialOption> bad = {WithProxy("ntlm", proxy->Addr()),
                                   WithProxyAuth(ProxyAuth{"CORP\\alice", "wrong"})};
    auto r = co_await DialContext(vorlo::Context::Background(), "server.example:7000", bad);
    // A 407 to the authenticate message is final: the dial reports it and does not take it for
    // another challenge.
    EXPECT_EQ(r.error().Message(), "DialTcpByNTLMHttpProxy error, StatusCode [407]");

    // Without credentials: one plain CONNECT.
    log.heads.clear();
    std::vector<DialOption> anon = {WithProxy("ntlm", proxy->Addr())};
    auto a = co_await DialContext(vorlo::Context::Background(), "server.example:7000", anon);
    CO_ASSERT_TRUE(a.has_value());
    EXPECT_EQ(log.heads.size(), 1u);
    EXPECT_EQ(log.heads[0], "CONNECT server.example:7000 HTTP/1.1\r\nHost: server.example:7000\r\n\r\n");
    (*a)->Close();
    proxy->Close();
  });
}

// TLS as the last step: a self-signed server certificate is accepted; the server name is sent
// for DNS names only.
TEST(Dial, TlsStep) {
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Being static, the identity can be used by the connection handler without a capture, and it
    // outlives each coroutine that refers to it.
    static const TlsIdentity id = *GenerateSelfSigned("tunnel.example");
    auto server = Serve(ex, [](ConnPtr c) -> asio::awaitable<void> {
      auto t = NewTlsServerConn(c, id);
      if (t) co_await EchoConn(*t);
    });
    std::vector<DialOption> opts = {WithTLSConfigAndPriority(kMaxPriority, TlsClientOptions{"tunnel.example"})};
    auto c = co_await DialContext(vorlo::Context::Background(), server->Addr(), opts);
    CO_ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(co_await EchoRoundTrip(**c, "over tls"));
    // Our cipher order: AES-128-GCM where the CPU has AES instructions, ChaCha20 otherwise.
    EXPECT_EQ(TlsCipherName(*c),
              TlsHasAesInstructions() ? "TLS_AES_128_GCM_SHA256" : "TLS_CHACHA20_POLY1305_SHA256");
    // A read deadline ends the TLS connection with a time-out.
    (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 30ms);
    std::vector<uint8_t> buf(8);
    auto bs = std::span<uint8_t>(buf);
    // The echo service has nothing left to send, so this read can only end through the deadline
    // set above.
    auto n = co_await (*c)->ReadSome(bs);
    EXPECT_TRUE(vorlo::Is(n.error(), vorlo::ErrDeadlineExceeded)) << n.error().Message();
    (*c)->Close();
    server->Close();

    // Server name indication: look at the ClientHello.
    for (std::string name : {std::string("sni.example"), std::string("127.0.0.1")}) {
      std::string hello;
      bool got = false;
      auto raw = Serve(ex, [&hello, &got](ConnPtr c) -> asio::awaitable<void> {
        std::vector<uint8_t> b(4096);
        auto bs2 = std::span<uint8_t>(b);
        auto n2 = co_await c->ReadSome(bs2);
        if (n2) hello.assign(b.begin(), b.begin() + ptrdiff_t(*n2));
        // Set even when the read failed, so that the wait further down always ends; the name check
        // then works on an empty string.
        got = true;
        c->Close();
      });
      std::vector<DialOption> o2 = {WithTLSConfigAndPriority(kMaxPriority, TlsClientOptions{name})};
      auto t = co_await DialContext(vorlo::Context::Background(), raw->Addr(), o2);
      // The raw server never speaks TLS, so the dial can only succeed because the TLS step wraps
      // the connection without waiting for a handshake.
      CO_ASSERT_TRUE(t.has_value());
      std::vector<uint8_t> msg = {1};
      auto ms = std::span<const uint8_t>(msg);
      auto w = co_await (*t)->Write(ms);  // the handshake starts with the first I/O
      EXPECT_FALSE(w.has_value());        // the raw server hangs up
      while (!got) co_await testsupport::Sleep(2ms);
      // The server name travels unencrypted in the ClientHello, so a plain search of the bytes
      // finds it. The host name must be there and the IP address must not.
      EXPECT_EQ(hello.find(name) != std::string::npos, name == "sni.example") << name;
      raw->Close();
    }
  });
}

TEST(Dial, Ipv6TargetInBrackets) {
  {
    asio::io_context probe;
    // The probe stands outside the coroutine because GTEST_SKIP leaves the function with a plain
    // return, which a coroutine cannot contain.
    if (!TcpListener::Listen(probe.get_executor(), "[::1]:0")) GTEST_SKIP() << "no IPv6 loopback";
  }
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto echo = Serve(ex, EchoConn, "[::1]:0");
    CO_ASSERT_TRUE(echo != nullptr);
    EXPECT_EQ(echo->Addr().rfind("[::1]:", 0), 0u);
    auto c = co_await DialContext(vorlo::Context::Background(), echo->Addr(), std::vector<DialOption>{});
    CO_ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(co_await EchoRoundTrip(**c, "v6"));
    // Both sides must write the address in the same bracketed form, so the text from RemoteAddr
    // can be compared with the listener's own.
    EXPECT_EQ((*c)->RemoteAddr(), echo->Addr());
    (*c)->Close();
    echo->Close();
  });
}

}  // namespace
}  // namespace kiv
