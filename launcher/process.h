// Starting and supervising children: the hidden start with a command line of
// the launcher's own, the standard start, and the event lines around both.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/win_handle.h"
#include "launcher/environment.h"
#include "launcher/errors.h"
#include "launcher/events.h"

namespace qvn::launcher {

// Every argument in double quotes, separated by single spaces, nothing
// escaped; an argument holding a quote or a NUL is refused.
Result<std::string> buildQuotedCommandLine(const std::vector<std::string>& args);

struct RunningChild {
  UniqueHandle process;
  UniqueHandle thread;
};

struct ChildEnd {
  std::uint32_t code = 0;  // the whole 32-bit exit code
  std::uint8_t status() const { return static_cast<std::uint8_t>(code & 0xFF); }
};

// args[0] is the program path. A file of exactly that name is used, else the
// name with each extension of PATHEXT in turn. Handles are inherited, and the
// child gets the launcher's standard streams.
Result<RunningChild> startChild(const std::vector<std::string>& args, std::string_view workingFolder,
                                const EnvMap& environment);

// Creates a process with the program named explicitly and inherited handles.
// Its standard output and error are the launcher's own; so is its input
// unless one is given.
Result<RunningChild> createWithStdHandles(std::string_view program, std::string_view commandLine, DWORD flags,
                                          const EnvMap& environment, std::string_view workingFolder,
                                          std::optional<HANDLE> input = std::nullopt);

// Waits without a time limit and closes the child's handles.
Result<ChildEnd> waitChild(RunningChild child);

ChildIdentity captureChildIdentity(HANDLE process);
void emitExitEvent(const ChildIdentity& identity, std::uint32_t code);
void emitWaitErrorEvent(const ChildIdentity& identity);
void printChildExitCode(std::uint32_t code);

// Waits without a time limit for a supervised child, reads its exit code and
// writes the exit line, or the wait-error line when either step failed.
std::optional<std::uint32_t> awaitSupervisedExit(HANDLE process, const ChildIdentity& identity);
std::uint64_t currentFiletime();

Result<std::uint32_t> runChildHidden(std::string_view program, const std::vector<std::string>& args,
                                     std::string_view workingFolder, const EnvMap& environment);
Result<std::uint32_t> runChildInConsole(std::string_view program, const std::vector<std::string>& args,
                                        std::string_view workingFolder, const EnvMap& environment);

// An inheritable copy of one of the launcher's standard handles, or none.
UniqueHandle inheritableStdHandle(DWORD which);

}  // namespace qvn::launcher
