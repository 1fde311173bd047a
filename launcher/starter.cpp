/*
 * Checks the installed files against the sealed pack, then starts the engine and feeds it the
 * script from that pack through a pipe on its standard input. runStarter does this in a fixed
 * order: open the pack, verify, create the process, deliver, wipe, wait. The pack has to stay
 * alive through delivery because its entries and script are views into memory it owns. Failures
 * come back as an Error, which reportStarterFailure can show to the user.
 */
#include "launcher/starter.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "common/sha256.h"
#include "common/text.h"
#include "common/win_handle.h"
#include "common/win_path.h"
#include "launcher/files.h"
#include "launcher/main_process.h"
#include "launcher/output.h"
#include "launcher/process.h"

namespace qvn::launcher {

namespace {

std::string starterConfigPath(std::string_view launcherFolder) {
  return resourcePath(launcherFolder, "starter.toml");
}

Result<Sha256Digest> hashFile(const std::string& path) {
  auto file = openExisting(path);
  // Opening keeps OutOfMemory apart; the other failures here, a failed read included, come back as
  // FileMissing.
  if (!file) return std::unexpected(file.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::FileMissing);
  auto digest = Sha256::create();
  if (!digest) return std::unexpected(Error::FileMissing);
  std::vector<std::uint8_t> buffer(kReadChunk);
  for (;;) {
    auto got = readChunkFrom(file->get(), buffer);
    if (!got) return std::unexpected(Error::FileMissing);
    if (*got == 0) break;
    if (!digest->update(std::span(buffer).first(*got))) return std::unexpected(Error::FileMissing);
  }
  auto out = digest->finish();
  if (!out) return std::unexpected(Error::FileMissing);
  return *out;
}

bool isAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

Result<void> verifyStarterFiles(std::string_view launcherFolder, std::string_view enginePath,
                                const OpenedPack& pack) {
  const std::string_view engineName = path::lastComponent(enginePath);
  bool engineListed = false;
  for (const PackEntry& entry : pack.entries()) {
    std::string full = path::join(launcherFolder, entry.path);
    for (char& c : full) {
      if (c == '/') c = '\\';
    }
    auto digest = hashFile(full);
    if (!digest) return std::unexpected(digest.error());
    if (!constantTimeEqual(*digest, entry.digest)) return std::unexpected(Error::FileChanged);
    // The whole entry path is compared with the bare file name: "bun.exe" matches an engine file
    // named BUN.EXE, while "sub/bun.exe" does not.
    if (asciiEqualIgnoreCase(entry.path, engineName)) engineListed = true;
  }
  if (!engineListed) return std::unexpected(Error::FileChanged);

  // A library beside the launcher that the pack does not name could be
  // loaded into the engine in place of a system one.
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(wide(path::join(launcherFolder, "*.dll")).c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    bool unknown = false;
    do {
      // In a do-while loop continue goes to the condition, so FindNextFileW still moves on.
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      const std::string name = narrow(found.cFileName);
      bool listed = false;
      // Names with non-ASCII characters are not compared and count as unlisted, which ends in
      // UnknownLibrary.
      if (isAscii(name)) {
        for (const PackEntry& entry : pack.entries()) {
          if (asciiEqualIgnoreCase(entry.path, name)) {
            listed = true;
            break;
          }
        }
      }
      if (!listed) unknown = true;
    } while (!unknown && FindNextFileW(search, &found));
    FindClose(search);
    if (unknown) return std::unexpected(Error::UnknownLibrary);
  }

  auto config = openExisting(starterConfigPath(launcherFolder));
  if (!config) return std::unexpected(Error::FileMissing);
  auto size = fileSizeOf(config->get());
  if (!size) return std::unexpected(Error::FileMissing);
  // The engine is started with --config naming this file, so even a single byte in it is refused.
  if (*size != 0) return std::unexpected(Error::ConfigNotEmpty);
  return {};
}

Result<std::uint32_t> runStarter(std::string_view launcherFolder, std::string_view enginePath,
                                 const EnvMap& environment) {
  auto pack = openStartPack(launcherFolder);
  if (!pack) return std::unexpected(pack.error());
  const EnvMap engineEnvironment = buildStarterEnvironment(environment);
  if (auto checked = verifyStarterFiles(launcherFolder, enginePath, *pack); !checked) {
    return std::unexpected(checked.error());
  }
  auto commandLine = buildQuotedCommandLine({std::string(enginePath), "--config=" + starterConfigPath(launcherFolder),
                                             "--no-env-file", "--no-install", "run", "-"});
  if (!commandLine) return std::unexpected(Error::EngineNotStarted);

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readRaw = nullptr, writeRaw = nullptr;
  if (!CreatePipe(&readRaw, &writeRaw, &inherit, 0)) return std::unexpected(Error::EngineNotStarted);
  UniqueHandle readEnd(readRaw), writeEnd(writeRaw);
  // CreatePipe made both ends inheritable. If the engine inherited the write end, its own copy
  // would keep the pipe open and it would not see the end of its input.
  if (!SetHandleInformation(writeEnd.get(), HANDLE_FLAG_INHERIT, 0)) return std::unexpected(Error::EngineNotStarted);

  auto engine = createWithStdHandles(enginePath, *commandLine, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                                     engineEnvironment, launcherFolder, readEnd.get());
  // The engine holds its own copy now; the launcher's would keep the pipe
  // open after the engine ends and hide a failed delivery.
  readEnd.reset();
  if (!engine) return std::unexpected(Error::EngineNotStarted);
  UniqueHandle process = std::move(engine->process), thread = std::move(engine->thread);

  const ChildIdentity identity = captureChildIdentity(process.get());

  const std::span<const std::uint8_t> script = pack->script();
  std::size_t delivered = 0;
  while (delivered < script.size()) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(script.size() - delivered, kReadChunk));
    DWORD wrote = 0;
    // The write waits while the pipe is full and fails once the read end is gone, for example when
    // the engine has ended early.
    if (!WriteFile(writeEnd.get(), script.data() + delivered, piece, &wrote, nullptr) || wrote == 0) break;
    delivered += wrote;
  }
  // Closing the write end gives the engine the end of its input. It must come before the wait, or
  // the engine could wait for more input while the launcher waits for it.
  writeEnd.reset();
  pack->wipeScript();
  // Wiping zeroes the bytes but keeps the span's length, so this comparison still holds.
  const bool complete = delivered == script.size();
  if (!complete) TerminateProcess(process.get(), 1);

  // A terminated engine is awaited too, so its end is handled like any other before
  // ScriptNotDelivered is returned.
  const auto code = awaitSupervisedExit(process.get(), identity);
  process.reset();
  thread.reset();
  if (!complete) return std::unexpected(Error::ScriptNotDelivered);
  if (!code) return std::unexpected(Error::WaitFailed);
  return *code;
}

void reportStarterFailure(Error error, bool quiet) {
  writeLine("Quorvane could not start: " + std::string(errorName(error)));
  // quiet leaves out the message box, which would hold up the launcher until it is closed.
  if (quiet) return;
  const std::string text =
      "The app's files are damaged or were changed. Please install Quorvane again.\n\n"
      "အက်ပ်၏ ဖိုင်များ ပျက်စီးနေသည် သို့မဟုတ် ပြောင်းလဲခံထားရသည်။ Quorvane ကို ပြန်လည်ထည့်သွင်းပါ။";
  MessageBoxW(nullptr, wide(text).c_str(), L"Quorvane", MB_OK | MB_ICONERROR);
}

}  // namespace qvn::launcher
