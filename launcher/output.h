// The launcher's text lines, all on standard error, each written whole.
#pragma once

#include <windows.h>

#include <string_view>

namespace qvn::launcher {

// One line: the text and a line break in a single write. A failed write is
// ignored; the line is simply lost or cut short.
void writeLine(std::string_view text);

// The launcher's standard output or error handle, or nullptr when it has none.
HANDLE stdHandleOrNull(DWORD which);

}  // namespace qvn::launcher
