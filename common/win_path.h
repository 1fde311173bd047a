// Windows path rules on UTF-8 text, without touching the file system: both
// separators count, and a drive root, a share root or a lone separator has
// no parent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvn::path {

bool isSeparator(char c);

// Length of the root: "C:\" 3, "C:" 2, "\\server\share\" up to its end, a
// leading separator 1, a relative path 0.
std::size_t rootLength(std::string_view path);

// A drive letter with colon and separator, or a leading separator.
bool isAbsolute(std::string_view path);

// What follows the last separator, trailing separators ignored; empty for a
// bare root.
std::string_view lastComponent(std::string_view path);

// The path without its last component, the root kept; nothing for a root or
// a single relative component.
std::optional<std::string_view> parent(std::string_view path);

// a and b with one backslash between them; none is added when a already ends
// in a separator. Nothing is resolved.
std::string join(std::string_view a, std::string_view b);

}  // namespace qvn::path
