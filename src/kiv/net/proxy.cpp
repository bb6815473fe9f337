/*
 * Asks a proxy, over an already connected Conn, to open a tunnel to a target, and hands the same
 * Conn back once the proxy agrees. The two HTTP variants share helpers that send a CONNECT request
 * and read just the response head; the NTLM one may repeat this on the same connection with an
 * answer to the proxy's challenge. The SOCKS5 variant exchanges small binary messages of exactly
 * known length. Failures come back as errors instead of a connection, and each step must finish
 * before the next one writes.
 */
#include "kiv/net/proxy.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/strings.h"
#include "kiv/net/addr.h"
#include "kiv/net/ntlm.h"

namespace kiv {

using vorlo::Error;
using vorlo::Result;

using vorlo::Base64Decode;
using vorlo::Base64Encode;

namespace {

constexpr size_t kMaxResponseHead = 64 * 1024;
constexpr size_t kMaxDiscardBody = 1024 * 1024;

struct ProxyResponse {
  int status = 0;
  // Header names in lower case; values in order of appearance.
  std::multimap<std::string, std::string> headers;

  // The name must be given in lower case, as the keys are stored that way and compared exactly.
  // Repeated headers come back in the order they arrived.
  std::vector<std::string> Values(const std::string& lower_name) const {
    std::vector<std::string> out;
    auto [a, b] = headers.equal_range(lower_name);
    for (auto it = a; it != b; ++it) out.push_back(it->second);
    return out;
  }
};

std::string Trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
  return std::string(s.substr(a, b - a));
}

// Takes the string by value so that it lives in the coroutine frame; the span points into it for
// as long as the write is suspended.
asio::awaitable<Result<void>> WriteString(Conn& c, std::string s) {
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  auto r = co_await c.Write(data);
  if (!r) co_return r.error();
  co_return Result<void>();
}

// Reads the status line and headers one byte at a time, so no byte of the tunnel is consumed.
asio::awaitable<Result<ProxyResponse>> ReadResponseHead(Conn& c) {
  std::string head;
  uint8_t b[1];
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    // Bounds the memory a proxy can use up by never sending the blank line.
    if (head.size() >= kMaxResponseHead) co_return Error::New("proxy response header too large");
    std::span<uint8_t> one(b, 1);
    auto n = co_await c.ReadSome(one);
    if (!n) {
      // The peer closing before the blank line is a cut-off response, not a normal end of stream.
      if (vorlo::Is(n.error(), vorlo::ErrEOF)) co_return vorlo::ErrUnexpectedEOF;
      co_return n.error();
    }
    head.push_back(char(b[0]));
  }
  ProxyResponse resp;
  size_t eol = head.find("\r\n");
  std::string status_line = head.substr(0, eol);
  // "HTTP/1.1 200 Connection established"
  if (status_line.rfind("HTTP/", 0) != 0 || status_line.size() < 12 || status_line[8] != ' ') {
    co_return vorlo::Errorf("malformed HTTP response %q", status_line);
  }
  std::string code = status_line.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    co_return vorlo::Errorf("malformed HTTP status code %q", code);
  }
  // Cannot throw, because the code was just checked to be three digits.
  resp.status = std::stoi(code);
  size_t pos = eol + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    // The blank line puts a CRLF right at pos, which ends the loop even when there are no headers
    // at all.
    if (end == pos || end == std::string::npos) break;
    std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = Trim(line.substr(0, colon));
    resp.headers.emplace(vorlo::ToLowerASCII(name), Trim(line.substr(colon + 1)));
  }
  co_return resp;
}

// Skips a response body announced by Content-Length, so the socket can carry the next request.
asio::awaitable<Result<void>> DiscardBody(Conn& c, const ProxyResponse& resp) {
  auto cl = resp.Values("content-length");
  if (cl.empty()) co_return Result<void>();
  size_t n = 0;
  try {
    n = std::stoul(cl.front());
  } catch (...) {
    co_return vorlo::Errorf("bad Content-Length %q", cl.front());
  }
  // Checked before the buffer is allocated, since the length comes from the proxy.
  if (n > kMaxDiscardBody) co_return Error::New("proxy response body too large");
  std::vector<uint8_t> buf(n);
  std::span<uint8_t> all(buf);
  auto r = co_await ReadFull(c, all);
  if (!r) co_return r.error();
  co_return Result<void>();
}

// Header lines are passed without their CRLF, which is added here; the final empty line ends the
// request.
std::string ConnectRequest(const std::string& target, const std::vector<std::string>& headers) {
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "\r\n";
  return req;
}

asio::awaitable<Result<ProxyResponse>> RoundTrip(Conn& c, std::string request) {
  auto w = co_await WriteString(c, std::move(request));
  if (!w) co_return w.error();
  co_return co_await ReadResponseHead(c);
}

}  // namespace

