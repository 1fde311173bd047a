/*
 * Joins an argument list into one command line, adding quotes only around an argument that is
 * empty or holds white space or a quote.
 */
#include "common/command_line.h"

namespace qvn {

namespace {
void appendQuoted(std::string& out, std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    out.append(arg);
    return;
  }
  out.push_back('"');
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // A run of n backslashes before a quote becomes 2n+1, the last one escaping the quote: one
      // backslash and a quote come out as three and the quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Backslashes before the closing quote are doubled so it stays a quote.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
}
}  // namespace

std::string argvCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    appendQuoted(out, args[i]);
  }
  return out;
}

}  // namespace qvn
