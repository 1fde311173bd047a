/*
 * Builds the graphs that predict a velocity for the frames x, given mu, a time, a time step and
 * optional condition frames. Inputs are projected to the hidden width and lined up as prefix
 * tokens, condition tokens, then x; the transformer runs over that sequence, and only the columns
 * of x are projected back to feature width. velocity does this once, while the velocity_cfg pair
 * also does it with mu zeroed, and guided_velocity blends the two results. A model must first be
 * filled by load or init_from_parts; apart from precompute_time_table, which runs its own graph,
 * the graph methods only add nodes to the caller's context.
 */
#include "voxcpm2_locdit.h"

#include "ggml-cpp.h"
#include "log.h"

LocDiTModel::~LocDiTModel() { reset(); }

// Clears everything that load or init_from_parts sets, so a failed load leaves an empty model.
// force_split_branches is not touched and keeps its value across loads.
void LocDiTModel::reset() {
    store.reset();
    weights.release();
    tensors = LocDiTTensors{};
    config = LocDiTConfig{};
    config.transformer.max_length = 4096;
    rope_factors.clear();
    backend = nullptr;
}

bool LocDiTModel::load(const std::string & path, ggml_backend_t backend_in) {
    reset();
    if (!backend_in) {
        LOG_ERR("LocDiTModel: backend is null\n");
        return false;
    }
    backend = backend_in;
    store = std::make_unique<VoxCPM2GGUFWeightStore>();
    if (!store->load(path, backend, {"locdit."})) {
        reset();
        return false;
    }
    // The integer settings keep their LocDiTConfig defaults when a key is not found. The layer
    // count and hidden size have to be set before load_rotary_stack, which receives this config.
    uint32_t u = 0;
    if (store->get_u32("voxcpm.patch_size", u)) {
        config.patch_size = static_cast<int32_t>(u);
    }
    if (store->get_u32("voxcpm.feat_dim", u)) {
        config.feat_dim = static_cast<int32_t>(u);
    }
    if (store->get_u32("voxcpm.locdit.n_layer", u)) {
        config.transformer.n_layer = static_cast<int32_t>(u);
    }
    if (store->get_u32("voxcpm.locdit.n_embd", u)) {
        config.transformer.hidden_size = static_cast<int32_t>(u);
    }
    store->get_f32("voxcpm.cfm.cfg_rate", config.cfg_rate);
    float model_version = 2.0f;
    store->get_f32("voxcpm.model_version", model_version);
    // Chooses the prefix layout built by branch_prefixes: a version of 1.5 sums mu and time into
    // one token, while 2.0 keeps them as separate tokens.
    config.mu_plus_time = model_version < 2.0f;
    config.transformer.max_length = 4096;
    config.transformer.no_rope = false;

    const VoxCPM2GGUFWeightStore & s = *store;
    // Lookups are not checked one by one; validate refuses the model if any of these pointers is
    // null.
    tensors.in_proj_weight = s.get_tensor("locdit.in_proj.weight");
    tensors.in_proj_bias = s.get_tensor("locdit.in_proj.bias");
    tensors.cond_proj_weight = s.get_tensor("locdit.cond_proj.weight");
    tensors.cond_proj_bias = s.get_tensor("locdit.cond_proj.bias");
    tensors.out_proj_weight = s.get_tensor("locdit.out_proj.weight");
    tensors.out_proj_bias = s.get_tensor("locdit.out_proj.bias");
    tensors.time_mlp_linear_1_weight = s.get_tensor("locdit.time_mlp.linear_1.weight");
    tensors.time_mlp_linear_1_bias = s.get_tensor("locdit.time_mlp.linear_1.bias");
    tensors.time_mlp_linear_2_weight = s.get_tensor("locdit.time_mlp.linear_2.weight");
    tensors.time_mlp_linear_2_bias = s.get_tensor("locdit.time_mlp.linear_2.bias");
    tensors.delta_time_mlp_linear_1_weight = s.get_tensor("locdit.delta_time_mlp.linear_1.weight");
    tensors.delta_time_mlp_linear_1_bias = s.get_tensor("locdit.delta_time_mlp.linear_1.bias");
    tensors.delta_time_mlp_linear_2_weight = s.get_tensor("locdit.delta_time_mlp.linear_2.weight");
    tensors.delta_time_mlp_linear_2_bias = s.get_tensor("locdit.delta_time_mlp.linear_2.bias");

    if (!VoxCPM2Transformer::load_rotary_stack("LocDiTModel", *store, "locdit", config.transformer, weights, rope_factors,
                                               backend)) {
        reset();
        return false;
    }
    // The width of in_proj decides feat_dim, overriding the key read above. validate then holds
    // cond_proj and out_proj to that same width, so the three projections must agree with each
    // other.
    if (tensors.in_proj_weight) {
        config.feat_dim = static_cast<int32_t>(tensors.in_proj_weight->ne[0]);
    }
    if (!validate()) {
        reset();
        return false;
    }
    LOG_INF("LocDiTModel: loaded layers=%d hidden=%d feat_dim=%d patch_size=%d cfg=%.3f mode=%s\n",
            config.transformer.n_layer, config.transformer.hidden_size, config.feat_dim, config.patch_size,
            config.cfg_rate, config.mu_plus_time ? "v1-mu-plus-time" : "v2-mu-time-tokens");
    return true;
}

