/*
 * Loads the tensors of a pre-norm transformer stack and builds ggml graphs over them, with RMS
 * norms, grouped key/value heads, rotary positions and a gated feed-forward. load_weights
 * completes the config and checks the layer table, load_rotary_stack adds the rotary factors, and
 * the graph builders read both unchanged. forward attends over its whole input, while prefill_kv
 * and step_kv share cached_stack, which joins earlier keys and values from a VoxCPM2KVCache to the
 * new ones. Builders only add nodes to the caller's context, so the cache changes when the caller
 * computes the operations returned in copies. A step at position start reads [0, start), so those
 * positions must have been written first.
 */
#include "voxcpm2_transformer.h"

#include <cmath>
#include <cstring>

#include "log.h"
#include "voxcpm2_weight_store.h"

// rope_factors points into rope_ctx and would dangle after the reset, so it is nulled too. A
// repeated call finds nothing left to free, which lets take() and the destructor both use it.
void VoxCPM2TransformerWeights::release() {
    rope_buffer.reset();
    rope_ctx.reset();
    rope_factors = nullptr;
    final_norm = nullptr;
    layers.clear();
}

// The declared destructor suppresses implicit moves and the owning pointers rule out copies, so
// this is how a record changes hands. This record's old contents are freed first, so other must be
// a different record.
void VoxCPM2TransformerWeights::take(VoxCPM2TransformerWeights && other) {
    release();
    final_norm = other.final_norm;
    rope_factors = other.rope_factors;
    rope_ctx = std::move(other.rope_ctx);
    rope_buffer = std::move(other.rope_buffer);
    layers = std::move(other.layers);
    // The owners are already moved out, so this frees no tensor; it clears the raw pointers that
    // were merely copied above.
    other.release();
}

// ---------------------------------------------------------------------------
// Key/value cache

bool VoxCPM2KVCache::init(int32_t n_layer_in, int32_t n_kv_heads_in, int32_t max_length_in, int32_t head_dim_in,
                          ggml_backend_t backend) {
    // A second init replaces the earlier cache, and any failure below leaves no layers and zero
    // dimensions.
    release();
    if (!backend || n_layer_in <= 0 || n_kv_heads_in <= 0 || max_length_in <= 0 || head_dim_in <= 0) {
        return false;
    }
    // The last argument is no_alloc: the context holds only tensor descriptors, two per layer plus
    // 1024 spare bytes, and the data goes into the backend buffer allocated below.
    ggml_init_params params{ggml_tensor_overhead() * static_cast<size_t>(n_layer_in) * 2 + 1024, nullptr, true};
    ctx.reset(ggml_init(params));
    if (!ctx) {
        return false;
    }
    for (int32_t i = 0; i < n_layer_in; ++i) {
        // Position is the outermost dimension, so a run of positions is one contiguous block and
        // can be written through a plain view.
        k.push_back(ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, head_dim_in, n_kv_heads_in, max_length_in));
        v.push_back(ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, head_dim_in, n_kv_heads_in, max_length_in));
    }
    buffer.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), backend));
    if (!buffer) {
        // The pointers in k and v refer to descriptors inside ctx, so they have to go together
        // with it.
        release();
        return false;
    }
    ggml_backend_buffer_clear(buffer.get(), 0);
    // Dimensions are set only once the buffer exists; until then n_layer is 0 and the layer
    // asserts in the view methods reject every index.
    n_layer = n_layer_in;
    n_kv_heads = n_kv_heads_in;
    max_length = max_length_in;
    head_dim = head_dim_in;
    return true;
}

// Zeroes the contents but keeps the allocation and the dimensions. The cache holds no fill count:
// callers track the length and pass it as start or seq_len.
void VoxCPM2KVCache::clear() {
    if (buffer) {
        ggml_backend_buffer_clear(buffer.get(), 0);
    }
}

void VoxCPM2KVCache::release() {
    buffer.reset();
    ctx.reset();
    k.clear();
    v.clear();
    n_layer = n_kv_heads = max_length = head_dim = 0;
}

// Takes the first seq_len positions and swaps the head and position axes without copying data. The
// result has the layout that attend expects for keys and values.
static ggml_tensor * cache_read_view(ggml_context * ctx, ggml_tensor * t, int seq_len) {
    ggml_tensor * view = ggml_view_3d(ctx, t, t->ne[0], t->ne[1], seq_len, t->nb[1], t->nb[2], 0);
    return ggml_permute(ctx, view, 0, 2, 1, 3);
}

