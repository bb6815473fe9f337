// POSIX implementation of the platform layer.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>

#include "base/format.h"
#include "base/platform/platform.h"

// Wraps POSIX calls as functions that return an Error or a Result, turning errno values into
// lower-case text and attaching a shared sentinel where a missing file or refused access is the
// cause. File reads and writes are loops that restart after an interrupted call, and an error code
// is saved before a later close can overwrite it. The interrupt capture blocks its signals for the
// threads started after it, and the detached start undoes that inherited mask in the child. The
// file lock is a descriptor: holding it open holds the lock.
extern char** environ;

namespace vorlo::platform {

// PathError wraps these two as the cause of its errors, so callers can test for the condition with
// Is() and need not match the message text.
const Error ErrNotExist = Error::New("file does not exist");
const Error ErrPermission = Error::New("permission denied");

namespace {

// "op path: reason", with the matching sentinel as cause where there is one.
// strerror text in the usual lower-case form ("no such file or directory").
std::string Reason(int err) {
  // Only an ordinary capitalised word is lowered: "No such file or directory" becomes "no such
  // file or directory", while text that opens with two capitals, an acronym, stays as it is.
  std::string r = std::strerror(err);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z' && (r.size() < 2 || !(r[1] >= 'A' && r[1] <= 'Z'))) {
    r[0] = static_cast<char>(r[0] - 'A' + 'a');
  }
  return r;
}

// EACCES and EPERM both count as ErrPermission, and ENOENT as ErrNotExist; an error with another
// code carries no cause. The code comes in as a parameter, so the caller must read errno before
// another call can change it.
Error PathError(std::string_view op, const std::string& path, int err) {
  std::string text = Sprintf("%s %s: %s", op, path, Reason(err));
  if (err == ENOENT) return Error::Wrap(std::move(text), ErrNotExist);
  if (err == EACCES || err == EPERM) return Error::Wrap(std::move(text), ErrPermission);
  return Error::New(std::move(text));
}

Error SysError(std::string_view op, int err) { return Errorf("%s: %s", op, Reason(err)); }

// The folder part of a path, never empty, so a file name can be joined to it: "a.txt" gives ".",
// "/a.txt" gives "/", and "/x/a.txt" gives "/x".
std::string DirOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// ---- console ----------------------------------------------------------------------------------

bool IsConsole(int fd) { return ::isatty(fd) == 1; }

// Switches the terminal to a raw-like mode, collects bytes until Enter, end of input or an error,
// then restores the saved mode on the one path that leaves the loop. A new exit inside the loop
// must break rather than return, or the terminal would stay without echo.
Result<std::string> ReadConsoleNoEcho(int fd) {
  termios old{};
  if (::tcgetattr(fd, &old) != 0) return SysError("tcgetattr", errno);
  termios raw = old;
  // No echo, byte at a time, and Enter arrives as a carriage return; signals still work.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  // With ICRNL left on, the terminal would turn the Enter key into a line feed, which the loop
  // skips, and the input would never end.
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR);
  // One byte is enough for read to return, and there is no timeout, so a return of 0 means end of
  // input and not a pause in typing.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) return SysError("tcsetattr", errno);
  std::string got;
  Error err;
  for (;;) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built here, before the mode is restored, because tcsetattr may change
      // errno.
      err = SysError("read", errno);
      break;
    }
    if (n == 0) {
      if (got.empty()) err = ErrEOF;
      break;
    }
    if (c == '\r') break;
    if (c == '\n') continue;
    if (c == '\b' || c == 0x7f) {
      // Removes one byte, not one character; on an empty input the key does nothing.
      if (!got.empty()) got.pop_back();
      continue;
    }
    got.push_back(c);
  }
  ::tcsetattr(fd, TCSAFLUSH, &old);
  if (err) return err;
  return got;
}

bool ShouldPauseAtExit() { return false; }

void InitConsoleStreams() {}

Error WriteStd(int fd, std::string_view data) {
  // Through stdio, which std::cout and std::cerr share here: the order of the writes holds.
  if (fd != 1 && fd != 2) return Errorf("write: no standard stream %d", static_cast<int64_t>(fd));
  std::FILE* f = fd == 1 ? stdout : stderr;
  // The flush makes the bytes leave stdio before the function returns, and it also reports errors
  // that buffering would have put off.
  if (std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fflush(f) != 0) {
    return Errorf("write: %s", std::strerror(errno));
  }
  return {};
}

// May return fewer bytes than asked for. An interrupted read is restarted, so a signal never shows
// up as an error or as end of input.
Result<size_t> ReadStd(int fd, char* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return SysError("read", errno);
  }
}

// ---- interrupts -------------------------------------------------------------------------------

