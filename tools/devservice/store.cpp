/*
 * Holds the service's accounts, tunnels, client tokens, bootstrap codes, tunnel-server grants,
 * sign-in sessions and device logins in maps. Init must run first: it loads the state file, lays
 * the command-line seeds over it and saves the result. The methods that create or delete tunnels,
 * tokens, codes and grants then rewrite the whole file through Save, while sessions and device
 * logins are not written to it. Secrets of tokens, codes, grants and sessions are kept as SHA-256
 * hashes, and lookups hash what the caller presents. Returned pointers refer to map entries and
 * end with them.
 */
#include "store.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "port_reserve.h"

namespace devservice {

namespace json = boost::json;

namespace {

constexpr const char* kDefaultOwnerEmail = "dev@localhost";

// Ports for tcp tunnels are reserved on the host of the vhost listener. An address that cannot be
// split gives "", which ReserveTcpPort takes as every address.
std::string BindHost(const Options& o) {
  auto hp = kiv::SplitHostPortNumber(o.vhost_listen);
  return hp ? hp->host : "";
}

// A missing key and a value of another type both read as "", so Load needs no error path for
// single fields.
std::string Str(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Fractions and numbers beyond the int64 range are not int64 values in Boost.JSON, and read as 0
// like a missing key.
int64_t Int(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_int64() ? v->as_int64() : 0;
}

// Leaves the meaning of an absent time to the caller: Load puts in the present for a creation time
// and keeps a token without expiry.
std::optional<TimePoint> Time(const json::object& o, const char* key) {
  std::string s = Str(o, key);
  if (s.empty()) return std::nullopt;
  return ParseTime(s);
}

}  // namespace

// Finds an account by its exact email or creates it. It does not save; Init does that once after
// all seeds.
const User* Store::AddUser(const std::string& email, const std::string& password) {
  for (auto& [id, u] : users_) {
    if (u.email == email) {
      // A known account keeps its ID, and with it its tunnels and tokens; only the password is
      // replaced, under a new salt. An empty password leaves the old one in force.
      if (!password.empty()) {
        u.password_salt = RandomHex(16);
        u.password_hash = PasswordHash(password, u.password_salt);
      }
      return &u;
    }
  }
  // Without a password the hash stays empty, which CheckPassword treats as no password login at
  // all.
  User u{NewUUID(), email, "", ""};
  if (!password.empty()) {
    u.password_salt = RandomHex(16);
    u.password_hash = PasswordHash(password, u.password_salt);
  }
  auto [it, _] = users_.emplace(u.id, u);
  return &it->second;
}

// Returns "" on success, otherwise the reason. The early returns come before Save, so a rejected
// seed leaves the state file as it was.
std::string Store::Init() {
  if (!opts_.state_file.empty()) {
    std::string err = Load();
    if (!err.empty()) return err;
  }
  // Runs after Load, so passwords given on the command line replace the stored ones.
  for (const auto& u : opts_.users) AddUser(u.email, u.password);
  const User* owner = nullptr;
  if (!opts_.users.empty()) {
    for (auto& [id, u] : users_) {
      if (u.email == opts_.users.front().email) owner = &u;
    }
  } else if (!opts_.tunnels.empty() || !opts_.tokens.empty()) {
    // Seeds need an owner even when no --user is given. With neither tunnels nor tokens to seed,
    // `owner` stays null, and the two loops that dereference it have nothing to go through.
    owner = AddUser(kDefaultOwnerEmail, "");
  }
  for (const auto& s : opts_.tunnels) {
    for (const auto& [id, t] : tunnels_) {
      // Names must be unique per owner, subdomains across all owners. A tunnel with the same ID is
      // left out of both tests, because the seed is about to replace it.
      if (id != s.id && t.owner == owner->id && t.name == s.name) {
        return "tunnel name \"" + s.name + "\" is used twice";
      }
      if (id != s.id && !s.subdomain.empty() && t.subdomain == s.subdomain) {
        return "subdomain \"" + s.subdomain + "\" is used twice";
      }
    }
    Tunnel t;
    t.id = s.id;
    t.owner = owner->id;
    t.name = s.name;
    t.type = s.type;
    t.subdomain = s.subdomain;
    if (t.type == "http" && t.subdomain.empty()) {
      // Derives the subdomain from the name by lowering letters and turning everything but letters
      // and digits into '-': "My App" becomes "my-app".
      t.subdomain = s.name;
      std::transform(t.subdomain.begin(), t.subdomain.end(), t.subdomain.begin(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c))
                                             ? static_cast<char>(std::tolower(c)) : '-'; });
    }
    t.remote_port = s.remote_port;
    // Zero means the seed named no port. Reserving one now fixes the public port before anything
    // listens on it.
    if (t.type == "tcp" && t.remote_port == 0) t.remote_port = ReserveTcpPort(BindHost(opts_)).value_or(0);
    t.local_addr = s.local_addr;
    t.display = s.display;
    t.created_at = Clock::now();
    // Replaces a stored tunnel with this ID as a whole, including its creation time.
    tunnels_[t.id] = t;
  }
  for (const auto& secret : opts_.tokens) {
    std::string hash = Sha256Hex(secret);
    bool known = false;
    for (const auto& [id, t] : tokens_) known = known || t.hash == hash;
    // A token already loaded from the state file keeps its ID, to which stored grants refer
    // through token_id.
    if (known) continue;
    // The empty tunnel_id makes the token valid for all tunnels of its owner, as TokenCovers reads
    // it.
    ClientToken t{NewUUID(), owner->id, "seeded", hash, "", std::nullopt, Clock::now()};
    tokens_[t.id] = t;
  }
  for (const auto& c : opts_.codes) {
    // Same shape as NewCode produces: a prefix of 8 plus 52 characters.
    if (c.code.size() != 60 || c.code.rfind(opts_.bootstrap_prefix, 0) != 0) {
      return "--code must be 60 characters starting with " + opts_.bootstrap_prefix;
    }
    // Checked after the tunnels are seeded, so a code may name a seeded tunnel or a stored one.
    if (!tunnels_.count(c.tunnel_id)) return "--code names an unknown tunnel " + c.tunnel_id;
    std::string hash = Sha256Hex(c.code);
    // A code that is already known keeps its stored expiry, key_hash and token_id, so a restart
    // with the same flag does not renew it.
    if (!codes_.count(hash)) {
      codes_[hash] = BootstrapCode{hash, c.tunnel_id,
                                   Clock::now() + std::chrono::seconds(opts_.code_ttl_seconds)};
    }
  }
  Save();
  return "";
}