// Keeps the stored axis order, which is that of freshly projected keys and values before they are
// permuted. nb[2] is the byte size of one position: with head_dim 64 and 2 heads it is 64 * 2 * 4
// = 512, so start 10 gives offset 5120.
static ggml_tensor * cache_write_view(ggml_context * ctx, ggml_tensor * t, int start, int n_tokens) {
    return ggml_view_3d(ctx, t, t->ne[0], t->ne[1], n_tokens, t->nb[1], t->nb[2], static_cast<size_t>(start) * t->nb[2]);
}

ggml_tensor * VoxCPM2KVCache::k_view(ggml_context * ctx_in, int layer, int seq_len) const {
    GGML_ASSERT(layer >= 0 && layer < n_layer);
    GGML_ASSERT(seq_len >= 0 && seq_len <= max_length);
    return cache_read_view(ctx_in, k[layer], seq_len);
}

ggml_tensor * VoxCPM2KVCache::v_view(ggml_context * ctx_in, int layer, int seq_len) const {
    GGML_ASSERT(layer >= 0 && layer < n_layer);
    GGML_ASSERT(seq_len >= 0 && seq_len <= max_length);
    return cache_read_view(ctx_in, v[layer], seq_len);
}

// The cache does not wrap around. With max_length 4096 a single token fits at start 4095, and
// start 4096 aborts on the assert.
ggml_tensor * VoxCPM2KVCache::k_write_view(ggml_context * ctx_in, int layer, int start, int n_tokens) const {
    GGML_ASSERT(layer >= 0 && layer < n_layer);
    GGML_ASSERT(start >= 0 && start + n_tokens <= max_length);
    return cache_write_view(ctx_in, k[layer], start, n_tokens);
}

ggml_tensor * VoxCPM2KVCache::v_write_view(ggml_context * ctx_in, int layer, int start, int n_tokens) const {
    GGML_ASSERT(layer >= 0 && layer < n_layer);
    GGML_ASSERT(start >= 0 && start + n_tokens <= max_length);
    return cache_write_view(ctx_in, v[layer], start, n_tokens);
}

// ---------------------------------------------------------------------------
// Loading

static const char * const kLayerParts[9] = {"attn_norm", "attn_q", "attn_k", "attn_v", "attn_output",
                                             "ffn_norm", "ffn_gate", "ffn_up", "ffn_down"};

// Prefix "lm", block 3 and part "attn_q" give "lm.blk.3.attn_q.weight".
static std::string block_name(const std::string & prefix, int i, const char * part) {
    return prefix + ".blk." + std::to_string(i) + "." + part + ".weight";
}

// Probes attn_norm from block 0 upwards and stops at the first gap, so blocks 0, 1 and 3 count as
// 2.
int VoxCPM2Transformer::count_layers(const VoxCPM2GGUFWeightStore & store, const std::string & prefix) {
    int n = 0;
    while (store.get_tensor(block_name(prefix, n, "attn_norm"))) {
        ++n;
    }
    return n;
}

