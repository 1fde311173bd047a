/*
 * Turns hidden states of one width into another and decides when generation stops, by adding small
 * linear layers to the caller's ggml graph. Both classes fill themselves either from a GGUF file,
 * through a weight store they own, or from tensors handed in, and both routes end in the same
 * shape validation. After that the graph methods only read the weights, so loading must succeed
 * before one of them is called. Whether the optional fusion projection exists changes both the
 * width of the condition vector and the way embeddings are fused. The last function compares
 * widths across all the loaded components, so that a bad combination is reported as text before it
 * trips an assertion during graph building.
 */
#include "voxcpm2_components.h"

#include <cstdio>

#include "log.h"
#include "residual_lm.h"
#include "voxcpm2_audiovae.h"
#include "voxcpm2_fsq.h"
#include "voxcpm2_localenc.h"
#include "voxcpm2_locdit.h"
#include "voxcpm2_transformer.h"

// ---------------------------------------------------------------------------
// Projections

VoxCPM2Projections::~VoxCPM2Projections() { reset(); }

// Dropping the store and clearing the pointers belong together, since the tensors bound by load
// come from the store. The config returns to its defaults, so an object can be loaded again after
// a failure.
void VoxCPM2Projections::reset() {
    store.reset();
    weights = VoxCPM2ProjectionWeights{};
    config = VoxCPM2ProjectionsConfig{};
    backend = nullptr;
}

// Starts from an empty object and returns to one on each failure, so a caller never sees
// half-bound weights.
bool VoxCPM2Projections::load(const std::string & path, ggml_backend_t backend_in) {
    reset();
    if (!backend_in) {
        LOG_ERR("VoxCPM2Projections: backend is null\n");
        return false;
    }
    backend = backend_in;
    store = std::make_unique<VoxCPM2GGUFWeightStore>();
    // The order matters: bind_weights reads tensors out of the store, so it runs only once the
    // store has loaded. Only names under the given prefix are asked for.
    if (!store->load(path, backend, {"projections."}) || !bind_weights()) {
        reset();
        return false;
    }
    LOG_INF("VoxCPM2Projections: loaded lm_hidden=%d dit_hidden=%d\n", config.lm_hidden_size, config.dit_hidden_size);
    return true;
}

// The widths are taken from the file, not from the config defaults. ggml keeps a linear weight as
// [in, out], so an enc_to_lm weight of [1024, 2048] gives dit = 1024 and lm = 2048. If that weight
// is missing the defaults stay, and validate then fails on the missing tensor.
bool VoxCPM2Projections::bind_weights() {
    auto pair = [&](const std::string & name) {
        return VoxCPM2LinearPair{store->get_tensor(name + ".weight"), store->get_tensor(name + ".bias")};
    };
    weights.enc_to_lm_proj = pair("projections.enc_to_lm_proj");
    weights.lm_to_dit_proj = pair("projections.lm_to_dit_proj");
    weights.res_to_dit_proj = pair("projections.res_to_dit_proj");
    weights.res_fusion_proj = pair("projections.res_fusion_proj");
    if (weights.enc_to_lm_proj.weight) {
        config.dit_hidden_size = static_cast<int32_t>(weights.enc_to_lm_proj.weight->ne[0]);
        config.lm_hidden_size = static_cast<int32_t>(weights.enc_to_lm_proj.weight->ne[1]);
    }
    return validate();
}

// Checks every projection against the same two widths. With lm = 2048 and dit = 1024, enc_to_lm
// must be [1024, 2048], the two condition projections [2048, 1024], and the fusion [4096, 2048],
// because its input is two lm vectors joined. The fusion may be absent, but once its weight exists
// its bias is required too.
bool VoxCPM2Projections::validate() {
    const int32_t lm = config.lm_hidden_size;
    const int32_t dit = config.dit_hidden_size;
    return check_projection("VoxCPM2Projections.enc_to_lm_proj", weights.enc_to_lm_proj, dit, lm) &&
           check_projection("VoxCPM2Projections.lm_to_dit_proj", weights.lm_to_dit_proj, lm, dit) &&
           check_projection("VoxCPM2Projections.res_to_dit_proj", weights.res_to_dit_proj, lm, dit) &&
           (!weights.res_fusion_proj.weight ||
            check_projection("VoxCPM2Projections.res_fusion_proj", weights.res_fusion_proj, 2 * lm, lm));
}

