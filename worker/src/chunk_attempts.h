// One chunk of a generate request: its bounds, the seed of each attempt,
// the step loop and the rule that accepts an attempt or retries it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "voxcpm2_runtime.h"

namespace qvn {

// What run_chunk needs of the engine; the worker's runtime in production,
// a scripted one in tests.
class ChunkEngine {
 public:
  virtual ~ChunkEngine() = default;
  virtual std::vector<int32_t> tokenize(const std::string& text) = 0;
  virtual void reseed(uint32_t seed) = 0;
  virtual bool prefill(const std::string& text, const std::string& prompt_text, const LatentFeatures& features) = 0;
  virtual DecodeStepResult decode_step(const DecodeParams& params) = 0;
  virtual std::vector<float> decode_audio(int32_t sample_rate) = 0;
  virtual LatentFeatures encode_reference(const std::vector<float>& samples, int32_t sample_rate) = 0;
  virtual std::string last_error() const = 0;
};

// Whether no value is a NaN or an infinity.
bool all_finite(const std::vector<float>& values);

// The per-chunk bounds. Pure.
struct ChunkBounds {
  int32_t cap = 0;
  int32_t tokens = 0;        // 0 counts as 1
  double ratio_limit = 0.0;  // tokens x retry_ratio_threshold
  int32_t step_limit = 0;
};
ChunkBounds chunk_bounds(size_t code_points, size_t token_count, double max_seconds_per_char, int32_t max_len,
                         double retry_ratio_threshold);

// (attempt x 1000 + chunk + seed) mod 2^32, never 0.
uint32_t attempt_seed(uint32_t seed, uint32_t chunk_index, uint32_t attempt);

// Samples of one 0.16 s step at the output rate: 7680 at 48000 Hz.
uint64_t samples_per_step(uint32_t sample_rate);

struct AttemptVerdict {
  bool accepted = false;
  bool retry_exhausted = false;  // raised when kept as the last attempt
  bool hit_cap = false;
};
// Audio steps against the bounds. An attempt without samples or with a
// non-finite sample is never accepted.
AttemptVerdict judge_attempt(int64_t audio_steps, const ChunkBounds& bounds, bool has_samples);

enum class VoiceMode { Clone, Design, CloneExact };

struct ChunkRequest {
  size_t n_chunks = 1;
  std::string control;
  uint32_t seed = 0;
  int32_t retry_max_times = 3;
  double retry_ratio_threshold = 6.0;
  double max_seconds_per_char = 0.5;
  int32_t max_len = 4096;
  VoiceMode mode = VoiceMode::Design;
  LatentFeatures clip_features;  // empty in design mode
  std::string prompt_text;       // clone_exact only
  DecodeParams params;
  uint32_t sample_rate = 48000;
  uint64_t gap = 0;
  nlohmann::json id;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  bool check_card_numbers = false;  // graphics build with the card in use
};

struct ChunkRun {
  std::vector<float> joined;
  LatentFeatures designed_reference;
  std::vector<std::string> warnings;
  int32_t total_steps = 0;
  int32_t total_attempts = 0;
};

using EventSink = std::function<void(const nlohmann::json&)>;

// Runs chunk i of the request, appending its kept audio (and the gap after
// it) to run.joined. Throws WorkerError.
void run_chunk(ChunkEngine& engine, const ChunkRequest& request, ChunkRun& run, size_t i, const std::string& chunk,
               const EventSink& emit);

}  // namespace qvn
