// The few operating-system services the program needs, behind one small interface.
//
// posix.cpp implements them for Linux and other POSIX systems, windows.cpp for Windows. Nothing
// outside this folder looks at the operating system directly. Errors read like "open /path: permission denied"; a missing
// file is recognisable with Is(err, ErrNotExist).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorlo::platform {

// "file does not exist" / "permission denied": causes of file errors, found with Is().
extern const Error ErrNotExist;
extern const Error ErrPermission;

// ---- console ----------------------------------------------------------------------------------

// True when the descriptor is an interactive console (a terminal).
bool IsConsole(int fd);

// Reads a secret typed at the console `fd` without echo: bytes are collected one at a time,
// backspace (BS or DEL) removes the last byte, line feeds are ignored, a carriage return (the
// Enter key) ends the input, and end of input ends it when at least one byte was read (with
// nothing read it is ErrEOF). The terminal's previous mode is restored afterwards.
Result<std::string> ReadConsoleNoEcho(int fd);

// Whether the program should hold its console window open at exit ("Press Enter"): only when it
// is the sole process attached to a console of its own. Terminals on this platform outlive the
// program, so the answer here is always no.
bool ShouldPauseAtExit();

// Sets up std::cout and std::cerr for the process's standard output and error: bytes go out as
// they are (no line-end translation), and a stream that is a console gets the text (UTF-8 inside
// the program) through the console's wide-character output, so any script shows correctly
// whatever the console's code page. Call once at start, before anything is written. (POSIX
// terminals take UTF-8 as it is: nothing to do there.)
void InitConsoleStreams();

// Writes `data` to standard output (fd 1) or standard error (fd 2), after what std::cout / std::cerr
// wrote, and flushed: bytes as they are, except that a Windows console gets the text (UTF-8) through
// its wide-character output, as InitConsoleStreams sets up for the C++ streams; a UTF-8 sequence cut
// at the end of one write is completed by the next. For writers outside the C++ streams (the engine
// log). A missing stream takes the bytes and drops them.
Error WriteStd(int fd, std::string_view data);

// Reads up to `n` bytes of the standard stream `fd` (0: standard input). 0 means end of input.
Result<size_t> ReadStd(int fd, char* buf, size_t n);

// ---- interrupts -------------------------------------------------------------------------------

// Captures the requests to stop the program: the interrupt (Ctrl+C; on Windows also Ctrl+Break)
// and termination (signal 15; on Windows the console window closing, log-off and shutdown).
// While a capture is active these requests do not end the process: each one calls `on_request`
// on a thread of the capture. Stop() (or destruction) gives them back their default effect.
// Start a capture before any other thread exists.
class InterruptCapture {
 public:
  explicit InterruptCapture(std::function<void()> on_request);
  ~InterruptCapture();
  InterruptCapture(const InterruptCapture&) = delete;
  InterruptCapture& operator=(const InterruptCapture&) = delete;
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- time -------------------------------------------------------------------------------------

// A moment as the local wall clock shows it, with the local zone's offset from UTC at that moment.
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int offset_seconds = 0;  // east of UTC is positive
};
LocalTime ToLocalTime(int64_t unix_seconds);

// ---- folders and files ------------------------------------------------------------------------

// The user's home folder: $HOME, else the password database (Windows: %USERPROFILE%).
Result<std::string> HomeDir();
// The user's roaming configuration folder: $XDG_CONFIG_HOME (absolute), else ~/.config here;
// the folder %APPDATA% names on Windows ("%AppData% is not defined" when it is empty).
Result<std::string> RoamingConfigDir();

// Creates `path` and missing parents with owner-only access (0700); an existing folder is fine.
Error MakeDirs(const std::string& path);
// Restricts an existing folder / file to its owner (0700 / 0600, never read-only for the owner).
Error SetOwnerOnlyDir(const std::string& path);
Error SetOwnerOnlyFile(const std::string& path);
// A private folder: created with missing parents if needed, then its access restricted to the
// current user, also when it already existed with wider rights (mode 0700 here; on Windows no
// inherited entries and full control for the user's SID, inherited by files and subfolders).
// Every call re-applies the restriction.
Error MakePrivateDir(const std::string& path);

// Reads a whole file. A missing file gives an error for which Is(err, ErrNotExist) holds.
Result<std::string> ReadFile(const std::string& path);
// The last `max_bytes` bytes of a file (the whole file when it is smaller; when positioning
// fails, the whole file). Errors as ReadFile.
Result<std::string> ReadFileTail(const std::string& path, uint64_t max_bytes);
// Removes a file. A missing file gives an error for which Is(err, ErrNotExist) holds.
Error RemoveFile(const std::string& path);

// Replaces `path` with `data` in one step: a temporary file ".pending-<random number>" in the same
// folder, made owner-only (0600), written, flushed to disk and renamed over `path`. The temporary
// file is removed whatever happens, so readers see the old or the new complete file.
Error WriteFileAtomic(const std::string& path, std::string_view data);

// An exclusive lock on the first byte of a file, held until Unlock() or destruction, and released
// by the system when the process ends however it ends (a crash leaves no stale lock).
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Unlock(); }

  bool Held() const { return fd_ >= 0; }
  void Unlock();

 private:
  friend Result<FileLock> LockFile(const std::string& path);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Opens `path` for reading and writing (created owner read/write when missing) and takes an
// exclusive lock on its first byte (offset 0, length 1) without waiting: when any other holder
// has it, another process or another LockFile of this same process, the file is closed again and
// the result is an error. Opening or closing other descriptors of the file in this process never
// drops a held lock. Lock files are never deleted. (Here: open-file-description locks; Windows:
// LockFileEx with LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY.)
Result<FileLock> LockFile(const std::string& path);

// ---- environment ------------------------------------------------------------------------------

// Sets or removes a variable of this process's environment (seen by children started later).
Error SetEnv(const std::string& name, const std::string& value);
Error UnsetEnv(const std::string& name);

// ---- network ----------------------------------------------------------------------------------

// Sets the idle time before the first keep-alive probe and the time between probes of a connected
// TCP socket (its native handle) to `seconds`. Keep-alive itself is switched on by the caller.
Error SetKeepAlivePeriod(uintptr_t socket, int seconds);

// ---- processes and identity -------------------------------------------------------------------

// The full path of the running program.
Result<std::string> ExecutablePath();

// Starts `exe` with `args` (not including the program name) detached from this process: no
// standard input, standard output and error appended to `output_path` (opened for appending,
// created owner read/write when missing; an open error is returned as it is), the caller's
// environment and working folder. The child outlives this process, its terminal or console and
// its job: here a session of its own with default signal handling; on Windows
// DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB and a hidden window.
// The child is not waited for and no handle to it is kept. Returns its process ID.
Result<int64_t> StartDetached(const std::string& exe, const std::vector<std::string>& args,
                              const std::string& output_path);

// The machine's host name.
Result<std::string> HostName();

// ---- memory -----------------------------------------------------------------------------------

// Hands the memory the allocator holds free back to the operating system, so a burst of work
// does not leave the process at its peak size. Takes time in proportion to the heap: call it
// when the process has gone quiet, not on a hot path.
void ReleaseFreeMemory();
// A stable text identity of the current user (the numeric user ID; on Windows the text form of
// the security identifier of the process's user).
Result<std::string> CurrentUserID();

}  // namespace vorlo::platform
