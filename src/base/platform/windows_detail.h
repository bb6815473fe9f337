// Pieces of the Windows platform layer that its tests look at: text conversion, the command line
// a child process receives, and the arguments of the folder-protection tool.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorlo::platform::windows {

// DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB: the creation flags of a
// detached start.
inline constexpr unsigned long kDetachedFlags = 0x00000008 | 0x00000200 | 0x01000000;

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// How many leading bytes of `bytes` can be converted now: all but a UTF-8 sequence cut off at the
// end (a lead byte followed by fewer continuation bytes than it announces), which waits for the rest.
// Invalid bytes count as complete (they convert to U+FFFD).
size_t CompleteUtf8(std::string_view bytes);

// Writes to the standard stream whose handle is `handle` (a HANDLE): to a console as UTF-16 through
// WriteConsoleW, never splitting a surrogate pair between calls, with `pending` holding a cut-off
// UTF-8 sequence from one call to the next; to anything else (a file, a pipe) the bytes as they are
// with WriteFile. False when the system refuses the write.
bool WriteStdHandle(void* handle, std::string_view bytes, std::string& pending);

// The command line that makes `path` private to the user with security identifier `sid`: icacls.exe
// of the system folder `system_dir` with IcaclsArgs.
std::string IcaclsCommandLine(const std::string& system_dir, const std::string& path, const std::string& sid);

// One argument quoted so that the C runtime's command-line splitting gives it back unchanged.
std::string QuoteArg(std::string_view arg);
// The program and its arguments as one command line.
std::string CommandLine(const std::string& exe, const std::vector<std::string>& args);

// The arguments of icacls.exe that make `path` private to the user with security identifier
// `sid`: no inherited entries, full control for the user, inherited by files and subfolders.
std::vector<std::string> IcaclsArgs(const std::string& path, const std::string& sid);

// The system's text for a Win32 error code, without the trailing line end.
std::string SystemMessage(unsigned long code);

}  // namespace vorlo::platform::windows
