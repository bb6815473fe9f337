// Windows implementation of the platform layer (Win32, wide-character calls; UTF-8 inside).
#include <winsock2.h>
#include <windows.h>
#include <io.h>
#include <malloc.h>
#include <mstcpip.h>
#include <sddl.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <random>
#include <streambuf>

#include "base/format.h"
#include "base/platform/platform.h"
#include "base/platform/windows_detail.h"

namespace vorlo::platform {

// Provides the platform services through wide-character Win32 calls, converting UTF-8 text on the
// way in and out and turning system error codes into Errors with a shared sentinel as cause.
// Console output from the C++ streams and from WriteStd meets in one locked writer per stream,
// which holds back an incomplete UTF-8 sequence until its remaining bytes arrive. Stop requests
// reach the active capture through a global callback pointer guarded by a mutex. Handles are
// mostly kept in an owning wrapper, so early returns close them. Child processes get a command
// line quoted by the C runtime's rules.
const Error ErrNotExist = Error::New("file does not exist");
const Error ErrPermission = Error::New("permission denied");

namespace windows {

// The first call only measures and the second converts. With no flags set, invalid bytes become
// replacement characters rather than an error. Empty input returns early because the conversion
// call rejects a length of 0.
std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The reverse of Widen, with the same measure-then-convert steps and the same early return for
// empty text.
std::string Narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string QuoteArg(std::string_view arg) {
  // The rules the C runtime uses to split a command line: backslashes are literal unless they
  // precede a double quote, where they escape in pairs.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  // Quotes are added only when needed, and an empty argument needs them, or it would vanish from
  // the command line. So a b becomes "a b", and plain text passes unchanged.
  std::string out = "\"";
  // The length of the current run of backslashes. They are written only when the next character
  // shows whether they need doubling.
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      backslashes++;
      continue;
    }
    if (c == '"') {
      // Doubles the run and adds one backslash for the quote itself: no backslash before a quote
      // gives one, one gives three.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

// Joins the program name and the arguments with single spaces, each quoted on its own, so that the
// child's C runtime splits the line back into the same list.
std::string CommandLine(const std::string& exe, const std::vector<std::string>& args) {
  std::string line = QuoteArg(exe);
  for (const auto& a : args) {
    line.push_back(' ');
    line += QuoteArg(a);
  }
  return line;
}

std::vector<std::string> IcaclsArgs(const std::string& path, const std::string& sid) {
  // The leading asterisk tells icacls that a SID follows and not an account name. /inheritance:r
  // removes inherited entries, /grant:r replaces the user's earlier explicit grants, and (OI)(CI)F
  // gives full control that files and subfolders inherit.
  return {path, "/inheritance:r", "/grant:r", "*" + sid + ":(OI)(CI)F"};
}

std::string IcaclsCommandLine(const std::string& system_dir, const std::string& path, const std::string& sid) {
  return CommandLine(system_dir + "\\icacls.exe", IcaclsArgs(path, sid));
}

// The number of leading bytes that can be converted now without splitting a character. For the
// bytes 41 E2 82 it finds lead E2, which needs 3 bytes and has 2, and returns 1. With AC added the
// character is whole and the result is 4.
size_t CompleteUtf8(std::string_view bytes) {
  // Look back over at most three continuation bytes for the last lead byte.
  for (size_t back = 1; back <= 4 && back <= bytes.size(); back++) {
    const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // The lead byte gives the sequence length. A value that cannot start a sequence counts as 1,
    // so malformed bytes are passed on and not held back forever.
    const size_t need = b >= 0xF8 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return need > back ? bytes.size() - back : bytes.size();
  }
  // Reached for empty input or when the last bytes examined are all continuation bytes; nothing
  // there can be completed by waiting.
  return bytes.size();
}

// Chooses by handle type: a console gets UTF-16 text, while a file or pipe gets raw bytes. pending
// belongs to the stream and carries a cut sequence from one call to the next, so calls for one
// stream must not overlap; StdWriter's mutex sees to that.
bool WriteStdHandle(void* handle, std::string_view bytes, std::string& pending) {
  HANDLE h = static_cast<HANDLE>(handle);
  DWORD mode = 0;
  if (!::GetConsoleMode(h, &mode)) {
    // A file or a pipe: the bytes as they are (a cut-off sequence from console writes goes first).
    std::string carried;
    // Swapping empties pending before the writes, so the held bytes are not sent again by a later
    // call.
    carried.swap(pending);
    for (std::string_view part : {std::string_view(carried), bytes}) {
      while (!part.empty()) {
        DWORD wrote = 0;
        // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(part.size(), 1 << 30));
        if (!::WriteFile(h, part.data(), chunk, &wrote, nullptr)) return false;
        part.remove_prefix(wrote);
      }
    }
    return true;
  }
  std::string_view text = bytes;
  std::string joined;
  if (!pending.empty()) {
    // The held bytes go in front of the new ones: E2 82 from the last call and AC from this one
    // make one character.
    joined = pending + std::string(bytes);
    pending.clear();
    text = joined;
  }
  const size_t complete = CompleteUtf8(text);
  const std::wstring w = Widen(text.substr(0, complete));
  // The tail after the last complete character waits for the next write. This copies out of text,
  // which may view joined, so joined must still be alive here.
  pending.assign(text.substr(complete));
  for (size_t off = 0; off < w.size();) {
    // Long text is sent in pieces of at most 8192 UTF-16 units.
    size_t n = std::min<size_t>(w.size() - off, 8192);
    // A surrogate pair stays in one call.
    if (off + n < w.size() && w[off + n - 1] >= 0xD800 && w[off + n - 1] <= 0xDBFF) n--;
    DWORD wrote = 0;
    // A call that succeeds but writes nothing is treated as a failure, since the loop would
    // otherwise never move on.
    if (!::WriteConsoleW(h, w.data() + off, static_cast<DWORD>(n), &wrote, nullptr) || wrote == 0) return false;
    off += wrote;
  }
  return true;
}

// The English system text for an error code, without its line end: code 5 gives "Access is
// denied." If the system has no such text, the result is the code as "Windows error 5".
std::string SystemMessage(unsigned long code) {
  wchar_t* buf = nullptr;
  // IGNORE_INSERTS leaves placeholders such as %1 in the text, because no arguments are supplied
  // for them. The system allocates the buffer, which is why it is freed with LocalFree.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) {
    text = Narrow(std::wstring_view(buf, n));
    ::LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  }
  if (text.empty()) text = Sprintf("Windows error %d", static_cast<int64_t>(code));
  return text;
}

}  // namespace windows

using windows::Narrow;
using windows::Widen;

namespace {

// "op path: reason", with the matching sentinel as cause where there is one.
Error PathError(std::string_view op, const std::string& path, DWORD code) {
  std::string text = Sprintf("%s %s: %s", op, path, windows::SystemMessage(code));
  // A missing parent folder is reported as ERROR_PATH_NOT_FOUND, so both codes count as "does not
  // exist".
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Error::Wrap(std::move(text), ErrNotExist);
  if (code == ERROR_ACCESS_DENIED) return Error::Wrap(std::move(text), ErrPermission);
  return Error::New(std::move(text));
}

Error SysError(std::string_view op, DWORD code) { return Errorf("%s: %s", op, windows::SystemMessage(code)); }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The folder part of a path; "" when the path has none.
std::string DirOf(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return "";
  if (slash == 0) return path.substr(0, 1);
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);  // C:\ keeps its separator
  return path.substr(0, slash);
}

// A volume root ("C:", "C:\", "\", "\\server\share"): never created, only used.
bool IsRoot(const std::string& path) {
  if (path.empty()) return true;
  if (path.size() == 1 && IsSeparator(path[0])) return true;
  if (path.size() == 2 && path[1] == ':') return true;
  if (path.size() == 3 && path[1] == ':' && IsSeparator(path[2])) return true;
  if (path.size() > 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    // \\server\share: a root while it has no third separator
    const size_t a = path.find_first_of("\\/", 2);
    return a == std::string::npos || path.find_first_of("\\/", a + 1) == std::string::npos;
  }
  return false;
}

// The three standard numbers are looked up in the system on each call; other numbers are taken as
// C runtime descriptors.
HANDLE StdHandle(int fd) {
  switch (fd) {
    case 0:
      return ::GetStdHandle(STD_INPUT_HANDLE);
    case 1:
      return ::GetStdHandle(STD_OUTPUT_HANDLE);
    case 2:
      return ::GetStdHandle(STD_ERROR_HANDLE);
    default:
      return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  }
}

bool IsConsoleHandle(HANDLE h) {
  DWORD mode = 0;
  // GetConsoleMode succeeds only on console handles, so files and pipes give false.
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

// Owns one handle and closes it on destruction. It cannot be copied, since two owners would close
// the same handle twice.
class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  // Both values mean "no handle": CreateFileW reports failure with INVALID_HANDLE_VALUE, other
  // calls with null.
  bool ok() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  // Returns TRUE when there was nothing to close, so callers can treat FALSE as a real close
  // error. The member is cleared, so the destructor does not close the handle again.
  BOOL Close() {
    BOOL r = TRUE;
    if (ok()) r = ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return r;
  }
  void Reset(HANDLE h) {
    Close();
    h_ = h;
  }
  // Gives up ownership without closing; the caller must then see to the handle.
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE h_;
};

// The process user's security identifier in its text form ("S-1-5-21-...").
Result<std::string> UserSID() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return SysError("open process token", ::GetLastError());
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return SysError("get token user", ::GetLastError());
  }
  // The SID that user points to lies inside buf, so buf has to live until the conversion to text
  // is done.
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return SysError("convert user SID", ::GetLastError());
  std::string sid = Narrow(text);
  ::LocalFree(text);
  return sid;
}