// SIGINT and SIGTERM are blocked in the starting thread (and so in every thread started after it);
// a dedicated thread takes them with sigwait.
struct InterruptCapture::Impl {
  std::function<void()> on_request;
  // Set by Stop() and read by the waiter after each signal, which is how the waiter tells the
  // wake-up from a real request.
  std::atomic<bool> stopping{false};
  std::thread waiter;
  // The signal mask the constructing thread had before the capture, put back by Stop().
  sigset_t saved;
  bool stopped = false;

  // The set used both for blocking and for sigwait. The two must agree: sigwait needs its signals
  // blocked, otherwise their default action could end the process first.
  static sigset_t Captured() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
  }
};

InterruptCapture::InterruptCapture(std::function<void()> on_request) : impl_(std::make_unique<Impl>()) {
  impl_->on_request = std::move(on_request);
  const sigset_t set = Impl::Captured();
  // Must come before the waiter starts, since a new thread inherits the mask of the thread that
  // creates it.
  pthread_sigmask(SIG_BLOCK, &set, &impl_->saved);
  // The lambda takes the raw Impl pointer, which stays valid because Stop() joins the thread
  // before the destructor frees impl_.
  Impl* impl = impl_.get();
  impl_->waiter = std::thread([impl] {
    const sigset_t set = Impl::Captured();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // Checked before the callback, so the signal sent by Stop() ends the thread without being
      // reported as a request.
      if (impl->stopping.load()) return;
      impl->on_request();
    }
  });
}

InterruptCapture::~InterruptCapture() { Stop(); }

// A second call returns at once, so an explicit Stop() followed by the destructor is fine. It must
// not run inside on_request, because the waiter would then join itself. The mask is restored for
// the calling thread only, so call it on the thread that built the capture.
void InterruptCapture::Stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  // Stored before the signal is sent; in the other order the waiter could wake, see false and call
  // on_request.
  impl_->stopping.store(true);
  // Wake the waiter with a signal aimed at that thread alone.
  pthread_kill(impl_->waiter.native_handle(), SIGTERM);
  impl_->waiter.join();
  pthread_sigmask(SIG_SETMASK, &impl_->saved, nullptr);
}

// ---- time -------------------------------------------------------------------------------------

LocalTime ToLocalTime(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm lt{};
  localtime_r(&t, &lt);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become year 2024, month 1. The offset
  // is the one in force at that moment, daylight saving included.
  return LocalTime{lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec,
                   static_cast<int>(lt.tm_gmtoff)};
}

// ---- folders and files ------------------------------------------------------------------------

Result<std::string> HomeDir() {
  // An empty $HOME counts as unset and falls through to the password database.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r returns 0 also when the user has no entry, and then only found being null tells.
  // The strings point into buf, so pw_dir is copied out before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return Error::New("$HOME is not defined");
}

Result<std::string> RoamingConfigDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != '\0') {
    // A relative value is an error and does not fall back to ~/.config.
    if (x[0] != '/') return Error::New("path in $XDG_CONFIG_HOME is relative");
    return std::string(x);
  }
  auto home = HomeDir();
  if (!home) return Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return *home + "/.config";
}

// Works from the top down by recursion: for "/a/b/c" with only "/a" present it creates "/a/b",
// then "/a/b/c". Folders that already exist keep their mode.
Error MakeDirs(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  const std::string parent = DirOf(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error err = MakeDirs(parent)) return err;
  }
  // EEXIST is accepted because another process may create the folder after the stat above. It also
  // covers a trailing slash: for "/a/b/" the parent step has already made "/a/b".
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return PathError("mkdir", path, errno);
  return {};
}

Error SetOwnerOnlyDir(const std::string& path) {
  if (::chmod(path.c_str(), 0700) != 0) return PathError("chmod", path, errno);
  return {};
}

Error SetOwnerOnlyFile(const std::string& path) {
  if (::chmod(path.c_str(), 0600) != 0) return PathError("chmod", path, errno);
  return {};
}

Error MakePrivateDir(const std::string& path) {
  if (Error err = MakeDirs(path)) return err;
  // Needed even after MakeDirs, which leaves the mode of an existing folder alone.
  return SetOwnerOnlyDir(path);
}

