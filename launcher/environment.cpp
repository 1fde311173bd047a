#include "launcher/environment.h"

#include <windows.h>

#include <algorithm>
#include <array>

#include "common/text.h"

namespace qvn::launcher {

bool sameVariableName(std::string_view a, std::string_view b) {
  if (asciiEqualIgnoreCase(a, b)) return true;
  const std::u16string wa = utf16FromWtf8(a), wb = utf16FromWtf8(b);
  return CompareStringOrdinal(reinterpret_cast<LPCWCH>(wa.data()), static_cast<int>(wa.size()),
                              reinterpret_cast<LPCWCH>(wb.data()), static_cast<int>(wb.size()),
                              TRUE) == CSTR_EQUAL;
}

EnvMap EnvMap::fromProcess() {
  EnvMap map;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return map;
  for (const wchar_t* p = block; *p; p += std::char_traits<wchar_t>::length(p) + 1) {
    std::u16string_view entry(reinterpret_cast<const char16_t*>(p), std::char_traits<wchar_t>::length(p));
    // Names of the per-drive folders begin with "=", so the separator is
    // searched for after the first character.
    const std::size_t eq = entry.find(u'=', 1);
    if (eq == std::u16string_view::npos) continue;
    map.entries_.emplace_back(wtf8FromUtf16(entry.substr(0, eq)), wtf8FromUtf16(entry.substr(eq + 1)));
  }
  FreeEnvironmentStringsW(block);
  return map;
}

std::optional<std::string_view> EnvMap::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (sameVariableName(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void EnvMap::set(std::string_view name, std::string_view value) {
  remove(name);
  entries_.emplace_back(std::string(name), std::string(value));
}

void EnvMap::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return sameVariableName(e.first, name); });
}

std::u16string EnvMap::block() const {
  std::u16string out;
  for (const auto& [n, v] : entries_) {
    out += utf16FromWtf8(n);
    out.push_back(u'=');
    // A NUL ends the entry in the block, so a value read from a file is cut
    // there; otherwise the rest would reach the child as a variable of its own.
    out += utf16FromWtf8(std::string_view(v).substr(0, v.find('\0')));
    out.push_back(u'\0');
  }
  if (entries_.empty()) out.push_back(u'\0');
  out.push_back(u'\0');
  return out;
}

namespace {
constexpr std::array<std::string_view, 25> kExactNames = {
    "PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LANGUAGE", "TZ", "TMPDIR", "TMP", "TEMP",
    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "all_proxy",
    "no_proxy", "HF_ENDPOINT", "UV_DEFAULT_INDEX", "UV_INDEX_URL", "PIP_INDEX_URL",
    "ELECTROBUN_LAUNCHER_PID", "ELECTROBUN_INSTALL_ROOT_NAME"};
constexpr std::array<std::string_view, 2> kNamePrefixes = {"QVN_", "LC_"};
constexpr std::array<std::string_view, 39> kWindowsNames = {
    "SystemRoot", "SystemDrive", "windir", "ComSpec", "PATHEXT", "USERPROFILE", "USERNAME",
    "USERDOMAIN", "USERDOMAIN_ROAMINGPROFILE", "HOMEDRIVE", "HOMEPATH", "APPDATA", "LOCALAPPDATA",
    "ProgramData", "ALLUSERSPROFILE", "PUBLIC", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432",
    "CommonProgramFiles", "CommonProgramFiles(x86)", "CommonProgramW6432", "COMPUTERNAME", "OS",
    "NUMBER_OF_PROCESSORS", "PROCESSOR_ARCHITECTURE", "PROCESSOR_ARCHITEW6432", "PROCESSOR_IDENTIFIER",
    "PROCESSOR_LEVEL", "PROCESSOR_REVISION", "DriverData", "SESSIONNAME", "LOGONSERVER",
    "PSModulePath", "OneDrive", "OneDriveConsumer", "OneDriveCommercial", "CUDA_PATH", "ICU_DATA"};
// "=" keeps the per-drive current folders, whose names begin with it.
constexpr std::array<std::string_view, 2> kWindowsPrefixes = {"CUDA_PATH_V", "="};
}  // namespace

bool isStarterAllowedName(std::string_view name) {
  auto exact = [&](std::string_view n) { return asciiEqualIgnoreCase(name, n); };
  auto prefix = [&](std::string_view p) { return asciiStartsWithIgnoreCase(name, p); };
  return std::ranges::any_of(kExactNames, exact) || std::ranges::any_of(kNamePrefixes, prefix) ||
         std::ranges::any_of(kWindowsNames, exact) || std::ranges::any_of(kWindowsPrefixes, prefix);
}

EnvMap buildStarterEnvironment(const EnvMap& launcherEnvironment) {
  EnvMap out;
  for (const auto& [name, value] : launcherEnvironment.entries()) {
    if (isStarterAllowedName(name)) out.set(name, value);
  }
  out.set("BUN_RUNTIME_TRANSPILER_CACHE_PATH", "0");
  return out;
}

}  // namespace qvn::launcher