// Checks a two-layer MLP that maps hidden to hidden through a free inner width. For hidden 8 and
// inner 32 that means w1 [8, 32], b1 [32], w2 [32, 8] and b2 [8]. The pointers are dereferenced
// unchecked, so validate tests them for null first.
static bool mlp_matches(ggml_tensor * w1, ggml_tensor * b1, ggml_tensor * w2, ggml_tensor * b2, int64_t hidden) {
    return w1->ne[0] == hidden && w2->ne[1] == hidden && w1->ne[1] == w2->ne[0] && b1->ne[0] == w1->ne[1] &&
           b2->ne[0] == hidden;
}

// Runs as the last gate of load and init_from_parts, so the graph methods can use the tensors
// without testing them again. The order matters: null pointers are ruled out before any shape is
// read. A tensor added to LocDiTTensors has to be added to the array here too, or its absence goes
// unnoticed.
bool LocDiTModel::validate() {
    const LocDiTTensors & t = tensors;
    ggml_tensor * all[14] = {t.in_proj_weight,
                             t.in_proj_bias,
                             t.cond_proj_weight,
                             t.cond_proj_bias,
                             t.out_proj_weight,
                             t.out_proj_bias,
                             t.time_mlp_linear_1_weight,
                             t.time_mlp_linear_1_bias,
                             t.time_mlp_linear_2_weight,
                             t.time_mlp_linear_2_bias,
                             t.delta_time_mlp_linear_1_weight,
                             t.delta_time_mlp_linear_1_bias,
                             t.delta_time_mlp_linear_2_weight,
                             t.delta_time_mlp_linear_2_bias};
    for (ggml_tensor * p : all) {
        if (!p) {
            LOG_ERR("LocDiTModel: missing projection or time MLP tensors\n");
            return false;
        }
    }
    // The layer count from the config must equal the number of layers in weights.
    if (!weights.final_norm || static_cast<int32_t>(weights.layers.size()) != config.transformer.n_layer) {
        LOG_ERR("LocDiTModel: missing transformer weights\n");
        return false;
    }
    const int32_t H = config.transformer.hidden_size;
    const int32_t F = config.feat_dim;
    // ggml lists the input width first, so a weight mapping F features to H hidden values has the
    // shape [F, H]. out_proj goes the other way and is [H, F].
    auto shape_is = [](ggml_tensor * w, int64_t a, int64_t b) { return w->ne[0] == a && w->ne[1] == b; };
    if (!shape_is(t.in_proj_weight, F, H)) {
        LOG_ERR("LocDiTModel: in_proj.weight shape mismatch: got [%lld, %lld], expected [%d, %d]\n",
                static_cast<long long>(t.in_proj_weight->ne[0]), static_cast<long long>(t.in_proj_weight->ne[1]), F, H);
        return false;
    }
    if (!shape_is(t.cond_proj_weight, F, H)) {
        LOG_ERR("LocDiTModel: cond_proj.weight shape mismatch: got [%lld, %lld], expected [%d, %d]\n",
                static_cast<long long>(t.cond_proj_weight->ne[0]), static_cast<long long>(t.cond_proj_weight->ne[1]),
                F, H);
        return false;
    }
    if (!shape_is(t.out_proj_weight, H, F)) {
        LOG_ERR("LocDiTModel: out_proj.weight shape mismatch: got [%lld, %lld], expected [%d, %d]\n",
                static_cast<long long>(t.out_proj_weight->ne[0]), static_cast<long long>(t.out_proj_weight->ne[1]), H,
                F);
        return false;
    }
    if (t.in_proj_bias->ne[0] != H || t.cond_proj_bias->ne[0] != H || t.out_proj_bias->ne[0] != F) {
        LOG_ERR("LocDiTModel: projection bias shape mismatch\n");
        return false;
    }
    // The sinusoidal embedding is H wide (half sines, half cosines) and the
    // inner widths of each MLP must chain; the graph would abort otherwise.
    if (H < 4 || H % 2 != 0 ||
        !mlp_matches(t.time_mlp_linear_1_weight, t.time_mlp_linear_1_bias, t.time_mlp_linear_2_weight,
                     t.time_mlp_linear_2_bias, H) ||
        !mlp_matches(t.delta_time_mlp_linear_1_weight, t.delta_time_mlp_linear_1_bias,
                     t.delta_time_mlp_linear_2_weight, t.delta_time_mlp_linear_2_bias, H)) {
        LOG_ERR("LocDiTModel: time MLP shape mismatch\n");
        return false;
    }
    return true;
}

