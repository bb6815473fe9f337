// In-process checks of the dev service's parsers and its TLS certificate.
#include <gtest/gtest.h>

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "faults.h"
#include "kiv/net/tcp_conn.h"
#include "kiv/net/tls_conn.h"
#include "options.h"
#include "port_reserve.h"
#include "tls.h"
#include "util.h"
#include "vhost.h"

using namespace devservice;
using namespace std::chrono_literals;
using boost::asio::ip::tcp;

// Covers both halves of fault injection: ParseFault turns a spec into a fault, and FaultSet hands
// it out by kind and proxy until its uses run out.
TEST(DevServiceFaults, SpecsParseAndAreUsedUp) {
  std::string err;
  auto f = ParseFault("proxy-refuse,proxy=web,times=2,text=port taken, sorry", &err);
  ASSERT_TRUE(f) << err;
  EXPECT_EQ(f->kind, FaultKind::kProxyRefuse);
  EXPECT_EQ(f->proxy, "web");
  EXPECT_EQ(f->times, 2);
  EXPECT_EQ(f->text, "port taken, sorry");  // text takes the rest, commas included
  auto close = ParseFault("close-session,after=1.5", &err);
  ASSERT_TRUE(close) << err;
  EXPECT_DOUBLE_EQ(close->after, 1.5);
  // Without a text key the fault gets a default message.
  EXPECT_EQ(ParseFault("login-refuse", &err)->text, "login refused by the server");
  // In order: an empty spec, an unknown kind, a negative delay, a proxy filter on a login fault, a
  // delay that is no number, a fractional count and an unknown key.
  for (const char* bad : {"", "explode", "login-refuse,after=-1", "login-silent,proxy=x",
                          "close-control,after=soon", "pong-error,times=1.5", "pong-error,bogus=1"}) {
    EXPECT_FALSE(ParseFault(bad, &err)) << bad;
  }

  FaultSet set;
  set.Add(*f);
  // A count of 0 means no limit, which the five takes below rely on.
  set.Add(*ParseFault("login-refuse,times=0", &err));
  // A take for the wrong proxy must not use the fault up: both uses for "web" are still there
  // afterwards.
  EXPECT_FALSE(set.Take(FaultKind::kProxyRefuse, "ssh"));  // another proxy
  EXPECT_TRUE(set.Take(FaultKind::kProxyRefuse, "web"));
  EXPECT_TRUE(set.Take(FaultKind::kProxyRefuse, "web"));
  EXPECT_FALSE(set.Take(FaultKind::kProxyRefuse, "web"));  // two uses only
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(set.Take(FaultKind::kLoginRefuse));  // unlimited
  // No fault of this kind was added, and the unlimited login fault does not match it.
  EXPECT_FALSE(set.Take(FaultKind::kPongError));
}

// display behaves like a fault's text: it takes the rest of the spec, commas included, so it has
// to come last.
TEST(DevServiceOptions, TunnelSpecs) {
  std::string err;
  auto t = ParseTunnelSpec(
      "id=11111111-2222-4333-8444-555555555555,type=tcp,name=ssh,local=[::1]:22,remote=2222,"
      "display=Home, the SSH",
      &err);
  ASSERT_TRUE(t) << err;
  // The brackets of an IPv6 address are kept, as they separate the address from the port.
  EXPECT_EQ(t->local_addr, "[::1]:22");
  EXPECT_EQ(t->remote_port, 2222);
  EXPECT_EQ(t->display, "Home, the SSH");
  // The entries without a note are a subdomain on a tcp tunnel, an upper-case subdomain, a port
  // above 65535 and an unknown key.
  const char* bad[] = {
      "type=tcp,name=a,local=127.0.0.1:1",                                          // no id
      "id=11111111-2222-4333-8444-555555555555,type=tcp,name=a,local=127.0.0.1",    // no port
      "id=11111111-2222-4333-8444-555555555555,type=http,name=a,local=:1,remote=5",  // remote on http
      "id=11111111-2222-4333-8444-555555555555,type=tcp,name=a,local=:1,subdomain=x",
      "id=11111111-2222-4333-8444-555555555555,type=http,name=a,local=:1,subdomain=Web",
      "id=11111111-2222-4333-8444-555555555555,type=tcp,name=a,local=:1,remote=70000",
      "id=11111111-2222-4333-8444-555555555555,type=tcp,name=a,local=:1,color=red",
  };
  for (const char* spec : bad) EXPECT_FALSE(ParseTunnelSpec(spec, &err)) << spec;
}

