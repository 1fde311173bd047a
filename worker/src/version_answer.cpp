/*
 * Builds the replies to --version: a fixed line put together from flags, or an answer with an exit
 * code drawn from a card probe.
 */
#include "version_answer.h"

#include "build_config.h"

namespace qvn {

std::string fixed_version_line(bool ok, bool gpu, bool processor_refused) {
  // Assembled as text because nlohmann::json would sort the keys. kVersion goes in unescaped, so
  // it must hold no quote or backslash.
  std::string line = "{\"ok\":";
  line += ok ? "true" : "false";
  line += ",\"engine\":\"native\",\"version\":\"";
  line += kVersion;
  line += "\",\"gpu\":";
  line += gpu ? "true" : "false";
  if (processor_refused) line += ",\"reason\":\"cpu\"";
  line += "}\n";
  return line;
}

VersionAnswer card_version_answer(const CardProbe& probe) {
  const bool found = probe.device != nullptr;
  nlohmann::json line = {
      {"ok", false},
      {"engine", kEngineName},
      {"version", kVersion},
      {"gpu", true},
      {"card", found ? nlohmann::json(probe.description) : nlohmann::json()},
      {"card_memory", probe.total_bytes},
      {"card_free", probe.free_bytes},
  };
  // Total memory decides, not free memory, so a card that is busy now still qualifies.
  if (found && probe.total_bytes >= kMinimumCardBytes) {
    line["ok"] = true;
    return {std::move(line), 0};
  }
  line["reason"] = "gpu";
  line["why"] = found ? "small-card" : "no-card";
  return {std::move(line), 4};
}

}  // namespace qvn