// Makes a model over tensors loaded elsewhere, with the config and rotary factors of source.
// source must be another object, because reset clears this one before the copy. Store and backend
// stay null, so precompute_time_table then needs a backend passed in. If validation fails, the
// tensors and weights are dropped again, but the copied config and factors remain.
bool LocDiTModel::init_from_parts(const LocDiTModel & source, const LocDiTTensors & tensors_in,
                                  VoxCPM2TransformerWeights && weights_in) {
    reset();
    config = source.config;
    rope_factors = source.rope_factors;
    tensors = tensors_in;
    weights.take(std::move(weights_in));
    if (!validate()) {
        tensors = LocDiTTensors{};
        weights.release();
        return false;
    }
    return true;
}

// Spreads one number over dim values, as sines and cosines at dim / 2 frequencies that fall
// geometrically from scale to about scale / 10000. For a scalar of 0 the sines are all 0 and the
// cosines all 1.
ggml_tensor * LocDiTModel::timestep_embedding(ggml_context * ctx, ggml_tensor * scalar, int dim, float scale) const {
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(scalar != nullptr);
    GGML_ASSERT(dim % 2 == 0);
    // half must be at least 2, since the exponent below divides by half - 1; validate ensures this
    // for the hidden size by refusing H below 4.
    const int half = dim / 2;
    ggml_tensor * i = ggml_arange(ctx, 0.0f, static_cast<float>(half), 1.0f);
    // With dim 8 and scale 1000, half is 4 and i runs over 0, 1, 2, 3, which gives frequencies of
    // about 1000, 46.4, 2.15 and 0.1.
    ggml_tensor * freqs = ggml_scale(ctx, ggml_exp(ctx, ggml_scale(ctx, i, -9.2103405f / (half - 1))), scale);
    // The one-element scalar is broadcast over all the frequencies, so it has to be the second
    // operand of ggml_mul.
    ggml_tensor * phase = ggml_mul(ctx, freqs, ggml_reshape_1d(ctx, scalar, 1));
    return ggml_concat(ctx, ggml_sin(ctx, phase), ggml_cos(ctx, phase), 0);
}