asio::awaitable<Result<ConnPtr>> HttpProxyConnect(ConnPtr conn, std::string target,
                                                  std::optional<ProxyAuth> auth) {
  std::vector<std::string> headers = {"User-Agent: Mozilla/5.0"};
  if (auth) {
    headers.push_back("Proxy-Authorization: Basic " +
                      Base64Encode(auth->username + ":" + auth->password));
  }
  std::string req = ConnectRequest(target, headers);
  auto resp = co_await RoundTrip(*conn, req);
  if (!resp) co_return resp.error();
  // Only 200 counts as success. Nothing after the head is read in that case, because those bytes
  // already belong to the tunnel.
  if (resp->status != 200) {
    co_return vorlo::Errorf("DialTcpByHttpProxy error, StatusCode [%d]", resp->status);
  }
  co_return conn;
}

asio::awaitable<Result<ConnPtr>> NtlmProxyConnect(ConnPtr conn, std::string target,
                                                  std::optional<ProxyAuth> auth) {
  auto fail = [](int status) {
    return vorlo::Errorf("DialTcpByNTLMHttpProxy error, StatusCode [%d]", status);
  };
  if (!auth) {
    std::string req = ConnectRequest(target, std::vector<std::string>());
    auto resp = co_await RoundTrip(*conn, req);
    if (!resp) co_return resp.error();
    if (resp->status != 200) co_return fail(resp->status);
    co_return conn;
  }
  // A user name such as "CORP\alice" carries the domain; without a backslash the domain is empty.
  auto [domain, user] = ntlm::SplitDomainUser(auth->username);
  auto neg = ntlm::NegotiateMessage(domain, "");
  std::string neg_b64 = Base64Encode(std::string_view(reinterpret_cast<const char*>(neg.data()), neg.size()));
  std::vector<std::string> h1 = {"Proxy-Authorization: Negotiate " + neg_b64};
  std::string req1 = ConnectRequest(target, h1);
  auto resp = co_await RoundTrip(*conn, req1);
  if (!resp) co_return resp.error();
  // Any other status skips the handshake: a 200 means the tunnel is already open, and the rest
  // fail at the final check. A 407 without a Negotiate challenge ends there too.
  if (resp->status == 407) {
    std::string challenge_b64;
    for (const auto& v : resp->Values("proxy-authenticate")) {
      // The trailing space in the prefix makes sure a token follows, so a bare "Negotiate" offer
      // is not taken for a challenge. The prefix is 10 characters long, hence substr(10).
      if (v.rfind("Negotiate ", 0) == 0) {
        challenge_b64 = v.substr(10);
        break;
      }
    }
    if (!challenge_b64.empty()) {
      auto raw = Base64Decode(challenge_b64);
      if (!raw) co_return vorlo::Wrapf("ntlm challenge: %w", raw.error());
      // The body of the 407 must be drained before the second request, or its bytes would be read
      // as the start of the next response head. NTLM authenticates the connection itself, so the
      // handshake has to continue on this one.
      auto discarded = co_await DiscardBody(*conn, *resp);
      if (!discarded) co_return discarded.error();
      auto msg = ntlm::AuthenticateMessage(ntlm::Bytes(raw->begin(), raw->end()), user,
                                           auth->password, domain);
      if (!msg) co_return msg.error();
      std::vector<std::string> h2 = {
          "Proxy-Authorization: Negotiate " +
          Base64Encode(std::string_view(reinterpret_cast<const char*>(msg->data()), msg->size()))};
      std::string req2 = ConnectRequest(target, h2);
      // Replaces the 407 response, so the status check below judges the second answer.
      resp = co_await RoundTrip(*conn, req2);
      if (!resp) co_return resp.error();
    }
  }
  if (resp->status != 200) co_return fail(resp->status);
  co_return conn;
}

namespace {

const char* Socks5ReplyText(uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown reply code";
  }
}

asio::awaitable<Result<void>> WriteBytes(Conn& c, std::vector<uint8_t> b) {
  std::span<const uint8_t> s(b);
  auto r = co_await c.Write(s);
  if (!r) co_return r.error();
  co_return Result<void>();
}

// Returns exactly n bytes or an error. An end of stream becomes ErrUnexpectedEOF, since a SOCKS
// reply must not stop here.
asio::awaitable<Result<std::vector<uint8_t>>> ReadBytes(Conn& c, size_t n) {
  std::vector<uint8_t> b(n);
  std::span<uint8_t> s(b);
  auto r = co_await ReadFull(c, s);
  if (!r) {
    if (vorlo::Is(r.error(), vorlo::ErrEOF)) co_return vorlo::ErrUnexpectedEOF;
    co_return r.error();
  }
  co_return b;
}

}  // namespace

