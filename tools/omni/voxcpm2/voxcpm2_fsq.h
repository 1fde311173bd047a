// The finite scalar quantiser applied to base-LM hidden states.
#pragma once

#include <cstdint>
#include <string>

#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "gguf.h"

struct FSQConfig {
    int32_t hidden_size = 2048;
    int32_t latent_dim = 512;
    float scale = 9.0f;
};

struct FSQWeights {
    ggml_tensor * in_proj_weight = nullptr;
    ggml_tensor * out_proj_weight = nullptr;
};

class FSQModule {
public:
    // The highest number of rounding levels on each side that load accepts:
    // every level costs graph nodes, and the callers' graphs have fixed room.
    static constexpr int32_t kMaxLevels = 1024;

    FSQModule() = default;
    ~FSQModule();

    bool load(const std::string & path, ggml_backend_t backend);
    void reset();
    bool validate();

    // x [hidden, n] -> [hidden, n]
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x) const;
    // x*s rounded half away from zero, limited to [-N, N], divided by s.
    static ggml_tensor * quantize(ggml_context * ctx, ggml_tensor * x, float scale);

    bool init_from_weights(const FSQConfig & config, ggml_tensor * in_proj_weight, ggml_tensor * in_proj_bias,
                           ggml_tensor * out_proj_weight, ggml_tensor * out_proj_bias);

    int32_t hidden_size = 2048;
    int32_t latent_dim = 512;
    float scale = 9.0f;
    FSQWeights weights;
    ggml_tensor * in_proj_bias = nullptr;
    ggml_tensor * out_proj_bias = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_context_ptr meta_ctx;
    ggml_context_ptr weight_ctx;
    gguf_context_ptr gguf;
    ggml_backend_buffer_ptr weight_buffer;

private:
    bool load_weights(const std::string & path);
    void clear_refs();
};
