// Device login and one-time code redemption.
#include "vorlo/agent/device.h"

#include <openssl/evp.h>

#include "base/filepath.h"
#include "base/format.h"
#include "base/http_client.h"
#include "base/service_settings.h"
#include "base/strings.h"
#include "vorlo/agent/serve.h"

namespace vorlo::agent {

namespace {

// Joined to the base URL as plain text, so the leading slash is needed, and a base URL that ends
// in a slash would yield a double one.
constexpr std::string_view kStartPath = "/api/agent/device/start";
constexpr std::string_view kPollPath = "/api/agent/device/poll";
constexpr std::string_view kRedeemPath = "/api/agent/redeem";
// What the pending answer tells the caller; the service's own spacing, whatever our timers say.
constexpr int kPollIntervalSeconds = 5;

// A URL that a request can be made for: "http://" or "https://", a host, and nothing that no URL
// may hold (white space, control characters).
bool buildableURL(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  const std::string scheme = ToLowerASCII(url.substr(0, sep));
  for (char c : scheme) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
      return false;
    }
  }
  // The unsigned type matters: bytes from 0x80 up would be negative as signed char and fail the
  // first test, whereas here they pass.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  const std::string_view rest = url.substr(sep + 3);
  return !rest.empty() && rest[0] != '/';
}

Result<HttpResponse> post(const Context& ctx, milliseconds timeout, const std::string& url,
                          const Object& request) {
  auto body = json::Marshal(request);
  if (!body) return body.error();
  HttpClient client(HttpClientOptions{.timeout = timeout,
                                      .proxy_from_environment = true,
                                      .max_redirects = 0,
                                      .truncate_body_bytes = kMaxAnswerBytes});
  return client.Do(ctx, HttpRequest{"POST", url, {{"Content-Type", "application/json"}}, *body});
}

// The token is left out on purpose of the answer, because this object goes to the command's output
// and the token is a credential.
Object authorizedAnswer(const Profile& p) {
  return Object{{"expires_at", boost::json::value(p.expires_at.FormatRFC3339())},
                {"state", boost::json::value("authorized")},
                {"tunnel_id", boost::json::value(p.tunnel_id)}};
}

Result<void> printAuthorized(std::ostream& out, const Profile& p) {
  // FormatRFC3339 has no way to report a failure, so a time that cannot be written is caught here,
  // before any output.
  if (auto text = p.expires_at.MarshalRFC3339(); !text) return text.error();
  return printJSON(out, authorizedAnswer(p));
}

Result<void> printPending(std::ostream& out, const deviceLoginState& st) {
  if (auto text = st.expires_at.MarshalRFC3339(); !text) return text.error();
  // Only the user code and the link are shown; device_code and exchange_key are secrets and stay
  // in the state file.
  Object answer{{"expires_at", boost::json::value(st.expires_at.FormatRFC3339())},
                {"interval", boost::json::value(kPollIntervalSeconds)},
                {"next_command", boost::json::value("vorlo agent login --wait --json")},
                {"state", boost::json::value("authorization_pending")},
                {"user_code", boost::json::value(st.user_code)},
                {"verification_uri_complete", boost::json::value(st.verification_uri_complete)}};
  return printJSON(out, answer);
}

// A profile the service handed out must name a tunnel canonically, carry a token and be valid.
bool completeProfile(const Profile& p, const Time& now) {
  // The ID becomes part of a file name, so callers run this check before they build the profile
  // path. A profile that expires exactly now is already refused.
  return validID(p.tunnel_id) && !p.token.empty() && p.expires_at.After(now);
}

// The stored profile of a tunnel when it is readable and still valid.
std::optional<Profile> validStoredProfile(const std::string& dir, const std::string& id,
                                          const Time& now) {
  if (!validID(id)) return std::nullopt;
  Profile p;
  // A missing file and an unreadable one both count as no profile, so the caller goes on to ask
  // the service instead of failing.
  if (!readJSON(profilePath(dir, id), p)) return std::nullopt;
  if (p.token.empty() || !p.expires_at.After(now)) return std::nullopt;
  return p;
}

bool tunnelRunning(const std::string& dir, const std::string& id, const Env& env) {
  Profile only;
  only.tunnel_id = id;
  // A process that reports "connecting" or "error" still counts as running; status gives "stopped"
  // when nobody answers for this tunnel.
  return status(dir, only, env).state != "stopped";
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    // High half first, so the byte 0x3f becomes "3f"; the 32 digest bytes give 64 characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string machineLabel(const Env& env) {
  // An absent or failing host name lookup gives an empty label, so it never blocks a login or a
  // redemption.
  if (!env.hostName) return "";
  auto name = env.hostName();
  if (!name) return "";
  std::string label = std::move(*name);
  if (label.size() > 64) label.resize(64);
  return label;
}