// Fills the maps from the state file. A missing file is a normal first start and returns ""; an
// empty or malformed one is an error.
std::string Store::Load() {
  std::ifstream in(opts_.state_file, std::ios::binary);
  if (!in) return "";  // no state yet
  std::stringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  json::value doc = json::parse(ss.str(), ec);
  if (ec || !doc.is_object()) return "state file " + opts_.state_file + " is not a JSON object";
  const auto& root = doc.as_object();
  // Runs `fn` on each object in the named array. A missing array and entries that are not objects
  // are passed over without an error.
  auto each = [&](const char* key, auto fn) {
    if (auto* a = root.if_contains(key); a && a->is_array()) {
      for (const auto& v : a->as_array()) {
        if (v.is_object()) fn(v.as_object());
      }
    }
  };
  each("users", [&](const json::object& o) {
    // Initialised by position, so the order here must follow the members of User: the salt comes
    // before the hash.
    User u{Str(o, "id"), Str(o, "email"), Str(o, "password_salt"), Str(o, "password_hash")};
    if (!u.id.empty()) users_[u.id] = u;
  });
  each("tunnels", [&](const json::object& o) {
    Tunnel t;
    t.id = Str(o, "id");
    t.owner = Str(o, "owner");
    t.name = Str(o, "name");
    t.type = Str(o, "type");
    t.subdomain = Str(o, "subdomain");
    t.remote_port = static_cast<int>(Int(o, "remote_port"));
    t.local_addr = Str(o, "local_addr");
    t.display = Str(o, "display");
    t.created_at = Time(o, "created_at").value_or(Clock::now());
    if (!t.id.empty()) tunnels_[t.id] = t;
  });
  each("tokens", [&](const json::object& o) {
    ClientToken t{Str(o, "id"), Str(o, "owner"), Str(o, "label"), Str(o, "hash"),
                  Str(o, "tunnel_id"), Time(o, "expires_at"),
                  Time(o, "created_at").value_or(Clock::now())};
    if (!t.id.empty()) tokens_[t.id] = t;
  });
  each("codes", [&](const json::object& o) {
    // A code without a readable expiry gets the clock's epoch, which counts as long expired,
    // rather than an endless life.
    BootstrapCode c{Str(o, "hash"), Str(o, "tunnel_id"),
                    Time(o, "expires_at").value_or(TimePoint{}), Str(o, "key_hash"),
                    Str(o, "token_id")};
    if (!c.hash.empty()) codes_[c.hash] = c;
  });
  // Tunnel-server tokens survive a restart, as a live client keeps logging in with its own.
  each("grants", [&](const json::object& o) {
    Grant g;
    g.token_id = Str(o, "token_id");
    if (auto* ids = o.if_contains("tunnel_ids"); ids && ids->is_array()) {
      for (const auto& id : ids->as_array()) {
        if (id.is_string()) g.tunnel_ids.emplace_back(id.as_string());
      }
    }
    std::string hash = Str(o, "hash");
    // The map key is the hash of the grant's secret, the form in which FindGrant searches.
    if (!hash.empty()) grants_[hash] = g;
  });
  return "";
}

