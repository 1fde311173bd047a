// The transformer stack shared by the residual LM, the local encoder and the
// local diffusion transformer. Shapes are in ggml order (ne0 first).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"

class VoxCPM2GGUFWeightStore;

struct VoxCPM2TransformerConfig {
    int32_t hidden_size = 1024;
    int32_t intermediate_size = 4096;
    int32_t n_layer = 12;
    int32_t n_heads = 16;
    int32_t n_kv_heads = 2;
    int32_t head_dim = 64;
    int32_t max_length = 4096;
    float rms_eps = 1e-5f;
    float rope_theta = 10000.0f;
    int32_t rope_orig_ctx = 32768;
    bool no_rope = false;
    bool use_flash_attn = false;
};

struct VoxCPM2TransformerLayer {
    ggml_tensor * attn_norm = nullptr;
    ggml_tensor * attn_q = nullptr;
    ggml_tensor * attn_k = nullptr;
    ggml_tensor * attn_v = nullptr;
    ggml_tensor * attn_output = nullptr;
    ggml_tensor * ffn_norm = nullptr;
    ggml_tensor * ffn_gate = nullptr;
    ggml_tensor * ffn_up = nullptr;
    ggml_tensor * ffn_down = nullptr;
};

// Block tensors belong to the component's weight store; only the rotary
// factor tensor (and its context and buffer) is owned here.
struct VoxCPM2TransformerWeights {
    ggml_tensor * final_norm = nullptr;
    ggml_tensor * rope_factors = nullptr;
    ggml_context_ptr rope_ctx;
    ggml_backend_buffer_ptr rope_buffer;
    std::vector<VoxCPM2TransformerLayer> layers;

    // Frees rope_buffer, then rope_ctx, then the layer table.
    void release();
    // Takes over another record's tensors and its factor tensor.
    void take(VoxCPM2TransformerWeights && other);
    ~VoxCPM2TransformerWeights() { release(); }
};

// Key/value cache of a causal stack: per layer F32 [head_dim, n_kv_heads, max_length].
struct VoxCPM2KVCache {
    int32_t n_layer = 0;
    int32_t n_kv_heads = 0;
    int32_t max_length = 0;
    int32_t head_dim = 0;
    std::vector<ggml_tensor *> k;
    std::vector<ggml_tensor *> v;
    ggml_context_ptr ctx;
    ggml_backend_buffer_ptr buffer;

    bool init(int32_t n_layer, int32_t n_kv_heads, int32_t max_length, int32_t head_dim, ggml_backend_t backend);
    void clear();
    void release();

    // Positions [0, seq_len) of one layer as [head_dim, seq_len, n_kv_heads].
    ggml_tensor * k_view(ggml_context * ctx, int layer, int seq_len) const;
    ggml_tensor * v_view(ggml_context * ctx, int layer, int seq_len) const;
    // Positions [start, start + n) of one layer as [head_dim, n_kv_heads, n].
    ggml_tensor * k_write_view(ggml_context * ctx, int layer, int start, int n_tokens) const;
    ggml_tensor * v_write_view(ggml_context * ctx, int layer, int start, int n_tokens) const;
};

struct VoxCPM2Transformer {
    // Loading: false after logging, never throws.
    static int count_layers(const VoxCPM2GGUFWeightStore & store, const std::string & prefix);
    static bool load_weights(const VoxCPM2GGUFWeightStore & store, const std::string & prefix,
                             VoxCPM2TransformerConfig & config, VoxCPM2TransformerWeights & weights);
    static std::vector<float> load_rope_factors(const VoxCPM2GGUFWeightStore & store);
    static const std::vector<float> & builtin_rope_factors();
    // Load-time check that the stack can rotate with these factors (even head
    // width, one factor per rotated pair); logs "<who>: ..." and returns false.
    static bool check_rope_factors(const char * who, const std::vector<float> & factors,
                                   const VoxCPM2TransformerConfig & config);
    // load_weights, then the LongRoPE factors (file or table) checked against
    // the stack and uploaded as the weights' factor tensor: the local encoder's
    // and the diffusion transformer's stacks.
    static bool load_rotary_stack(const char * who, const VoxCPM2GGUFWeightStore & store, const std::string & prefix,
                                  VoxCPM2TransformerConfig & config, VoxCPM2TransformerWeights & weights,
                                  std::vector<float> & factors, ggml_backend_t backend);
    static ggml_tensor * make_rope_tensor(const std::vector<float> & factors, ggml_backend_t backend,
                                          ggml_context_ptr & ctx_out, ggml_backend_buffer_ptr & buffer_out);

    // input [hidden, n], positions I32 [n] or null (0..n-1), mask null or [n keys, rows >= n]
    //   -> [hidden, n]
    static ggml_tensor * forward(ggml_context * ctx, const VoxCPM2TransformerConfig & config,
                                 const VoxCPM2TransformerWeights & weights, ggml_tensor * input,
                                 ggml_tensor * positions, ggml_tensor * mask);
    // input [hidden, n] -> [hidden, n]; writes keys/values of [0, n) into the cache
    // through the copy operations appended to copies.
    static ggml_tensor * prefill_kv(ggml_context * ctx, const VoxCPM2TransformerConfig & config,
                                    const VoxCPM2TransformerWeights & weights, ggml_tensor * input, int n_tokens,
                                    const VoxCPM2KVCache & cache, ggml_tensor * attention_mask,
                                    std::vector<ggml_tensor *> & copies);
    // input [hidden] or [hidden, 1] at position start -> [hidden]
    static ggml_tensor * step_kv(ggml_context * ctx, const VoxCPM2TransformerConfig & config,
                                 const VoxCPM2TransformerWeights & weights, ggml_tensor * input, int start,
                                 const VoxCPM2KVCache & cache, std::vector<ggml_tensor *> & copies);

    // weight · x (+ bias broadcast over the other dimensions)
    static ggml_tensor * linear(ggml_context * ctx, ggml_tensor * weight, ggml_tensor * bias, ggml_tensor * x);

    // Two sequences of branch_len laid end to end: I32 [2L] = 0..L-1, 0..L-1.
    static ggml_tensor * branch_positions(ggml_context * ctx, int branch_len);
    // Block-diagonal F16 mask [2L keys, 2L rounded up to 256 rows].
    static ggml_tensor * branch_mask(ggml_context * ctx, int branch_len);
};
