/*
 * Gives conversion and Node-API failures the names, status numbers and texts that the script sees.
 * A ConvertError is described in two parts, a status from convert_error_status and a message from
 * convert_error_reason, and napi_status_name turns such a status into its name.
 */
#include "errors.h"

#include <array>

namespace lintaro {

std::string_view convert_error_code_name(ConvertErrorCode code) {
  switch (code) {
    case ConvertErrorCode::InvalidOptions: return "INVALID_OPTIONS";
    case ConvertErrorCode::InvalidPageIndex: return "INVALID_PAGE_INDEX";
    case ConvertErrorCode::InvalidCrop: return "INVALID_CROP";
    case ConvertErrorCode::PasswordError: return "PASSWORD_ERROR";
    case ConvertErrorCode::MalformedPdf: return "MALFORMED_PDF";
    case ConvertErrorCode::PdfiumUnavailable: return "PDFIUM_UNAVAILABLE";
    case ConvertErrorCode::RenderError: return "RENDER_ERROR";
  }
  // Reached only by a value outside the enumerators; it is reported as a render error.
  return "RENDER_ERROR";
}

// The results are positions in the table of napi_status_name: 1 is InvalidArg and 9 is
// GenericFailure.
int convert_error_status(ConvertErrorCode code) {
  switch (code) {
    case ConvertErrorCode::InvalidOptions:
    case ConvertErrorCode::InvalidPageIndex:
    case ConvertErrorCode::InvalidCrop: return 1;
    default: return 9;
  }
}

std::string convert_error_reason(const ConvertError& error) {
  std::string reason(convert_error_code_name(error.code));
  reason += ": ";
  reason += error.message;
  return reason;
}

std::string_view napi_status_name(int status) {
  // The position is the status value, so the order must match Node-API's napi_status.
  static constexpr std::array<std::string_view, 23> names = {
      "Ok", "InvalidArg", "ObjectExpected", "StringExpected", "NameExpected", "FunctionExpected",
      "NumberExpected", "BooleanExpected", "ArrayExpected", "GenericFailure", "PendingException",
      "Cancelled", "EscapeCalledTwice", "HandleScopeMismatch", "CallbackScopeMismatch", "QueueFull",
      "Closing", "BigintExpected", "DateExpected", "ArrayBufferExpected", "DetachableArraybufferExpected",
      "WouldDeadlock", "NoExternalBuffersAllowed"};
  if (status < 0 || status >= static_cast<int>(names.size())) return "Unknown";
  return names[static_cast<size_t>(status)];
}

}  // namespace lintaro