// Any HTTP status is a success here and is left to the caller to judge; an error means that the
// URL was unusable or no answer came.
Result<int> devicePostRaw(const Context& ctx, const Env& env, const std::string& baseURL,
                          std::string_view path, const Object& request, std::string* body) {
  const std::string url = baseURL + std::string(path);
  if (!buildableURL(url)) return Error::New("invalid service URL");
  auto resp = post(ctx, env.timing.deviceRequestTimeout, url, request);
  if (!resp) return Error::New("device authorization network error; retry login on this machine");
  if (body != nullptr) *body = std::move(resp->body);
  return resp->status;
}

// Resumes whatever the state file holds: a finished login is answered from its profile, a pending
// one keeps its codes, and otherwise new codes are made. The lock is held until return, through
// the whole wait too, so a second login fails at once.
Result<void> deviceLogin(const Context& ctx, const std::string& dir, std::ostream& out,
                         const std::string& baseURL, bool wait, bool fresh, const Env& env) {
  auto lock = lockFile(filepath::Join({dir, "device-login.lock"}));
  if (!lock) return Error::New("device login already running; retry shortly");

  const std::string statePath = filepath::Join({dir, "device-login.json"});
  deviceLoginState st;
  if (auto r = readJSON(statePath, st); !r) {
    // Only a missing file means a first login. Any other read error stops here, since going on
    // would overwrite the codes of a login that may still be pending.
    if (!isMissing(r.error())) return Error::New("cannot read device login state");
    st = {};
  }

  // A finished login answers from its profile for as long as that is valid.
  if (!fresh && !st.tunnel_id.empty()) {
    if (auto p = validStoredProfile(dir, st.tunnel_id, env.now())) return printAuthorized(out, *p);
  }

  // An unset expiry means that the start was never answered. Without the IsZero test it would look
  // expired, and the codes would be replaced instead of sent again.
  const bool expired = !st.expires_at.IsZero() && !st.expires_at.After(env.now());
  if (fresh || st.device_code.empty() || expired) {
    // Clearing the whole state also empties verification_uri_complete, which makes the block below
    // send a new start.
    st = deviceLoginState{};
    st.device_code = secret();
    st.exchange_key = secret();
    // Saved before the request goes out, so that if the answer is lost the next run repeats the
    // start with the same codes.
    if (auto r = writeJSON(statePath, st); !r) return r;
  }

  // A start that never got through is retried with the same codes.
  if (st.verification_uri_complete.empty()) {
    deviceStartResponse started;
    Object req{{"device_code", boost::json::value(st.device_code)},
               {"exchange_key", boost::json::value(st.exchange_key)},
               {"label", boost::json::value(machineLabel(env))}};
    auto code = devicePost(ctx, env, baseURL, kStartPath, req, &started);
    if (!code) return code.error();
    if (*code != 200) {
      return Errorf(
          "device login start failed (HTTP %d); retry, or use --new for an expired request", *code);
    }
    // Nothing has been stored from the answer yet, so after this error the next run sends the
    // start again.
    if (started.user_code.empty() || started.verification_uri_complete.empty() ||
        !started.expires_at.After(env.now())) {
      return Error::New("incomplete device login response");
    }
    st.user_code = started.user_code;
    st.verification_uri_complete = started.verification_uri_complete;
    st.expires_at = started.expires_at;
    if (auto r = writeJSON(statePath, st); !r) return r;
  }

  if (!wait) return printPending(out, st);

  const Time deadline = env.now().Add(env.timing.deviceWait);
  while (env.now().Before(deadline)) {
    const Time now = env.now();
    if (!st.expires_at.After(now))
      return Error::New("device authorization expired; run login --new");
    // next_poll is kept in the state file, so the spacing between polls also holds across separate
    // runs of the command.
    if (st.next_poll.After(now)) {
      if (st.next_poll.After(deadline)) break;  // the next poll would fall after the wait
      // Rounding up avoids waking early: 1.2 ms left becomes a sleep of 2 ms. A poll due exactly
      // at the deadline is still made, as the loop condition is not tested again after the sleep.
      if (env.sleep(ctx, std::chrono::ceil<milliseconds>(st.next_poll.Sub(now)))) return ctx.Err();
    }
    // Stored before the request, so a poll that fails or is interrupted still counts and an
    // immediate rerun has to wait its turn.
    st.next_poll = env.now().Add(env.timing.devicePollInterval);
    if (auto r = writeJSON(statePath, st); !r) return r;

    Profile p;
    Object req{{"device_code", boost::json::value(st.device_code)},
               {"exchange_key", boost::json::value(st.exchange_key)}};
    auto code = devicePost(ctx, env, baseURL, kPollPath, req, &p);
    if (!code) return code.error();
    switch (*code) {
      case 200: {
        if (!completeProfile(p, env.now()))
          return Error::New("incomplete device authorization response");
        Profile existing;
        const std::string path = profilePath(dir, p.tunnel_id);
        // An equal token means that this profile is already stored, so neither the running check
        // nor the write is needed. An unreadable file counts as different and is replaced.
        const bool same = readJSON(path, existing) && existing.token == p.token;
        if (!same) {
          if (tunnelRunning(dir, p.tunnel_id, env)) {
            return Error::New(
                "this tunnel is already running locally; stop it before replacing authorization");
          }
          if (auto r = writeJSON(path, p); !r) return r;
        }
        // The state names the tunnel only after its profile is on disk. If the run ends between
        // the two writes, the next one polls again with the same codes.
        st.tunnel_id = p.tunnel_id;
        if (auto r = writeJSON(statePath, st); !r) return r;
        return printAuthorized(out, p);
      }
      case 202:
      case 429:
        // Counted anew from the arrival of the answer, so a slow request does not shorten the
        // pause before the next poll.
        st.next_poll = env.now().Add(env.timing.devicePollInterval);
        if (auto r = writeJSON(statePath, st); !r) return r;
        continue;
      case 403:
        return Error::New(
            "authorization denied, credential revoked, or tunnel unavailable; check the dashboard "
            "and run login --new when ready");
      case 410:
        return Error::New("device authorization expired; run login --new");
      default:
        return Errorf("device authorization failed (HTTP %d); retry login --wait", *code);
    }
  }
  // Running out of waiting time is no error: the codes stay stored, and a later run with --wait
  // carries on from them.
  return printPending(out, st);
}

