/*
 * Starts child processes, waits for them and reports their start and end as lines on standard
 * error. runChildHidden builds its own quoted command line and calls CreateProcessW itself, while
 * runChildInConsole goes through startChild and createWithStdHandles to pass on the launcher's
 * streams. Both capture a ChildIdentity straight after the start and hand it to the later event
 * lines, which are skipped when it is not valid. Handles are held in UniqueHandle, so whoever
 * receives a RunningChild owns them.
 */
#include "launcher/process.h"

#include <limits>
#include <optional>

#include "common/command_line.h"
#include "common/text.h"
#include "common/win_path.h"
#include "launcher/files.h"
#include "launcher/output.h"

namespace qvn::launcher {

Result<std::string> buildQuotedCommandLine(const std::vector<std::string>& args) {
  std::size_t total = 0;
  for (const auto& a : args) {
    // Nothing is escaped, so a quote inside an argument would end its word early, and a NUL would
    // cut off the rest of the command line.
    if (a.find('"') != std::string::npos || a.find('\0') != std::string::npos) {
      return std::unexpected(Error::InvalidArguments);
    }
    if (a.size() > std::numeric_limits<std::size_t>::max() / 2 - total - 3) {
      return std::unexpected(Error::Overflow);
    }
    // Two quotes and a separator per argument. For {"a b", "c"} this reserves 6 + 4 = 10, and the
    // result "a b" "c" takes 9 because the first word has no space before it.
    total += a.size() + 3;
  }
  std::string out;
  out.reserve(total);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.push_back('"');
    out += args[i];
    out.push_back('"');
  }
  return out;
}

std::uint64_t currentFiletime() {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  // Joins the halves into one count of 100-nanosecond intervals since 1601, in UTC.
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

ChildIdentity captureChildIdentity(HANDLE process) {
  ChildIdentity id;
  const DWORD pid = GetProcessId(process);
  const char* error = nullptr;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (pid == 0) {
    error = "ProcessIdUnavailable";
  } else if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    error = "ProcessBirthUnavailable";
  }
  if (error) {
    writeLine(identityErrorEventLine(GetCurrentProcessId(), currentFiletime(), error));
    return id;
  }
  // A pid can be reused once a process is gone, so the creation time goes with it to tell two
  // processes apart.
  id.pid = pid;
  id.createdFiletime = (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  id.valid = true;
  writeLine("Child process spawned with PID " + std::to_string(pid));
  writeLine(spawnEventLine(GetCurrentProcessId(), id, currentFiletime()));
  return id;
}

void emitExitEvent(const ChildIdentity& identity, std::uint32_t code) {
  if (identity.valid) writeLine(exitEventLine(GetCurrentProcessId(), identity, currentFiletime(), code));
}

void emitWaitErrorEvent(const ChildIdentity& identity) {
  if (identity.valid) writeLine(waitErrorEventLine(GetCurrentProcessId(), identity, currentFiletime()));
}

std::optional<std::uint32_t> awaitSupervisedExit(HANDLE process, const ChildIdentity& identity) {
  DWORD code = 0;
  // The code is read after the wait, since a process still running would report STILL_ACTIVE, 259,
  // as its exit code.
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(process, &code)) {
    emitWaitErrorEvent(identity);
    return std::nullopt;
  }
  emitExitEvent(identity, code);
  return code;
}

void printChildExitCode(std::uint32_t code) {
  writeLine("Child process exited with code: " + std::to_string(code));
}

UniqueHandle inheritableStdHandle(DWORD which) {
  HANDLE h = stdHandleOrNull(which);
  if (!h) return {};
  HANDLE copy = nullptr;
  // The launcher's own handles may have been given to it without the
  // inherit flag; a copy with it reaches the child in every case.
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return UniqueHandle(copy);
}

