// The launcher's failures, carried as values up to its entry point, which
// alone turns one into a line and an exit status.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "common/json_reader.h"

namespace qvn::launcher {

enum class Error {
  InvalidExePath,
  InvalidArguments,
  InvalidInstallIdentity,
  InvalidInstallLocation,
  BootstrapInstallFailed,
  // The starter's failures.
  PackUnreadable,
  PackDamaged,
  FileMissing,
  FileChanged,
  UnknownLibrary,
  ConfigNotEmpty,
  EngineNotStarted,
  ScriptNotDelivered,
  WaitFailed,
  // Starting and watching children.
  SpawnFailed,
  ChildWaitFailed,
  ProcessHandleUnavailable,
  ProcessExitUnavailable,
  ProcessIdUnavailable,
  ProcessBirthUnavailable,
  // The platform layer's own names.
  OutOfMemory,
  Overflow,
  FileNotFound,
  AccessDenied,
  InvalidExe,
  IsDir,
  StreamTooLong,
  SyntaxError,
  UnexpectedEndOfInput,
  UnexpectedToken,
  MissingField,
  DuplicateField,
  InvalidNumber,
  UnknownField,
  Unexpected,
};

std::string_view errorName(Error error);

Error fromJson(json::Error error);

// The error a failed Windows call left behind, by its GetLastError code.
Error fromSystemError(std::uint32_t code);

template <class T>
using Result = std::expected<T, Error>;

}  // namespace qvn::launcher