// The embedding is as wide as the hidden size because linear_1 takes H inputs. The scale of 1000
// stretches small times: t = 0.5 gives a phase of 500 at the highest frequency.
ggml_tensor * LocDiTModel::time_mlp(ggml_context * ctx, ggml_tensor * t) const {
    ggml_tensor * e = timestep_embedding(ctx, t, config.transformer.hidden_size, 1000.0f);
    ggml_tensor * h = ggml_silu(
        ctx, VoxCPM2Transformer::linear(ctx, tensors.time_mlp_linear_1_weight, tensors.time_mlp_linear_1_bias, e));
    h = VoxCPM2Transformer::linear(ctx, tensors.time_mlp_linear_2_weight, tensors.time_mlp_linear_2_bias, h);
    return ggml_reshape_1d(ctx, h, config.transformer.hidden_size);
}

// Takes the same path as time_mlp with the same scale but its own weights, so equal values of t
// and dt still give different vectors.
ggml_tensor * LocDiTModel::delta_time_mlp(ggml_context * ctx, ggml_tensor * dt) const {
    ggml_tensor * e = timestep_embedding(ctx, dt, config.transformer.hidden_size, 1000.0f);
    ggml_tensor * h = ggml_silu(ctx, VoxCPM2Transformer::linear(ctx, tensors.delta_time_mlp_linear_1_weight,
                                                                tensors.delta_time_mlp_linear_1_bias, e));
    h = VoxCPM2Transformer::linear(ctx, tensors.delta_time_mlp_linear_2_weight, tensors.delta_time_mlp_linear_2_bias,
                                   h);
    return ggml_reshape_1d(ctx, h, config.transformer.hidden_size);
}

// Adds the two vectors and shapes the sum as a single column, ready to be joined to other tokens
// along dimension 1.
ggml_tensor * LocDiTModel::time_embedding(ggml_context * ctx, ggml_tensor * t, ggml_tensor * dt) const {
    ggml_tensor * sum = ggml_add(ctx, time_mlp(ctx, t), delta_time_mlp(ctx, dt));
    return ggml_reshape_2d(ctx, sum, config.transformer.hidden_size, 1);
}

ggml_tensor * LocDiTModel::in_proj(ggml_context * ctx, ggml_tensor * x) const {
    return VoxCPM2Transformer::linear(ctx, tensors.in_proj_weight, tensors.in_proj_bias, x);
}

ggml_tensor * LocDiTModel::cond_proj(ggml_context * ctx, ggml_tensor * cond) const {
    return VoxCPM2Transformer::linear(ctx, tensors.cond_proj_weight, tensors.cond_proj_bias, cond);
}

// The order is fixed: prefix, condition, then x. Callers find the outputs of x by skipping
// n_prefix + n_cond columns, so x must stay last and n_cond must equal the number of columns in
// cond_tokens. With n_cond 0 the condition part is left out.
ggml_tensor * LocDiTModel::branch_sequence(ggml_context * ctx, ggml_tensor * x_proj, ggml_tensor * prefix_tokens,
                                           ggml_tensor * cond_tokens, int n_cond) const {
    GGML_ASSERT(x_proj != nullptr);
    GGML_ASSERT(prefix_tokens != nullptr);
    ggml_tensor * seq = prefix_tokens;
    if (cond_tokens && n_cond > 0) {
        seq = ggml_concat(ctx, seq, cond_tokens, 1);
    }
    return ggml_concat(ctx, seq, x_proj, 1);
}

