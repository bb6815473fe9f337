// The setup wizard: from an account to a saved configuration.
//
// It signs in with the account's e-mail and password, lets the user pick existing tunnels or
// create one, creates a client token for this machine, saves the configuration and offers to
// connect at once. The password is only handed to Login: never stored, logged or shown. Nothing is
// saved unless every earlier step succeeded.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "vorlo/api/client.h"
#include "vorlo/config/store.h"
#include "vorlo/wizard/prompter.h"

namespace vorlo::wizard {

// What the wizard needs from the service.
class API {
 public:
  virtual ~API() = default;
  virtual Result<api::Token> CreateToken(const Context& ctx, const std::string& label) = 0;
  virtual Result<api::Tunnel> CreateTunnel(const Context& ctx, const api::CreateTunnelRequest& req) = 0;
  virtual Result<std::vector<api::Tunnel>> ListTunnels(const Context& ctx) = 0;
  virtual Result<void> Login(const Context& ctx, const std::string& email, const std::string& password) = 0;
};

// The service API client behind the wizard's API interface.
std::shared_ptr<API> NewClientAPI(const std::string& baseURL);

// Every field may be absent; see Setup for what is required.
struct Wizard {
  // The service's API base URL: what NewAPI is given and what the configuration records.
  std::string APIURL;
  std::shared_ptr<API> api;  // "API"
  // When present, replaces `api` with the client it makes for APIURL.
  std::function<std::shared_ptr<API>(const std::string& baseURL)> NewAPI;
  // A terminal prompter on standard input and output when absent.
  std::shared_ptr<Prompter> prompter;  // "Prompter"
  // Stores the finished configuration; required.
  std::function<Result<void>(const config::Config&)> Save;
  // Runs the tunnels of the saved configuration until ctx ends; optional.
  std::function<Result<void>(const Context&, const config::Config&)> ConnectNow;
  // The clock; the system clock when absent.
  std::function<Time()> Now;
  // The machine's host name; the operating system's when absent.
  std::function<Result<std::string>()> Hostname;

  // Runs the whole flow: sign in, choose or create tunnels, create the client token, save, offer
  // to connect.
  Result<void> Setup(const Context& ctx) const;

  Time now() const;
  Result<std::string> hostname() const;
};

// The IDs of the tunnels the user picks from the account's list, in the order picked.
Result<std::vector<std::string>> selectExistingTunnels(const Context& ctx, API& service, Prompter& prompter);
// Asks for a new tunnel, creates it and returns its ID.
Result<std::vector<std::string>> createTunnel(const Context& ctx, API& service, Prompter& prompter);

// "raspberry-pi-<host>-<UTC time, whole seconds, Z>"; the host "unknown" when nothing is left of it.
std::string RaspberryPiTokenLabel(const std::string& hostname, const Time& t);
// The host name lower-cased, runs of anything but a-z and 0-9 as one "-", no "-" at either end.
std::string sanitizeLabelHost(const std::string& hostname);

// The host:port split of a local address (IPv6 hosts in brackets). Host and port may be empty and
// the port need not be a number. The error reads "address <addr>: <reason>".
Result<void> splitHostPort(std::string_view addr, std::string* host, std::string* port);

}  // namespace vorlo::wizard
