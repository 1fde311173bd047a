// A stand-in for the programs the launcher starts (bun.exe, hollowmere.exe,
// main.exe, uninstall.exe and the bundle's manager). One program, copied
// under each name; what it does is chosen by environment variables keyed by
// the upper-case stem of its own file name (BUN, MAIN, UNINSTALL, ...):
//
//   QVN_STANDIN_LOG           folder for <stem>.json (what it saw) and <stem>.stdin
//   QVN_STANDIN_EXIT_<STEM>   exit code, unsigned decimal (default 0)
//   QVN_STANDIN_STDIN_<STEM>  "read": read standard input to its end first
//   QVN_STANDIN_GATE_<STEM>   a file to wait for before doing anything
//
// The record is written to a temporary name and renamed, so a test that
// polls for it never sees half of it.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

namespace {

std::wstring env(const std::wstring& name) {
  const DWORD need = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (need == 0) return {};
  std::wstring v(need, L'\0');
  v.resize(GetEnvironmentVariableW(name.c_str(), v.data(), need));
  return v;
}

void jsonString(std::string& out, std::wstring_view s) {
  out.push_back('"');
  for (wchar_t c : s) {
    if (c == L'"') out += "\\\"";
    else if (c == L'\\') out += "\\\\";
    else if (c >= 0x20 && c < 0x7F) out.push_back(static_cast<char>(c));
    else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    }
  }
  out.push_back('"');
}

bool writeFile(const std::wstring& path, const void* data, size_t size) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD wrote = 0;
  const bool ok = WriteFile(h, data, static_cast<DWORD>(size), &wrote, nullptr) && wrote == size;
  CloseHandle(h);
  return ok;
}

}  // namespace

int main() {
  wchar_t module[32768];
  const DWORD len = GetModuleFileNameW(nullptr, module, 32768);
  std::wstring self(module, len);
  std::wstring stem = self.substr(self.find_last_of(L"\\/") + 1);
  if (const size_t dot = stem.find(L'.'); dot != std::wstring::npos) stem.resize(dot);
  std::wstring key;
  for (wchar_t c : stem) key.push_back(static_cast<wchar_t>(std::towupper(c)));
  std::wstring lower;
  for (wchar_t c : stem) lower.push_back(static_cast<wchar_t>(std::towlower(c)));

  const std::wstring gate = env(L"QVN_STANDIN_GATE_" + key);
  if (!gate.empty()) {
    for (int i = 0; i < 2400 && GetFileAttributesW(gate.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(50);
  }

  std::string input;
  bool readInput = env(L"QVN_STANDIN_STDIN_" + key) == L"read";
  if (readInput) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char buf[65536];
    DWORD got = 0;
    while (in && in != INVALID_HANDLE_VALUE && ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) {
      input.append(buf, got);
    }
  }

  std::string rec = "{\"exe\":";
  jsonString(rec, self);
  rec += ",\"pid\":" + std::to_string(GetCurrentProcessId());
  rec += ",\"cmdline\":";
  jsonString(rec, GetCommandLineW());
  rec += ",\"argv\":[";
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 0; argv && i < argc; ++i) {
    if (i) rec.push_back(',');
    jsonString(rec, argv[i]);
  }
  rec += "],\"cwd\":";
  wchar_t cwd[32768];
  jsonString(rec, std::wstring_view(cwd, GetCurrentDirectoryW(32768, cwd)));
  rec += ",\"env\":[";
  wchar_t* block = GetEnvironmentStringsW();
  bool first = true;
  for (const wchar_t* p = block; p && *p; p += std::wcslen(p) + 1) {
    std::wstring_view entry(p);
    const size_t eq = entry.find(L'=', 1);
    if (!first) rec.push_back(',');
    first = false;
    rec.push_back('[');
    jsonString(rec, entry.substr(0, eq));
    rec.push_back(',');
    jsonString(rec, eq == std::wstring_view::npos ? std::wstring_view() : entry.substr(eq + 1));
    rec.push_back(']');
  }
  rec += "],\"stdin_read\":";
  rec += readInput ? "true" : "false";
  rec += "}\n";

  const std::wstring log = env(L"QVN_STANDIN_LOG");
  if (!log.empty()) {
    const std::wstring base = log + L"\\" + lower;
    if (readInput) writeFile(base + L".stdin", input.data(), input.size());
    if (writeFile(base + L".json.part", rec.data(), rec.size())) {
      MoveFileExW((base + L".json.part").c_str(), (base + L".json").c_str(), MOVEFILE_REPLACE_EXISTING);
    }
  }
  const std::wstring code = env(L"QVN_STANDIN_EXIT_" + key);
  ExitProcess(code.empty() ? 0u : static_cast<UINT>(std::wcstoul(code.c_str(), nullptr, 10)));
}
