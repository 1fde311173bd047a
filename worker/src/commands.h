// The queued commands. Each runs on the job loop's thread and returns the
// result object of its reply, or throws.
#pragma once

#include <nlohmann/json.hpp>

namespace qvn {

nlohmann::json handle_load(const nlohmann::json& request, const nlohmann::json& id);
nlohmann::json handle_generate(const nlohmann::json& request, const nlohmann::json& id);

// Whether an engine is held, for unload's was_loaded.
bool runtime_present();

// Frees everything a load created and resets the loaded state.
void unload_model();

}  // namespace qvn