// Logs the first problem under the given label and returns false. It must run before the graph
// methods, which read the weight shapes without a null check.
bool VoxCPM2Projections::check_projection(const char * label, const VoxCPM2LinearPair & pair, int32_t in,
                                          int32_t out) {
    if (!pair.weight || !pair.bias) {
        LOG_ERR("%s: missing weight or bias tensor\n", label);
        return false;
    }
    if (pair.weight->ne[0] != in || pair.weight->ne[1] != out) {
        LOG_ERR("%s: weight shape mismatch: got [%lld, %lld], expected [%d, %d]\n", label,
                static_cast<long long>(pair.weight->ne[0]), static_cast<long long>(pair.weight->ne[1]), in, out);
        return false;
    }
    // Comparing the element count as well as ne[0] rejects a bias with extra rows: [1024, 2] has
    // the right first dimension but 2048 elements.
    if (pair.bias->ne[0] != out || ggml_nelements(pair.bias) != out) {
        LOG_ERR("%s: bias shape mismatch: got %lld, expected %d\n", label, static_cast<long long>(pair.bias->ne[0]),
                out);
        return false;
    }
    return true;
}

// Binds tensors the caller has made. No store is created, so the caller keeps ownership and must
// keep the tensors alive while graphs use them. Here the widths are given rather than derived, so
// validate tests the tensors against the caller's numbers.
bool VoxCPM2Projections::init_from_weights(int32_t lm_hidden_size, int32_t dit_hidden_size,
                                           const VoxCPM2ProjectionWeights & pairs) {
    reset();
    config.lm_hidden_size = lm_hidden_size;
    config.dit_hidden_size = dit_hidden_size;
    weights = pairs;
    if (!validate()) {
        weights = VoxCPM2ProjectionWeights{};
        return false;
    }
    return true;
}

// A wrong input width is a programming error here and aborts through the assertion. Weights must
// already be bound, since the width check itself reads the weight's shape.
ggml_tensor * VoxCPM2Projections::enc_to_lm(ggml_context * ctx, ggml_tensor * locenc_hidden) const {
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(locenc_hidden != nullptr);
    GGML_ASSERT(locenc_hidden->ne[0] == weights.enc_to_lm_proj.weight->ne[0]);
    return VoxCPM2Transformer::linear(ctx, weights.enc_to_lm_proj.weight, weights.enc_to_lm_proj.bias, locenc_hidden);
}

ggml_tensor * VoxCPM2Projections::lm_to_dit(ggml_context * ctx, ggml_tensor * lm_hidden) const {
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(lm_hidden != nullptr);
    GGML_ASSERT(lm_hidden->ne[0] == weights.lm_to_dit_proj.weight->ne[0]);
    return VoxCPM2Transformer::linear(ctx, weights.lm_to_dit_proj.weight, weights.lm_to_dit_proj.bias, lm_hidden);
}

ggml_tensor * VoxCPM2Projections::res_to_dit(ggml_context * ctx, ggml_tensor * residual_hidden) const {
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(residual_hidden != nullptr);
    GGML_ASSERT(residual_hidden->ne[0] == weights.res_to_dit_proj.weight->ne[0]);
    return VoxCPM2Transformer::linear(ctx, weights.res_to_dit_proj.weight, weights.res_to_dit_proj.bias,
                                      residual_hidden);
}

// Projects both hidden states to the dit width, then joins or adds them. The two inputs must cover
// the same number of positions, as either way of combining works column by column.
ggml_tensor * VoxCPM2Projections::compute_mu(ggml_context * ctx, ggml_tensor * lm_hidden,
                                             ggml_tensor * residual_hidden) const {
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(lm_hidden != nullptr);
    GGML_ASSERT(residual_hidden != nullptr);
    GGML_ASSERT(lm_hidden->ne[0] == weights.lm_to_dit_proj.weight->ne[0]);
    GGML_ASSERT(residual_hidden->ne[0] == weights.res_to_dit_proj.weight->ne[0]);
    ggml_tensor * a = VoxCPM2Transformer::linear(ctx, weights.lm_to_dit_proj.weight, weights.lm_to_dit_proj.bias,
                                                 lm_hidden);
    ggml_tensor * b = VoxCPM2Transformer::linear(ctx, weights.res_to_dit_proj.weight, weights.res_to_dit_proj.bias,
                                                 residual_hidden);
    // With dit = 1024, joining along dimension 0 gives [2048, n], while the sum stays [1024, n].
    // The language model half comes first, and swapping the halves would keep the shape but change
    // the meaning.
    if (has_res_fusion()) {
        return ggml_concat(ctx, a, b, 0);
    }
    return ggml_add(ctx, a, b);
}