// Writes the complete state each time. Keys must match those read by Load, as a renamed one would
// silently come back empty. Without a state file nothing is written and everything lives in memory
// only.
void Store::Save() {
  if (opts_.state_file.empty()) return;
  json::object root;
  json::array users, tunnels, tokens, codes;
  for (const auto& [id, u] : users_) {
    users.push_back(json::object{{"id", u.id}, {"email", u.email},
                                 {"password_salt", u.password_salt},
                                 {"password_hash", u.password_hash}});
  }
  for (const auto& [id, t] : tunnels_) {
    tunnels.push_back(json::object{{"id", t.id}, {"owner", t.owner}, {"name", t.name},
                                   {"type", t.type}, {"subdomain", t.subdomain},
                                   {"remote_port", t.remote_port}, {"local_addr", t.local_addr},
                                   {"display", t.display}, {"created_at", FormatTime(t.created_at)}});
  }
  for (const auto& [id, t] : tokens_) {
    json::object o{{"id", t.id}, {"owner", t.owner}, {"label", t.label}, {"hash", t.hash},
                   {"tunnel_id", t.tunnel_id}, {"created_at", FormatTime(t.created_at)}};
    // Left out when the token has no expiry, which Load reads back as none.
    if (t.expires_at) o["expires_at"] = FormatTime(*t.expires_at);
    tokens.push_back(std::move(o));
  }
  for (const auto& [h, c] : codes_) {
    codes.push_back(json::object{{"hash", c.hash}, {"tunnel_id", c.tunnel_id},
                                 {"expires_at", FormatTime(c.expires_at)},
                                 {"key_hash", c.key_hash}, {"token_id", c.token_id}});
  }
  root["users"] = std::move(users);
  root["tunnels"] = std::move(tunnels);
  root["tokens"] = std::move(tokens);
  root["codes"] = std::move(codes);
  json::array grants;
  for (const auto& [hash, g] : grants_) {
    json::array ids;
    for (const auto& id : g.tunnel_ids) ids.push_back(json::string(id));
    grants.push_back(json::object{{"hash", hash}, {"token_id", g.token_id}, {"tunnel_ids", ids}});
  }
  root["grants"] = std::move(grants);
  // A failed write is logged, not returned: callers carry on with the state in memory, and the
  // next Save tries again with all of it.
  if (auto err = vorlo::platform::WriteFileAtomic(opts_.state_file, json::serialize(root))) {
    LogError("cannot write state file", {{"path", opts_.state_file}, {"error", err.Message()}});
  }
}

const User* Store::CheckPassword(const std::string& email, const std::string& password) {
  for (const auto& [id, u] : users_) {
    if (u.email == email) {
      // An account made without a password, such as the default owner, is refused whatever is
      // entered.
      if (u.password_hash.empty()) return nullptr;
      return vorlo::ConstantTimeEqual(PasswordHash(password, u.password_salt), u.password_hash) ? &u : nullptr;
    }
  }
  // Spend the same work for unknown accounts.
  (void)PasswordHash(password, "0000000000000000");
  return nullptr;
}

// Hands out the plain cookie value once; the map keeps its hash with the user and a fixed end time
// that later use does not extend.
std::string Store::NewSession(const std::string& user_id) {
  std::string value = RandomHex(32);
  sessions_[Sha256Hex(value)] = {user_id,
                                 Clock::now() + std::chrono::seconds(opts_.session_ttl_seconds)};
  return value;
}

