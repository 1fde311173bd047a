// The install identity in Resources\version.json and where an installed
// launcher must stand: <base>\<identifier>\<install root name>\app\bin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "launcher/errors.h"

namespace qvn::launcher {

struct InstallIdentity {
  std::string identifier;
  std::string channel;  // "stable", "canary" or "dev"
  std::optional<std::string> name;
  std::optional<std::string> displayName;
  std::optional<std::string> hash;
};

bool isSafePathComponent(std::string_view text);
bool isValidChannel(std::string_view text);
bool isValidInstallRootName(std::string_view text);

// The whole file's bytes, already bounded by the caller.
Result<InstallIdentity> parseInstallIdentity(std::string_view contents);

// The channel root of an installed launcher, from its own final path.
Result<std::string> resolveChannelRoot(std::string_view launcherPath, const InstallIdentity& identity);

std::string versionJsonPath(std::string_view launcherFolder);

}  // namespace qvn::launcher