// Combines two lm-wide vectors into one. With the fusion projection they are joined to 2 * lm and
// mapped back to lm; without it they are added, so the output width is the same on both paths.
ggml_tensor * VoxCPM2Projections::fuse(ggml_context * ctx, ggml_tensor * blended, ggml_tensor * feat_embed) const {
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(blended != nullptr);
    GGML_ASSERT(feat_embed != nullptr);
    GGML_ASSERT(blended->ne[0] == config.lm_hidden_size);
    GGML_ASSERT(feat_embed->ne[0] == config.lm_hidden_size);
    if (has_res_fusion()) {
        // The order is part of the learned weights: the first lm input columns belong to blended,
        // the rest to feat_embed.
        ggml_tensor * joined = ggml_concat(ctx, blended, feat_embed, 0);
        return VoxCPM2Transformer::linear(ctx, weights.res_fusion_proj.weight, weights.res_fusion_proj.bias, joined);
    }
    return ggml_add(ctx, blended, feat_embed);
}

// ---------------------------------------------------------------------------
// Stop predictor

StopTokenPredictor::~StopTokenPredictor() { reset(); }

// num_classes lives outside the config, so it needs its own return to the default of 2.
void StopTokenPredictor::reset() {
    store.reset();
    linear1_weight = linear1_bias = linear2_weight = nullptr;
    config = StopTokenPredictorConfig{};
    num_classes = 2;
    backend = nullptr;
}

bool StopTokenPredictor::load(const std::string & path, ggml_backend_t backend_in) {
    reset();
    if (!backend_in) {
        LOG_ERR("StopTokenPredictor: backend is null\n");
        return false;
    }
    backend = backend_in;
    store = std::make_unique<VoxCPM2GGUFWeightStore>();
    // As with the projections, binding depends on a filled store, and a failure in either step
    // empties the object again.
    if (!store->load(path, backend, {"stop_predictor."}) || !bind_weights()) {
        reset();
        return false;
    }
    LOG_INF("StopTokenPredictor: loaded hidden=%d classes=%d\n", config.hidden_size, num_classes);
    return true;
}

// Reads the hidden width from the input side of the first layer and the class count from the
// output side of the second. On this path validate therefore mainly tests that the first layer is
// square and that the second accepts its output.
bool StopTokenPredictor::bind_weights() {
    linear1_weight = store->get_tensor("stop_predictor.linear1.weight");
    linear1_bias = store->get_tensor("stop_predictor.linear1.bias");
    linear2_weight = store->get_tensor("stop_predictor.linear2.weight");
    if (linear1_weight) {
        config.hidden_size = static_cast<int32_t>(linear1_weight->ne[0]);
    }
    if (linear2_weight) {
        num_classes = static_cast<int32_t>(linear2_weight->ne[1]);
    }
    return validate();
}

// The null checks come first because the shape checks below dereference all three tensors. The
// second layer has no bias, so none is looked for.
bool StopTokenPredictor::validate() {
    const int32_t h = config.hidden_size;
    if (!linear1_weight || !linear1_bias || !linear2_weight) {
        LOG_ERR("StopTokenPredictor: missing one or more tensors\n");
        return false;
    }
    if (linear1_weight->ne[0] != h || linear1_weight->ne[1] != h) {
        LOG_ERR("StopTokenPredictor: linear1.weight shape mismatch: got [%lld, %lld], expected [%d, %d]\n",
                static_cast<long long>(linear1_weight->ne[0]), static_cast<long long>(linear1_weight->ne[1]), h, h);
        return false;
    }
    if (linear1_bias->ne[0] != h || ggml_nelements(linear1_bias) != h) {
        LOG_ERR("StopTokenPredictor: linear1.bias shape mismatch: got %lld, expected %d\n",
                static_cast<long long>(linear1_bias->ne[0]), h);
        return false;
    }
    if (linear2_weight->ne[0] != h || linear2_weight->ne[1] != num_classes) {
        LOG_ERR("StopTokenPredictor: linear2.weight shape mismatch: got [%lld, %lld], expected [%d, %d]\n",
                static_cast<long long>(linear2_weight->ne[0]), static_cast<long long>(linear2_weight->ne[1]), h,
                num_classes);
        return false;
    }
    return true;
}