const User* Store::SessionUser(const std::string& cookie_value) {
  auto it = sessions_.find(Sha256Hex(cookie_value));
  if (it == sessions_.end()) return nullptr;
  // `<=` ends a session at the very instant of its expiry, so a lifetime of 0 gives sessions that
  // are never accepted. Expired entries are dropped only when someone presents them.
  if (it->second.second <= Clock::now()) {
    sessions_.erase(it);
    return nullptr;
  }
  return FindUser(it->second.first);
}

bool Store::EndSession(const std::string& cookie_value) {
  return sessions_.erase(Sha256Hex(cookie_value)) > 0;
}

const User* Store::FindUser(const std::string& id) const {
  auto it = users_.find(id);
  return it == users_.end() ? nullptr : &it->second;
}

// Oldest first. The ID settles equal creation times, which keeps the order stable between calls.
std::vector<const Tunnel*> Store::TunnelsOf(const std::string& owner) const {
  std::vector<const Tunnel*> out;
  for (const auto& [id, t] : tunnels_) {
    if (t.owner == owner) out.push_back(&t);
  }
  std::sort(out.begin(), out.end(), [](const Tunnel* a, const Tunnel* b) {
    return a->created_at != b->created_at ? a->created_at < b->created_at : a->id < b->id;
  });
  return out;
}

size_t Store::TunnelCount(const std::string& owner) const { return TunnelsOf(owner).size(); }

const Tunnel* Store::FindTunnel(const std::string& id) const {
  auto it = tunnels_.find(id);
  return it == tunnels_.end() ? nullptr : &it->second;
}

// The type test comes first because a tcp tunnel has no use for a subdomain.
const Tunnel* Store::FindTunnelBySubdomain(const std::string& sub) const {
  for (const auto& [id, t] : tunnels_) {
    if (t.type == "http" && t.subdomain == sub) return &t;
  }
  return nullptr;
}

// On refusal returns null with an HTTP status and message; on success both are left untouched. The
// caller must pass "tcp" or "http", since any type other than "http" is handled as tcp.
const Tunnel* Store::CreateTunnel(const std::string& owner, const std::string& type,
                                  const std::string& name, const std::string& subdomain,
                                  const std::string& local_addr, int* status,
                                  std::string* message) {
  if (TunnelCount(owner) >= static_cast<size_t>(opts_.tunnel_limit)) {
    *status = 403;
    *message = "tunnel limit reached";
    return nullptr;
  }
  Tunnel t;
  t.id = NewUUID();
  t.owner = owner;
  t.type = type;
  // The default name joins the type and the first group of the UUID, as in "http-1a2b3c4d".
  t.name = name.empty() ? type + "-" + t.id.substr(0, 8) : name;
  for (const auto& [id, other] : tunnels_) {
    if (other.owner == owner && other.name == t.name) {
      *status = 409;
      *message = "a tunnel named \"" + t.name + "\" already exists";
      return nullptr;
    }
  }
  if (type == "http") {
    t.subdomain = subdomain.empty() ? "t" + t.id.substr(0, 8) : subdomain;
    // Looks through the tunnels of all owners, since a subdomain is shared by the whole service,
    // unlike a name.
    if (FindTunnelBySubdomain(t.subdomain)) {
      *status = 409;
      *message = "subdomain \"" + t.subdomain + "\" is taken";
      return nullptr;
    }
  } else {
    t.remote_port = ReserveTcpPort(BindHost(opts_)).value_or(0);
    // The failed reservation was turned into 0 above, which is no usable public port.
    if (t.remote_port == 0) {
      *status = 503;
      *message = "no free public port";
      return nullptr;
    }
  }
  t.local_addr = local_addr;
  t.created_at = Clock::now();
  auto [it, _] = tunnels_.emplace(t.id, t);
  Save();
  return &it->second;
}

bool Store::DeleteTunnel(const std::string& owner, const std::string& id) {
  auto it = tunnels_.find(id);
  // An unknown tunnel and one of another owner give the same answer, so a caller cannot tell them
  // apart.
  if (it == tunnels_.end() || it->second.owner != owner) return false;
  tunnels_.erase(it);
  // Tokens bound to this tunnel alone lose their purpose.
  std::erase_if(tokens_, [&](const auto& kv) { return kv.second.tunnel_id == id; });
  Save();
  return true;
}