// Trades a one-time code for a profile. The lock and the record belong to one code, so different
// codes can be redeemed side by side while a second attempt at the same code fails at once.
Result<void> redeem(const Context& ctx, const std::string& dir, std::istream& in, std::ostream& out,
                    const std::string& baseURL, const Env& env) {
  std::string input(kMaxCodeInput, '\0');
  in.read(input.data(), static_cast<std::streamsize>(input.size()));
  // Input shorter than the buffer sets the end and fail flags, which is normal here; only the bad
  // flag means a real read error. gcount then gives the true length.
  if (in.bad()) return Error::New("read code: input error");
  input.resize(static_cast<size_t>(in.gcount()));
  const std::string code(TrimSpace(input));
  if (code.size() != kBootstrapCodeLength || !code.starts_with(kBootstrapCodePrefix)) {
    return Error::New("invalid authorization code");
  }

  // The file name carries the hash, so the code itself is not written to the directory.
  const std::string recordPath = filepath::Join({dir, "exchange-" + sha256Hex(code) + ".json"});
  auto lock = lockFile(recordPath + ".lock");
  if (!lock) return Error::New("exchange already running; retry shortly");

  // One exchange key per code and machine, sent again on every retry of the same code.
  exchangeRecord record;
  if (auto r = readJSON(recordPath, record); !r) {
    if (!isMissing(r.error())) return r;
    record = exchangeRecord{};
    record.key = secret();
    // The key must be on disk before the service sees it, or a lost answer could not be followed
    // by a retry with the same key.
    if (auto w = writeJSON(recordPath, record); !w) return w;
  }

  // A code redeemed earlier is answered locally. If its profile has expired or gone, the request
  // is made again with the stored key.
  if (!record.tunnel_id.empty()) {
    if (auto p = validStoredProfile(dir, record.tunnel_id, env.now()))
      return printAuthorized(out, *p);
  }

  const std::string url = baseURL + std::string(kRedeemPath);
  if (!buildableURL(url)) return Errorf("parse %q: invalid URL", url);
  Object req{{"code", boost::json::value(code)},
             {"exchange_key", boost::json::value(record.key)},
             {"label", boost::json::value(machineLabel(env))}};
  auto resp = post(ctx, env.timing.redeemRequestTimeout, url, req);
  if (!resp) return Error::New("authorization request failed; retry the same code on this device");
  if (resp->status == 401) {
    return Error::New(
        "authorization code expired, revoked, or used on another device; generate a new code");
  }
  if (resp->status != 200) {
    return Errorf("authorization failed (HTTP %d); retry or check the dashboard", resp->status);
  }
  Profile p;
  if (!json::DecodeFirst(resp->body, p)) return Error::New("invalid authorization response; retry");
  if (!completeProfile(p, env.now())) return Error::New("incomplete authorization response");
  // Unlike deviceLogin, this refuses even an unchanged token while the tunnel runs. The record
  // keeps its key, so the same code can be tried again after a stop.
  if (tunnelRunning(dir, p.tunnel_id, env)) {
    return Error::New(
        "this tunnel is already running locally; stop it before replacing its authorization");
  }
  // Profile first, then the record, so that a record naming a tunnel implies that its profile was
  // written.
  if (auto r = writeJSON(profilePath(dir, p.tunnel_id), p); !r) return r;
  record.tunnel_id = p.tunnel_id;
  if (auto r = writeJSON(recordPath, record); !r) return r;
  return printAuthorized(out, p);
}

}  // namespace vorlo::agent
