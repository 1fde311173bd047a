// The residual language model: a small causal transformer beside the base LM
// with its own key/value cache.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "voxcpm2_graph_memory.h"
#include "voxcpm2_transformer.h"
#include "voxcpm2_weight_store.h"

class VoxCPM2ResidualLM {
public:
    static constexpr int32_t kCacheLength = 8192;

    VoxCPM2ResidualLM() = default;
    ~VoxCPM2ResidualLM();

    bool load(const std::string & path, ggml_backend_t backend);
    void reset();

    // input: n positions of hidden_size floats, position-major. Clears the cache,
    // fills it with [0, n) and returns the last position's hidden state.
    std::vector<float> prefill_kv(const std::vector<float> & input, int n);
    // One position at `position` (the number already cached); returns its hidden state.
    std::vector<float> forward_step(const std::vector<float> & input, int position);
    void clear_kv();

    // Cache-free causal forwards (all positions / the last one).
    std::vector<float> forward(const std::vector<float> & input, int n);
    std::vector<float> forward_last(const std::vector<float> & input, int n);

    VoxCPM2TransformerConfig config;
    VoxCPM2TransformerWeights weights;
    VoxCPM2KVCache cache;
    ggml_backend_t backend = nullptr;
    // Per-call graphs' memory, kept until reset() (see VoxCPM2GraphMemory).
    VoxCPM2GraphMemory graph_memory;
    std::unique_ptr<VoxCPM2GGUFWeightStore> store;
};

// All floats of a computed F32 tensor.
std::vector<float> tensor_to_vector(const ggml_tensor * tensor);
// out := floats [row * width, (row + 1) * width) of matrix.
void copy_row(const std::vector<float> & matrix, int width, int row, std::vector<float> & out);