// The shape checks the loader gives block 0, applied to any block: later
// blocks that disagree would otherwise only fail when a graph is built.
static bool check_block(const std::string & prefix, const VoxCPM2TransformerConfig & config,
                        const VoxCPM2TransformerLayer & l) {
    const char * p = prefix.c_str();
    // The head counts are tested first because the remainders after them would otherwise divide by
    // zero. The query head count must be a multiple of the key/value head count, since each
    // key/value head serves a whole group: 16 and 2 give groups of 8.
    if (config.n_heads <= 0 || config.n_kv_heads <= 0 || l.attn_q->ne[1] % config.n_heads != 0 ||
        l.attn_k->ne[1] % config.n_kv_heads != 0 || l.attn_v->ne[1] % config.n_kv_heads != 0 ||
        config.n_heads % config.n_kv_heads != 0) {
        LOG_ERR("VoxCPM2Transformer: invalid attention projection shapes for %s\n", p);
        return false;
    }
    // The remainders checked above make these divisions exact. A query width of 1024 over 16 heads
    // and a key width of 128 over 2 heads both give 64.
    const int q = static_cast<int>(l.attn_q->ne[1] / config.n_heads);
    const int k = static_cast<int>(l.attn_k->ne[1] / config.n_kv_heads);
    const int v = static_cast<int>(l.attn_v->ne[1] / config.n_kv_heads);
    if (q != k || q != v || q != config.head_dim) {
        LOG_ERR("VoxCPM2Transformer: Q/K/V head_dim mismatch for %s: q=%d k=%d v=%d\n", p, q, k, v);
        return false;
    }
    if (l.attn_q->ne[0] != config.hidden_size || l.attn_k->ne[0] != config.hidden_size ||
        l.attn_v->ne[0] != config.hidden_size) {
        LOG_ERR("VoxCPM2Transformer: invalid attention projection shapes for %s\n", p);
        return false;
    }
    // The input of this projection is all query heads joined, and that width is allowed to differ
    // from hidden_size.
    if (l.attn_output->ne[0] != static_cast<int64_t>(config.n_heads) * config.head_dim ||
        l.attn_output->ne[1] != config.hidden_size) {
        LOG_ERR("VoxCPM2Transformer: attention output projection shape mismatch for %s: got [%lld, %lld], "
                "expected [%d, %d]\n",
                p, static_cast<long long>(l.attn_output->ne[0]), static_cast<long long>(l.attn_output->ne[1]),
                config.n_heads * config.head_dim, config.hidden_size);
        return false;
    }
    // Gate and up need the same shape because feed_forward multiplies their outputs element by
    // element.
    if (l.ffn_gate->ne[0] != config.hidden_size || l.ffn_gate->ne[1] != config.intermediate_size ||
        l.ffn_up->ne[0] != config.hidden_size || l.ffn_up->ne[1] != config.intermediate_size ||
        l.ffn_down->ne[0] != config.intermediate_size || l.ffn_down->ne[1] != config.hidden_size) {
        LOG_ERR("VoxCPM2Transformer: FFN down projection shape mismatch for %s\n", p);
        return false;
    }
    if (l.attn_norm->ne[0] != config.hidden_size || l.ffn_norm->ne[0] != config.hidden_size) {
        LOG_ERR("VoxCPM2Transformer: norm shape mismatch for %s\n", p);
        return false;
    }
    return true;
}

// config is both input and output. The caller supplies the head counts, because a projection's
// shape shows only heads times head width; hidden_size, head_dim and intermediate_size are
// overwritten from block 0. After a failure both config and weights may be partly filled.
bool VoxCPM2Transformer::load_weights(const VoxCPM2GGUFWeightStore & store, const std::string & prefix,
                                      VoxCPM2TransformerConfig & config, VoxCPM2TransformerWeights & weights) {
    // A positive n_layer from the caller is kept, and the default is 12, so counting happens only
    // when the caller has set it to zero or less.
    if (config.n_layer <= 0) {
        config.n_layer = count_layers(store, prefix);
    }
    if (config.n_layer <= 0) {
        LOG_ERR("VoxCPM2Transformer: no %s.blk.* layers found\n", prefix.c_str());
        return false;
    }
    // The table grows block by block: the count comes from the file, and one
    // far beyond its blocks must fail at the first absent block, not in an
    // allocation of that many layers.
    weights.layers.clear();

    const std::string norm = prefix + ".norm.weight";
    const std::string output_norm = prefix + ".output_norm.weight";
    weights.final_norm = store.get_tensor(norm);
    if (!weights.final_norm) {
        weights.final_norm = store.get_tensor(output_norm);
    }
    if (!weights.final_norm) {
        LOG_ERR("VoxCPM2Transformer: missing tensor %s or %s\n", norm.c_str(), output_norm.c_str());
        return false;
    }

    for (int i = 0; i < config.n_layer; ++i) {
        VoxCPM2TransformerLayer & l = weights.layers.emplace_back();
        // The slots follow the order of kLayerParts, and the two lists must change together or
        // tensors land in the wrong fields. The addresses stay valid for this pass because the
        // vector grows only at the start of the next one.
        ggml_tensor ** slots[9] = {&l.attn_norm, &l.attn_q,   &l.attn_k, &l.attn_v,  &l.attn_output,
                                   &l.ffn_norm,  &l.ffn_gate, &l.ffn_up, &l.ffn_down};
        // Carries on after a missing part so that the log names every absent tensor of this block
        // before loading stops.
        bool complete = true;
        for (int p = 0; p < 9; ++p) {
            const std::string name = block_name(prefix, i, kLayerParts[p]);
            *slots[p] = store.get_tensor(name);
            if (!*slots[p]) {
                LOG_ERR("VoxCPM2Transformer: missing tensor %s\n", name.c_str());
                complete = false;
            }
        }
        if (!complete) {
            return false;
        }
    }

    // Block 0 exists here: n_layer is positive and each pass of the loop above added one entry.
    const VoxCPM2TransformerLayer & l0 = weights.layers[0];
    config.hidden_size = static_cast<int32_t>(l0.attn_q->ne[0]);
    // Guards the division only; a head count of zero or less is rejected by check_block just
    // below.
    if (config.n_heads > 0) {
        config.head_dim = static_cast<int32_t>(l0.attn_q->ne[1] / config.n_heads);
    }
    config.intermediate_size = static_cast<int32_t>(l0.ffn_gate->ne[1]);
    for (const auto & layer : weights.layers) {
        if (!check_block(prefix, config, layer)) {
            return false;
        }
    }
    if (weights.final_norm->ne[0] != config.hidden_size) {
        LOG_ERR("VoxCPM2Transformer: norm shape mismatch for %s\n", prefix.c_str());
        return false;
    }
    return true;
}

