/*
 * Pins the wire format of the control messages: a type byte, an eight-byte big-endian length and a
 * JSON body. Packing is compared with literal bytes and JSON text; reading is fed hand-built
 * frames through a fake connection that counts the bytes taken, so that a refusal that reads too
 * far shows as well. A round trip over an encrypted pipe joins both directions, and a codec with a
 * single registered kind shows how other kinds are refused.
 */
#include "kiv/msg/msg.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "../testutil.h"
#include "kiv/config/config.h"
#include "kiv/crypto/crypto.h"
#include "kiv/net/pipe_conn.h"

using namespace kiv;
using namespace kiv::msg;
using kivtest::Bytes;
using kivtest::FakeConn;
using kivtest::RunCo;
using kivtest::Str;
using kivtest::ToHex;

namespace {

// Builds the nine-byte frame head by hand, so that wrong lengths can be sent too. The length goes
// out highest byte first: 2 gives seven zero bytes and 02, and -1 gives eight ff bytes.
std::string Header(uint8_t type, int64_t length) {
  std::string h(1, static_cast<char>(type));
  for (int i = 7; i >= 0; --i) h += static_cast<char>(static_cast<uint64_t>(length) >> (8 * i));
  return h;
}

std::string BodyOf(const Message& m) {
  auto frame = Codec().Pack(m);
  EXPECT_TRUE(frame);
  return std::string(frame->begin() + kHeaderSize, frame->end());
}

TEST(Msg, PingPacksToElevenBytes) {
  auto frame = Codec().Pack(Ping{});
  ASSERT_TRUE(frame);
  // 68 is the letter h in hex; nine head bytes and the two of {} make eleven.
  EXPECT_EQ(ToHex(*frame), "68" "0000000000000002" "7b7d");
  EXPECT_EQ(frame->size(), 11u);
}

TEST(Msg, BodiesKeepKeyOrderAndLeaveOutEmptyMembers) {
  Login login;
  login.Version = "0.52.3";
  login.Os = "windows";
  login.Arch = "amd64";
  login.PrivilegeKey = "24920decf83f6960b80f737a28eeafc1";
  login.Timestamp = 1700000000;
  login.Metas = {{"client_token", "ct"}};
  login.PoolCount = 1;
  const std::string first =
      R"({"version":"0.52.3","os":"windows","arch":"amd64",)"
      R"("privilege_key":"24920decf83f6960b80f737a28eeafc1","timestamp":1700000000,)"
      R"("metas":{"client_token":"ct"},"pool_count":1})";
  EXPECT_EQ(BodyOf(login), first);
  login.RunID = "r1";
  // run_id was set last but lands between timestamp and metas: the order comes from the record,
  // not from the assignments.
  EXPECT_EQ(BodyOf(login),
            R"({"version":"0.52.3","os":"windows","arch":"amd64",)"
            R"("privilege_key":"24920decf83f6960b80f737a28eeafc1","timestamp":1700000000,)"
            R"("run_id":"r1","metas":{"client_token":"ct"},"pool_count":1})");

  // NewProxy as the proxy records marshal it: metas sorted, between proxy_type and
  // remote_port; subdomain after remote_port; nothing else.
  config::TCPProxyConfig tcp;
  tcp.Name = "ssh";
  tcp.Type = "tcp";
  tcp.LocalPort = 22;
  tcp.RemotePort = 6000;
  tcp.Metadatas = {{"b", "2"}, {"a", "1"}};
  config::HTTPProxyConfig http;
  http.Name = "web";
  http.Type = "http";
  http.SubDomain = "demo";
  config::TCPProxyConfig bare;
  bare.Name = "x";
  bare.Type = "tcp";
  struct Case {
    const config::ProxyConfigurer* cfg;
    std::string body;
  } cases[] = {
      {&tcp, R"({"proxy_name":"ssh","proxy_type":"tcp","metas":{"a":"1","b":"2"},"remote_port":6000})"},
      {&http, R"({"proxy_name":"web","proxy_type":"http","subdomain":"demo"})"},
      {&bare, R"({"proxy_name":"x","proxy_type":"tcp"})"},
  };
  for (auto& c : cases) {
    NewProxy m;
    c.cfg->MarshalToMsg(m);
    EXPECT_EQ(BodyOf(m), c.body);
  }
  NewProxy both;
  both.ProxyName = "p";
  both.RemotePort = 1;
  both.SubDomain = "s";
  both.Metas = {{"k", "v"}};
  EXPECT_EQ(BodyOf(both), R"({"proxy_name":"p","metas":{"k":"v"},"remote_port":1,"subdomain":"s"})");

  NewWorkConn wc;
  wc.RunID = "<r&>";
  // The expected string is raw, so it holds the six-character escapes themselves and not the
  // characters <, & and >.
  EXPECT_EQ(BodyOf(wc), R"({"run_id":"\u003cr\u0026\u003e"})");
  EXPECT_EQ(BodyOf(ReqWorkConn{}), "{}");
  EXPECT_EQ(BodyOf(CloseProxy{"web"}), R"({"proxy_name":"web"})");
}

// One input stream and what a single ReadMsg must do with it. A wantError of * asks for a failure,
// whatever its text.
struct ReadCase {
  const char* name;
  std::string input;
  std::string wantError;  // empty: success
  size_t consumed;        // bytes taken from the stream
};

TEST(Msg, ReadRefusesBadFramesWithoutReadingPastThem) {
  std::string atLimit = R"({"error":"x"})";
  // The JSON is 13 characters long, so 10227 spaces follow. Whitespace after the object is valid
  // JSON, which makes this a good body of exactly the greatest length.
  atLimit += std::string(10240 - atLimit.size(), ' ');
  // Bad lengths are refused on the head alone, hence 9 bytes consumed although a body follows. A
  // stream that ends before the type or the length starts gives EOF, one that ends inside a field
  // gives unexpected EOF: the 4 bytes of that case are the type and three of the eight length
  // bytes.
  const ReadCase cases[] = {
      {"unknown type byte", std::string(1, '\0') + "rest", "message type error", 1},
      {"type byte not in the table", "Zrest", "message type error", 1},
      {"length above the limit", Header('4', 10241) + "{}", "message length exceed the limit",
       9},
      {"negative length", Header('4', -1) + "{}", "message length error", 9},
      {"length at the limit", Header('4', 10240) + atLimit + "next", "", 9 + 10240},
      {"empty stream", "", "EOF", 0},
      {"end right after the type byte", "h", "EOF", 1},
      {"end inside the length", Header('h', 2).substr(0, 4), "unexpected EOF", 4},
      {"end inside the body", Header('h', 10) + "{}", "unexpected EOF", 11},
      {"body not JSON", Header('h', 2) + "{x", "*", 11},
      {"body not an object", Header('h', 2) + "[]", "*", 11},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto conn = std::make_shared<FakeConn>(io.get_executor());
    // Empty input queues no read at all; an empty chunk would instead stand for a read of zero
    // bytes, which is tried after the loop.
    if (!c.input.empty()) conn->AddRead(c.input);
    auto r = RunCo(io, ReadMsg(*conn));
    if (c.wantError.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else if (c.wantError == "*") {
      EXPECT_FALSE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.wantError) << c.name;
    }
    EXPECT_EQ(conn->bytesRead, c.consumed) << c.name;
  }
  // A body that comes up short without any stream error.
  asio::io_context io;
  auto conn = std::make_shared<FakeConn>(io.get_executor());
  // The head promises two bytes, but one arrives and then a read that brings none.
  conn->AddRead(Header('h', 2) + "{");
  conn->AddRead(std::vector<uint8_t>{});
  auto r = RunCo(io, ReadMsg(*conn));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "message format error");
}