TEST(DevServiceUtil, DigestsAndIDs) {
  // Published vectors.
  EXPECT_EQ(Md5Hex("1700000000"), "24920decf83f6960b80f737a28eeafc1");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string id = NewUUID();
  EXPECT_TRUE(IsCanonicalUUID(id)) << id;
  // Index 14 is the first digit of the third group (8 digits, a dash, 4 digits, a dash), where a
  // UUID holds its version; 4 marks a random one.
  EXPECT_EQ(id[14], '4');
  // The canonical form is lower case, so the single final "A" is enough to fail it.
  EXPECT_FALSE(IsCanonicalUUID("11111111-2222-4333-8444-55555555555A"));
  EXPECT_NE(NewUUID(), id);
}

TEST(DevServiceVhost, RequestHeadAndHostRouting) {
  // The header name matches in any case, and the blanks around its value are trimmed.
  auto head = ParseRequestHead("GET / HTTP/1.1\r\nhOsT:  web.localhost:8080 \r\nAccept: */*\r\n\r\nBODY");
  EXPECT_TRUE(head.ok);
  EXPECT_EQ(head.host, "web.localhost:8080");
  EXPECT_EQ(head.bytes.substr(head.bytes.size() - 4), "BODY");  // nothing read is dropped
  EXPECT_FALSE(ParseRequestHead("GET / HTTP/1.1\r\nAccept: */*\r\n\r\n").ok);  // no Host
  // Two Host headers leave the route ambiguous, so the request is refused rather than one of them
  // picked.
  EXPECT_FALSE(ParseRequestHead("GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n").ok);
  EXPECT_FALSE(ParseRequestHead("SSH-2.0-x\r\n\r\n").ok);
  EXPECT_FALSE(ParseRequestHead("GET / HTTP/1.1\r\nHost: a\r\n").ok);  // unfinished

  EXPECT_EQ(SubdomainOf("web.localhost:8080", "localhost"), "web");
  // The name is compared without regard to case and returned in lower case; the next line shows
  // that a trailing dot is ignored as well.
  EXPECT_EQ(SubdomainOf("WEB.LocalHost", "localhost"), "web");
  EXPECT_EQ(SubdomainOf("web.localhost.", "localhost"), "web");
  EXPECT_EQ(SubdomainOf("localhost", "localhost"), "");
  // Just one label may stand before the base domain, so "a.b" yields nothing.
  EXPECT_EQ(SubdomainOf("a.b.localhost", "localhost"), "");
  // The name does end in "localhost", but after a dash and not a dot, so it is a different domain.
  EXPECT_EQ(SubdomainOf("web.evil-localhost", "localhost"), "");
  EXPECT_EQ(SubdomainOf("web.example.test", "example.test"), "web");
}