// Holds 64 factors, enough for heads up to 128 wide at one factor per rotated pair. The table is
// built on the first call and shared by later ones, so the returned reference stays valid.
const std::vector<float> & VoxCPM2Transformer::builtin_rope_factors() {
    static const std::vector<float> table = {
        0.9977997f, 1.0146583f, 1.034968f,  1.0594293f, 1.0888815f, 1.1243302f, 1.166977f,  1.2182568f,
        1.2798772f, 1.3538667f, 1.4426259f, 1.5489854f, 1.6762658f, 1.8283408f, 2.0096955f, 2.225479f,
        2.4815364f, 2.784416f,  3.1413288f, 3.5600479f, 4.0487194f, 4.6155696f, 5.2684817f, 6.0144386f,
        6.85883f,   7.8046684f, 8.8517685f, 9.996005f,  11.228766f, 12.536757f, 13.902258f, 15.303885f,
        16.717838f, 18.119465f, 19.484964f, 20.792957f, 22.025719f, 23.169954f, 24.217054f, 25.162893f,
        26.007284f, 26.75324f,  27.406153f, 27.973003f, 28.461676f, 28.880394f, 29.237307f, 29.540186f,
        29.796244f, 30.012028f, 30.193382f, 30.345457f, 30.472738f, 30.579098f, 30.667856f, 30.741846f,
        30.803467f, 30.854746f, 30.897392f, 30.93284f,  30.962294f, 30.986755f, 31.007065f, 31.023924f,
    };
    return table;
}

// An absent key and an empty array both lead to the built-in table, so the result is never empty.
std::vector<float> VoxCPM2Transformer::load_rope_factors(const VoxCPM2GGUFWeightStore & store) {
    std::vector<float> factors;
    if (store.get_f32_array("voxcpm.rope.long_factor", factors) && !factors.empty()) {
        return factors;
    }
    LOG_WRN("VoxCPM2Transformer: using hardcoded rope factors (not found in GGUF)\n");
    return builtin_rope_factors();
}

// Stacks without rotation pass with any table. An empty table passes too, as make_rope_tensor
// turns it into a null tensor and ggml_rope_ext then applies no per-pair factors. A head width of
// 64 needs at least 32 values, and a longer table is accepted.
bool VoxCPM2Transformer::check_rope_factors(const char * who, const std::vector<float> & factors,
                                            const VoxCPM2TransformerConfig & config) {
    if (config.no_rope) {
        return true;
    }
    if (config.head_dim % 2 != 0) {
        LOG_ERR("%s: rotary embedding needs an even head width, got %d\n", who, config.head_dim);
        return false;
    }
    // ggml reads one factor per rotated pair and aborts on a shorter table.
    if (!factors.empty() && static_cast<int64_t>(factors.size()) < config.head_dim / 2) {
        LOG_ERR("%s: rope factor table has %zu values, expected at least %d\n", who, factors.size(),
                config.head_dim / 2);
        return false;
    }
    return true;
}

bool VoxCPM2Transformer::load_rotary_stack(const char * who, const VoxCPM2GGUFWeightStore & store,
                                           const std::string & prefix, VoxCPM2TransformerConfig & config,
                                           VoxCPM2TransformerWeights & weights, std::vector<float> & factors,
                                           ggml_backend_t backend) {
    if (!load_weights(store, prefix, config, weights)) {
        return false;
    }
    // This has to follow load_weights, because the check below depends on the head_dim derived
    // there.
    factors = load_rope_factors(store);
    if (!check_rope_factors(who, factors, config)) {
        return false;
    }
    weights.rope_factors = make_rope_tensor(factors, backend, weights.rope_ctx, weights.rope_buffer);
    return true;
}