// Reads from the descriptor's position to the end and closes it whatever happens.
static Result<std::string> ReadToEndAndClose(int fd, const std::string& path) {
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return PathError("read", path, e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  return ReadToEndAndClose(fd, path);
}

// Moves to size minus max_bytes and reads from there to the end: a file of 1000 bytes with a limit
// of 100 is read from offset 900.
Result<std::string> ReadFileTail(const std::string& path, uint64_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return PathError("stat", path, e);
  }
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    // A failed seek leaves the position at the start: then the whole file is read.
    ::lseek(fd, static_cast<off_t>(st.st_size - static_cast<off_t>(max_bytes)), SEEK_SET);
  }
  return ReadToEndAndClose(fd, path);
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view data) {
  // One generator for each thread, seeded on that thread's first call, so threads need no lock
  // around it.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string dir = DirOf(path);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    tmp = dir + "/.pending-" + std::to_string(rng() % 10000000000ULL);
    // O_EXCL makes the open fail when the name is taken, so an existing file is never written to.
    // Such a clash only leads to a new random name, up to 100 attempts; other errors return at
    // once.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return PathError("open", tmp, errno);
  }
  if (fd < 0) return PathError("open", tmp, EEXIST);
  Error err;
  // The mode given to open is reduced by the umask; fchmod sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) err = PathError("chmod", tmp, errno);
  // write may take only part of the data, so off moves on by what was accepted and the rest is
  // offered again.
  for (size_t off = 0; !err && off < data.size();) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = PathError("write", tmp, errno);
      break;
    }
    off += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename; otherwise a system crash could leave the new name
  // on a file with missing content.
  if (!err && ::fsync(fd) != 0) err = PathError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = PathError("close", tmp, errno);
  // Runs only if every earlier step succeeded, so a failed write leaves the old file as it was.
  // The temporary file is in the same folder, because rename cannot cross file systems.
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = Errorf("rename %s %s: %s", tmp, path, Reason(errno));
  }
  ::unlink(tmp.c_str());  // gone after a successful rename; cleans up otherwise
  return err;
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  // Without this check a self-move would release the lock. Otherwise the lock held so far is
  // dropped first, and the source is left empty so that its destructor unlocks nothing.
  if (this != &o) {
    Unlock();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

namespace {

// The lock covers the first byte only. Open-file-description locks belong to this descriptor's
// open file: unlike classic record locks, closing another descriptor of the same file in this
// process does not drop them, and a second open in this process conflicts like another process.
// The kernel releases them when the last descriptor closes, which includes the end of the process.
int LockFirstByte(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  // Bytes past the end of a file can be locked, so this works on an empty lock file. A length of 0
  // would mean everything up to the end.
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // must be zero for open-file-description locks
  return ::fcntl(fd, F_OFD_SETLK, &fl);
}

}  // namespace

void FileLock::Unlock() {
  if (fd_ >= 0) {
    LockFirstByte(fd_, F_UNLCK);
    ::close(fd_);
    fd_ = -1;
  }
}

Result<FileLock> LockFile(const std::string& path) {
  // Opened for writing too, since a write lock requires a writable descriptor. O_CLOEXEC keeps the
  // descriptor, and the lock with it, out of programs started later.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", path, errno);
  if (LockFirstByte(fd, F_WRLCK) != 0) {
    const int e = errno;
    ::close(fd);
    // EAGAIN / EACCES: another holder has it; said plainly rather than "resource unavailable".
    if (e == EAGAIN || e == EACCES) return Errorf("lock %s: already locked", path);
    return PathError("lock", path, e);
  }
  return FileLock(fd);
}

// ---- environment ------------------------------------------------------------------------------

Error SetEnv(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return SysError("setenv", errno);
  return {};
}

Error UnsetEnv(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) return SysError("unsetenv", errno);
  return {};
}

// ---- network ----------------------------------------------------------------------------------

Error SetKeepAlivePeriod(uintptr_t socket, int seconds) {
  const int fd = static_cast<int>(socket);
  // The idle time comes first; if it fails the second call is skipped, so errno belongs to the
  // call that failed.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds) != 0) {
    return SysError("setsockopt", errno);
  }
  return {};
}

// ---- processes and identity -------------------------------------------------------------------

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return SysError("readlink /proc/self/exe", errno);
  // readlink writes no terminating zero, so the length has to come from n.
  return std::string(buf, static_cast<size_t>(n));
}

Result<int64_t> StartDetached(const std::string& exe, const std::vector<std::string>& args,
                              const std::string& output_path) {
  // O_CLOEXEC closes this descriptor in the child at exec; the copies made by dup2 as 1 and 2 do
  // not carry the flag and stay open.
  const int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return PathError("open", output_path, errno);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, out, 2);
  // A session of its own: no controlling terminal, so the terminal's hang-up and Ctrl+C do not
  // reach it. Signal dispositions and masks start clean.
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set to
  // reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  // An empty mask matters while an InterruptCapture is active: the child would otherwise inherit
  // SIGINT and SIGTERM blocked and ignore a request to terminate.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv;
  // argv[0] is the program itself by convention, and the list must end with a null pointer. The
  // pointers refer to the caller's strings, which outlive the call.
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out);
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return PathError("fork/exec", exe, rc);
  return static_cast<int64_t>(pid);
}

Result<std::string> HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and its last byte is never offered, so the name is terminated even at
  // full length.
  if (::gethostname(buf, sizeof buf - 1) != 0) return SysError("gethostname", errno);
  return std::string(buf);
}

Result<std::string> CurrentUserID() { return std::to_string(::getuid()); }

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace vorlo::platform