// The tokens in front of each branch: mu (k tokens) and the time token, as
// one token (mu + time) or k + 1 tokens; the unconditioned branch has mu zeroed.
int64_t LocDiTModel::branch_prefixes(ggml_context * ctx, ggml_tensor * mu, ggml_tensor * time_token,
                                     ggml_tensor ** conditioned, ggml_tensor ** unconditioned) const {
    const int64_t H = config.transformer.hidden_size;
    // mu may hold several tokens in one flat tensor: with H = 1024, 2048 elements become 2 tokens,
    // and the function returns 3 once the time token is counted.
    const int64_t mu_tokens = ggml_nelements(mu) / H;
    ggml_tensor * mu_seq = ggml_reshape_2d(ctx, mu, H, mu_tokens);
    if (config.mu_plus_time) {
        // The summed layout has room for one mu token only.
        GGML_ASSERT(mu_tokens == 1);
        *conditioned = ggml_add(ctx, mu_seq, time_token);
        // velocity passes null here because it needs just the conditioned branch. Scaling mu by 0
        // rather than leaving it out keeps both prefixes the same length, which velocity_cfg
        // relies on when it uses one offset for both.
        if (unconditioned) {
            *unconditioned = ggml_add(ctx, ggml_scale(ctx, mu_seq, 0.0f), time_token);
        }
        return 1;
    }
    *conditioned = ggml_concat(ctx, mu_seq, time_token, 1);
    if (unconditioned) {
        *unconditioned = ggml_concat(ctx, ggml_scale(ctx, mu_seq, 0.0f), time_token, 1);
    }
    return mu_tokens + 1;
}

// Builds the conditioned and unconditioned predictions for the same x. Only mu differs between
// them: the time token and the condition tokens are present in both.
ggml_tensor * LocDiTModel::velocity_cfg(ggml_context * ctx, ggml_tensor * x_proj, ggml_tensor * mu,
                                        ggml_tensor * time_token, ggml_tensor * cond_tokens, int n_cond,
                                        ggml_tensor ** conditioned, ggml_tensor ** unconditioned) const {
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(conditioned != nullptr);
    GGML_ASSERT(unconditioned != nullptr);
    GGML_ASSERT(x_proj != nullptr);
    GGML_ASSERT(mu != nullptr);
    GGML_ASSERT(time_token != nullptr);
    GGML_ASSERT(x_proj->ne[0] == config.transformer.hidden_size);
    GGML_ASSERT(mu->ne[0] % config.transformer.hidden_size == 0);
    const int64_t H = config.transformer.hidden_size;
    // A count without tokens would shift the offsets below past the real position of x.
    if (!cond_tokens) {
        n_cond = 0;
    }
    const int64_t n_x = x_proj->ne[1];
    ggml_tensor * cond_prefix = nullptr;
    ggml_tensor * uncond_prefix = nullptr;
    const int64_t n_prefix = branch_prefixes(ctx, mu, time_token, &cond_prefix, &uncond_prefix);
    // L is the length of one branch and first is the column where x begins in it. With 2 mu
    // tokens, a separate time token, 4 condition tokens and 4 frames, the prefix is 3, L is 11 and
    // first is 7.
    const int64_t L = n_prefix + n_cond + n_x;
    const int64_t first = n_prefix + n_cond;
    ggml_tensor * cond_seq = branch_sequence(ctx, x_proj, cond_prefix, cond_tokens, n_cond);
    ggml_tensor * uncond_seq = branch_sequence(ctx, x_proj, uncond_prefix, cond_tokens, n_cond);

    // Cuts the n_x columns of x out of a transformer output, beginning at start, and projects them
    // to feature width. ggml_cont gives the projection its own packed copy of the view.
    auto frames = [&](ggml_tensor * out, int64_t start) {
        ggml_tensor * view = ggml_view_2d(ctx, out, H, n_x, out->nb[1], static_cast<size_t>(start) * out->nb[1]);
        return VoxCPM2Transformer::linear(ctx, tensors.out_proj_weight, tensors.out_proj_bias, ggml_cont(ctx, view));
    };
    // Both branches are joined end to end into one sequence when they fit, so max_length must
    // cover 2 * L: at 4096, L = 2048 still takes one pass and 2049 takes two. The joined pass gets
    // positions and a mask built from L, while the separate passes use null for both. In the
    // joined output the second branch begins at column L, so with L = 11 and first = 7 its frames
    // start at column 18.
    if (!force_split_branches && 2 * L <= config.transformer.max_length) {
        ggml_tensor * batch = ggml_concat(ctx, cond_seq, uncond_seq, 1);
        ggml_tensor * out = VoxCPM2Transformer::forward(ctx, config.transformer, weights, batch,
                                                        VoxCPM2Transformer::branch_positions(ctx, static_cast<int>(L)),
                                                        VoxCPM2Transformer::branch_mask(ctx, static_cast<int>(L)));
        *conditioned = frames(out, first);
        *unconditioned = frames(out, L + first);
    } else {
        ggml_tensor * c = VoxCPM2Transformer::forward(ctx, config.transformer, weights, cond_seq, nullptr, nullptr);
        ggml_tensor * u = VoxCPM2Transformer::forward(ctx, config.transformer, weights, uncond_seq, nullptr, nullptr);
        *conditioned = frames(c, first);
        *unconditioned = frames(u, first);
    }
    return *unconditioned;
}