// The returned tensor lives only as long as the context and buffer handed out with it. Both
// outputs are assigned together at the end, so a null result leaves them untouched.
ggml_tensor * VoxCPM2Transformer::make_rope_tensor(const std::vector<float> & factors, ggml_backend_t backend,
                                                   ggml_context_ptr & ctx_out, ggml_backend_buffer_ptr & buffer_out) {
    if (factors.empty()) {
        return nullptr;
    }
    const size_t bytes = factors.size() * sizeof(float);
    ggml_init_params params{bytes + ggml_tensor_overhead() + 256, nullptr, true};
    ggml_context_ptr ctx(ggml_init(params));
    if (!ctx) {
        return nullptr;
    }
    ggml_tensor * t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, static_cast<int64_t>(factors.size()));
    GGML_ASSERT(t != nullptr);
    ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), backend));
    if (!buffer) {
        return nullptr;
    }
    // Marks the buffer as weights, which the ggml scheduler uses when it picks a backend for
    // operations that read it.
    ggml_backend_buffer_set_usage(buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    ggml_backend_tensor_set(t, factors.data(), 0, bytes);
    // Moving the owners does not move the descriptor, so t stays valid.
    ctx_out = std::move(ctx);
    buffer_out = std::move(buffer);
    return t;
}

// ---------------------------------------------------------------------------
// Graph builders

ggml_tensor * VoxCPM2Transformer::linear(ggml_context * ctx, ggml_tensor * weight, ggml_tensor * bias,
                                         ggml_tensor * x) {
    ggml_tensor * y = ggml_mul_mat(ctx, weight, x);
    if (bias) {
        // ggml_n_dims ignores trailing dimensions of size 1, so a [64, 1] product counts as
        // one-dimensional and the bias is added without a reshape.
        const int dims = ggml_n_dims(y);
        ggml_tensor * b = bias;
        if (dims == 2) {
            b = ggml_reshape_2d(ctx, b, b->ne[0], 1);
        } else if (dims == 3) {
            b = ggml_reshape_3d(ctx, b, b->ne[0], 1, 1);
        } else if (dims == 4) {
            b = ggml_reshape_4d(ctx, b, b->ne[0], 1, 1, 1);
        }
        // The product of ggml_mul_mat is F32, so a bias stored as F16, for example, is converted
        // before the addition.
        if (b->type != y->type) {
            b = ggml_cast(ctx, b, y->type);
        }
        y = ggml_add(ctx, y, b);
    }
    return y;
}

// Magnitude correction for sequences longer than the original context: sqrt(1 + ln(seq_len / orig)
// / ln(orig)). For 65536 tokens over 32768 it is sqrt(1 + 1/15), about 1.033. An original context
// below 2 is excluded because ln(1) is 0 and would be the divisor.
static float rope_attn_factor(const VoxCPM2TransformerConfig & cfg, int64_t seq_len) {
    if (cfg.rope_orig_ctx >= 2 && seq_len > cfg.rope_orig_ctx) {
        return std::sqrt(1.0f + std::log(static_cast<float>(seq_len) / cfg.rope_orig_ctx) /
                                    std::log(static_cast<float>(cfg.rope_orig_ctx)));
    }
    return 1.0f;
}

static ggml_tensor * apply_rope(ggml_context * ctx, const VoxCPM2TransformerConfig & cfg,
                                const VoxCPM2TransformerWeights & w, ggml_tensor * x, ggml_tensor * positions,
                                float attn_factor) {
    // ggml matches positions against the third dimension, so x must still be [head_dim, heads, n]
    // and the heads are permuted only afterwards. The 0.0f switches YaRN mixing off, which leaves
    // 32.0f and 1.0f without effect. attn_factor scales queries and keys alike, so scores grow by
    // its square.
    return ggml_rope_ext(ctx, x, positions, w.rope_factors, cfg.head_dim, GGML_ROPE_TYPE_NEOX, cfg.rope_orig_ctx,
                         cfg.rope_theta, 1.0f, 0.0f, attn_factor, 32.0f, 1.0f);
}

// The weight is one vector of the hidden width, broadcast over the tokens; there is no bias and no
// mean subtraction.
static ggml_tensor * rms_mul(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), weight);
}

