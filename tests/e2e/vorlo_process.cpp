/*
 * Runs the built program as a child process, with its standard input supplied up front and its two
 * output streams collected. The constructor forks and starts one reader thread per stream; these
 * append to strings under a mutex and wake WaitForOutput through a condition variable. Wait reaps
 * the child and then joins the readers, so text fetched after it is complete. RunVorlo chains
 * these steps for a run that ends by itself.
 */
#include "vorlo_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace e2e {

std::string VorloBinary() {
  const char* b = std::getenv("VORLO_BUILD_DIR");
  return std::string(b ? b : "build/default") + "/src/vorlo";
}

VorloProcess::VorloProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                           const std::string& input) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the program, while the dup2 copies on 0, 1
  // and 2 stay open. If the child kept the write end of its own input, it would never see the end
  // of it.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    return;
  }
  const std::string exe = VorloBinary();
  std::vector<std::string> argv_s{exe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child's environment is built here: after fork only exec-safe calls are made.
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; e++) {
    const std::string entry(*e);
    bool replaced = false;
    for (const auto& mine : env) {
      const size_t eq = mine.find('=');
      // Compares up to and including the '=': for "HOME=/tmp/x" that is the five characters
      // "HOME=", so an inherited "HOMEPAGE=..." is kept.
      replaced = replaced || entry.compare(0, eq + 1, mine, 0, eq + 1) == 0;
    }
    if (!replaced) env_s.push_back(entry);
  }
  env_s.insert(env_s.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The answers are small (well below a pipe's capacity): written before the child exists, so the
  // child reads them and then the end of input.
  (void)!::write(in_pipe[1], input.data(), input.size());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(in_pipe[0]);
  ::close(in_pipe[1]);
  out_reader_ = std::thread([this, fd = out_pipe[0]] { Reader(fd, &out_); });
  err_reader_ = std::thread([this, fd = err_pipe[0]] { Reader(fd, &err_); });
}

void VorloProcess::Reader(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard l(mu_);
    if (n <= 0) {
      // End of file and a read error both take the stream off the count. At zero, WaitForOutput
      // stops waiting early.
      open_streams_--;
      cv_.notify_all();
      break;
    }
    into->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}

bool VorloProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  // The text is looked for again because the wait also ends when both streams have closed.
  return cv_.wait_for(l, timeout, [&] { return out_.find(text) != std::string::npos || open_streams_ == 0; }) &&
         out_.find(text) != std::string::npos;
}

void VorloProcess::Signal(int sig) {
  // Once the child is reaped its number may belong to another process, so no signal is sent.
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

int VorloProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (!exited_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        status = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    exited_ = true;
    // A timeout gives -1 and a death by signal 128 plus its number, so SIGKILL (9) gives 137. The
    // code is kept for later calls, since a child can be reaped only once.
    code_ = status == -1 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return code_;
}

VorloProcess::~VorloProcess() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

std::string VorloProcess::Out() {
  std::lock_guard l(mu_);
  return out_;
}

std::string VorloProcess::Err() {
  std::lock_guard l(mu_);
  return err_;
}

Finished RunVorlo(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& input) {
  VorloProcess p(args, env, input);
  const int code = p.Wait();
  return {code, p.Out(), p.Err()};
}

}  // namespace e2e