// The caller keeps ownership of the three tensors. On a mismatch the pointers are cleared, so no
// rejected tensor stays bound.
bool StopTokenPredictor::init_from_weights(int32_t hidden_size, int32_t classes, ggml_tensor * l1w,
                                           ggml_tensor * l1b, ggml_tensor * l2w) {
    reset();
    config.hidden_size = hidden_size;
    num_classes = classes;
    linear1_weight = l1w;
    linear1_bias = l1b;
    linear2_weight = l2w;
    if (!validate()) {
        linear1_weight = linear1_bias = linear2_weight = nullptr;
        return false;
    }
    return true;
}

// Applies a linear layer, SiLU and a second linear layer without bias. The result is raw logits:
// softmax would keep their order, so should_stop can compare them directly.
ggml_tensor * StopTokenPredictor::stop_logits(ggml_context * ctx, ggml_tensor * input) const {
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(input != nullptr);
    GGML_ASSERT(input->ne[0] == config.hidden_size);
    ggml_tensor * h = ggml_silu(ctx, VoxCPM2Transformer::linear(ctx, linear1_weight, linear1_bias, input));
    return ggml_mul_mat(ctx, linear2_weight, h);
}

// The count is tested first, which keeps logits[1] from being read out of a shorter array. Equal
// logits, such as 0.3 and 0.3, continue, and classes beyond the second are ignored.
bool StopTokenPredictor::should_stop(const float * logits, int n_logits) {
    return n_logits >= 2 && logits[1] > logits[0];
}

// ---------------------------------------------------------------------------
// Widths shared between components

static std::string width_mismatch(const char * what, int64_t a, const char * a_name, int64_t b, const char * b_name) {
    // snprintf cuts an overlong message to the buffer and still terminates it. A typical result is
    // "local width: the local encoder is 768 but the projections is 1024".
    char buf[256];
    std::snprintf(buf, sizeof(buf), "%s: %s is %lld but %s is %lld", what, a_name, static_cast<long long>(a), b_name,
                  static_cast<long long>(b));
    return buf;
}

std::string voxcpm2_check_component_widths(const LocEncModel & locenc, const LocDiTModel & locdit,
                                           const VoxCPM2Projections & projections, const StopTokenPredictor & stop,
                                           const FSQModule & fsq, const VoxCPM2ResidualLM & residual_lm,
                                           const AudioVAEModel & audio_vae, int32_t base_lm_hidden) {
    // The projections serve as the reference because they touch both the language model side and
    // the local side.
    const int64_t lm = projections.config.lm_hidden_size;
    const int64_t dit = projections.config.dit_hidden_size;
    if (base_lm_hidden > 0 && base_lm_hidden != lm) {
        return width_mismatch("language model width", base_lm_hidden, "the base model", lm, "the projections");
    }
    // Each of these components works on vectors of the language model width, so they share one
    // loop and differ only in the name reported.
    const std::pair<int64_t, const char *> lm_widths[] = {
        {fsq.hidden_size, "the scalar quantiser"},
        {stop.config.hidden_size, "the stop predictor"},
        {residual_lm.config.hidden_size, "the residual model"},
    };
    for (const auto & [w, name] : lm_widths) {
        if (w != lm) {
            return width_mismatch("language model width", w, name, lm, "the projections");
        }
    }
    if (locenc.config.transformer.hidden_size != dit) {
        return width_mismatch("local width", locenc.config.transformer.hidden_size, "the local encoder", dit,
                              "the projections");
    }
    if (locdit.config.transformer.hidden_size != dit) {
        return width_mismatch("local width", locdit.config.transformer.hidden_size, "the diffusion transformer", dit,
                              "the projections");
    }
    // With the fusion projection present compute_mu returns 2 * dit values per position, which
    // does not fit a transformer set up for a single dit-wide condition.
    if (locdit.config.mu_plus_time && projections.has_res_fusion()) {
        return "the diffusion transformer takes one condition vector but the projections make two";
    }
    if (locenc.config.feat_dim != locdit.config.feat_dim) {
        return width_mismatch("latent width", locenc.config.feat_dim, "the local encoder", locdit.config.feat_dim,
                              "the diffusion transformer");
    }
    // The local encoder already matches the transformer's latent width at this point, so this
    // comparison ties all three together.
    if (audio_vae.config.latent_dim != locdit.config.feat_dim) {
        return width_mismatch("latent width", audio_vae.config.latent_dim, "the audio VAE", locdit.config.feat_dim,
                              "the diffusion transformer");
    }
    // Equality is tested first, so checking the sign of one patch size covers both.
    if (locenc.config.patch_size != locdit.config.patch_size || locdit.config.patch_size <= 0) {
        return width_mismatch("patch size", locenc.config.patch_size, "the local encoder", locdit.config.patch_size,
                              "the diffusion transformer");
    }
    return {};
}