// ---- console output ----------------------------------------------------------------------------

// The writer of one standard stream, shared by its C++ stream and WriteStd, so that a UTF-8
// sequence cut between two writes is joined whoever writes next.
struct StdWriter {
  DWORD which;
  std::mutex mu;
  // Bytes of an unfinished UTF-8 sequence, guarded by mu.
  std::string pending;

  bool Write(std::string_view bytes) {
    std::lock_guard l(mu);
    // Asked for on every write, so a standard handle replaced while the program runs takes effect
    // at once.
    HANDLE h = ::GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return true;  // no such stream: discard
    return windows::WriteStdHandle(h, bytes, pending);
  }
};

StdWriter& StdOut() {
  static StdWriter* w = new StdWriter{STD_OUTPUT_HANDLE, {}, {}};  // never destroyed: used at exit
  return *w;
}

StdWriter& StdErr() {
  // Separate from the output writer, so a sequence cut on one stream never joins bytes of the
  // other.
  static StdWriter* w = new StdWriter{STD_ERROR_HANDLE, {}, {}};
  return *w;
}

// std::cout's and std::cerr's buffer: every write goes straight to the stream's writer.
class StdStreamBuf : public std::streambuf {
 public:
  explicit StdStreamBuf(StdWriter& writer) : writer_(writer) {}