// Does the projections that velocity_cfg expects to be done already. x, the condition and the time
// embedding are each projected once and shared by the two branches.
ggml_tensor * LocDiTModel::velocity_cfg_from_x(ggml_context * ctx, ggml_tensor * x, ggml_tensor * mu,
                                               ggml_tensor * t_scalar, ggml_tensor * cond, ggml_tensor * dt_scalar,
                                               ggml_tensor ** conditioned, ggml_tensor ** unconditioned) const {
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(x != nullptr);
    GGML_ASSERT(mu != nullptr);
    GGML_ASSERT(t_scalar != nullptr);
    GGML_ASSERT(dt_scalar != nullptr);
    GGML_ASSERT(x->ne[0] == config.feat_dim);
    GGML_ASSERT(!cond || cond->ne[0] == config.feat_dim);
    ggml_tensor * cond_tokens = nullptr;
    int n_cond = 0;
    // A null condition and one with zero columns are treated alike: no condition tokens and n_cond
    // 0.
    if (cond && cond->ne[1] > 0) {
        cond_tokens = cond_proj(ctx, cond);
        n_cond = static_cast<int>(cond->ne[1]);
    }
    return velocity_cfg(ctx, in_proj(ctx, x), mu, time_embedding(ctx, t_scalar, dt_scalar), cond_tokens, n_cond,
                        conditioned, unconditioned);
}

// Runs the conditioned branch alone, for callers that need no guidance. The sequence is laid out
// as in velocity_cfg, but no copy with zeroed mu is built.
ggml_tensor * LocDiTModel::velocity(ggml_context * ctx, ggml_tensor * x, ggml_tensor * mu, ggml_tensor * t_scalar,
                                    ggml_tensor * cond, ggml_tensor * dt_scalar) const {
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(x != nullptr);
    GGML_ASSERT(mu != nullptr);
    GGML_ASSERT(t_scalar != nullptr);
    GGML_ASSERT(dt_scalar != nullptr);
    GGML_ASSERT(x->ne[0] == config.feat_dim);
    GGML_ASSERT(!cond || cond->ne[0] == config.feat_dim);
    GGML_ASSERT(mu->ne[0] % config.transformer.hidden_size == 0);
    const int64_t H = config.transformer.hidden_size;
    ggml_tensor * x_proj = in_proj(ctx, x);
    ggml_tensor * time_token = time_embedding(ctx, t_scalar, dt_scalar);
    ggml_tensor * prefix = nullptr;
    const int64_t n_prefix = branch_prefixes(ctx, mu, time_token, &prefix, nullptr);
    ggml_tensor * cond_tokens = nullptr;
    int n_cond = 0;
    if (cond && cond->ne[1] > 0) {
        cond_tokens = cond_proj(ctx, cond);
        n_cond = static_cast<int>(cond->ne[1]);
    }
    ggml_tensor * seq = branch_sequence(ctx, x_proj, prefix, cond_tokens, n_cond);
    ggml_tensor * out = VoxCPM2Transformer::forward(ctx, config.transformer, weights, seq, nullptr, nullptr);
    // Skips the prefix and condition columns: with a prefix of 3 and 4 condition tokens, the
    // frames of x start at column 7.
    ggml_tensor * view =
        ggml_view_2d(ctx, out, H, x->ne[1], out->nb[1], static_cast<size_t>(n_prefix + n_cond) * out->nb[1]);
    return VoxCPM2Transformer::linear(ctx, tensors.out_proj_weight, tensors.out_proj_bias, ggml_cont(ctx, view));
}

