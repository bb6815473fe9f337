// Client of the service's account, tunnel and client-token API (JSON over HTTPS).
//
// Sign-in is cookie based: Login fills the client's in-memory cookie store and every later request
// of the same Client sends those cookies; nothing is written to disk, so a sign-in lasts as long as
// the Client. Non-2xx answers become an APIError ("<status> <message>"), where the message is the
// "error" member of a JSON error body or else the whole trimmed body. Nothing is retried.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/time.h"

namespace vorlo::api {

// Whole-request time-out of every request: connecting, sending and reading the complete answer.
inline constexpr std::chrono::milliseconds kRequestTimeout{30000};

// A non-2xx answer. Found on any error of this client with err.As<APIError>().
struct APIError {
  int Status = 0;
  std::string Message;

  std::string Text() const { return Sprintf("%d %s", Status, Message); }
};

// Body of POST /api/tunnels. Empty name and subdomain are left out.
struct CreateTunnelRequest {
  std::string Type;
  std::string Name;
  std::string Subdomain;
  std::string LocalAddr;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("type", &CreateTunnelRequest::Type),
                           json::Field("name", &CreateTunnelRequest::Name, json::kOmitEmpty),
                           json::Field("subdomain", &CreateTunnelRequest::Subdomain, json::kOmitEmpty),
                           json::Field("local_addr", &CreateTunnelRequest::LocalAddr));
  }
};

struct Tunnel {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Subdomain;
  int64_t RemotePort = 0;
  int64_t PublicPort = 0;
  std::string LocalAddr;
  std::string Status;
  std::string LeaseStatus;
  Time ExpiresAt;
  std::optional<Time> ReleaseAfter;
  std::optional<Time> SuspendedAt;
  std::optional<Time> ReleasedAt;
  bool Runnable = false;
  std::string PublicURL;
  std::string CreatedAt;  // as the service sends it

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("id", &Tunnel::ID), json::Field("name", &Tunnel::Name),
        json::Field("type", &Tunnel::Type), json::Field("subdomain", &Tunnel::Subdomain),
        json::Field("remote_port", &Tunnel::RemotePort), json::Field("public_port", &Tunnel::PublicPort),
        json::Field("local_addr", &Tunnel::LocalAddr), json::Field("status", &Tunnel::Status),
        json::Field("lease_status", &Tunnel::LeaseStatus), json::Field("expires_at", &Tunnel::ExpiresAt),
        json::Field("release_after", &Tunnel::ReleaseAfter),
        json::Field("suspended_at", &Tunnel::SuspendedAt),
        json::Field("released_at", &Tunnel::ReleasedAt), json::Field("runnable", &Tunnel::Runnable),
        json::Field("public_url", &Tunnel::PublicURL), json::Field("created_at", &Tunnel::CreatedAt));
  }
};

// A client token as created; Plaintext is the secret, present only in the create answer.
struct Token {
  std::string ID;
  std::string Label;
  std::string Plaintext;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &Token::ID), json::Field("label", &Token::Label),
                           json::Field("token", &Token::Plaintext));
  }
};

// The signed-in account. The limits are JSON strings; a number there fails the decode.
struct Me {
  std::string ID;
  std::string Email;
  std::string Role;
  std::string Plan;
  std::string PlanName;
  std::string TunnelLimit;
  std::string TunnelUsed;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &Me::ID), json::Field("email", &Me::Email),
                           json::Field("role", &Me::Role), json::Field("plan", &Me::Plan),
                           json::Field("plan_name", &Me::PlanName),
                           json::Field("tunnel_limit", &Me::TunnelLimit),
                           json::Field("tunnel_used", &Me::TunnelUsed));
  }
};