 protected:
  int overflow(int c) override {
    // An end-of-file argument carries no character; a value other than end-of-file reports
    // success.
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = static_cast<char>(c);
    return writer_.Write(std::string_view(&ch, 1)) ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // The writer reports only success or failure, so a failed write counts as 0 characters, which
    // makes the stream set its error state.
    return writer_.Write(std::string_view(s, static_cast<size_t>(n))) ? n : 0;
  }

 private:
  StdWriter& writer_;
};

// ---- interrupts -------------------------------------------------------------------------------

std::mutex g_capture_mu;
std::function<void()>* g_on_request = nullptr;  // the active capture's callback, under g_capture_mu

// The system runs this on a thread of its own. FALSE passes the event to the next handler and so
// to the default action; that happens for unknown events and when no capture is active.
BOOL WINAPI ConsoleHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  {
    // The lock lives only in this block. If it were still held during the endless sleep below,
    // Stop() would wait on it forever.
    std::lock_guard l(g_capture_mu);
    if (g_on_request == nullptr) return FALSE;
    (*g_on_request)();
  }
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // Returning would end the process at once; holding the handler gives the command the time
    // the system grants to wind down. The process ends when the command returns.
    ::Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

// ---- console ----------------------------------------------------------------------------------

bool IsConsole(int fd) { return IsConsoleHandle(StdHandle(fd)); }