namespace {

// The program file for the standard start: the name itself, else the name
// with each extension of the launcher's own PATHEXT.
std::optional<std::string> findProgram(std::string_view program) {
  if (existsAndNotFolder(program)) return std::string(program);
  // With no buffer the call returns the size including the final NUL; the second call returns the
  // length without it, so the resize drops the NUL.
  const DWORD need = GetEnvironmentVariableW(L"PATHEXT", nullptr, 0);
  if (need == 0) return std::nullopt;
  std::wstring value(need, L'\0');
  const DWORD got = GetEnvironmentVariableW(L"PATHEXT", value.data(), need);
  value.resize(got);
  const std::string exts = narrow(value);
  std::size_t start = 0;
  while (start <= exts.size()) {
    // For "tool" and ".COM;;.EXE" this tries "tool.COM", skips the empty piece, then tries
    // "tool.EXE". With no semicolon left, end becomes the size and start passes it, which ends the
    // loop.
    std::size_t end = exts.find(';', start);
    if (end == std::string::npos) end = exts.size();
    const std::string_view ext(exts.data() + start, end - start);
    if (!ext.empty()) {
      std::string candidate = std::string(program) + std::string(ext);
      if (existsAndNotFolder(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

Result<RunningChild> startChild(const std::vector<std::string>& args, std::string_view workingFolder,
                                const EnvMap& environment) {
  if (args.empty()) return std::unexpected(Error::InvalidArguments);
  const auto program = findProgram(args[0]);
  if (!program) return std::unexpected(Error::FileNotFound);
  return createWithStdHandles(*program, argvCommandLine(args), CREATE_UNICODE_ENVIRONMENT, environment,
                              workingFolder);
}

Result<RunningChild> createWithStdHandles(std::string_view program, std::string_view commandLine, DWORD flags,
                                          const EnvMap& environment, std::string_view workingFolder,
                                          std::optional<HANDLE> input) {
  const std::wstring programW = wide(program);
  // Kept non-const because CreateProcessW may write into the command-line buffer.
  std::wstring commandLineW = wide(commandLine);
  const std::wstring folderW = wide(workingFolder);
  // The block is UTF-16, so flags must include CREATE_UNICODE_ENVIRONMENT, as startChild passes
  // it.
  std::u16string block = environment.block();
  // These copies have to live until CreateProcessW returns; the child then has its own, and the
  // launcher's close on return. A given input is used as it stands, so the caller must have made
  // it inheritable and still owns it afterwards.
  UniqueHandle in = input ? UniqueHandle() : inheritableStdHandle(STD_INPUT_HANDLE);
  UniqueHandle out = inheritableStdHandle(STD_OUTPUT_HANDLE);
  UniqueHandle err = inheritableStdHandle(STD_ERROR_HANDLE);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = input ? *input : in.get();
  si.hStdOutput = out.get();
  si.hStdError = err.get();
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(programW.c_str(), commandLineW.data(), nullptr, nullptr, TRUE, flags, block.data(),
                      folderW.c_str(), &si, &pi)) {
    return std::unexpected(fromSystemError(GetLastError()));
  }
  return RunningChild{UniqueHandle(pi.hProcess), UniqueHandle(pi.hThread)};
}

Result<ChildEnd> waitChild(RunningChild child) {
  // child was taken by value, so its handles close on each way out of this function.
  if (WaitForSingleObject(child.process.get(), INFINITE) != WAIT_OBJECT_0) {
    return std::unexpected(fromSystemError(GetLastError()));
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(child.process.get(), &code)) return std::unexpected(fromSystemError(GetLastError()));
  return ChildEnd{code};
}

Result<std::uint32_t> runChildHidden(std::string_view /*program*/, const std::vector<std::string>& args,
                                     std::string_view workingFolder, const EnvMap& environment) {
  auto commandLine = buildQuotedCommandLine(args);
  if (!commandLine) return std::unexpected(commandLine.error());
  std::wstring commandLineW = wide(*commandLine);
  const std::wstring folderW = wide(workingFolder);
  std::u16string block = environment.block();

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The system takes the program from the first, quoted word.
  if (!CreateProcessW(nullptr, commandLineW.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, block.data(), folderW.c_str(), &si, &pi)) {
    writeLine("Failed to create process");
    return std::unexpected(Error::SpawnFailed);
  }
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  // The open process handle keeps the pid from being reused until the identity is taken.
  const ChildIdentity identity = captureChildIdentity(process.get());
  const auto code = awaitSupervisedExit(process.get(), identity);
  process.reset();
  thread.reset();
  // awaitSupervisedExit has written the wait-error line already when the identity is valid.
  if (!code) return std::unexpected(Error::ChildWaitFailed);
  printChildExitCode(*code);
  return *code;
}

Result<std::uint32_t> runChildInConsole(std::string_view program, const std::vector<std::string>& args,
                                        std::string_view workingFolder, const EnvMap& environment) {
  // Fails when the parent has no console or the launcher already has one; the child is started
  // either way.
  if (AttachConsole(ATTACH_PARENT_PROCESS)) writeLine("Attached to parent console");
  std::vector<std::string> full = args;
  // startChild refuses an empty list, so the program itself becomes args[0].
  if (full.empty()) full.emplace_back(program);
  auto child = startChild(full, workingFolder, environment);
  if (!child) return std::unexpected(child.error());
  const ChildIdentity identity = captureChildIdentity(child->process.get());

  // waitChild closes the child's own handles and keeps only eight bits of
  // the status, so the whole exit code is read from this copy afterwards.
  HANDLE dupRaw = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), child->process.get(), GetCurrentProcess(), &dupRaw, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    // The child is already running, so it is waited for even though its code will not be returned.
    emitWaitErrorEvent(identity);
    (void)waitChild(std::move(*child));
    return std::unexpected(Error::ProcessHandleUnavailable);
  }
  UniqueHandle dup(dupRaw);
  auto ended = waitChild(std::move(*child));
  if (!ended) {
    emitWaitErrorEvent(identity);
    writeLine("Failed to wait for child process: error." + std::string(errorName(ended.error())));
    return std::unexpected(ended.error());
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(dup.get(), &code)) {
    emitWaitErrorEvent(identity);
    return std::unexpected(Error::ProcessExitUnavailable);
  }
  emitExitEvent(identity, code);
  printChildExitCode(code);
  return code;
}

}  // namespace qvn::launcher
