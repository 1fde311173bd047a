// The answers to --version, by which the caller picks one of the builds.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "card_probe.h"

namespace qvn {

// A card needs 3.5 GiB for the graphics build to be worth choosing.
inline constexpr uint64_t kMinimumCardBytes = 7ull << 29;

// The fixed line (with its newline) of the processor builds, and of the
// graphics build on an incapable processor. Its keys keep this order.
std::string fixed_version_line(bool ok, bool gpu, bool processor_refused);

struct VersionAnswer {
  nlohmann::json line;
  int exit_code = 0;
};

// The graphics build's answer for what the card probe found.
VersionAnswer card_version_answer(const CardProbe& probe);

}  // namespace qvn
