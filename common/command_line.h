// Command lines for programs that split their arguments by the usual Windows
// rules (those of CommandLineToArgvW and the C runtime).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvn {

// One command line from which those rules give back exactly `args`; quotes
// and the backslashes before them are escaped as needed.
std::string argvCommandLine(const std::vector<std::string>& args);

}  // namespace qvn