TEST(Msg, ReadDecodesByTypeByteLeniently) {
  asio::io_context io;
  auto conn = std::make_shared<FakeConn>(io.get_executor());
  auto frame = [](uint8_t t, const std::string& body) { return Header(t, body.size()) + body; };
  conn->AddRead(frame('r', "{}"));
  // The unknown key holds nested values, so the reader has to skip a whole array to reach run_id.
  conn->AddRead(frame('1', R"({"extra":[1,{"a":null}],"run_id":"R","Version":"v","error":""})"));
  conn->AddRead(frame('s', R"({"proxy_name":"web","src_port":5000,"dst_port":80})"));
  conn->AddRead(frame('n', R"({"whatever":1})"));

  auto a = RunCo(io, ReadMsg(*conn));
  ASSERT_TRUE(a);
  EXPECT_TRUE(std::holds_alternative<ReqWorkConn>(*a));
  auto b = RunCo(io, ReadMsg(*conn));
  ASSERT_TRUE(b) << b.error().Message();
  auto* resp = std::get_if<LoginResp>(&*b);
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->RunID, "R");
  EXPECT_EQ(resp->Version, "v");  // keys also match without regard to case
  EXPECT_EQ(resp->Error, "");
  // ReadMsgInto takes any registered kind into the caller's record.
  LoginResp into;
  // The frame of type s is next in the stream; it has no run_id, so that member stays empty.
  Error e = RunCo(io, ReadMsgInto(*conn, into));
  EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(into.RunID, "");
  auto d = RunCo(io, ReadMsg(*conn));
  ASSERT_TRUE(d);
  EXPECT_EQ(KindName(*d), "NatHoleClient");
}