// The tunnel server's certificate and context under the engine's TLS connections, as the
// tunnel server and the engine use them: bytes both ways, the engine's cipher order, and a read
// deadline that ends the connection.
TEST(DevServiceTls, SelfSignedServerAndClientExchangeBytes) {
  std::string fingerprint, err;
  auto server_ctx = MakeServerTLS(&fingerprint, &err);
  ASSERT_TRUE(server_ctx) << err;
  // 64 characters is the length of a 32-byte digest in hex.
  EXPECT_EQ(fingerprint.size(), 64u);

  boost::asio::io_context io;
  // Port 0 lets the system choose a free port; the client learns it from Addr().
  auto listener = kiv::TcpListener::Listen(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  std::string got, server_saw, cipher;
  vorlo::Error deadline_err;

  // ASSERT macros use a plain return, which a coroutine does not allow. A failed step therefore
  // just ends the coroutine, and the empty results fail the checks after run_for.
  auto server = [&]() -> boost::asio::awaitable<void> {
    auto accepted = co_await (*listener)->Accept();
    if (!accepted) co_return;
    auto made = kiv::NewTlsServerConn(*accepted, server_ctx);
    if (!made) co_return;
    kiv::ConnPtr conn = *made;
    uint8_t buf[64];
    auto n = co_await conn->ReadSome(buf);
    if (!n) co_return;
    server_saw.assign(reinterpret_cast<char*>(buf), *n);
    // Asked for after the first read, when the handshake is done and the cipher is settled.
    cipher = kiv::TlsCipherName(conn);
    std::string reply = "pong:" + server_saw;
    (void)co_await conn->Write({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
    // A read deadline ends a read that gets nothing, and the connection with it.
    conn->SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
    auto timed = co_await conn->ReadSome(buf);
    deadline_err = timed.error();
  };
  auto client = [&]() -> boost::asio::awaitable<void> {
    auto dialed = co_await kiv::DialTcp(io.get_executor(), (*listener)->Addr());
    if (!dialed) co_return;
    auto made = kiv::NewTlsClientConn(*dialed, {});
    if (!made) co_return;
    kiv::ConnPtr conn = *made;
    std::string msg = "ping";
    (void)co_await conn->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
    uint8_t buf[64];
    auto n = co_await conn->ReadSome(buf);
    if (n) got.assign(reinterpret_cast<char*>(buf), *n);
    // The client keeps reading here so that its connection stays open; otherwise the server's read
    // could end by the client's close and not by its deadline.
    auto eof = co_await conn->ReadSome(buf);  // the server's deadline closes the connection
    EXPECT_FALSE(eof.has_value());
  };
  auto f1 = boost::asio::co_spawn(io, server(), boost::asio::use_future);
  auto f2 = boost::asio::co_spawn(io, client(), boost::asio::use_future);
  // Returns when both coroutines have finished, or after 10 s at the latest, so a hang turns into
  // failed checks.
  io.run_for(10s);
  EXPECT_EQ(server_saw, "ping");
  EXPECT_EQ(got, "pong:ping");
  // The expected cipher depends on the machine: AES-GCM where the processor has AES instructions,
  // ChaCha20 elsewhere.
  EXPECT_EQ(cipher, kiv::TlsHasAesInstructions() ? "TLS_AES_128_GCM_SHA256" : "TLS_CHACHA20_POLY1305_SHA256");
  EXPECT_TRUE(vorlo::Is(deadline_err, vorlo::ErrDeadlineExceeded)) << deadline_err.Message();
}

// Reserved ports lie below the range of outgoing connections, can be listened on when handed
// out, and are never handed out twice while the reserving process lives.
TEST(DevServicePorts, ReservedPortsAreDistinctBindableAndOutsideTheOutgoingRange) {
  boost::asio::io_context io;
  std::set<uint16_t> seen;
  for (int i = 0; i < 40; i++) {
    auto port = ReserveTcpPort("127.0.0.1");
    ASSERT_TRUE(port) << port.error().Message();
    EXPECT_GE(*port, 20000);
    // Linux takes outgoing ports from 32768 upwards by default, so a port up to 32767 does not
    // collide with a connection's own port there.
    EXPECT_LE(*port, 32767);
    EXPECT_TRUE(seen.insert(*port).second) << *port << " handed out twice";
    // The acceptor closes at the end of each round. A port that stays unique over the 40 rounds is
    // therefore kept so by the reservation, not by being busy.
    tcp::acceptor acc(io);
    boost::system::error_code ec;
    acc.open(tcp::v4(), ec);
    acc.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), *port), ec);
    EXPECT_FALSE(ec) << *port << ": " << ec.message();
  }
  EXPECT_FALSE(ReserveTcpPort("not an address"));
}