asio::awaitable<Result<ConnPtr>> Socks5ProxyConnect(ConnPtr conn, std::string target,
                                                    std::optional<ProxyAuth> auth) {
  auto hp = SplitHostPort(target);
  if (!hp) co_return hp.error();
  int port = 0;
  for (char ch : hp->port) {
    // Testing port before the multiplication keeps it from overflowing on long input. "700001"
    // stops at its sixth digit with port at 70000, while "70000" leaves the loop and is caught by
    // the check after it.
    if (ch < '0' || ch > '9' || port > 65535) co_return vorlo::Errorf("socks5: bad port %q", hp->port);
    port = port * 10 + (ch - '0');
  }
  if (hp->port.empty() || port > 65535) co_return vorlo::Errorf("socks5: bad port %q", hp->port);

  // The bytes are the version, the number of methods and the methods: 0 is no authentication, 2 is
  // user name and password. Method 2 is offered only when there are credentials to send.
  std::vector<uint8_t> greeting = auth ? std::vector<uint8_t>{5, 2, 0, 2} : std::vector<uint8_t>{5, 1, 0};
  auto w = co_await WriteBytes(*conn, greeting);
  if (!w) co_return vorlo::Wrapf("socks5: %w", w.error());
  auto reply = co_await ReadBytes(*conn, 2);
  if (!reply) co_return vorlo::Wrapf("socks5: %w", reply.error());
  if ((*reply)[0] != 5) co_return vorlo::Errorf("socks5: unexpected protocol version %d", (*reply)[0]);
  uint8_t method = (*reply)[1];
  // The proxy may pick method 0 even when credentials were offered; they are then not sent. Method
  // 2 without credentials falls to the error branch, as does the 0xFF refusal.
  if (method == 2 && auth) {
    // Each length is sent as a single byte, so a longer value could not be encoded.
    if (auth->username.size() > 255 || auth->password.size() > 255) {
      co_return Error::New("socks5: user name or password too long");
    }
    std::vector<uint8_t> sub = {1, uint8_t(auth->username.size())};
    sub.insert(sub.end(), auth->username.begin(), auth->username.end());
    sub.push_back(uint8_t(auth->password.size()));
    sub.insert(sub.end(), auth->password.begin(), auth->password.end());
    w = co_await WriteBytes(*conn, sub);
    if (!w) co_return vorlo::Wrapf("socks5: %w", w.error());
    auto st = co_await ReadBytes(*conn, 2);
    if (!st) co_return vorlo::Wrapf("socks5: %w", st.error());
    // The second byte is the status, and zero means accepted.
    if ((*st)[1] != 0) co_return Error::New("socks5: username/password authentication failed");
  } else if (method != 0) {
    co_return Error::New("socks5: no acceptable authentication methods");
  }

  // Version 5, command 1 (CONNECT) and a reserved zero; the address type, address and port follow.
  std::vector<uint8_t> req = {5, 1, 0};
  boost::system::error_code ec;
  // A parse failure is not an error here: it means the host is a name, which is sent with a length
  // byte for the proxy to resolve.
  auto ip = asio::ip::make_address(hp->host, ec);
  if (!ec && ip.is_v4()) {
    req.push_back(1);
    auto b = ip.to_v4().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else if (!ec && ip.is_v6()) {
    req.push_back(4);
    auto b = ip.to_v6().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else {
    if (hp->host.size() > 255) co_return Error::New("socks5: host name too long");
    req.push_back(3);
    req.push_back(uint8_t(hp->host.size()));
    req.insert(req.end(), hp->host.begin(), hp->host.end());
  }
  // The port goes high byte first: 443 is sent as 1, 187.
  req.push_back(uint8_t(port >> 8));
  req.push_back(uint8_t(port));
  w = co_await WriteBytes(*conn, req);
  if (!w) co_return vorlo::Wrapf("socks5: %w", w.error());
  auto head = co_await ReadBytes(*conn, 4);
  if (!head) co_return vorlo::Wrapf("socks5: %w", head.error());
  if ((*head)[0] != 5) co_return vorlo::Errorf("socks5: unexpected protocol version %d", (*head)[0]);
  // A refusal is reported before the rest of the reply is read, as the connection is not handed
  // on.
  if ((*head)[1] != 0) {
    co_return vorlo::Errorf("socks5: connect to %s failed: %s", target, Socks5ReplyText((*head)[1]));
  }
  // The length of the bound address depends on its type; for a name it comes from one extra length
  // byte.
  size_t addr_len = 0;
  switch ((*head)[3]) {
    case 1: addr_len = 4; break;
    case 4: addr_len = 16; break;
    case 3: {
      auto l = co_await ReadBytes(*conn, 1);
      if (!l) co_return vorlo::Wrapf("socks5: %w", l.error());
      addr_len = (*l)[0];
      break;
    }
    default:
      co_return Error::New("socks5: unknown address type in reply");
  }
  // The address and 2-byte port are not used but must be consumed, or they would appear as the
  // first tunnel bytes. An IPv4 reply takes 4 + 2 = 6 bytes here.
  auto rest = co_await ReadBytes(*conn, addr_len + 2);
  if (!rest) co_return vorlo::Wrapf("socks5: %w", rest.error());
  co_return conn;
}

}  // namespace kiv