// Computes u + cfg * (c - u), moving from the unconditioned result towards the conditioned one and
// beyond. For c = 3 and u = 1, a cfg of 0 gives 1, 1 gives 3 and 2 gives 5. The strength is the
// argument; config.cfg_rate is not read here.
ggml_tensor * LocDiTModel::guided_velocity(ggml_context * ctx, ggml_tensor * x, ggml_tensor * mu,
                                           ggml_tensor * t_scalar, ggml_tensor * cond, ggml_tensor * dt_scalar,
                                           float cfg) const {
    ggml_tensor * c = nullptr;
    ggml_tensor * u = nullptr;
    velocity_cfg_from_x(ctx, x, mu, t_scalar, cond, dt_scalar, &c, &u);
    return ggml_add(ctx, u, ggml_scale(ctx, ggml_sub(ctx, c, u), cfg));
}

// Builds the graph once and runs it for each time, so only the input value changes between runs.
// Row i starts at i * H: 3 times with H = 1024 give 3072 floats, and the last row starts at 2048.
// An empty result means either no times or a failure, and a failure midway discards the rows
// already finished.
std::vector<float> LocDiTModel::precompute_time_table(const std::vector<float> & times,
                                                      ggml_backend_t backend_in) const {
    if (times.empty()) {
        return {};
    }
    // The backend argument wins over the model's own, which is null for a model made by
    // init_from_parts.
    ggml_backend_t be = backend_in ? backend_in : backend;
    if (!be) {
        LOG_ERR("LocDiTModel: cannot precompute time table without backend\n");
        return {};
    }
    // The last field is no_alloc, so this memory holds only tensor and graph records; the tensor
    // data goes into the backend buffer allocated below.
    ggml_init_params params{32u * 1024u * 1024u, nullptr, true};
    ggml_context_ptr ctx(ggml_init(params));
    if (!ctx) {
        LOG_ERR("LocDiTModel: failed to allocate time-table context\n");
        return {};
    }
    ggml_tensor * t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 1);
    ggml_set_input(t);
    // A range from 0 up to but excluding 1 in steps of 1 is a single element, 0. It serves as the
    // time step, so each row equals time_embedding with dt = 0.
    ggml_tensor * zero = ggml_arange(ctx.get(), 0.0f, 1.0f, 1.0f);
    ggml_tensor * row = ggml_add(ctx.get(), time_mlp(ctx.get(), t), delta_time_mlp(ctx.get(), zero));
    ggml_cgraph * graph = ggml_new_graph_custom(ctx.get(), 4096, false);
    ggml_build_forward_expand(graph, row);
    // Every tensor of the context gets its own place here, with no reuse between nodes, so t and
    // the constants stay valid while the graph is run again and again. The buffer must exist
    // before the loop writes t.
    ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), be));
    if (!buffer) {
        LOG_ERR("LocDiTModel: failed to allocate time-table graph buffer\n");
        return {};
    }
    const size_t H = static_cast<size_t>(config.transformer.hidden_size);
    std::vector<float> table;
    table.reserve(times.size() * H);
    for (float value : times) {
        ggml_backend_tensor_set(t, &value, 0, sizeof(float));
        if (ggml_backend_graph_compute(be, graph) != GGML_STATUS_SUCCESS) {
            LOG_ERR("LocDiTModel: time-table graph compute failed\n");
            return {};
        }
        std::vector<float> out(H);
        ggml_backend_tensor_get(row, out.data(), 0, H * sizeof(float));
        table.insert(table.end(), out.begin(), out.end());
    }
    return table;
}
