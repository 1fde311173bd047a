// Process event lines for a supervising process that reads standard error:
// "[electrobun:process] " and one JSON object with a fixed key order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvn::launcher {

struct ChildIdentity {
  std::uint32_t pid = 0;
  std::uint64_t createdFiletime = 0;
  bool valid = false;
};

std::string spawnEventLine(std::uint32_t launcherPid, const ChildIdentity& child, std::uint64_t observed);
std::string identityErrorEventLine(std::uint32_t launcherPid, std::uint64_t observed, std::string_view error);
std::string waitErrorEventLine(std::uint32_t launcherPid, const ChildIdentity& child, std::uint64_t observed);
std::string exitEventLine(std::uint32_t launcherPid, const ChildIdentity& child, std::uint64_t observed,
                          std::uint32_t code);

}  // namespace qvn::launcher
