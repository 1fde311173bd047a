// The starter: the guarded start of the script runtime from a sealed start
// pack. It checks the application's files against the pack, refuses unknown
// libraries and a non-empty engine configuration, and hands the script to
// the engine over its standard input only.
#pragma once

#include <cstdint>
#include <string_view>

#include "launcher/environment.h"
#include "launcher/errors.h"
#include "launcher/pack.h"

namespace qvn::launcher {

Result<std::uint32_t> runStarter(std::string_view launcherFolder, std::string_view enginePath,
                                 const EnvMap& environment);

Result<void> verifyStarterFiles(std::string_view launcherFolder, std::string_view enginePath,
                                const OpenedPack& pack);

// The failure line, and unless quiet the one dialog the launcher has.
void reportStarterFailure(Error error, bool quiet);

}  // namespace qvn::launcher
