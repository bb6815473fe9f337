// The endpoint listing printed before a tunnel starts, and its host lookups.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "vorlo/cli/app.h"

namespace vorlo::cli {

namespace {

// The parts of a public address that the listing needs; path, query and fragment are checked or
// cut but not kept. An empty host means the text had no authority.
struct PublicURL {
  std::string scheme;  // lower case
  std::string host;    // without port and brackets
  // Digits only; empty when the URL names no port or ends the host with a bare ":".
  std::string port;
  bool has_user = false;
};

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that passed IsHex. Setting bit 0x20 folds upper case to lower: "F" becomes
// "f", and 5 + 10 gives 15.
int HexValue(char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// Every "%" starts a two-digit hexadecimal escape.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text: "%41" passes, "%4" does not.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// s with its escapes decoded; s must have valid escapes.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. Output is not scanned again, so "%2541" becomes
      // "%41".
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool ValidOptionalPort(std::string_view p) {
  // No port at all and a bare ":" are both accepted; ":80a" is not.
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  return std::all_of(p.begin() + 1, p.end(), IsDigit);
}

bool ValidHostChars(std::string_view h) {
  for (size_t i = 0; i < h.size(); i++) {
    const char c = h[i];
    // Bytes from 0x80 up pass, so a host name written in UTF-8 is accepted.
    if (static_cast<unsigned char>(c) >= 0x80 || IsAlpha(c) || IsDigit(c)) continue;
    if (c == '%') {
      if (i + 2 >= h.size() || !IsHex(h[i + 1]) || !IsHex(h[i + 2])) return false;
      i += 2;
      continue;
    }
    // Colons are in the set because an IPv6 address arrives here with its brackets already
    // removed.
    if (std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A URL parser with the usual rules for what a public address may look like; nullopt when it
// does not parse. Percent-escapes must be well formed in the path and the fragment; in the host
// they are decoded.
std::optional<PublicURL> ParsePublicURL(std::string_view raw) {
  for (const char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  // The fragment goes first, so that a "?", "/" or "@" inside it cannot be taken for a delimiter.
  if (const size_t hash = raw.find('#'); hash != std::string_view::npos) {
    if (!ValidEscapes(raw.substr(hash + 1))) return std::nullopt;
    raw = raw.substr(0, hash);
  }
  PublicURL u;
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); i++) {
    const char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.scheme = ToLowerASCII(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with("//")) {  // no authority: no host
    if (!ValidEscapes(rest)) return std::nullopt;
    return u;
  }
  std::string_view authority = rest.substr(2);
  if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
    if (!ValidEscapes(authority.substr(slash))) return std::nullopt;
    authority = authority.substr(0, slash);
  }
  // The last "@" separates the user part: "a@b@h" leaves host h.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_user = true;
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port_part;
  // Brackets come first because the address inside has colons of its own: "[::1]:8080" has its "]"
  // at index 4, giving port part ":8080" and host "::1".
  if (host.starts_with("[")) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port_part = host.substr(close + 1);
    if (!ValidOptionalPort(port_part)) return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port_part = host.substr(colon);
    if (!ValidOptionalPort(port_part)) return std::nullopt;
    host = host.substr(0, colon);
  }
  // Checked before decoding because Unescape relies on well-formed escapes. The decoded host can
  // therefore hold other bytes, which the listing filters when printing.
  if (!ValidHostChars(host)) return std::nullopt;
  u.host = Unescape(host);
  if (!port_part.empty()) u.port = std::string(port_part.substr(1));
  return u;
}

}  // namespace

std::string filterTerminalText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      // Replaces one bad byte and moves on by one, so decoding can resume at the next valid
      // character.
      AppendRune(out, 0xFFFD);
      i += 1;
      continue;
    }
    // Drops 0x00 to 0x1F and 0x7F to 0x9F. An escape sequence loses its ESC and shows as plain
    // text such as "[31m"; newlines go too, so a value cannot add lines to the listing.
    if (!(r <= 0x1F || (r >= 0x7F && r <= 0x9F))) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

Result<std::vector<std::string>> lookupHost(const Context& ctx, const std::string& host) {
  // A system lookup cannot be interrupted: it runs on a thread of its own and is abandoned when
  // the context ends first.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string err;
    std::vector<std::string> addrs;
  };
  // Shared ownership, because the detached thread may still be running after this function has
  // returned.
  auto st = std::make_shared<State>();
  std::thread([st, host] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    // Resolves without holding the mutex, so the waiter can give up meanwhile. The error_code form
    // matters: an exception escaping this thread would end the process.
    const auto results = resolver.resolve(host, "", boost::asio::ip::resolver_base::flags(), ec);
    std::vector<std::string> addrs;
    if (!ec) {
      for (const auto& entry : results) {
        std::string a = entry.endpoint().address().to_string();
        // Drops repeated addresses and keeps the resolver's order.
        if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(std::move(a));
      }
    }
    std::lock_guard l(st->mu);
    if (ec) st->err = ec.message();
    st->addrs = std::move(addrs);
    st->done = true;
    st->cv.notify_all();
  }).detach();