// q [hd, n, heads], k and v [hd, L, kv_heads] -> [heads*hd, n]
static ggml_tensor * attend(ggml_context * ctx, const VoxCPM2TransformerConfig & cfg, ggml_tensor * q,
                            ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask, int64_t n) {
    const float scale = 1.0f / std::sqrt(static_cast<float>(cfg.head_dim));
    // Gives [L, n, heads]. ggml broadcasts the smaller head dimension of k over that of q, so with
    // 16 query heads and 2 key heads, key head 0 serves query heads 0 to 7.
    ggml_tensor * scores = ggml_mul_mat(ctx, k, q);
    // Asks for F32 arithmetic, since large scores could overflow on a backend that multiplies in
    // F16.
    ggml_prec_set_acc(scores, GGML_PREC_F32);
    // The softmax runs over the keys, after the scores are scaled and the mask is added. A head
    // width of 64 gives a scale of 0.125, and a null mask leaves every key visible.
    ggml_tensor * probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    // ggml_mul_mat sums over the first dimension, so the key positions of v must come first, and
    // it does not accept a transposed first operand, hence the copy.
    ggml_tensor * vt = ggml_cont(ctx, ggml_transpose(ctx, v));
    ggml_tensor * out = ggml_mul_mat(ctx, vt, probs);
    // Puts the heads next to head_dim again; the reshape that joins them needs contiguous data.
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
    return ggml_reshape_2d(ctx, out, static_cast<int64_t>(cfg.n_heads) * cfg.head_dim, n);
}

static ggml_tensor * feed_forward(ggml_context * ctx, const VoxCPM2TransformerConfig & cfg,
                                  const VoxCPM2TransformerLayer & l, ggml_tensor * x) {
    // Both the normalisation and the residual addition happen in here, so callers pass the raw x
    // and use the result as the new x.
    ggml_tensor * h = rms_mul(ctx, x, l.ffn_norm, cfg.rms_eps);
    ggml_tensor * gate = ggml_silu(ctx, ggml_mul_mat(ctx, l.ffn_gate, h));
    ggml_tensor * up = ggml_mul_mat(ctx, l.ffn_up, h);
    return ggml_add(ctx, x, ggml_mul_mat(ctx, l.ffn_down, ggml_mul(ctx, gate, up)));
}

// Rotary positions must be I32 while ggml_arange yields F32, which is exact for whole numbers up
// to 2^24. n must be at least 1, as ggml_arange rejects an empty range.
static ggml_tensor * positions_0_to(ggml_context * ctx, int64_t n) {
    return ggml_cast(ctx, ggml_arange(ctx, 0.0f, static_cast<float>(n), 1.0f), GGML_TYPE_I32);
}

// Nothing here is causal by itself: with a null mask each token attends to all n tokens, and any
// ordering has to come from the mask.
ggml_tensor * VoxCPM2Transformer::forward(ggml_context * ctx, const VoxCPM2TransformerConfig & cfg,
                                          const VoxCPM2TransformerWeights & weights, ggml_tensor * input,
                                          ggml_tensor * positions, ggml_tensor * mask) {
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(input != nullptr);
    GGML_ASSERT(input->ne[0] == cfg.hidden_size);
    const int64_t n = input->ne[1] > 0 ? input->ne[1] : 1;
    ggml_tensor * x = ggml_reshape_2d(ctx, input, cfg.hidden_size, n);
    if (!positions) {
        positions = positions_0_to(ctx, n);
    }
    // One value serves all blocks. It is fixed when the graph is built and depends on the token
    // count, not on the contents of positions.
    const float attn_factor = rope_attn_factor(cfg, n);
    for (const auto & l : weights.layers) {
        ggml_tensor * h = rms_mul(ctx, x, l.attn_norm, cfg.rms_eps);
        ggml_tensor * q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, l.attn_q, h), cfg.head_dim, cfg.n_heads, n);
        ggml_tensor * k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, l.attn_k, h), cfg.head_dim, cfg.n_kv_heads, n);
        ggml_tensor * v = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, l.attn_v, h), cfg.head_dim, cfg.n_kv_heads, n);
        if (!cfg.no_rope) {
            q = apply_rope(ctx, cfg, weights, q, positions, attn_factor);
            k = apply_rope(ctx, cfg, weights, k, positions, attn_factor);
        }
        ggml_tensor * out;
        // Both branches compute the same attention. The fused operation already returns [head_dim,
        // heads, n], so it needs only the reshape, whereas attend does its own permute.
        if (cfg.use_flash_attn) {
            const float scale = 1.0f / std::sqrt(static_cast<float>(cfg.head_dim));
            out = ggml_flash_attn_ext(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), ggml_permute(ctx, k, 0, 2, 1, 3),
                                      ggml_permute(ctx, v, 0, 2, 1, 3), mask, scale, 0.0f, 0.0f);
            out = ggml_reshape_2d(ctx, out, static_cast<int64_t>(cfg.n_heads) * cfg.head_dim, n);
        } else {
            out = attend(ctx, cfg, ggml_permute(ctx, q, 0, 2, 1, 3), ggml_permute(ctx, k, 0, 2, 1, 3),
                         ggml_permute(ctx, v, 0, 2, 1, 3), mask, n);
        }
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, l.attn_output, out));
        x = feed_forward(ctx, cfg, l, x);
    }
    return rms_mul(ctx, x, weights.final_norm, cfg.rms_eps);
}

