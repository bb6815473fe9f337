// Injected faults: one-shot (or counted) misbehaviours of the tunnel server and the API, set by
// --fault at start or through the dev-only HTTP endpoint at run time.
//
// SPEC is a kind followed by comma-separated options:
//   login-refuse[,text=T]            answer the next Login with LoginResp error T
//   login-silent                     read the next Login and never answer it
//   proxy-refuse[,proxy=N][,text=T]  answer the next NewProxy (of proxy N) with error T
//   close-control[,after=S]          close the control stream S seconds after login
//   close-session[,after=S]          close the whole connection S seconds after login
//   pong-error[,text=T]              answer the next Ping with a Pong carrying error T
//   workconn-error[,text=T]          send the next StartWorkConn with error T
//   handshake-delay[,after=S]        hold the next handshake answer S seconds
// Every kind takes times=N (default 1; 0 means every time). "text=" takes the rest of the argument.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace devservice {

enum class FaultKind {
  kLoginRefuse,
  kLoginSilent,
  kProxyRefuse,
  kCloseControl,
  kCloseSession,
  kPongError,
  kWorkConnError,
  kHandshakeDelay,
};

struct Fault {
  FaultKind kind;
  std::string text;
  std::string proxy;   // proxy-refuse only: empty matches every proxy
  double after = 0;    // seconds
  int times = 1;       // remaining uses; 0 = unlimited
};

std::optional<Fault> ParseFault(const std::string& spec, std::string* error);
std::string FaultKindName(FaultKind k);
std::string DescribeFault(const Fault& f);

// The pending faults. Used from the service's single thread only.
class FaultSet {
 public:
  void Add(Fault f) { faults_.push_back(std::move(f)); }
  void Clear() { faults_.clear(); }
  // Takes one use of the first fault of this kind (and proxy, for proxy-refuse).
  std::optional<Fault> Take(FaultKind kind, const std::string& proxy = "");
  const std::vector<Fault>& All() const { return faults_; }

 private:
  std::vector<Fault> faults_;
};

}  // namespace devservice
