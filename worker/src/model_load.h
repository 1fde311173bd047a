// Loading and unloading the speech engine, the layer placement on the
// graphics card, and the builders of model-failure errors.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "voice_clips.h"
#include "voxcpm2_runtime.h"
#include "worker_state.h"

namespace qvn {

// The engine held by the worker: absent when nothing is loaded. Job-loop
// thread only.
VoxCPM2Runtime* loaded_runtime();
VoiceClipCache& voice_clip_cache();

// The engine's output rate: its audio VAE's out_sample_rate when above 0,
// else its input rate.
uint32_t output_sample_rate(const VoxCPM2Runtime& runtime);

// The request's member when it is a string, else fallback.
std::string string_field(const nlohmann::json& request, const char* name, std::string_view fallback);

// Logs "  <message>: <detail>" and builds the error: gpu_failed while the
// card is in use (graphics build), else RuntimeError.
WorkerError model_failed_error(const std::string& message, const std::string& detail);
// Logs what went wrong and builds gpu_numbers, whose reply names no detail.
WorkerError gpu_numbers_error(const char* text);

// One tensor of a model file, as its metadata describes it.
struct TensorSize {
  std::string name;
  uint64_t bytes = 0;
};

// What the layer placement needs of the two model files.
struct ModelSizes {
  int32_t n_layers = 0;      // 1 + the largest "blk.<n>." index of base.bin
  uint64_t layer_bytes = 0;  // the "blk." tensors
  uint64_t fixed_bytes = 0;  // 1 GiB + the "output" tensors
  uint64_t sound_bytes = 0;  // sound.bin without its audio VAE
};

ModelSizes count_model_sizes(std::span<const TensorSize> base, std::span<const TensorSize> sound);

struct LayerPlacement {
  uint64_t per_layer = 0;
  uint64_t needed = 0;
  int32_t fit = 0;           // language layers that fit the free memory
  bool enough = false;       // at least a quarter of them fit
  int32_t n_gpu_layers = 0;  // for libllama: fit + 1 (the output layer), or -1 for all
};

// Pure: the placement for a card with free_bytes free.
LayerPlacement place_layers(const ModelSizes& sizes, uint64_t free_bytes);

// Test builds only: a job that takes the request's "test_delay_ms"; nothing
// elsewhere. cancellable: a cancel ends the wait.
void test_job_delay(const nlohmann::json& request, bool cancellable);

// x rounded to the decimals, halves away from zero.
double round_to(double x, int decimals);

}  // namespace qvn
