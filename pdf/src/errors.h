// The two kinds of failure the module reports: a conversion failure, which
// rejects the promise, and a binding-layer failure (a Node-API status and a
// reason), which is thrown at the call or rejects when writing results fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lintaro {

enum class ConvertErrorCode {
  InvalidOptions,
  InvalidPageIndex,
  InvalidCrop,
  PasswordError,
  MalformedPdf,
  PdfiumUnavailable,
  RenderError,
};

struct ConvertError {
  ConvertErrorCode code;
  std::string message;
};

// "INVALID_OPTIONS", "INVALID_PAGE_INDEX", ...
std::string_view convert_error_code_name(ConvertErrorCode code);

// The Node-API status a rejection carries: InvalidArg (1) for the first three
// codes, GenericFailure (9) for the rest.
int convert_error_status(ConvertErrorCode code);

// "<CODE>: <message>", the rejection's message.
std::string convert_error_reason(const ConvertError& error);

// Ok, InvalidArg, ... NoExternalBuffersAllowed for 0 to 22, else "Unknown".
std::string_view napi_status_name(int status);

struct BindingError {
  int status;
  std::string reason;
};

}  // namespace lintaro
