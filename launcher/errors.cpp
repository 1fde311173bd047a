#include "launcher/errors.h"

namespace qvn::launcher {

std::string_view errorName(Error error) {
  switch (error) {
    case Error::InvalidExePath: return "InvalidExePath";
    case Error::InvalidArguments: return "InvalidArguments";
    case Error::InvalidInstallIdentity: return "InvalidInstallIdentity";
    case Error::InvalidInstallLocation: return "InvalidInstallLocation";
    case Error::BootstrapInstallFailed: return "BootstrapInstallFailed";
    case Error::PackUnreadable: return "PackUnreadable";
    case Error::PackDamaged: return "PackDamaged";
    case Error::FileMissing: return "FileMissing";
    case Error::FileChanged: return "FileChanged";
    case Error::UnknownLibrary: return "UnknownLibrary";
    case Error::ConfigNotEmpty: return "ConfigNotEmpty";
    case Error::EngineNotStarted: return "EngineNotStarted";
    case Error::ScriptNotDelivered: return "ScriptNotDelivered";
    case Error::WaitFailed: return "WaitFailed";
    case Error::SpawnFailed: return "SpawnFailed";
    case Error::ChildWaitFailed: return "ChildWaitFailed";
    case Error::ProcessHandleUnavailable: return "ProcessHandleUnavailable";
    case Error::ProcessExitUnavailable: return "ProcessExitUnavailable";
    case Error::ProcessIdUnavailable: return "ProcessIdUnavailable";
    case Error::ProcessBirthUnavailable: return "ProcessBirthUnavailable";
    case Error::OutOfMemory: return "OutOfMemory";
    case Error::Overflow: return "Overflow";
    case Error::FileNotFound: return "FileNotFound";
    case Error::AccessDenied: return "AccessDenied";
    case Error::InvalidExe: return "InvalidExe";
    case Error::IsDir: return "IsDir";
    case Error::StreamTooLong: return "StreamTooLong";
    case Error::SyntaxError: return "SyntaxError";
    case Error::UnexpectedEndOfInput: return "UnexpectedEndOfInput";
    case Error::UnexpectedToken: return "UnexpectedToken";
    case Error::MissingField: return "MissingField";
    case Error::DuplicateField: return "DuplicateField";
    case Error::InvalidNumber: return "InvalidNumber";
    case Error::UnknownField: return "UnknownField";
    case Error::Unexpected: return "Unexpected";
  }
  return "Unexpected";
}

Error fromJson(json::Error error) {
  switch (error) {
    case json::Error::SyntaxError: return Error::SyntaxError;
    case json::Error::UnexpectedEndOfInput: return Error::UnexpectedEndOfInput;
    case json::Error::UnexpectedToken: return Error::UnexpectedToken;
    case json::Error::DuplicateField: return Error::DuplicateField;
    case json::Error::MissingField: return Error::MissingField;
    case json::Error::UnknownField: return Error::UnknownField;
    case json::Error::InvalidNumber: return Error::InvalidNumber;
    case json::Error::Overflow: return Error::Overflow;
    case json::Error::OutOfMemory: return Error::OutOfMemory;
  }
  return Error::SyntaxError;
}

Error fromSystemError(std::uint32_t code) {
  switch (code) {
    case 2:     // ERROR_FILE_NOT_FOUND
    case 3:     // ERROR_PATH_NOT_FOUND
    case 123:   // ERROR_INVALID_NAME
    case 161:   // ERROR_BAD_PATHNAME
      return Error::FileNotFound;
    case 5:     // ERROR_ACCESS_DENIED
    case 32:    // ERROR_SHARING_VIOLATION
      return Error::AccessDenied;
    case 8:     // ERROR_NOT_ENOUGH_MEMORY
    case 14:    // ERROR_OUTOFMEMORY
      return Error::OutOfMemory;
    case 11:    // ERROR_BAD_FORMAT
    case 193:   // ERROR_BAD_EXE_FORMAT
    case 216:   // ERROR_EXE_MACHINE_TYPE_MISMATCH
      return Error::InvalidExe;
    case 267:   // ERROR_DIRECTORY
      return Error::IsDir;
    default:
      return Error::Unexpected;
  }
}

}  // namespace qvn::launcher
