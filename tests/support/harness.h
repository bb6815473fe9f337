// Test harness: runs the real vorlo-devservice binary on loopback and talks HTTP to it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>

namespace devtest {

// A running vorlo-devservice process. Stopped with SIGTERM on destruction.
class DevService {
 public:
  explicit DevService(std::vector<std::string> args, std::string dir = "");
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  bool ok() const { return ok_; }
  const std::string& api() const { return api_; }        // http://127.0.0.1:P
  const std::string& tunnel() const { return tunnel_; }  // 127.0.0.1:P
  const std::string& vhost() const { return vhost_; }    // 127.0.0.1:P
  const std::string& dir() const { return dir_; }
  std::string Log() const;
  // Sends SIGTERM and waits; returns the exit status (or -1).
  int Stop();
  // Sends sig (SIGKILL: and reaps the process, which counts as stopped).
  void Signal(int sig);
  int Pid() const { return pid_; }

 private:
  bool ok_ = false;
  int pid_ = -1;
  bool own_dir_ = false;
  std::string dir_, api_, tunnel_, vhost_;
};

// Runs the binary to completion with the given arguments; returns the exit status and output.
int RunDevService(const std::vector<std::string>& args, std::string* output);

std::string DevServiceBinary();
std::string MakeTempDir();

struct Response {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  boost::json::value Json() const;
  std::string Error() const;  // the "error" member of a JSON error body
};

// An HTTP client with its own in-memory cookie store.
class Http {
 public:
  Http();
  ~Http();
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  Response Do(const std::string& method, const std::string& url, const std::string& body = "",
              std::vector<std::string> headers = {});
  Response Get(const std::string& url) { return Do("GET", url); }
  // POST with Content-Type: application/json.
  Response PostJSON(const std::string& url, const std::string& body,
                    std::vector<std::string> headers = {});

 private:
  void* curl_;
};

}  // namespace devtest