// Every block with cached attention over [0, start) plus the n new tokens.
static ggml_tensor * cached_stack(ggml_context * ctx, const VoxCPM2TransformerConfig & cfg,
                                  const VoxCPM2TransformerWeights & weights, ggml_tensor * x, ggml_tensor * positions,
                                  int start, int n_tokens, const VoxCPM2KVCache & cache, ggml_tensor * mask,
                                  std::vector<ggml_tensor *> & copies) {
    // A single new token has nothing after it to hide. With several, a missing mask would let
    // earlier tokens see later ones.
    GGML_ASSERT(n_tokens <= 1 || mask != nullptr);
    // The length includes the cached prefix, so a step at start 99 counts as 100 tokens.
    const float attn_factor = rope_attn_factor(cfg, static_cast<int64_t>(start) + n_tokens);
    for (size_t il = 0; il < weights.layers.size(); ++il) {
        const VoxCPM2TransformerLayer & l = weights.layers[il];
        const int layer = static_cast<int>(il);
        ggml_tensor * h = rms_mul(ctx, x, l.attn_norm, cfg.rms_eps);
        ggml_tensor * q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, l.attn_q, h), cfg.head_dim, cfg.n_heads, n_tokens);
        ggml_tensor * k =
            ggml_reshape_3d(ctx, ggml_mul_mat(ctx, l.attn_k, h), cfg.head_dim, cfg.n_kv_heads, n_tokens);
        ggml_tensor * v =
            ggml_reshape_3d(ctx, ggml_mul_mat(ctx, l.attn_v, h), cfg.head_dim, cfg.n_kv_heads, n_tokens);
        if (!cfg.no_rope) {
            // Keys are rotated before they are stored, so cached keys already carry their absolute
            // positions and are not rotated again.
            q = apply_rope(ctx, cfg, weights, q, positions, attn_factor);
            k = apply_rope(ctx, cfg, weights, k, positions, attn_factor);
        }
        // The output does not depend on these copies. The caller must add them to the graph as
        // well, or the cache stays unchanged and later steps read stale positions.
        copies.push_back(ggml_cpy(ctx, k, cache.k_write_view(ctx, layer, start, n_tokens)));
        copies.push_back(ggml_cpy(ctx, v, cache.v_write_view(ctx, layer, start, n_tokens)));

        ggml_tensor * keys = ggml_permute(ctx, k, 0, 2, 1, 3);
        ggml_tensor * values = ggml_permute(ctx, v, 0, 2, 1, 3);
        // New keys and values are used directly and only [0, start) is read from the cache, so
        // attention does not depend on whether the copies have run yet. Dimension 1 is position:
        // start 5 and one new token give 6 keys. At start 0 there is nothing to read.
        if (start > 0) {
            keys = ggml_concat(ctx, cache.k_view(ctx, layer, start), keys, 1);
            values = ggml_concat(ctx, cache.v_view(ctx, layer, start), values, 1);
        }
        // For several tokens the mask must cover start + n_tokens keys. This path always goes
        // through attend, whatever use_flash_attn says.
        ggml_tensor * out = attend(ctx, cfg, ggml_permute(ctx, q, 0, 2, 1, 3), keys, values,
                                   n_tokens < 2 ? nullptr : mask, n_tokens);
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, l.attn_output, out));
        x = feed_forward(ctx, cfg, l, x);
    }
    return rms_mul(ctx, x, weights.final_norm, cfg.rms_eps);
}