const ClientToken* Store::CreateToken(const std::string& owner, const std::string& label,
                                      const std::string& tunnel_id,
                                      std::optional<TimePoint> expires_at, std::string* secret) {
  *secret = "vct_" + vorlo::Base32EncodeNoPad(RandomBytes(25));  // 40 base32 characters
  // Only the hash is stored; `*secret` is the caller's one chance to see the token.
  ClientToken t{NewUUID(), owner, label, Sha256Hex(*secret), tunnel_id, expires_at, Clock::now()};
  auto [it, _] = tokens_.emplace(t.id, t);
  Save();
  return &it->second;
}

bool Store::DeleteToken(const std::string& owner, const std::string& id) {
  auto it = tokens_.find(id);
  if (it == tokens_.end() || it->second.owner != owner) return false;
  // The owner test is done here because RevokeToken has none: it revokes any token by ID.
  return RevokeToken(id);
}

bool Store::RevokeToken(const std::string& id) {
  if (tokens_.erase(id) == 0) return false;
  // Grants issued from the token go with it, before the save, so the file does not keep them
  // either.
  std::erase_if(grants_, [&](const auto& kv) { return kv.second.token_id == id; });
  Save();
  return true;
}

// Tokens are keyed by ID, so the search compares the hash of each one. An expired token is treated
// as unknown but is not removed.
const ClientToken* Store::FindToken(const std::string& secret) const {
  std::string hash = Sha256Hex(secret);
  for (const auto& [id, t] : tokens_) {
    if (vorlo::ConstantTimeEqual(t.hash, hash)) {
      if (t.expires_at && *t.expires_at <= Clock::now()) return nullptr;
      return &t;
    }
  }
  return nullptr;
}

bool Store::TokenCovers(const ClientToken& t, const Tunnel& tunnel) const {
  // Ownership is required even of a token bound to this very tunnel.
  if (tunnel.owner != t.owner) return false;
  return t.tunnel_id.empty() || t.tunnel_id == tunnel.id;
}

// Adds a grant beside earlier ones for the same token instead of replacing them. It has no expiry
// of its own.
std::string Store::IssueGrant(const std::string& token_id, std::vector<std::string> tunnel_ids) {
  std::string secret = "vts_" + RandomHex(24);
  grants_[Sha256Hex(secret)] = Grant{token_id, std::move(tunnel_ids)};
  Save();
  return secret;
}

const Grant* Store::FindGrant(const std::string& secret) const {
  auto it = grants_.find(Sha256Hex(secret));
  if (it == grants_.end()) return nullptr;
  // A grant is only as good as its token, which is looked up again on each call; revocation and
  // expiry therefore work without touching the grant. The tunnel IDs in it are not checked here.
  auto tok = tokens_.find(it->second.token_id);
  if (tok == tokens_.end()) return nullptr;
  if (tok->second.expires_at && *tok->second.expires_at <= Clock::now()) return nullptr;
  return &it->second;
}

// Compares the code exactly, hyphen and capitals included, and returns a login the caller can
// change. Expiry is not considered here.
DeviceLogin* Store::FindDeviceByUserCode(const std::string& user_code) {
  for (auto& [h, d] : devices_) {
    if (d.user_code == user_code) return &d;
  }
  return nullptr;
}

std::string Store::NewUserCode() const {
  // Eight letters without look-alikes, shown as XXXX-XXXX.
  static const char* kLetters = "BCDFGHJKLMNPQRSTVWXZ";
  for (;;) {
    std::string r = RandomBytes(8), code;
    for (size_t i = 0; i < r.size(); ++i) {
      if (i == 4) code.push_back('-');
      // The cast keeps a byte above 127 from giving a negative index. The 20 is the length of
      // kLetters and must change with it; a byte of 45 gives 45 % 20 = 5, the letter H.
      code.push_back(kLetters[static_cast<unsigned char>(r[i]) % 20]);
    }
    bool used = false;
    // FindDeviceByUserCode returns the first match, so two logins must not share a code; a clash
    // draws a new one.
    for (const auto& [h, d] : devices_) used = used || d.user_code == code;
    if (!used) return code;
  }
}

std::string Store::NewCode(const std::string& tunnel_id, TimePoint expires_at) {
  std::string code = opts_.bootstrap_prefix + vorlo::Base32EncodeNoPad(RandomBytes(32));  // 8 + 52 characters
  std::string hash = Sha256Hex(code);
  // key_hash and token_id are not set for a fresh code. The plain code is returned once and only
  // its hash remains.
  codes_[hash] = BootstrapCode{hash, tunnel_id, expires_at};
  Save();
  return code;
}

}  // namespace devservice
