#pragma once

#include <cstdint>

namespace qvn::launcher {

// The whole program: returns the exit status.
std::uint32_t launcherMain();

}  // namespace qvn::launcher
