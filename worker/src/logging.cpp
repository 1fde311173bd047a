/*
 * Formats the worker's messages and filters library messages, writing both to standard error.
 */
#include "logging.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>

#include "settings.h"

namespace qvn {

void log_line(const char* format, ...) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02u:%02u:%02u", now.wHour, now.wMinute, now.wSecond);
  // Longer messages are cut to 2047 characters, since vsnprintf keeps room for the terminator.
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "[worker %s] %s\n", clock, text);
  std::fflush(stderr);
}

bool library_log_passes(ggml_log_level level, bool verbose) {
  return verbose || level == GGML_LOG_LEVEL_WARN || level == GGML_LOG_LEVEL_ERROR;
}

void log_to_stderr(ggml_log_level level, const char* text, void* /*user_data*/) {
  // A null text is dropped; library text is passed on unchanged, without clock or added newline.
  if (text && library_log_passes(level, settings().verbose)) std::fputs(text, stderr);
}

}  // namespace qvn
