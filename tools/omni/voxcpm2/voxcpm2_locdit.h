// The local diffusion transformer: the velocity network of the sampler.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "voxcpm2_transformer.h"
#include "voxcpm2_weight_store.h"

// The values here are defaults that load replaces with what the model file holds.
struct LocDiTConfig {
    int32_t feat_dim = 64;
    int32_t patch_size = 4;
    float cfg_rate = 2.0f;
    // True puts mu and time into one summed prefix token; false gives each mu token and the time
    // token a column of its own.
    bool mu_plus_time = false;
    VoxCPM2TransformerConfig transformer;
};

// Plain pointers that own nothing: after a load they refer to tensors of the model's store, and
// after init_from_parts to tensors the caller keeps alive. All of them are required, and validate
// refuses a set with a null.
struct LocDiTTensors {
    ggml_tensor * in_proj_weight = nullptr;
    ggml_tensor * in_proj_bias = nullptr;
    ggml_tensor * cond_proj_weight = nullptr;
    ggml_tensor * cond_proj_bias = nullptr;
    ggml_tensor * out_proj_weight = nullptr;
    ggml_tensor * out_proj_bias = nullptr;
    ggml_tensor * time_mlp_linear_1_weight = nullptr;
    ggml_tensor * time_mlp_linear_1_bias = nullptr;
    ggml_tensor * time_mlp_linear_2_weight = nullptr;
    ggml_tensor * time_mlp_linear_2_bias = nullptr;
    ggml_tensor * delta_time_mlp_linear_1_weight = nullptr;
    ggml_tensor * delta_time_mlp_linear_1_bias = nullptr;
    ggml_tensor * delta_time_mlp_linear_2_weight = nullptr;
    ggml_tensor * delta_time_mlp_linear_2_bias = nullptr;
};

// Holds the weights and adds velocity nodes to graphs that the caller owns and runs. The graph
// methods are const and read config, tensors and weights, so these must not be reset while a graph
// built from them is still to be computed.
class LocDiTModel {
public:
    LocDiTModel() = default;
    ~LocDiTModel();

    // Discards the previous contents first; on false the model is empty.
    bool load(const std::string & path, ggml_backend_t backend);
    void reset();
    bool validate();

    // scalar: one-element tensor -> [dim] (sines then cosines)
    ggml_tensor * timestep_embedding(ggml_context * ctx, ggml_tensor * scalar, int dim, float scale) const;
    ggml_tensor * time_mlp(ggml_context * ctx, ggml_tensor * t) const;        // -> [H]
    ggml_tensor * delta_time_mlp(ggml_context * ctx, ggml_tensor * dt) const; // -> [H]
    ggml_tensor * time_embedding(ggml_context * ctx, ggml_tensor * t, ggml_tensor * dt) const; // -> [H, 1]
    ggml_tensor * in_proj(ggml_context * ctx, ggml_tensor * x) const;         // [F, n] -> [H, n]
    ggml_tensor * cond_proj(ggml_context * ctx, ggml_tensor * cond) const;    // [F, n] -> [H, n]

    // x_proj [H, n_x], mu [k*H], time_token [H, 1], cond_tokens [H, n_cond] or null.
    // Writes both branch outputs ([F, n_x]) and returns the unconditioned one.
    ggml_tensor * velocity_cfg(ggml_context * ctx, ggml_tensor * x_proj, ggml_tensor * mu, ggml_tensor * time_token,
                               ggml_tensor * cond_tokens, int n_cond, ggml_tensor ** conditioned,
                               ggml_tensor ** unconditioned) const;
    // Takes x and cond as raw features [F, n] and does the projections itself; cond may be null,
    // but dt_scalar may not.
    ggml_tensor * velocity_cfg_from_x(ggml_context * ctx, ggml_tensor * x, ggml_tensor * mu, ggml_tensor * t_scalar,
                                      ggml_tensor * cond, ggml_tensor * dt_scalar, ggml_tensor ** conditioned,
                                      ggml_tensor ** unconditioned) const;
    ggml_tensor * velocity(ggml_context * ctx, ggml_tensor * x, ggml_tensor * mu, ggml_tensor * t_scalar,
                           ggml_tensor * cond, ggml_tensor * dt_scalar) const;
    // Returns [F, n], the unconditioned velocity plus cfg times its difference from the
    // conditioned one. Both branches are built whatever the value of cfg.
    ggml_tensor * guided_velocity(ggml_context * ctx, ggml_tensor * x, ggml_tensor * mu, ggml_tensor * t_scalar,
                                  ggml_tensor * cond, ggml_tensor * dt_scalar, float cfg) const;
    // Rows time_mlp(t) + delta_time_mlp(0), H floats per time.
    std::vector<float> precompute_time_table(const std::vector<float> & times, ggml_backend_t backend) const;

    // Replaces whatever the model held; source must be a different object, and store and backend
    // end up null.
    bool init_from_parts(const LocDiTModel & source, const LocDiTTensors & tensors,
                         VoxCPM2TransformerWeights && weights);

    // Test seam: when set, velocity_cfg always runs the two branches as separate passes.
    bool force_split_branches = false;

    LocDiTConfig config;
    std::vector<float> rope_factors;
    LocDiTTensors tensors;
    VoxCPM2TransformerWeights weights;
    ggml_backend_t backend = nullptr;
    // Set by load only.
    std::unique_ptr<VoxCPM2GGUFWeightStore> store;

private:
    // Returns the number of prefix tokens, which callers need to locate x in the output;
    // unconditioned may be null.
    int64_t branch_prefixes(ggml_context * ctx, ggml_tensor * mu, ggml_tensor * time_token, ggml_tensor ** conditioned,
                            ggml_tensor ** unconditioned) const;
    ggml_tensor * branch_sequence(ggml_context * ctx, ggml_tensor * x_proj, ggml_tensor * prefix_tokens,
                                  ggml_tensor * cond_tokens, int n_cond) const;
};