  // Taking the mutex before notifying prevents a lost wake-up between the waiter's test and its
  // sleep. Declared before the lock below, so it is destroyed after that lock is released.
  auto reg = ctx.OnCancel([st] {
    std::lock_guard l(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock l(st->mu);
  st->cv.wait(l, [&] { return st->done || ctx.Done(); });
  // Tests done first, so a result that arrives together with the cancellation is still used.
  if (!st->done) return Errorf("lookup %s: %v", host, ctx.Err());
  if (!st->err.empty()) return Errorf("lookup %s: %s", host, st->err);
  return st->addrs;
}

void printTunnelEndpoints(const Context& ctx, std::ostream& out, const runner::HandshakeResponse& resp,
                          const LookupFn& lookup) {
  out << "\n隧道访问信息 / Tunnel access information:\n";
  // The budget starts here and covers the whole loop: if the first host uses it up, later hosts
  // are listed without addresses.
  const Context lookup_ctx = ctx.WithTimeout(std::chrono::seconds(2));
  std::map<std::string, std::vector<std::string>> cache;
  for (const auto& p : resp.Proxies) {
    // Falls back to Name when there is no display name.
    const std::string& name = p.DisplayName.empty() ? p.Name : p.DisplayName;
    out << "\n[" << ToUpperASCII(filterTerminalText(p.Type)) << "] " << filterTerminalText(name) << "\n";
    out << "  本地服务 / Local service: " << filterTerminalText(p.LocalAddr) << "\n";
    const auto u = ParsePublicURL(p.PublicURL);
    // Only plain tcp, http and https addresses with a host are shown; one with a user part is
    // refused, which keeps a name or password off the screen.
    if (!u || u->host.empty() || (u->scheme != "tcp" && u->scheme != "https" && u->scheme != "http") ||
        u->has_user) {
      out << "  公网地址暂不可用 / Public address unavailable; reconnect after the server is updated.\n";
      continue;
    }
    std::string port = u->port;
    if (port.empty() && u->scheme == "http") port = "80";
    if (port.empty() && u->scheme == "https") port = "443";
    out << "  公网地址 / Public URL: " << filterTerminalText(p.PublicURL) << "\n";
    out << "  公网主机 / Public host: " << filterTerminalText(u->host) << "\n";
    // Needs no filtering, since the parser lets only digits through.
    out << "  公网端口 / Public port: " << port << "\n";
    std::vector<std::string> addrs;
    if (auto hit = cache.find(u->host); hit != cache.end()) {
      addrs = hit->second;
    } else if (lookup) {
      auto found = lookup(lookup_ctx, u->host);
      // A failed lookup is not an error of the listing; the address line is just left out.
      if (found) addrs = *found;
      // Failures are stored too, as an empty list, so a host shared by several tunnels is not
      // tried again.
      cache[u->host] = addrs;
    }
    if (!addrs.empty()) out << "  当前解析 IP / Resolved IP: " << filterTerminalText(Join(addrs, ", ")) << "\n";
    if (u->scheme == "tcp") {
      out << "  使用对应服务的客户端连接上述主机和端口（例如 SSH、远程桌面或数据库客户端）。\n";
    } else {
      out << "  在浏览器打开上述公网地址；请使用域名访问。\n";
    }
  }
  // Ends the timed context as soon as the loop is done instead of leaving it to run out.
  lookup_ctx.Cancel();
  out << "\n以上为分配的访问入口；隧道启动成功后可用。请保持客户端运行，按 Ctrl+C 停止。\n";
}

}  // namespace vorlo::cli
