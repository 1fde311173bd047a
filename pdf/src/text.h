// UTF-8 inside, UTF-16 only where a wide Windows call is made.
#pragma once

#include <string>

namespace lintaro {

std::wstring utf8_to_wide(const std::string& text);
std::string wide_to_utf8(const std::wstring& text);
// The system's message for an error code, without the trailing line break.
std::string system_error_text(unsigned long code);

}  // namespace lintaro