// Real-name verification state of the account.
struct Verification {
  std::string Status;
  std::string Provider;
  std::string IDNumberMasked;
  std::string RealNameMasked;
  std::string MobileMasked;
  std::vector<std::string> Providers;
  bool HasPaidOrder = false;
  std::string CertifyURL;
  std::string VerifiedAt;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("status", &Verification::Status),
                           json::Field("provider", &Verification::Provider),
                           json::Field("id_number_masked", &Verification::IDNumberMasked),
                           json::Field("real_name_masked", &Verification::RealNameMasked),
                           json::Field("mobile_masked", &Verification::MobileMasked),
                           json::Field("providers", &Verification::Providers),
                           json::Field("has_paid_order", &Verification::HasPaidOrder),
                           json::Field("certify_url", &Verification::CertifyURL),
                           json::Field("verified_at", &Verification::VerifiedAt));
  }
};

struct ReleaseArtifact {
  std::string URL;
  std::string SHA256;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("url", &ReleaseArtifact::URL),
                           json::Field("sha256", &ReleaseArtifact::SHA256));
  }
};

// The latest client release.
struct ReleaseManifest {
  std::string Version;
  std::string Notes;
  std::string Published;
  std::map<std::string, ReleaseArtifact> Platforms;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("version", &ReleaseManifest::Version),
                           json::Field("notes", &ReleaseManifest::Notes),
                           json::Field("published_at", &ReleaseManifest::Published),
                           json::Field("platforms", &ReleaseManifest::Platforms));
  }
};

// The error of a non-2xx answer: the "error" member of a JSON object body when it is a non-empty
// text, else the whole body without surrounding white space.
Error decodeServerErr(int status, std::string_view body);

class Client {
 public:
  // baseURL loses every trailing "/". Never fails: a bad URL shows in the first request.
  explicit Client(std::string_view baseURL, std::chrono::milliseconds timeout = kRequestTimeout);

  const std::string& BaseURL() const { return baseURL_; }

  Result<void> Login(const Context& ctx, const std::string& email, const std::string& password);
  Result<Me> CurrentUser(const Context& ctx);
  Result<void> Logout(const Context& ctx);
  Result<std::vector<Tunnel>> ListTunnels(const Context& ctx);
  Result<Tunnel> CreateTunnel(const Context& ctx, const CreateTunnelRequest& req);
  // The IDs are appended to the path as they are.
  Result<void> DeleteTunnel(const Context& ctx, const std::string& id);
  Result<Token> CreateToken(const Context& ctx, const std::string& label);
  Result<void> DeleteToken(const Context& ctx, const std::string& id);
  Result<Verification> VerificationStatus(const Context& ctx);
  Result<ReleaseManifest> LatestRelease(const Context& ctx);

  // One exchange: the request record (if any) as compact JSON, the answer's first JSON value into
  // the destination (if any) on 2xx, decodeServerErr otherwise. Req/Dst may be std::nullptr_t.
  template <class Req, class Dst>
  Result<void> doJSON(const Context& ctx, std::string_view method, std::string_view path,
                      const Req* request, Dst* destination);

 private:
  // Sends one request; the body is sent (with its Content-Type) only when present.
  Result<HttpResponse> send(const Context& ctx, std::string_view method, std::string_view path,
                            const std::optional<std::string>& body);

  std::string baseURL_;
  std::unique_ptr<HttpClient> httpClient_;
};

// A Client for baseURL with the standard 30-second time-out.
std::unique_ptr<Client> New(std::string_view baseURL);

template <class Req, class Dst>
Result<void> Client::doJSON(const Context& ctx, std::string_view method, std::string_view path,
                            const Req* request, Dst* destination) {
  std::optional<std::string> body;
  if constexpr (!std::is_same_v<Req, std::nullptr_t>) {
    if (request != nullptr) {
      auto encoded = json::Marshal(*request);
      if (!encoded) return Wrapf("marshal %s: %w", path, encoded.error());
      body = std::move(*encoded);
    }
  }
  auto resp = send(ctx, method, path, body);
  if (!resp) return resp.error();
  if (resp->status >= 200 && resp->status <= 299) {
    if constexpr (!std::is_same_v<Dst, std::nullptr_t>) {
      if (destination != nullptr) return json::DecodeFirst(resp->body, *destination);
    }
    return {};
  }
  return decodeServerErr(resp->status, resp->body);
}

}  // namespace vorlo::api
