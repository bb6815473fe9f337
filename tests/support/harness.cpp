/*
 * Starts the dev service as a child process for tests, waits until it is ready to use, and sends
 * it HTTP requests through libcurl. Parent and child exchange start-up data through files in one
 * directory: the child's output goes to a log, and a ready file carries the addresses that tests
 * then pass to the HTTP client. A process id of -1 means there is nothing left to signal or reap,
 * so every path that reaps the service resets it. Failures come back as -1, empty values or a
 * false ok() flag.
 */
#include "harness.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "temp_dir.h"

extern char** environ;

namespace devtest {

namespace json = boost::json;

std::string DevServiceBinary() {
  const char* b = std::getenv("VORLO_BUILD_DIR");
  return std::string(b ? b : "build/default") + "/tools/devservice/vorlo-devservice";
}

std::string MakeTempDir() { return testsupport::MakeTempDir("devservice-test"); }

// A missing file reads as an empty string, which the start-up loop takes as "not ready yet".
static std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

static int Spawn(const std::vector<std::string>& args, const std::string& out_path) {
  std::vector<std::string> full = {DevServiceBinary()};
  full.insert(full.end(), args.begin(), args.end());
  // These pointers refer into full, so full must not change until the spawn is done.
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in order: stdout is opened on the file first, then stderr is made a copy of
  // it, so both share one offset and do not overwrite each other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

DevService::DevService(std::vector<std::string> args, std::string dir)
    : own_dir_(dir.empty()), dir_(dir.empty() ? MakeTempDir() : dir) {
  // A caller's directory may still hold the ready file of an earlier run, whose old addresses
  // would be taken for this one's.
  std::string ready = dir_ + "/ready.json";
  ::unlink(ready.c_str());
  args.push_back("--ready-file");
  args.push_back(ready);
  pid_ = Spawn(args, dir_ + "/service.log");
  if (pid_ < 0) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = ReadFile(ready);
    if (!text.empty()) {
      boost::system::error_code ec;
      json::value v = json::parse(text, ec);
      // A half-written file fails to parse and is simply read again on the next round.
      if (!ec && v.is_object()) {
        api_ = std::string(v.at("api").as_string());
        tunnel_ = std::string(v.at("tunnel").as_string());
        vhost_ = std::string(v.at("vhost").as_string());
        ok_ = true;
        return;
      }
    }
    int status = 0;
    // The child has exited before becoming ready. This call has reaped it, so the pid is dropped
    // and must not be signalled again.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int DevService::Stop() {
  if (pid_ < 0) return -1;
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);  // a stopped process would never see the SIGTERM
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // Death by a signal also gives -1, the same as having no process to stop.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void DevService::Signal(int sig) {
  if (pid_ < 0) return;
  ::kill(pid_, sig);
  if (sig == SIGKILL) {
    int status = 0;
    // SIGKILL can't be caught, so this wait is short, and a later Stop() finds nothing to do.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

DevService::~DevService() {
  Stop();
  std::error_code ec;
  if (own_dir_) std::filesystem::remove_all(dir_, ec);
}

std::string DevService::Log() const { return ReadFile(dir_ + "/service.log"); }

int RunDevService(const std::vector<std::string>& args, std::string* output) {
  std::string dir = MakeTempDir();
  int pid = Spawn(args, dir + "/out.txt");
  if (pid < 0) return -1;
  int status = 0;
  // Waits without a time limit, so the arguments must make the program end by itself.
  waitpid(pid, &status, 0);
  *output = ReadFile(dir + "/out.txt");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

json::value Response::Json() const {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  return ec ? json::value() : v;
}

std::string Response::Error() const {
  json::value v = Json();
  if (!v.is_object()) return "";
  auto* e = v.as_object().if_contains("error");
  return e && e->is_string() ? std::string(e->as_string()) : "";
}

static size_t OnBody(char* p, size_t size, size_t n, void* ud) {
  static_cast<Response*>(ud)->body.append(p, size * n);
  // Any other count would make libcurl abort the transfer.
  return size * n;
}

// Called once per header line. "Content-Type: text/html\r\n" is stored as content-type with the
// value text/html; the status line has no colon and is skipped. When a name repeats, the last
// value wins.
static size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  std::string line(p, size * n);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<Response*>(ud)->headers[name] = value;
  }
  return size * n;
}

Http::Http() {
  // A static local, so libcurl's global set-up runs once however many clients are made.
  static bool init = (curl_global_init(CURL_GLOBAL_DEFAULT), true);
  (void)init;
  curl_ = curl_easy_init();
  curl_easy_setopt(static_cast<CURL*>(curl_), CURLOPT_COOKIEFILE, "");
}

Http::~Http() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

Response Http::Do(const std::string& method, const std::string& url, const std::string& body,
                  std::vector<std::string> headers) {
  CURL* c = static_cast<CURL*>(curl_);
  Response r;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Keeps proxy settings in the environment from diverting requests meant for loopback.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  // The handle keeps its options between calls, so a GET after a POST must switch the method back
  // and clear the custom name.
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
  } else {
    // libcurl keeps only the pointer, so body must outlive the transfer; the explicit size lets it
    // contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  // A name with nothing after the colon removes that header. Otherwise libcurl may send Expect:
  // 100-continue with a larger body and wait for the reply.
  headers.push_back("Expect:");
  if (method != "GET" && body.empty()) {
    bool has_ct = false;
    for (auto& h : headers) has_ct = has_ct || h.rfind("Content-Type", 0) == 0;
    // Stops libcurl from adding its default form content type to a request without a body.
    if (!has_ct) headers.push_back("Content-Type:");
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  // When the transfer fails, status stays 0, though part of a body may already be stored.
  if (curl_easy_perform(c) == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  }
  curl_slist_free_all(list);
  // The handle would otherwise still point to the freed list.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  return r;
}

Response Http::PostJSON(const std::string& url, const std::string& body,
                        std::vector<std::string> headers) {
  headers.push_back("Content-Type: application/json");
  return Do("POST", url, body, std::move(headers));
}

}  // namespace devtest