// Reads one UTF-16 unit at a time with echo and line editing off. All ends of the loop go through
// the code that restores the old mode, so a new exit there must break and not return.
Result<std::string> ReadConsoleNoEcho(int fd) {
  HANDLE h = StdHandle(fd);
  DWORD old = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &old)) {
    return SysError("get console mode", ::GetLastError());
  }
  // Processed input (Ctrl+C stays a signal), no echo, no line editing: one key at a time.
  if (!::SetConsoleMode(h, ENABLE_PROCESSED_INPUT)) return SysError("set console mode", ::GetLastError());
  std::wstring got;  // kept as UTF-16 so that a backspace removes a whole character
  Error err;
  for (;;) {
    wchar_t c = 0;
    DWORD n = 0;
    if (!::ReadConsoleW(h, &c, 1, &n, nullptr)) {
      // The error text is taken before the mode is restored, because that call can change the last
      // error.
      err = SysError("read", ::GetLastError());
      break;
    }
    if (n == 0) {
      if (got.empty()) err = ErrEOF;
      break;
    }
    if (c == L'\r') break;
    if (c == L'\n') continue;
    if (c == L'\b' || c == 0x7f) {
      if (!got.empty()) {
        // A character outside the basic plane takes two units: U+1F600 is D83D DE00. When the last
        // unit is a low surrogate both are removed, so no half character is left for Narrow.
        const bool pair = got.size() >= 2 && got.back() >= 0xDC00 && got.back() <= 0xDFFF;
        got.pop_back();
        if (pair) got.pop_back();
      }
      continue;
    }
    got.push_back(c);
  }
  ::SetConsoleMode(h, old);
  if (err) return err;
  return Narrow(got);
}

bool ShouldPauseAtExit() {
  // kernel32 from the system folder only; a missing function means no pause.
  HMODULE k32 = ::LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (k32 == nullptr) return false;
  using GetConsoleProcessListFn = DWORD(WINAPI*)(LPDWORD, DWORD);
  auto fn = reinterpret_cast<GetConsoleProcessListFn>(
      reinterpret_cast<void*>(::GetProcAddress(k32, "GetConsoleProcessList")));
  bool pause = false;
  if (fn != nullptr) {
    // Two slots suffice, because the function returns the number of attached processes even when
    // they do not fit. Started from a shell, the shell counts too, n is at least 2 and there is no
    // pause; alone in its own window n is 1.
    DWORD ids[2] = {0, 0};
    const DWORD n = fn(ids, 2);
    pause = n == 1 && ids[0] == ::GetCurrentProcessId();
  }
  ::FreeLibrary(k32);
  return pause;
}

void InitConsoleStreams() {
  // Static, because the streams keep only a pointer to their buffer and go on using it after this
  // function returns.
  static StdStreamBuf out_buf(StdOut());
  static StdStreamBuf err_buf(StdErr());
  // Flushed while the old buffers are still in place, so text written earlier comes out first and
  // does not stay behind in them.
  std::cout.flush();
  std::cerr.flush();
  std::cout.rdbuf(&out_buf);
  std::cerr.rdbuf(&err_buf);
}

Error WriteStd(int fd, std::string_view data) {
  if (fd != 1 && fd != 2) return Errorf("write: no standard stream %d", static_cast<int64_t>(fd));
  // What the C++ stream holds goes first (it holds nothing once InitConsoleStreams ran).
  (fd == 1 ? std::cout : std::cerr).flush();
  // Goes through the same writer as the C++ stream, so the two share the lock and the held-back
  // bytes.
  if (!(fd == 1 ? StdOut() : StdErr()).Write(data)) return SysError("write", ::GetLastError());
  return {};
}

Result<size_t> ReadStd(int fd, char* buf, size_t n) {
  HANDLE h = StdHandle(fd);
  // A process without this standard stream sees end of input, not an error.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return size_t{0};
  DWORD got = 0;
  // The count is cut to fit 32 bits; a short read is allowed, so the caller just asks again. The
  // leading :: picks the Win32 function over this namespace's own ReadFile.
  if (!::ReadFile(h, buf, static_cast<DWORD>(std::min<size_t>(n, 1 << 30)), &got, nullptr)) {
    const DWORD e = ::GetLastError();
    // A pipe whose writing end has closed reports an error here, but for the reader it is the
    // normal end of input.
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return size_t{0};
    return SysError("read", e);
  }
  return static_cast<size_t>(got);
}

// ---- interrupts -------------------------------------------------------------------------------

struct InterruptCapture::Impl {
  // Lives in the heap-allocated Impl, so the address stored in g_on_request stays the same for the
  // capture's lifetime.
  std::function<void()> on_request;
  bool stopped = false;
};

InterruptCapture::InterruptCapture(std::function<void()> on_request) : impl_(std::make_unique<Impl>()) {
  impl_->on_request = std::move(on_request);
  {
    std::lock_guard l(g_capture_mu);
    // There is one slot, so the capture started last receives the requests. It is filled before
    // the handler is registered, so the first event already finds a callback.
    g_on_request = &impl_->on_request;
  }
  ::SetConsoleCtrlHandler(ConsoleHandler, TRUE);
}

