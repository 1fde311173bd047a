// The local encoder: one latent patch -> one hidden vector (class token output).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "voxcpm2_transformer.h"
#include "voxcpm2_weight_store.h"

struct LocEncConfig {
    int32_t feat_dim = 64;
    int32_t patch_size = 4;
    VoxCPM2TransformerConfig transformer;
};

class LocEncModel {
public:
    LocEncModel() = default;
    ~LocEncModel();

    bool load(const std::string & path, ggml_backend_t backend);
    void reset();
    bool validate();

    // input [feat_dim or hidden, n] -> [hidden]
    ggml_tensor * encode_patch(ggml_context * ctx, ggml_tensor * input) const;
    // input [feat_dim or hidden, n, T] -> [hidden, T]
    ggml_tensor * encode_patches(ggml_context * ctx, ggml_tensor * input) const;

    // An encoder over tensors loaded elsewhere (the factor tensor comes with weights).
    bool init_from_parts(const LocEncModel & source, ggml_tensor * in_proj_weight, ggml_tensor * in_proj_bias,
                         ggml_tensor * cls_token, VoxCPM2TransformerWeights && weights);

    LocEncConfig config;
    std::vector<float> rope_factors;
    ggml_tensor * in_proj_weight = nullptr;
    ggml_tensor * in_proj_bias = nullptr;
    ggml_tensor * cls_token = nullptr;
    VoxCPM2TransformerWeights weights;
    ggml_backend_t backend = nullptr;
    std::unique_ptr<VoxCPM2GGUFWeightStore> store;
};
