// Which program the launcher starts, from Resources\build.json.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvn::launcher {

enum class MainProcessKind { Bun, Hollowmere, Zig, Rust, Go, Odin };

// build.json is read whole only while smaller than this.
inline constexpr std::size_t kBuildJsonLimit = 10240;

// The kind named by a build.json's bytes; every unusable file means Bun.
MainProcessKind mainProcessFromBuildJson(std::string_view contents);

struct MainProcess {
  MainProcessKind kind;
  std::string program;            // <launcher folder>\bun.exe and so on
  std::vector<std::string> args;  // program first, then its arguments
};

MainProcess mainProcessFor(MainProcessKind kind, std::string_view launcherFolder);

std::string resourcePath(std::string_view launcherFolder, std::string_view name);

}  // namespace qvn::launcher