// Writes from position 0, replacing whatever the cache held there, and never reads the cache.
// Causal order comes from attention_mask.
ggml_tensor * VoxCPM2Transformer::prefill_kv(ggml_context * ctx, const VoxCPM2TransformerConfig & cfg,
                                             const VoxCPM2TransformerWeights & weights, ggml_tensor * input,
                                             int n_tokens, const VoxCPM2KVCache & cache, ggml_tensor * attention_mask,
                                             std::vector<ggml_tensor *> & copies) {
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(input != nullptr);
    GGML_ASSERT(input->ne[0] == cfg.hidden_size);
    GGML_ASSERT(n_tokens <= 1 || attention_mask != nullptr);
    ggml_tensor * x = ggml_reshape_2d(ctx, input, cfg.hidden_size, n_tokens);
    return cached_stack(ctx, cfg, weights, x, positions_0_to(ctx, n_tokens), 0, n_tokens, cache, attention_mask,
                        copies);
}

// start is both the number of positions already cached and the position of the new token.
ggml_tensor * VoxCPM2Transformer::step_kv(ggml_context * ctx, const VoxCPM2TransformerConfig & cfg,
                                          const VoxCPM2TransformerWeights & weights, ggml_tensor * input, int start,
                                          const VoxCPM2KVCache & cache, std::vector<ggml_tensor *> & copies) {
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(input != nullptr);
    ggml_tensor * x = ggml_reshape_2d(ctx, input, cfg.hidden_size, 1);
    // Builds 0..start inside the graph and views its last element, so the caller has no position
    // input to fill. For start 5 the byte offset is 20 and the value there is 5.
    ggml_tensor * all = positions_0_to(ctx, static_cast<int64_t>(start) + 1);
    ggml_tensor * position = ggml_view_1d(ctx, all, 1, static_cast<size_t>(start) * sizeof(int32_t));
    ggml_tensor * out = cached_stack(ctx, cfg, weights, x, position, start, 1, cache, nullptr, copies);
    return ggml_reshape_1d(ctx, out, cfg.hidden_size);
}

ggml_tensor * VoxCPM2Transformer::branch_positions(ggml_context * ctx, int branch_len) {
    GGML_ASSERT(branch_len > 0);
    const float L = static_cast<float>(branch_len);
    ggml_tensor * p = ggml_arange(ctx, 0.0f, 2.0f * L, 1.0f);
    // ggml_step yields 1 only above zero, so the extra 0.5 puts index L itself in the second
    // branch. For L = 3 the inputs run from -2.5 to 2.5 and give 0,0,0,1,1,1; subtracting three
    // times that from 0..5 leaves 0,1,2,0,1,2.
    ggml_tensor * second = ggml_step(ctx, ggml_scale_bias(ctx, p, 1.0f, 0.5f - L));
    return ggml_cast(ctx, ggml_sub(ctx, p, ggml_scale(ctx, second, L)), GGML_TYPE_I32);
}

ggml_tensor * VoxCPM2Transformer::branch_mask(ggml_context * ctx, int branch_len) {
    GGML_ASSERT(branch_len > 0);
    const float L = static_cast<float>(branch_len);
    const int64_t keys = 2 * static_cast<int64_t>(branch_len);
    // For branch_len 100 there are 200 keys and 256 rows. Only the first 200 rows match tokens;
    // the rest are padding.
    const int64_t rows = GGML_PAD(keys, 256);
    // Labels each key 0 or 1 by branch, with the same half offset as branch_positions; the rows
    // are labelled alike below, and padding rows fall into branch 1.
    ggml_tensor * key_branch =
        ggml_step(ctx, ggml_scale_bias(ctx, ggml_arange(ctx, 0.0f, static_cast<float>(keys), 1.0f), 1.0f, 0.5f - L));
    ggml_tensor * row_branch =
        ggml_step(ctx, ggml_scale_bias(ctx, ggml_arange(ctx, 0.0f, static_cast<float>(rows), 1.0f), 1.0f, 0.5f - L));
    // Serves only as the target shape for the two repeats; its data is never read.
    ggml_tensor * shape = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, keys, rows);
    // by_key varies along a row and by_row down the rows, so their difference is 0 exactly where
    // both labels agree. For branch_len 2, row 0 becomes 0, 0, -1e9, -1e9 before the cast.
    ggml_tensor * by_key = ggml_repeat(ctx, ggml_reshape_2d(ctx, key_branch, keys, 1), shape);
    ggml_tensor * by_row = ggml_repeat(ctx, ggml_reshape_2d(ctx, row_branch, 1, rows), shape);
    // 0 within a branch, -1e9 across; F16 turns -1e9 into -infinity.
    ggml_tensor * mask = ggml_scale(ctx, ggml_abs(ctx, ggml_sub(ctx, by_key, by_row)), -1e9f);
    return ggml_cont(ctx, ggml_cast(ctx, mask, GGML_TYPE_F16));
}
