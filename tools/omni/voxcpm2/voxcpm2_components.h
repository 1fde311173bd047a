// The projections between the language models and the diffusion transformer,
// and the stop predictor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ggml-backend.h"
#include "ggml.h"
#include "voxcpm2_weight_store.h"

struct VoxCPM2LinearPair {
    ggml_tensor * weight = nullptr;
    ggml_tensor * bias = nullptr;
};

struct VoxCPM2ProjectionsConfig {
    int32_t lm_hidden_size = 2048;
    int32_t dit_hidden_size = 1024;
};

struct VoxCPM2ProjectionWeights {
    VoxCPM2LinearPair enc_to_lm_proj;
    VoxCPM2LinearPair lm_to_dit_proj;
    VoxCPM2LinearPair res_to_dit_proj;
    VoxCPM2LinearPair res_fusion_proj;
};

class VoxCPM2Projections {
public:
    VoxCPM2Projections() = default;
    ~VoxCPM2Projections();

    bool load(const std::string & path, ggml_backend_t backend);
    void reset();
    bool has_res_fusion() const { return weights.res_fusion_proj.weight != nullptr; }

    ggml_tensor * enc_to_lm(ggml_context * ctx, ggml_tensor * locenc_hidden) const;  // [dit, n] -> [lm, n]
    // -> [2*dit, n] with res_fusion_proj present, else [dit, n]
    ggml_tensor * compute_mu(ggml_context * ctx, ggml_tensor * lm_hidden, ggml_tensor * residual_hidden) const;
    ggml_tensor * fuse(ggml_context * ctx, ggml_tensor * blended, ggml_tensor * feat_embed) const;  // -> [lm, n]
    ggml_tensor * lm_to_dit(ggml_context * ctx, ggml_tensor * lm_hidden) const;
    ggml_tensor * res_to_dit(ggml_context * ctx, ggml_tensor * residual_hidden) const;

    bool init_from_weights(int32_t lm_hidden_size, int32_t dit_hidden_size, const VoxCPM2ProjectionWeights & pairs);

    VoxCPM2ProjectionsConfig config;
    VoxCPM2ProjectionWeights weights;
    ggml_backend_t backend = nullptr;
    std::unique_ptr<VoxCPM2GGUFWeightStore> store;

private:
    bool bind_weights();
    bool validate();
    static bool check_projection(const char * label, const VoxCPM2LinearPair & pair, int32_t in, int32_t out);
};

struct StopTokenPredictorConfig {
    int32_t hidden_size = 2048;
};

class StopTokenPredictor {
public:
    StopTokenPredictor() = default;
    ~StopTokenPredictor();

    bool load(const std::string & path, ggml_backend_t backend);
    void reset();

    ggml_tensor * stop_logits(ggml_context * ctx, ggml_tensor * input) const;  // [hidden, n] -> [classes, n]
    // Class 1 strictly above class 0; fewer than two logits never stop.
    static bool should_stop(const float * logits, int n_logits);

    bool init_from_weights(int32_t hidden_size, int32_t num_classes, ggml_tensor * linear1_weight,
                           ggml_tensor * linear1_bias, ggml_tensor * linear2_weight);

    StopTokenPredictorConfig config;
    int32_t num_classes = 2;
    ggml_tensor * linear1_weight = nullptr;
    ggml_tensor * linear1_bias = nullptr;
    ggml_tensor * linear2_weight = nullptr;
    ggml_backend_t backend = nullptr;
    std::unique_ptr<VoxCPM2GGUFWeightStore> store;

private:
    bool bind_weights();
    bool validate();
};

class LocEncModel;
class LocDiTModel;
class FSQModule;
class VoxCPM2ResidualLM;
class AudioVAEModel;

// The widths that the loaded components must share for the engine's graphs to
// be buildable: every width that one component hands to another. Returns an
// empty string when they fit, else a plain description of the first mismatch.
// base_lm_hidden is the base language model's width (0 to skip that check).
std::string voxcpm2_check_component_widths(const LocEncModel & locenc, const LocDiTModel & locdit,
                                           const VoxCPM2Projections & projections, const StopTokenPredictor & stop,
                                           const FSQModule & fsq, const VoxCPM2ResidualLM & residual_lm,
                                           const AudioVAEModel & audio_vae, int32_t base_lm_hidden);
