/*
 * Turns fault specs into Fault records and hands them out one use at a time. A single table ties
 * each kind to its spec name and default message, so parsing and describing share the same
 * spelling. ParseFault builds a record from text, and FaultSet keeps records in insertion order
 * until Take uses them up.
 */
#include "faults.h"

#include <cstdlib>

namespace devservice {

namespace {

struct KindName {
  FaultKind kind;
  const char* name;
  const char* default_text;
};

constexpr KindName kKinds[] = {
    {FaultKind::kLoginRefuse, "login-refuse", "login refused by the server"},
    {FaultKind::kLoginSilent, "login-silent", ""},
    {FaultKind::kProxyRefuse, "proxy-refuse", "proxy refused by the server"},
    {FaultKind::kCloseControl, "close-control", ""},
    {FaultKind::kCloseSession, "close-session", ""},
    {FaultKind::kPongError, "pong-error", "heartbeat refused by the server"},
    {FaultKind::kWorkConnError, "workconn-error", "work connection refused by the server"},
    {FaultKind::kHandshakeDelay, "handshake-delay", ""},
};

bool ParseNumber(const std::string& s, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The end check rejects trailing characters, so "5s" fails instead of being read as 5.
  if (end == nullptr || *end != '\0' || v < 0 || v > 86400) return false;
  *out = v;
  return true;
}

}  // namespace

std::string FaultKindName(FaultKind k) {
  for (const auto& e : kKinds) {
    if (e.kind == k) return e.name;
  }
  return "unknown";
}

std::optional<Fault> ParseFault(const std::string& spec, std::string* error) {
  size_t comma = spec.find(',');
  std::string kind = spec.substr(0, comma);
  const KindName* found = nullptr;
  for (const auto& e : kKinds) {
    if (kind == e.name) found = &e;
  }
  if (found == nullptr) {
    *error = "unknown fault kind \"" + kind + "\"";
    return std::nullopt;
  }
  // The table's message stands unless a text= option replaces it; the other fields keep the
  // defaults from Fault.
  Fault f{found->kind, found->default_text};
  std::string rest = comma == std::string::npos ? "" : spec.substr(comma + 1);
  while (!rest.empty()) {
    // Tested before splitting at a comma, so a message may contain commas:
    // "login-refuse,times=2,text=a,b" gives times 2 and text "a,b".
    if (rest.rfind("text=", 0) == 0) {
      f.text = rest.substr(5);
      break;
    }
    size_t next = rest.find(',');
    std::string opt = rest.substr(0, next);
    rest = next == std::string::npos ? "" : rest.substr(next + 1);
    size_t eq = opt.find('=');
    std::string key = opt.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : opt.substr(eq + 1);
    double num = 0;
    // An option that fails its own condition ends in the error branch, such as proxy= on another
    // kind or times=1.5.
    if (key == "proxy" && found->kind == FaultKind::kProxyRefuse && !value.empty()) {
      f.proxy = value;
    } else if (key == "after" && ParseNumber(value, &num)) {
      f.after = num;
    } else if (key == "times" && ParseNumber(value, &num) && num == static_cast<int>(num)) {
      f.times = static_cast<int>(num);
    } else {
      *error = "bad fault option \"" + opt + "\" in \"" + spec + "\"";
      return std::nullopt;
    }
  }
  return f;
}

std::string DescribeFault(const Fault& f) {
  std::string s = FaultKindName(f.kind);
  if (!f.proxy.empty()) s += ",proxy=" + f.proxy;
  if (f.after > 0) s += ",after=" + std::to_string(f.after);
  s += ",times=" + std::to_string(f.times);
  // Text goes last because ParseFault reads everything after text= as the message.
  if (!f.text.empty()) s += ",text=" + f.text;
  return s;
}

std::optional<Fault> FaultSet::Take(FaultKind kind, const std::string& proxy) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->kind != kind) continue;
    if (kind == FaultKind::kProxyRefuse && !it->proxy.empty() && it->proxy != proxy) continue;
    // Copied first because erase invalidates the iterator. The copy holds the count before this
    // use: times=2 returns 2 and leaves 1, and the next call removes the entry. An entry with
    // times 0 stays and keeps matching ahead of later ones.
    Fault f = *it;
    if (it->times == 1) {
      faults_.erase(it);
    } else if (it->times > 1) {
      --it->times;
    }
    return f;
  }
  return std::nullopt;
}

}  // namespace devservice
