#include "launcher/launcher_main.h"

#include <windows.h>
#include <shellapi.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "common/win_handle.h"
#include "common/win_path.h"
#include "launcher/environment.h"
#include "launcher/errors.h"
#include "launcher/files.h"
#include "launcher/identity.h"
#include "launcher/main_process.h"
#include "launcher/output.h"
#include "launcher/pack.h"
#include "launcher/process.h"
#include "launcher/starter.h"

namespace qvn::launcher {

namespace {

// The launcher's identity reading refuses a file of this size or more.
constexpr std::size_t kIdentityLimit = 1048576;
// The plain readings of version.json share build.json's bound.
constexpr std::size_t kPlainLimit = kBuildJsonLimit;

constexpr std::uint32_t kStarterFailureStatus = 70;

std::uint32_t fail(Error error) {
  writeLine("error: " + std::string(errorName(error)));
  return 1;
}

// The running program file's final path, in drive-letter or share form.
Result<std::string> launcherPath() {
  std::wstring module(MAX_PATH, L'\0');
  for (;;) {
    const DWORD got = GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
    if (got == 0) return std::unexpected(fromSystemError(GetLastError()));
    if (got < module.size()) {
      module.resize(got);
      break;
    }
    module.resize(module.size() * 2);
  }
  UniqueHandle file(CreateFileW(module.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return std::unexpected(fromSystemError(GetLastError()));
  std::wstring final(MAX_PATH, L'\0');
  for (;;) {
    const DWORD got = GetFinalPathNameByHandleW(file.get(), final.data(), static_cast<DWORD>(final.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (got == 0) return std::unexpected(fromSystemError(GetLastError()));
    if (got < final.size()) {
      final.resize(got);
      break;
    }
    final.resize(got + 1);
  }
  if (final.starts_with(L"\\\\?\\UNC\\")) {
    final = L"\\\\" + final.substr(8);
  } else if (final.starts_with(L"\\\\?\\")) {
    final = final.substr(4);
  }
  return narrow(final);
}

std::vector<std::string> commandLineArguments() {
  std::vector<std::string> out;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return out;
  for (int i = 0; i < argc; ++i) out.push_back(narrow(argv[i]));
  LocalFree(argv);
  return out;
}

Result<std::string> readIdentityFile(std::string_view launcherFolder) {
  return readWholeFile(versionJsonPath(launcherFolder), kIdentityLimit);
}

// version.json read as plain JSON: the document when it parses and its root
// is an object.
std::optional<json::Document> plainVersionJson(std::string_view launcherFolder) {
  auto bytes = readWholeFile(versionJsonPath(launcherFolder), kPlainLimit);
  if (!bytes) return std::nullopt;
  auto doc = json::parseDocument(*bytes);
  if (!doc || doc->rootKind != json::TokenKind::ObjectBegin) return std::nullopt;
  return std::move(*doc);
}

std::uint32_t handOffUninstall(const std::vector<std::string>& args, std::string_view launcherPathText,
                               std::string_view launcherFolder, const EnvMap& originalEnvironment) {
  const std::vector<std::string> flags(args.begin() + 1, args.end());
  const bool accepted = flags == std::vector<std::string>{"--uninstall"} ||
                        flags == std::vector<std::string>{"--uninstall", "--quiet"} ||
                        flags == std::vector<std::string>{"--uninstall", "--quiet", "--delete-data"};
  if (!accepted) return fail(Error::InvalidArguments);
  auto bytes = readIdentityFile(launcherFolder);
  if (!bytes) return fail(bytes.error());
  auto identity = parseInstallIdentity(*bytes);
  if (!identity) return fail(identity.error());
  auto channelRoot = resolveChannelRoot(launcherPathText, *identity);
  if (!channelRoot) return fail(channelRoot.error());
  std::vector<std::string> uninstaller{path::join(*channelRoot, "uninstall.exe")};
  uninstaller.insert(uninstaller.end(), flags.begin(), flags.end());
  auto child = startChild(uninstaller, *channelRoot, originalEnvironment);
  if (!child) return fail(child.error());
  // Not waited for: the uninstaller outlives the launcher.
  return 0;
}

struct PreparedEnvironment {
  EnvMap map;
  std::optional<std::string> channelRoot;
};

PreparedEnvironment prepareChildEnvironment(const EnvMap& original, MainProcessKind kind,
                                            std::string_view launcherPathText, std::string_view launcherFolder) {
  PreparedEnvironment out{original, std::nullopt};
  out.map.remove("ELECTROBUN_INSTALL_ROOT_NAME");
  out.map.remove("ELECTROBUN_LAUNCHER_PID");
  out.map.set("ELECTROBUN_LAUNCHER_PID", std::to_string(GetCurrentProcessId()));

  if (auto bytes = readIdentityFile(launcherFolder)) {
    if (auto identity = parseInstallIdentity(*bytes)) {
      auto root = resolveChannelRoot(launcherPathText, *identity);
      const std::string rootName = root ? std::string(path::lastComponent(*root)) : identity->channel;
      if (isValidInstallRootName(rootName)) {
        out.map.set("ELECTROBUN_INSTALL_ROOT_NAME", rootName);
        if (root) out.channelRoot = std::move(*root);
      }
    }
  }
  out.map.set("ICU_DATA", launcherFolder);

  if (kind == MainProcessKind::Hollowmere) {
    out.map.set("HOLLOWMERE_ELECTROBUN_DIST", launcherFolder);
    if (auto doc = plainVersionJson(launcherFolder)) {
      if (const auto* name = doc->stringMember("name")) out.map.set("HOLLOWMERE_ELECTROBUN_NAME", *name);
      if (const auto* id = doc->stringMember("identifier")) out.map.set("HOLLOWMERE_ELECTROBUN_IDENTIFIER", *id);
      if (const auto* channel = doc->stringMember("channel"); channel && isValidChannel(*channel)) {
        out.map.set("HOLLOWMERE_ELECTROBUN_CHANNEL", *channel);
      }
    }
  }
  return out;
}

bool developmentChannel(std::string_view launcherFolder) {
  auto doc = plainVersionJson(launcherFolder);
  if (!doc) return false;
  const std::string* channel = doc->stringMember("channel");
  return channel && (*channel == "dev" || !isValidChannel(*channel));
}

void bootstrapInstallRecords(std::string_view channelRoot, std::string_view launcherFolder, const EnvMap& env) {
  if (isRegularFile(path::join(channelRoot, "uninstall.exe")) &&
      isRegularFile(path::join(channelRoot, ".electrobun-uninstall.json"))) {
    return;
  }
  const std::vector<std::string> args{resourcePath(launcherFolder, "uninstall"), "--bootstrap-install",
                                      std::string(channelRoot), "--quiet"};
  std::optional<Error> error;
  auto child = startChild(args, launcherFolder, env);
  if (!child) {
    error = child.error();
  } else if (auto ended = waitChild(std::move(*child)); !ended) {
    error = ended.error();
  } else if (ended->code != 0) {
    // The whole code counts: a status whose low byte is zero is no success.
    error = Error::BootstrapInstallFailed;
  }
  if (error) writeLine("Warning: could not bootstrap v2 install records: error." + std::string(errorName(*error)));
}

}  // namespace

std::uint32_t launcherMain() {
  auto pathText = launcherPath();
  if (!pathText) return fail(pathText.error());
  const auto folderView = path::parent(*pathText);
  if (!folderView) return fail(Error::InvalidExePath);
  const std::string launcherFolder(*folderView);
  writeLine("Launcher starting on windows...");
  writeLine("Current directory: " + launcherFolder);
  const std::vector<std::string> args = commandLineArguments();
  const EnvMap original = EnvMap::fromProcess();

  if (args.size() >= 2 && args[1] == "--uninstall") {
    return handOffUninstall(args, *pathText, launcherFolder, original);
  }

  MainProcessKind kind = MainProcessKind::Bun;
  if (auto bytes = readWholeFile(resourcePath(launcherFolder, "build.json"), kBuildJsonLimit)) {
    kind = mainProcessFromBuildJson(*bytes);
  }
  const MainProcess main = mainProcessFor(kind, launcherFolder);

  PreparedEnvironment prepared = prepareChildEnvironment(original, kind, *pathText, launcherFolder);

  writeLine("Spawning: " + main.program + " " + (main.args.size() > 1 ? main.args[1] : std::string()));
  bool console = prepared.map.get("ELECTROBUN_CONSOLE") == std::optional<std::string_view>("1");
  const bool development = developmentChannel(launcherFolder);
  if (console) {
    writeLine("Console mode forced via ELECTROBUN_CONSOLE=1");
  } else if (development) {
    writeLine("Dev build detected - console output enabled");
    console = true;
  }

  if (prepared.channelRoot && !development) {
    bootstrapInstallRecords(*prepared.channelRoot, launcherFolder, prepared.map);
  }

  if (kind == MainProcessKind::Bun && existsAndNotFolder(startPackPath(launcherFolder))) {
    auto code = runStarter(launcherFolder, main.program, prepared.map);
    if (!code) {
      reportStarterFailure(code.error(), prepared.map.contains("QVN_STARTER_QUIET"));
      return kStarterFailureStatus;
    }
    return *code;
  }

  auto code = console ? runChildInConsole(main.program, main.args, launcherFolder, prepared.map)
                      : runChildHidden(main.program, main.args, launcherFolder, prepared.map);
  if (!code) return fail(code.error());
  return *code;
}

}  // namespace qvn::launcher
