// The real vorlo binary as a child process with captured output, for the end-to-end tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

std::string VorloBinary();

class VorloProcess {
 public:
  // Starts vorlo with args; env entries ("NAME=value") are added to (or replace in) this
  // process's environment. Standard input is `input` (a pipe that ends after it).
  VorloProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& input = "");
  ~VorloProcess();  // kills a process still running
  VorloProcess(const VorloProcess&) = delete;
  VorloProcess& operator=(const VorloProcess&) = delete;

  // Waits until standard output contains text; false at the time-out or when the output ended.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Signal(int sig);
  int Pid() const { return pid_; }
  // Waits for the exit: the exit code, 128+signal, or -1 at the time-out (the process is killed).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::string Out();
  std::string Err();

 private:
  void Reader(int fd, std::string* into);

  int pid_ = -1;
  int code_ = -1;
  bool exited_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int open_streams_ = 2;
  std::thread out_reader_, err_reader_;
};

// Runs vorlo to its end (at most 30 s).
struct Finished {
  int code;
  std::string out, err;
};
Finished RunVorlo(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& input = "");

}  // namespace e2e