// Takes its arguments by value because it is spawned detached and goes on after the statement that
// started it, when references to temporaries would dangle.
asio::awaitable<void> WriteAll(ConnPtr c, std::vector<Message> msgs, std::string raw) {
  for (auto& m : msgs) {
    Error e = co_await WriteMsg(*c, m);
    if (e) throw std::runtime_error(e.Message());
  }
  auto bytes = Bytes(raw);
  (void)co_await c->Write(bytes);
}

TEST(Msg, RoundTripThroughEncryptedStreamStopsAtFrameEnd) {
  asio::io_context io;
  auto [a, b] = NewPipe(io.get_executor());
  StartWorkConn swc;
  swc.ProxyName = "web";
  swc.SrcAddr = "198.51.100.7";
  swc.SrcPort = 65535;
  swc.DstPort = 443;
  Login login;
  login.Version = "0.52.3";
  login.Timestamp = -5;
  login.Metas = {{"client_token", "t"}};
  NewProxyResp npr{"web", "demo.example:80", ""};
  std::vector<Message> sent{login, npr, Pong{"bad"}, swc, Ping{}};

  // One encrypted direction, as on the control stream.
  auto w = *crypto::NewWriter(a, "");
  auto r = crypto::NewReader(b, "");
  // The writer runs on the same context as the reads below, so it advances while RunCo drives
  // them.
  asio::co_spawn(io, WriteAll(w, sent, "RAW BYTES"), asio::detached);
  for (auto& want : sent) {
    auto got = RunCo(io, ReadMsg(*r));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(BodyOf(*got), BodyOf(want));
    // Equal bodies do not prove equal kinds: Ping and ReqWorkConn both pack to {}.
    EXPECT_EQ(got->index(), want.index());
  }
  // Nothing beyond the last frame was consumed.
  std::vector<uint8_t> rest(64);
  auto n = RunCo(io, r->ReadSome(rest));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(*n)), "RAW BYTES");
}

TEST(Msg, CodecRefusesUnregisteredKinds) {
  MsgCtl ctl = NewMsgCtl();
  ctl.RegisterMsg<Ping>(TypePing);
  EXPECT_TRUE(ctl.Pack(Ping{}));
  auto packed = ctl.Pack(Pong{});
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error().Message(), "message type error");
  asio::io_context io;
  auto conn = std::make_shared<FakeConn>(io.get_executor());
  Error e = RunCo(io, ctl.WriteMsg(*conn, Pong{}));
  EXPECT_TRUE(vorlo::Is(e, ErrMsgType));
  // The kind is checked before anything is written, so a refused message leaves the stream
  // untouched.
  EXPECT_TRUE(conn->writes.empty());
  conn->AddRead(Header(TypePong, 2) + "{}");
  auto r = RunCo(io, ctl.ReadMsg(*conn));
  EXPECT_TRUE(vorlo::Is(r.error(), ErrMsgType));
  // Writing enforces no limit and goes out as one write.
  Error big = RunCo(io, WriteMsg(*conn, CloseProxy{std::string(20000, 'n')}));
  EXPECT_FALSE(big);
  ASSERT_EQ(conn->writes.size(), 1u);
  // The 17 bytes are {"proxy_name":""} around the name. The body of 20017 bytes is above the 10240
  // that reading accepts.
  EXPECT_EQ(conn->writes[0].size(), kHeaderSize + 20000 + 17);
}

}  // namespace
