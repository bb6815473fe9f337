#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "vorlo/cli/app.h"

using namespace vorlo;
using namespace vorlo::cli;

namespace {

// The local address is the same for each proxy unless a test overwrites it. With no display name
// the listing falls back to Name, as in "[TCP] ssh".
runner::ProxyCfg Proxy(std::string type, std::string name, std::string url, std::string display = "") {
  runner::ProxyCfg p;
  p.Type = std::move(type);
  p.Name = std::move(name);
  p.PublicURL = std::move(url);
  p.DisplayName = std::move(display);
  p.LocalAddr = "127.0.0.1:3000";
  return p;
}

}  // namespace

TEST(Endpoints, ListingWithSharedLookups) {
  runner::HandshakeResponse resp;
  // The four entries cover a missing port and a shared host. Without a port http gives 80 and
  // https gives 443, even with the scheme in capitals, while tcp has no default and leaves the
  // port blank. The brackets around the IPv6 address are dropped before it is shown and looked up.
  resp.Proxies = {
      Proxy("http", "web", "http://app.example.net", "My \x1b[31mApp\x07"),
      Proxy("tcp", "ssh", "tcp://app.example.net:22001"),
      Proxy("https", "secure", "HTTPS://other.example.net/path"),
      Proxy("tcp", "raw", "tcp://[2001:db8::1]"),
  };
  // The local address passes through the terminal filter too: the escape and bell bytes go, while
  // the printable rest "]0;x" stays.
  resp.Proxies[1].LocalAddr = "127.0.0.1:22\x1b]0;x\x07";
  std::vector<std::string> looked_up;
  std::vector<std::chrono::steady_clock::time_point> deadlines;
  LookupFn lookup = [&](const Context& ctx, const std::string& host) -> Result<std::vector<std::string>> {
    EXPECT_TRUE(ctx.Deadline().has_value());
    if (ctx.Deadline()) deadlines.push_back(*ctx.Deadline());
    looked_up.push_back(host);
    // A failed lookup costs just the resolved IP line; the rest of that proxy's block must still
    // be printed.
    if (host == "other.example.net") return Error::New("no such host");
    if (host == "2001:db8::1") return std::vector<std::string>{"2001:db8::1"};
    return std::vector<std::string>{"192.0.2.1", "2001:db8::2"};
  };
  std::ostringstream out;
  // The two readings enclose the moment at which the listing sets its deadline, so the bounds
  // below hold however slow the machine is.
  const auto before = std::chrono::steady_clock::now();
  printTunnelEndpoints(Context::Background(), out, resp, lookup);
  const auto after = std::chrono::steady_clock::now();
  EXPECT_EQ(out.str(),
            "\n隧道访问信息 / Tunnel access information:\n"
            "\n[HTTP] My [31mApp\n"
            "  本地服务 / Local service: 127.0.0.1:3000\n"
            "  公网地址 / Public URL: http://app.example.net\n"
            "  公网主机 / Public host: app.example.net\n"
            "  公网端口 / Public port: 80\n"
            "  当前解析 IP / Resolved IP: 192.0.2.1, 2001:db8::2\n"
            "  在浏览器打开上述公网地址；请使用域名访问。\n"
            "\n[TCP] ssh\n"
            "  本地服务 / Local service: 127.0.0.1:22]0;x\n"
            "  公网地址 / Public URL: tcp://app.example.net:22001\n"
            "  公网主机 / Public host: app.example.net\n"
            "  公网端口 / Public port: 22001\n"
            "  当前解析 IP / Resolved IP: 192.0.2.1, 2001:db8::2\n"
            "  使用对应服务的客户端连接上述主机和端口（例如 SSH、远程桌面或数据库客户端）。\n"
            "\n[HTTPS] secure\n"
            "  本地服务 / Local service: 127.0.0.1:3000\n"
            "  公网地址 / Public URL: HTTPS://other.example.net/path\n"
            "  公网主机 / Public host: other.example.net\n"
            "  公网端口 / Public port: 443\n"
            "  在浏览器打开上述公网地址；请使用域名访问。\n"
            "\n[TCP] raw\n"
            "  本地服务 / Local service: 127.0.0.1:3000\n"
            "  公网地址 / Public URL: tcp://[2001:db8::1]\n"
            "  公网主机 / Public host: 2001:db8::1\n"
            "  公网端口 / Public port: \n"
            "  当前解析 IP / Resolved IP: 2001:db8::1\n"
            "  使用对应服务的客户端连接上述主机和端口（例如 SSH、远程桌面或数据库客户端）。\n"
            "\n以上为分配的访问入口；隧道启动成功后可用。请保持客户端运行，按 Ctrl+C 停止。\n");
  // One lookup per distinct host, failures included.
  EXPECT_EQ(looked_up, (std::vector<std::string>{"app.example.net", "other.example.net", "2001:db8::1"}));
  // One budget of 2 seconds, set when the listing starts, shared by every lookup.
  ASSERT_EQ(deadlines.size(), 3u);
  // Equality is the point here: a deadline worked out anew for each lookup would differ slightly
  // from one to the next.
  EXPECT_EQ(deadlines[0], deadlines[1]);
  EXPECT_EQ(deadlines[0], deadlines[2]);
  EXPECT_GE(deadlines[0], before + std::chrono::seconds(2));
  EXPECT_LE(deadlines[0], after + std::chrono::seconds(2));
}