InterruptCapture::~InterruptCapture() { Stop(); }

// Must not be called from on_request: ConsoleHandler holds g_capture_mu during the callback, and
// this function takes the same mutex. Repeated calls do nothing.
void InterruptCapture::Stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  ::SetConsoleCtrlHandler(ConsoleHandler, FALSE);
  std::lock_guard l(g_capture_mu);
  // Clears the slot only if it is still this capture's; a newer capture may have taken it over. An
  // event already under way either finishes its callback first or finds null.
  if (g_on_request == &impl_->on_request) g_on_request = nullptr;
}

// ---- time -------------------------------------------------------------------------------------

LocalTime ToLocalTime(int64_t unix_seconds) {
  // 100-nanosecond ticks since 1601-01-01.
  const uint64_t ticks = static_cast<uint64_t>(unix_seconds + 11644473600LL) * 10000000ULL;
  // The 64-bit tick count is split into its low and high 32-bit halves.
  FILETIME utc_ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  LocalTime out;
  if (!::FileTimeToSystemTime(&utc_ft, &utc) || !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    local = utc;  // no zone information: UTC
  }
  FILETIME local_ft{};
  // Reads the local clock time back as if it were UTC, so its distance from the real UTC ticks is
  // the zone offset. Two hours east gives 72000000000 ticks more, divided by 10000000 that is 7200
  // seconds. If local was set to UTC above, the offset is 0.
  if (::SystemTimeToFileTime(&local, &local_ft)) {
    const uint64_t lt = (static_cast<uint64_t>(local_ft.dwHighDateTime) << 32) | local_ft.dwLowDateTime;
    out.offset_seconds = static_cast<int>((static_cast<int64_t>(lt) - static_cast<int64_t>(ticks)) / 10000000LL);
  }
  out.year = local.wYear;
  out.month = local.wMonth;
  out.day = local.wDay;
  out.hour = local.wHour;
  out.minute = local.wMinute;
  out.second = local.wSecond;
  return out;
}

// ---- folders and files ------------------------------------------------------------------------

Result<std::string> HomeDir() {
  // Reads the C runtime's copy of the environment. Unlike the POSIX side there is no second
  // source, so an empty or missing variable is an error.
  const wchar_t* v = ::_wgetenv(L"USERPROFILE");
  if (v == nullptr || *v == L'\0') return Error::New("%userprofile% is not defined");
  return Narrow(v);
}

Result<std::string> RoamingConfigDir() {
  const wchar_t* v = ::_wgetenv(L"APPDATA");
  if (v == nullptr || *v == L'\0') return Error::New("%AppData% is not defined");
  return Narrow(v);
}

// Creates missing parents first by recursion, then the folder itself. An existing folder is
// success; an existing file at that path is an error.
Error MakeDirs(const std::string& path) {
  const std::wstring w = Widen(path);
  const DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return PathError("mkdir", path, ERROR_DIRECTORY);
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && IsSeparator(trimmed.back()) && !IsRoot(trimmed)) trimmed.pop_back();
  const std::string parent = DirOf(trimmed);
  // The recursion ends at a relative first component, whose parent is empty, or at a volume root.
  if (!parent.empty() && parent != trimmed && !IsRoot(parent)) {
    if (Error err = MakeDirs(parent)) return err;
  }
  if (!::CreateDirectoryW(w.c_str(), nullptr)) {
    const DWORD e = ::GetLastError();
    // Another process may have created the folder since the check above, so this result is
    // accepted.
    if (e != ERROR_ALREADY_EXISTS) return PathError("mkdir", path, e);
  }
  return {};
}

