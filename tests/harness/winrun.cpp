// winrun: starts a Windows program and reports its exact exit code.
//
//   winrun.exe <exit-code-file> <program> [args...]
//
// Wine's Linux exit status loses codes above 255 and can turn a crash into
// 0, so tests read the code GetExitCodeProcess gives, written as decimal
// (unsigned, e.g. 3221225477 for an access violation) to <exit-code-file>.
// Standard streams are inherited; the arguments are quoted again by the
// usual rules so the child's CommandLineToArgvW sees them unchanged.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

static std::wstring quote_arg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') { ++i; ++backslashes; }
    if (i == arg.size()) { out.append(backslashes * 2, L'\\'); break; }
    if (arg[i] == L'"') { out.append(backslashes * 2 + 1, L'\\'); out.push_back(L'"'); }
    else { out.append(backslashes, L'\\'); out.push_back(arg[i]); }
  }
  out.push_back(L'"');
  return out;
}

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 3) {
    std::fputs("usage: winrun <exit-code-file> <program> [args...]\n", stderr);
    return 125;
  }
  std::wstring cmdline;
  for (int i = 2; i < argc; ++i) {
    if (i > 2) cmdline.push_back(L' ');
    cmdline += quote_arg(argv[i]);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(argv[2], cmdline.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "winrun: cannot start the program (error %lu)\n", GetLastError());
    return 126;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  FILE* f = _wfopen(argv[1], L"wb");
  if (!f) return 127;
  std::fprintf(f, "%lu\n", static_cast<unsigned long>(code));
  std::fclose(f);
  return code <= 255 ? static_cast<int>(code) : 255;
}
