/*
 * Looks up standard handles and writes lines to standard error, dropping them when there is none.
 */
#include "launcher/output.h"

#include <string>

namespace qvn::launcher {

HANDLE stdHandleOrNull(DWORD which) {
  HANDLE h = GetStdHandle(which);
  // Two failure values become one for callers to test.
  return (h == nullptr || h == INVALID_HANDLE_VALUE) ? nullptr : h;
}

void writeLine(std::string_view text) {
  HANDLE h = stdHandleOrNull(STD_ERROR_HANDLE);
  if (!h) return;
  std::string line(text);
  line.push_back('\n');
  DWORD written = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

}  // namespace qvn::launcher