namespace {

// Gives the current user alone full control of `path` (inherited by what a folder holds), drops
// inherited entries, and clears the read-only attribute.
Error SetOwnerOnly(const std::string& path, bool dir) {
  const std::wstring w = Widen(path);
  const DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return PathError("chmod", path, ::GetLastError());
  // The read-only attribute works apart from access rights: even a user with full control could
  // not write to the file while it is set.
  if (attrs & FILE_ATTRIBUTE_READONLY) {
    if (!::SetFileAttributesW(w.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
      return PathError("chmod", path, ::GetLastError());
    }
  }
  auto sid = UserSID();
  if (!sid) return Errorf("chmod %s: %v", path, sid.error());
  // Protected DACL (P): no inherited entries; one entry: the user, full access.
  const std::string sddl =
      Sprintf("D:P(A;%s;FA;;;%s)", dir ? "OICI" : "", *sid);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(Widen(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return PathError("chmod", path, ::GetLastError());
  }
  // Only the access list is replaced; owner and group stay as they are.
  const BOOL ok = ::SetFileSecurityW(w.c_str(), DACL_SECURITY_INFORMATION, sd);
  // Read before LocalFree, which may change the last error.
  const DWORD e = ::GetLastError();
  ::LocalFree(sd);
  if (!ok) return PathError("chmod", path, e);
  return {};
}

}  // namespace

Error SetOwnerOnlyDir(const std::string& path) { return SetOwnerOnly(path, true); }
Error SetOwnerOnlyFile(const std::string& path) { return SetOwnerOnly(path, false); }

namespace {

// The system folder (C:\Windows\System32).
Result<std::string> SystemDir() {
  wchar_t sysdir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(sysdir, MAX_PATH);
  // On success n is the length without the terminator. A value of MAX_PATH or more is the size
  // that would have been needed, and the buffer then holds no usable path.
  if (n == 0 || n >= MAX_PATH) return SysError("find the system folder", ::GetLastError());
  return Narrow(std::wstring_view(sysdir, n));
}

// Runs the program `exe` with the command line `line` without a window, its output discarded, and
// waits for it. A non-zero exit is the error "exit status N".
Error RunHidden(const std::string& exe, const std::string& line) {
  // The TRUE makes the handle inheritable, without which the child could not use it as its
  // standard streams.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr));
  if (!nul.ok()) return PathError("open", "NUL", ::GetLastError());

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = nul.get();
  si.hStdOutput = nul.get();
  si.hStdError = nul.get();
  // CreateProcessW may modify the command line in place, so it needs a writable buffer of its own.
  std::wstring cmd = Widen(line);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(Widen(exe).c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi)) {
    return PathError("exec", exe, ::GetLastError());
  }
  // Both handles belong to this process and are closed on every return from here on.
  Handle process(pi.hProcess), thread(pi.hThread);
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  // Meaningful only after the wait; for a running process the call reports a "still active" code
  // and not an exit status.
  if (!::GetExitCodeProcess(process.get(), &code)) return PathError("wait", exe, ::GetLastError());
  if (code != 0) return Errorf("exit status %d", static_cast<int64_t>(code));
  return {};
}

}  // namespace

// Creates the folder, then has icacls set the access, and returns only when icacls has ended.
// Every call repeats both steps, and a non-zero exit of icacls is the returned error.
Error MakePrivateDir(const std::string& path) {
  if (Error err = MakeDirs(path)) return err;
  auto sid = UserSID();
  if (!sid) return sid.error();
  auto sys = SystemDir();
  if (!sys) return sys.error();
  // The program is given by its full path in the system folder, so no search through the current
  // folder or PATH takes place.
  return RunHidden(*sys + "\\icacls.exe", windows::IcaclsCommandLine(*sys, path, *sid));
}

Result<std::string> ReadFile(const std::string& path) {
  // Shared for deletion too, so that an atomic replace by another process never fails on us.
  Handle f(::CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) return PathError("open", path, ::GetLastError());
  std::string data;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    // The leading :: is required: a plain ReadFile here would mean the function being defined. The
    // error is built before the Handle's destructor closes the file.
    if (!::ReadFile(f.get(), buf, sizeof buf, &n, nullptr)) return PathError("read", path, ::GetLastError());
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

Result<std::string> ReadFileTail(const std::string& path, uint64_t max_bytes) {
  Handle f(::CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) return PathError("open", path, ::GetLastError());
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(f.get(), &size)) return PathError("stat", path, ::GetLastError());
  // A smaller file skips the move and is read whole. For 1000 bytes and a limit of 100 the
  // position becomes 900.
  if (static_cast<uint64_t>(size.QuadPart) > max_bytes) {
    // A failed move leaves the position at the start: then the whole file is read.
    LARGE_INTEGER to{};
    to.QuadPart = size.QuadPart - static_cast<LONGLONG>(max_bytes);
    ::SetFilePointerEx(f.get(), to, nullptr, FILE_BEGIN);
  }
  std::string data;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.get(), buf, sizeof buf, &n, nullptr)) return PathError("read", path, ::GetLastError());
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

