/*
 * Condenses a patch of feature vectors into one hidden vector: a class token goes in front, the
 * transformer stack runs over the sequence, and the class token's column is read back. A model is
 * filled either by load, which reads a GGUF file into its own store, or by init_from_parts, which
 * works on tensors loaded elsewhere; both end in validate. The encode methods need a filled model
 * and only add nodes to the caller's ggml context, so nothing is computed until the caller runs a
 * graph.
 */
#include "voxcpm2_localenc.h"

#include "log.h"

LocEncModel::~LocEncModel() { reset(); }

// Both ways of filling the model start here, so one object can be filled again. After a load the
// tensor pointers come from the store, so they are cleared in the same call that drops it.
void LocEncModel::reset() {
    store.reset();
    weights.release();
    in_proj_weight = in_proj_bias = cls_token = nullptr;
    config = LocEncConfig{};
    config.transformer.max_length = 4096;
    rope_factors.clear();
    backend = nullptr;
}

bool LocEncModel::load(const std::string & path, ggml_backend_t backend_in) {
    reset();
    if (!backend_in) {
        LOG_ERR("LocEncModel: backend is null\n");
        return false;
    }
    backend = backend_in;
    store = std::make_unique<VoxCPM2GGUFWeightStore>();
    if (!store->load(path, backend, {"locenc."})) {
        reset();
        return false;
    }
    // A key that is not found leaves the default from LocEncConfig in place; u is read only after
    // a lookup has succeeded.
    uint32_t u = 0;
    if (store->get_u32("voxcpm.patch_size", u)) {
        config.patch_size = static_cast<int32_t>(u);
    }
    if (store->get_u32("voxcpm.feat_dim", u)) {
        config.feat_dim = static_cast<int32_t>(u);
    }
    if (store->get_u32("voxcpm.locenc.n_layer", u)) {
        config.transformer.n_layer = static_cast<int32_t>(u);
    }
    if (store->get_u32("voxcpm.locenc.n_embd", u)) {
        config.transformer.hidden_size = static_cast<int32_t>(u);
    }
    config.transformer.max_length = 4096;
    config.transformer.no_rope = false;
    in_proj_weight = store->get_tensor("locenc.in_proj.weight");
    in_proj_bias = store->get_tensor("locenc.in_proj.bias");
    cls_token = store->get_tensor("locenc.cls_token.weight");

    if (!VoxCPM2Transformer::load_rotary_stack("LocEncModel", *store, "locenc", config.transformer, weights, rope_factors,
                                               backend)) {
        reset();
        return false;
    }
    // The tensor's own input width overrides the feat_dim key, so on this path the ne[0] test in
    // validate cannot fail. The null check is needed because a missing tensor is refused only
    // later, in validate.
    if (in_proj_weight) {
        config.feat_dim = static_cast<int32_t>(in_proj_weight->ne[0]);
    }
    if (!validate()) {
        reset();
        return false;
    }
    LOG_INF("LocEncModel: loaded layers=%d hidden=%d feat_dim=%d patch_size=%d\n", config.transformer.n_layer,
            config.transformer.hidden_size, config.feat_dim, config.patch_size);
    return true;
}

// Config and tensors must both be set before this runs, since it compares one with the other.
// Missing tensors are refused first because the shape tests dereference the pointers.
bool LocEncModel::validate() {
    const int32_t hidden = config.transformer.hidden_size;
    if (!in_proj_weight || !in_proj_bias || !cls_token) {
        LOG_ERR("LocEncModel: missing in_proj or cls_token tensors\n");
        return false;
    }
    if (!weights.final_norm || static_cast<int32_t>(weights.layers.size()) != config.transformer.n_layer) {
        LOG_ERR("LocEncModel: missing transformer weights\n");
        return false;
    }
    if (in_proj_weight->ne[0] != config.feat_dim || in_proj_weight->ne[1] != hidden) {
        LOG_ERR("LocEncModel: in_proj.weight shape mismatch: got [%lld, %lld], expected [%d, %d]\n",
                static_cast<long long>(in_proj_weight->ne[0]), static_cast<long long>(in_proj_weight->ne[1]),
                config.feat_dim, hidden);
        return false;
    }
    if (in_proj_bias->ne[0] != hidden) {
        LOG_ERR("LocEncModel: in_proj.bias shape mismatch: got %lld, expected %d\n",
                static_cast<long long>(in_proj_bias->ne[0]), hidden);
        return false;
    }
    if (cls_token->ne[0] != hidden) {
        LOG_ERR("LocEncModel: cls_token shape mismatch: got %lld, expected %d\n",
                static_cast<long long>(cls_token->ne[0]), hidden);
        return false;
    }
    return true;
}

