/*
 * Splits and joins paths as plain text. rootLength() sets the limit that lastComponent() and
 * parent() never cut below, and both return views into the caller's text, which must outlive them.
 */
#include "common/win_path.h"

namespace qvn::path {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

namespace {
bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

std::size_t rootLength(std::string_view p) {
  if (p.size() >= 2 && isDriveLetter(p[0]) && p[1] == ':') {
    // C:x has the root C: and is relative to that drive's current directory, so isAbsolute()
    // refuses it.
    return (p.size() >= 3 && isSeparator(p[2])) ? 3 : 2;
  }
  if (p.size() >= 2 && isSeparator(p[0]) && isSeparator(p[1])) {
    // \\server\share\ : the root runs to the separator after the share.
    std::size_t i = 2;
    int parts = 0;
    // Passes the server and then the share, each with one separator behind it: \\srv\share\x gives
    // 12.
    while (i < p.size() && parts < 2) {
      while (i < p.size() && !isSeparator(p[i])) ++i;
      ++parts;
      if (i < p.size()) ++i;
    }
    return i;
  }
  if (!p.empty() && isSeparator(p[0])) return 1;
  return 0;
}

bool isAbsolute(std::string_view p) {
  if (p.size() >= 3 && isDriveLetter(p[0]) && p[1] == ':' && isSeparator(p[2])) return true;
  return !p.empty() && isSeparator(p[0]);
}

std::string_view lastComponent(std::string_view p) {
  const std::size_t root = rootLength(p);
  std::size_t end = p.size();
  while (end > root && isSeparator(p[end - 1])) --end;
  std::size_t start = end;
  while (start > root && !isSeparator(p[start - 1])) --start;
  return p.substr(start, end - start);
}

std::optional<std::string_view> parent(std::string_view p) {
  const std::size_t root = rootLength(p);
  std::size_t end = p.size();
  while (end > root && isSeparator(p[end - 1])) --end;
  if (end == root) return std::nullopt;  // a root, or empty
  std::size_t start = end;
  while (start > root && !isSeparator(p[start - 1])) --start;
  if (start == 0) return std::nullopt;  // a single relative component
  // Drop the separators between the parent and the component, keeping the root.
  std::size_t cut = start;
  while (cut > root && isSeparator(p[cut - 1])) --cut;
  // For C:\a\b the component starts at 5 and the cut moves back to 4, which leaves C:\a.
  return p.substr(0, cut);
}

std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  // An empty a gets no separator, which would turn the relative b into a rooted path.
  if (!out.empty() && !isSeparator(out.back())) out.push_back('\\');
  out.append(b);
  return out;
}

}  // namespace qvn::path