TEST(Endpoints, UnusablePublicAddresses) {
  const std::string unavailable =
      "  公网地址暂不可用 / Public address unavailable; reconnect after the server is updated.\n";
  // The URLs fail for different reasons, among them no host, user information, a missing "//", a
  // port that is not a number and an unclosed bracket. Broken percent escapes count wherever they
  // stand: "%zz" and the cut-off "%4" in a path, "%g0" after the hash and "%2:" in the host.
  for (const char* url : {"", "ftp://files.example.net", "http://user@app.example.net", "http://:@h.example",
                          "http:///path", "tcp:app.example.net:1", "http://app.example.net:x1",
                          "http://[::1", "://x", "http://bad host", "http://a.example/%zz",
                          "https://a.example/ok/%4", "http://a.example/#%g0", "tcp://a.example%2:1"}) {
    runner::HandshakeResponse resp;
    resp.Proxies = {Proxy("tcp", "n", url)};
    int lookups = 0;
    std::ostringstream out;
    printTunnelEndpoints(Context::Background(), out, resp,
                         [&](const Context&, const std::string&) -> Result<std::vector<std::string>> {
                           lookups++;
                           return std::vector<std::string>{};
                         });
    const std::string text = out.str();
    // The local service line must still be printed, with the notice directly after it in place of
    // the public details.
    EXPECT_NE(text.find("  本地服务 / Local service: 127.0.0.1:3000\n" + unavailable), std::string::npos) << url;
    EXPECT_EQ(text.find("Public host"), std::string::npos) << url;
    // The URL has to be rejected before any lookup is tried.
    EXPECT_EQ(lookups, 0) << url;
  }
  // No lookup operation: no address line, nothing else missing.
  runner::HandshakeResponse resp;
  resp.Proxies = {Proxy("http", "n", "http://a.example:8080")};
  std::ostringstream out;
  printTunnelEndpoints(Context::Background(), out, resp, nullptr);
  // The hint follows the port line at once, so no empty address line is left behind.
  EXPECT_NE(out.str().find("Public port: 8080\n  在浏览器"), std::string::npos) << out.str();
}

// Escapes in the host are decoded before the host is shown and looked up; the URL is shown as
// received; well-formed escapes in the path are fine.
TEST(Endpoints, EscapedHostIsDecoded) {
  runner::HandshakeResponse resp;
  // %41 is the letter A, so the host becomes exAmple.com with its capital kept. The %20 in the
  // path stays encoded because the URL line shows the received text.
  resp.Proxies = {Proxy("http", "n", "http://ex%41mple.com/a%20b")};
  std::vector<std::string> looked_up;
  std::ostringstream out;
  printTunnelEndpoints(Context::Background(), out, resp,
                       [&](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
                         looked_up.push_back(host);
                         return std::vector<std::string>{};
                       });
  EXPECT_NE(out.str().find("  公网地址 / Public URL: http://ex%41mple.com/a%20b\n"
                           "  公网主机 / Public host: exAmple.com\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(looked_up, std::vector<std::string>{"exAmple.com"});
}

TEST(Endpoints, LookupBudgetEndsSlowLookups) {
  runner::HandshakeResponse resp;
  // Both proxies name the same host on different ports, so the second one has to reuse the failed
  // result of the first.
  resp.Proxies = {Proxy("tcp", "a", "tcp://slow.example:1"), Proxy("tcp", "b", "tcp://slow.example:2")};
  int calls = 0;
  std::ostringstream out;
  const Context parent = Context::Background().WithCancel();
  parent.Cancel();  // stands in for the 2-second budget running out
  // A lookup that never answers by itself: only the listing's budget ends it.
  printTunnelEndpoints(parent, out, resp, [&](const Context& ctx, const std::string&) -> Result<std::vector<std::string>> {
    calls++;
    // This returns because the parent was cancelled beforehand and the context passed to the
    // lookup is derived from it. A listing that used an unrelated context would hang here.
    ctx.Wait();
    return ctx.Err();
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(out.str().find("Resolved IP"), std::string::npos);
  // Port 2 belongs to the second proxy, so the listing went on after the lookup had failed.
  EXPECT_NE(out.str().find("Public port: 2\n"), std::string::npos);

  // A literal address resolves to itself without any network traffic.
  auto lit = lookupHost(Context::Background(), "127.0.0.1");
  ASSERT_TRUE(lit.has_value()) << lit.error().Message();
  EXPECT_EQ(*lit, (std::vector<std::string>{"127.0.0.1"}));
  auto lit6 = lookupHost(Context::Background(), "::1");
  ASSERT_TRUE(lit6.has_value());
  EXPECT_EQ(*lit6, (std::vector<std::string>{"::1"}));
}

TEST(Endpoints, TerminalFilter) {
  // Control characters are removed one by one, including DEL and the two-byte C1 codes U+0085 and
  // U+009B, so "[2J" survives as harmless text. The literal is split before the last c because the
  // hex escape would otherwise take that letter as another digit.
  EXPECT_EQ(filterTerminalText("a\x1b[2Jb\r\n\t\x7f\xc2\x85\xc2\x9b" "c"), "a[2Jbc");
  // A byte that is not valid UTF-8 is replaced by U+FFFD, the bytes ef bf bd, and not dropped.
  EXPECT_EQ(filterTerminalText("ok 隧道 \xff!"), "ok 隧道 \xef\xbf\xbd!");
}