bool LocEncModel::init_from_parts(const LocEncModel & source, ggml_tensor * in_proj_weight_in,
                                  ggml_tensor * in_proj_bias_in, ggml_tensor * cls_token_in,
                                  VoxCPM2TransformerWeights && weights_in) {
    // This wipes the object before source is read, so source must be a different model. Store and
    // backend stay null afterwards, and the caller has to keep the three tensors alive.
    reset();
    config = source.config;
    rope_factors = source.rope_factors;
    in_proj_weight = in_proj_weight_in;
    in_proj_bias = in_proj_bias_in;
    cls_token = cls_token_in;
    weights.take(std::move(weights_in));
    if (!validate()) {
        in_proj_weight = in_proj_bias = cls_token = nullptr;
        weights.release();
        return false;
    }
    return true;
}

ggml_tensor * LocEncModel::encode_patch(ggml_context * ctx, ggml_tensor * input) const {
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(input != nullptr);
    GGML_ASSERT(input->ne[1] > 0);
    GGML_ASSERT(input->ne[0] == config.feat_dim || input->ne[0] == config.transformer.hidden_size);
    const int64_t hidden = config.transformer.hidden_size;
    ggml_tensor * x = input;
    // The width alone tells raw features from projected vectors: with feat_dim 64 and hidden 1024,
    // a 64-wide input goes through in_proj and a 1024-wide one skips it.
    if (x->ne[0] != hidden) {
        x = VoxCPM2Transformer::linear(ctx, in_proj_weight, in_proj_bias, x);
    }
    ggml_tensor * cls = ggml_reshape_2d(ctx, cls_token, hidden, 1);
    // ggml_concat takes only operands of one type, so the class token follows the type of x.
    if (cls->type != x->type) {
        cls = ggml_cast(ctx, cls, x->type);
    }
    ggml_tensor * seq = ggml_concat(ctx, cls, x, 1);
    ggml_tensor * out = VoxCPM2Transformer::forward(ctx, config.transformer, weights, seq, nullptr, nullptr);
    // The class token is column 0 of the sequence, so its output starts at offset 0. With 4 input
    // vectors the stack sees 5 columns and the other 4 outputs are dropped.
    return ggml_view_1d(ctx, out, hidden, 0);
}

ggml_tensor * LocEncModel::encode_patches(ggml_context * ctx, ggml_tensor * input) const {
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(input != nullptr);
    GGML_ASSERT(ggml_n_dims(input) == 3);
    GGML_ASSERT(input->ne[1] > 0);
    GGML_ASSERT(input->ne[2] > 0);
    GGML_ASSERT(input->ne[0] == config.feat_dim || input->ne[0] == config.transformer.hidden_size);
    const int64_t hidden = config.transformer.hidden_size;
    const int64_t T = input->ne[2];
    ggml_tensor * out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hidden, T);
    ggml_tensor * total = nullptr;
    for (int64_t t = 0; t < T; ++t) {
        // Patch t is a window on the input, not a copy: for t = 2 it starts 2 * nb[2] bytes in and
        // keeps the row stride nb[1].
        ggml_tensor * patch = ggml_view_2d(ctx, input, input->ne[0], input->ne[1], input->nb[1],
                                           static_cast<size_t>(t) * input->nb[2]);
        ggml_tensor * h = encode_patch(ctx, patch);
        ggml_tensor * column = ggml_view_1d(ctx, out, hidden, static_cast<size_t>(t) * out->nb[1]);
        ggml_tensor * copied = ggml_cpy(ctx, h, column);
        ggml_tensor * sum = ggml_sum(ctx, copied);
        total = total ? ggml_add(ctx, total, sum) : sum;
    }
    // Adding 0 x (the sum of every copy) makes the result depend on all copies,
    // so one computation fills every column.
    return ggml_add(ctx, out, ggml_scale(ctx, total, 0.0f));
}
