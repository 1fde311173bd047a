// The generate command: the request's members, the voice modes, reading the
// voice clip through the engine, and the reply.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chunk_attempts.h"
#include "voxcpm2_runtime.h"

namespace qvn {

struct GenerateRequest {
  std::string text;
  VoiceMode mode = VoiceMode::Design;
  std::string mode_name;
  std::string reference_wav;
  std::string prompt_wav;
  std::string prompt_text;
  std::string control;
  float cfg_value = 2.0f;
  int32_t inference_timesteps = 10;
  int32_t retry_max_times = 3;
  double retry_ratio_threshold = 6.0;
  uint32_t seed = 0;
  int32_t max_chunk_chars = 250;
  double gap_ms = 120.0;
  double max_seconds_per_char = 0.5;
  int32_t max_len = 4096;
  std::string out_path;
  std::vector<std::string> chunks;
};

// Reads and checks a request in the order that decides which error a bad
// request gets. is_file: whether a UTF-8 path names an existing regular
// file; random_seed: drawn only when the request has no seed. Throws
// WorkerError (ValueError, FileNotFoundError).
GenerateRequest read_generate_request(const nlohmann::json& request,
                                      const std::function<bool(const std::string&)>& is_file,
                                      const std::function<uint32_t()>& random_seed);

// The clip's latent features, from the cache or read and encoded; output
// holds them when they are not cached.
const LatentFeatures& read_voice_clip(VoxCPM2Runtime& engine, const std::string& path,
                                      const std::string& prompt_text, LatentFeatures& output);

}  // namespace qvn
