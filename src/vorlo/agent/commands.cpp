// up, status, stop and logs.
#include "vorlo/agent/commands.h"

#include <filesystem>
#include <thread>

#include "base/platform/platform.h"
#include "vorlo/agent/serve.h"

namespace vorlo::agent {

namespace {

using Clock = std::chrono::steady_clock;

// Our path texts are UTF-8 everywhere; a u8string makes std::filesystem read them so on every
// system (a plain std::string would go through the local code page on some).
std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// Moves a log above the limit aside; only one previous generation is kept. Failures leave the
// log where it is: it is appended to instead.
void rotateLog(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(fsPath(path), ec);
  if (ec || size <= kLogRotateBytes) return;
  std::filesystem::rename(fsPath(path), fsPath(path + ".previous"), ec);
}

std::string replaceAll(std::string text, std::string_view what, std::string_view with) {
  if (what.empty()) return text;
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t at; (at = text.find(what, from)) != std::string::npos; from = at + what.size()) {
    out.append(text, from, at - from);
    out.append(with);
  }
  out.append(text, from, std::string::npos);
  return out;
}

// The tail of a log may begin inside the token: a leading piece of text that is the end of the
// token is blanked as well, so no part of it is shown.
std::string redact(std::string text, std::string_view token, bool cut) {
  text = replaceAll(std::move(text), token, "[redacted]");
  for (size_t k = 1; cut && k < token.size(); k++) {
    const std::string_view rest = token.substr(k);
    if (text.starts_with(rest)) return "[redacted]" + text.substr(rest.size());
  }
  return text;
}

}  // namespace

Result<void> up(const Context& ctx, const std::string& dir, std::ostream& out,
                const Profile& profile, const Env& env) {
  Status st = status(dir, profile, env);
  if (st.state != "stopped") {
    if (auto p = printJSON(out, st); !p) return p;
    if (st.state == "connected") return {};
    return Error::New("tunnel process is already running; inspect status and logs");
  }
  if (!profile.expires_at.After(env.now())) {
    return Error::New("authorization expired; generate a new code in the dashboard");
  }
  std::string program = env.program;
  if (program.empty()) {
    auto self = platform::ExecutablePath();
    if (!self) return self.error();
    program = *self;
  }
  const std::string log = logPath(dir, profile.tunnel_id);
  rotateLog(log);
  // The child gets the log as its output and runs on its own from here; nothing of it is kept.
  auto child = platform::StartDetached(program, {"agent", "serve", "--id", profile.tunnel_id}, log);
  if (!child) return child.error();

  const auto deadline = Clock::now() + env.timing.readyTimeout;
  while (Clock::now() < deadline) {
    if (ctx.WaitFor(env.timing.readyPoll)) return ctx.Err();  // the child keeps running
    st = status(dir, profile, env);
    if (st.state == "connected") return printJSON(out, st);
    if (st.state == "error") {
      if (auto p = printJSON(out, st); !p) return p;
      return Error::New("tunnel connection failed; inspect logs");
    }
  }
  if (auto p = printJSON(out, st); !p) return p;
  return Error::New(
      "connection not ready within 25 seconds; inspect status and logs (background process may "
      "still be connecting)");
}

Result<void> statusCommand(const std::string& dir, std::ostream& out, const Profile& profile,
                           const Env& env) {
  return printJSON(out, status(dir, profile, env));
}

Result<void> stop(const std::string& dir, std::ostream& out, const Profile& profile,
                  const Env& env) {
  const Object stopped{{"state", boost::json::value("stopped")},
                       {"tunnel_id", boost::json::value(profile.tunnel_id)}};
  auto asked = control(dir, "POST", "/stop", profile, env);
  if (!asked) {
    if (status(dir, profile, env).state == "stopped") return printJSON(out, stopped);
    return asked.error();
  }
  const auto deadline = Clock::now() + env.timing.stopWait;
  for (;;) {
    if (Clock::now() >= deadline) return Error::New("stop requested; process has not exited yet");
    if (status(dir, profile, env).state == "stopped") break;
    std::this_thread::sleep_for(env.timing.stopPoll);
  }
  return printJSON(out, stopped);
}

Result<void> logs(const std::string& dir, std::ostream& out, const Profile& profile) {
  const std::string path = logPath(dir, profile.tunnel_id);
  auto text = platform::ReadFileTail(path, kLogTailBytes);
  if (!text) return text.error();
  std::error_code ec;
  const bool cut = std::filesystem::file_size(fsPath(path), ec) > text->size() && !ec;
  const Object answer{{"logs", boost::json::value(redact(std::move(*text), profile.token, cut))},
                      {"tunnel_id", boost::json::value(profile.tunnel_id)}};
  return printJSON(out, answer);
}

}  // namespace vorlo::agent