Error RemoveFile(const std::string& path) {
  if (!::DeleteFileW(Widen(path).c_str())) return PathError("remove", path, ::GetLastError());
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view data) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string dir = DirOf(path);
  const std::string prefix = dir.empty() ? "" : (IsSeparator(dir.back()) ? dir : dir + "\\");
  std::string tmp;
  Handle f;
  for (int attempt = 0; attempt < 100 && !f.ok(); attempt++) {
    tmp = prefix + ".pending-" + std::to_string(rng() % 10000000000ULL);
    // CREATE_NEW fails if the name exists, so no other file is overwritten. Share mode 0 keeps
    // others from opening the file while it is incomplete.
    HANDLE h = ::CreateFileW(Widen(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD e = ::GetLastError();
      // Only a taken name leads to another random try; a missing folder or refused access would
      // fail the same way each time.
      if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) return PathError("open", tmp, e);
      continue;
    }
    f.Reset(h);
  }
  if (!f.ok()) return PathError("open", tmp, ERROR_FILE_EXISTS);
  Error err;
  for (size_t off = 0; off < data.size();) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 30));
    if (!::WriteFile(f.get(), data.data() + off, chunk, &wrote, nullptr)) {
      err = PathError("write", tmp, ::GetLastError());
      break;
    }
    off += wrote;
  }
  // Flushed before the move, so the new name never stands for data that is still only in memory.
  if (!err && !::FlushFileBuffers(f.get())) err = PathError("sync", tmp, ::GetLastError());
  // Must come before the move: the file was opened without sharing, so renaming it would fail
  // while this handle is open.
  if (!f.Close() && !err) err = PathError("close", tmp, ::GetLastError());
  const std::wstring wtmp = Widen(tmp);
  // Replaces an existing target, and WRITE_THROUGH makes the call return only after the move has
  // reached the disk.
  if (!err && !::MoveFileExW(wtmp.c_str(), Widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = Errorf("rename %s %s: %s", tmp, path, windows::SystemMessage(::GetLastError()));
  }
  ::DeleteFileW(wtmp.c_str());  // gone after a successful rename; cleans up otherwise
  return err;
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  // A self-move must keep the lock. Otherwise the current lock is released first, and the source
  // gives up its descriptor so the two objects never close the same one.
  if (this != &o) {
    Unlock();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void FileLock::Unlock() {
  if (fd_ >= 0) {
    // fd_ is a C runtime descriptor wrapped around the Win32 handle by LockFile, and the unlock
    // call needs that handle back. Offset 0 and length 1 must match the locked range exactly.
    HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
    OVERLAPPED ov{};
    ::UnlockFileEx(h, 0, 1, 0, &ov);
    ::_close(fd_);  // closes the handle too
    fd_ = -1;
  }
}

Result<FileLock> LockFile(const std::string& path) {
  Handle f(::CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) return PathError("open", path, ::GetLastError());
  // The first byte, exclusively, without waiting. Locks belong to the handle: a second open in
  // this same process conflicts too, and the system releases the lock when the process ends.
  OVERLAPPED ov{};
  // The zeroed OVERLAPPED gives offset 0, and the pair 1, 0 is the low and high half of the
  // length. A range past the end can be locked, so an empty file works.
  if (!::LockFileEx(f.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    const DWORD e = ::GetLastError();
    // Another holder has it: said plainly rather than in the system's words.
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return Errorf("lock %s: already locked", path);
    return PathError("lock", path, e);
  }
  // From here the descriptor owns the handle, and closing it closes both. On failure ownership
  // stays with f, which closes the file on return.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(f.get()), 0);
  if (fd < 0) {
    OVERLAPPED un{};
    ::UnlockFileEx(f.get(), 0, 1, 0, &un);
    return Errorf("lock %s: no free descriptor", path);
  }
  // Without this, f's destructor would close the handle under the new descriptor and drop the
  // lock.
  f.release();
  return FileLock(fd);
}

// ---- environment ------------------------------------------------------------------------------

Error SetEnv(const std::string& name, const std::string& value) {
  // An empty value would remove the variable; set it through Win32 as well so that it stays.
  if (::_wputenv_s(Widen(name).c_str(), Widen(value).c_str()) != 0) return Errorf("setenv %s: invalid", name);
  // The C runtime treats an empty value as removal, so such a variable exists only in the Win32
  // environment. Child processes inherit it, while _wgetenv in this process does not find it.
  if (value.empty()) ::SetEnvironmentVariableW(Widen(name).c_str(), L"");
  return {};
}

// Both copies are cleared, since a variable that SetEnv stored with an empty value is known to
// Win32 alone.
Error UnsetEnv(const std::string& name) {
  if (::_wputenv_s(Widen(name).c_str(), L"") != 0) return Errorf("unsetenv %s: invalid", name);
  ::SetEnvironmentVariableW(Widen(name).c_str(), nullptr);
  return {};
}

// ---- network ----------------------------------------------------------------------------------

Error SetKeepAlivePeriod(uintptr_t socket, int seconds) {
  tcp_keepalive ka{};
  // This request sets the switch and both times together, so the switch must be 1 here; 0 would
  // turn keep-alive off.
  ka.onoff = 1;
  // The times are in milliseconds: 30 seconds become 30000.
  ka.keepalivetime = static_cast<ULONG>(seconds) * 1000;
  ka.keepaliveinterval = static_cast<ULONG>(seconds) * 1000;
  DWORD returned = 0;
  if (::WSAIoctl(static_cast<SOCKET>(socket), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr,
                 nullptr) != 0) {
    return SysError("setsockopt", static_cast<DWORD>(::WSAGetLastError()));
  }
  return {};
}

// ---- processes and identity -------------------------------------------------------------------

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return SysError("GetModuleFileName", ::GetLastError());
    // A result equal to the buffer size means the path was cut. The buffer then doubles, 260 to
    // 520 to 1040 units, until the path fits with room to spare.
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

Result<int64_t> StartDetached(const std::string& exe, const std::vector<std::string>& args,
                              const std::string& output_path) {
  // The log: appended to, created when missing, inherited by the child as its output and error.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // With FILE_APPEND_DATA but no general write right, each write lands at the current end of the
  // file, so output of several processes does not overwrite itself.
  Handle out(::CreateFileW(Widen(output_path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out.ok()) return PathError("open", output_path, ::GetLastError());
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!nul.ok()) return PathError("open", "NUL", ::GetLastError());

  // Only these two handles are inherited, nothing else this process has open.
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  // The list has no fixed size: the call above fails on purpose and only reports the bytes needed.
  std::string attr_buf(attr_size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    return SysError("InitializeProcThreadAttributeList", ::GetLastError());
  }
  // The attribute list keeps a pointer to this array and no copy, so the array must live until the
  // list is deleted. Both handles were opened inheritable, which the list requires.
  HANDLE inherit[2] = {out.get(), nul.get()};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                   nullptr)) {
    // Saved before the list is deleted, as that call may change the last error.
    const DWORD e = ::GetLastError();
    ::DeleteProcThreadAttributeList(attrs);
    return SysError("UpdateProcThreadAttribute", e);
  }
  STARTUPINFOEXW si{};
  // The size of the extended structure, not of the inner one; together with
  // EXTENDED_STARTUPINFO_PRESENT it makes CreateProcessW read the attribute list.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = out.get();
  si.StartupInfo.hStdError = out.get();
  si.lpAttributeList = attrs;

  std::wstring cmd = Widen(windows::CommandLine(exe, args));
  PROCESS_INFORMATION pi{};
  // Inheritance must be switched on for the handle list to work; the list then narrows it to the
  // two entries. The null environment and folder mean the child takes those of this process.
  const BOOL ok = ::CreateProcessW(Widen(exe).c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                   windows::kDetachedFlags | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                   &si.StartupInfo, &pi);
  const DWORD e = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!ok) return PathError("fork/exec", exe, e);
  // Released at once: the child runs on its own.
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<int64_t>(pi.dwProcessId);
}

Result<std::string> HostName() {
  wchar_t buf[256];
  // Goes in as the buffer size and comes back as the length without the terminator.
  DWORD n = 256;
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) {
    return SysError("GetComputerNameEx", ::GetLastError());
  }
  return Narrow(std::wstring_view(buf, n));
}

// The SID stays the same when the account is renamed, which a user name would not.
Result<std::string> CurrentUserID() { return UserSID(); }

// Compacts the C runtime's heap first and then the process's default heap.
void ReleaseFreeMemory() {
  ::_heapmin();
  ::HeapCompact(::GetProcessHeap(), 0);
}

}  // namespace vorlo::platform
