/*
 * Squeezes hidden states through a narrow projection, rounds each value to a fixed grid and
 * projects back to the original width. Loading first reads only the GGUF metadata, then copies the
 * tensor descriptions, validates them, allocates backend memory and finally reads the data. The
 * scale must be known before validation, since it sets how many rounding levels the graph will
 * hold. Once weights are bound, forward only adds nodes to the caller's graph.
 */
#include "voxcpm2_fsq.h"

#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "log.h"
#include "voxcpm2_weight_store.h"

FSQModule::~FSQModule() { reset(); }

// Clears borrowed pointers and frees nothing, so it also suits tensors owned by a caller of
// init_from_weights.
void FSQModule::clear_refs() {
    weights = FSQWeights{};
    in_proj_bias = nullptr;
    out_proj_bias = nullptr;
    backend = nullptr;
}

// The bound tensors live in weight_ctx, so their pointers have to be cleared whenever that context
// goes.
void FSQModule::reset() {
    weight_buffer.reset();
    weight_ctx.reset();
    meta_ctx.reset();
    gguf.reset();
    clear_refs();
}

bool FSQModule::load(const std::string & path, ggml_backend_t backend_in) {
    reset();
    if (!backend_in) {
        LOG_ERR("FSQModule: backend is null\n");
        return false;
    }
    backend = backend_in;
    ggml_context * meta = nullptr;
    // The first field is no_alloc: the file's tensor data is not read here, only names, types,
    // shapes and offsets, which arrive in the context returned through meta.
    gguf_init_params params{true, &meta};
    gguf.reset(gguf_init_from_file(path.c_str(), params));
    // Ownership is taken before the result is checked, so the early returns below cannot leak the
    // context.
    meta_ctx.reset(meta);
    if (!gguf) {
        LOG_ERR("FSQModule: failed to open GGUF: %s\n", path.c_str());
        reset();
        return false;
    }
    if (!meta_ctx) {
        LOG_ERR("FSQModule: GGUF metadata context is null: %s\n", path.c_str());
        reset();
        return false;
    }
    // A key of another type is left alone, like a missing one: ggml's typed
    // getters abort on a type mismatch.
    int64_t id = gguf_find_key(gguf.get(), "voxcpm.fsq.latent_dim");
    if (id >= 0 && gguf_get_kv_type(gguf.get(), id) == GGUF_TYPE_UINT32) {
        latent_dim = static_cast<int32_t>(gguf_get_val_u32(gguf.get(), id));
    }
    id = gguf_find_key(gguf.get(), "voxcpm.fsq.scale");
    if (id >= 0 && gguf_get_kv_type(gguf.get(), id) == GGUF_TYPE_FLOAT32) {
        scale = gguf_get_val_f32(gguf.get(), id);
    }
    // Comes after the scale has been read, because validate, called inside, judges that scale.
    if (!load_weights(path)) {
        reset();
        return false;
    }
    LOG_INF("FSQModule: loaded hidden_size=%d latent_dim=%d scale=%.3f\n", hidden_size, latent_dim, scale);
    return true;
}

bool FSQModule::load_weights(const std::string & path) {
    const int64_t n_tensors = gguf_get_n_tensors(gguf.get());
    if (n_tensors <= 0) {
        LOG_ERR("FSQModule: no tensors in GGUF: %s\n", path.c_str());
        return false;
    }
    // Sized for every tensor in the file, which is an upper bound as only the fsq ones are copied.
    // With no_alloc set, the context holds descriptions and no data.
    ggml_init_params params{static_cast<size_t>(n_tensors + 1) * ggml_tensor_overhead(), nullptr, true};
    weight_ctx.reset(ggml_init(params));
    if (!weight_ctx) {
        LOG_ERR("FSQModule: failed to initialize weight context\n");
        return false;
    }
    std::unordered_map<std::string, size_t> offsets;
    std::vector<ggml_tensor *> list;
    const size_t data_offset = gguf_get_data_offset(gguf.get());
    for (int64_t i = 0; i < n_tensors; ++i) {
        const char * name = gguf_get_tensor_name(gguf.get(), i);
        if (!name || std::strncmp(name, "fsq.", 4) != 0) {
            continue;
        }
        ggml_tensor * meta = ggml_get_tensor(meta_ctx.get(), name);
        if (!meta) {
            LOG_ERR("FSQModule: missing tensor metadata for %s\n", name);
            return false;
        }
        // Duplicating copies type and shape but not the name, so the name is set by hand; the
        // offset lookup further down depends on it.
        ggml_tensor * t = ggml_dup_tensor(weight_ctx.get(), meta);
        ggml_set_name(t, name);
        // GGUF offsets count from the start of the data section. With that section at 4096 and a
        // tensor offset of 512, the data is read from byte 4608.
        offsets[name] = data_offset + gguf_get_tensor_offset(gguf.get(), i);
        list.push_back(t);
        if (std::strcmp(name, "fsq.in_proj.weight") == 0) {
            weights.in_proj_weight = t;
        } else if (std::strcmp(name, "fsq.in_proj.bias") == 0) {
            in_proj_bias = t;
        } else if (std::strcmp(name, "fsq.out_proj.weight") == 0) {
            weights.out_proj_weight = t;
        } else if (std::strcmp(name, "fsq.out_proj.bias") == 0) {
            out_proj_bias = t;
        }
    }
    if (list.empty()) {
        LOG_ERR("FSQModule: no fsq.* tensors found in GGUF: %s\n", path.c_str());
        return false;
    }
    // Runs before any backend memory is allocated, so a file with wrong shapes is refused cheaply.
    if (!validate()) {
        return false;
    }
    // The tensor shapes have the last word and replace a latent_dim read from the metadata.
    hidden_size = static_cast<int32_t>(weights.in_proj_weight->ne[0]);
    latent_dim = static_cast<int32_t>(weights.in_proj_weight->ne[1]);
    // Gives every tensor in the context its place in one buffer, so all copies must exist by now
    // and the data can only be read afterwards.
    weight_buffer.reset(
        ggml_backend_alloc_ctx_tensors_from_buft(weight_ctx.get(), ggml_backend_get_default_buffer_type(backend)));
    if (!weight_buffer) {
        LOG_ERR("FSQModule: failed to allocate weight buffer\n");
        return false;
    }
    ggml_backend_buffer_set_usage(weight_buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<VoxCPM2TensorLoad> loads;
    for (ggml_tensor * t : list) {
        auto it = offsets.find(ggml_get_name(t));
        if (it == offsets.end()) {
            LOG_ERR("FSQModule: missing file offset for %s\n", ggml_get_name(t));
            return false;
        }
        loads.push_back({t, it->second});
    }
    return voxcpm2_read_tensor_data("FSQModule", path, weight_buffer.get(), loads);
}

// Takes the hidden width H and latent width L from in_proj.weight and holds the other three
// tensors to them: in [H, L] with bias L, out [L, H] with bias H.
bool FSQModule::validate() {
    if (!weights.in_proj_weight || !in_proj_bias || !weights.out_proj_weight || !out_proj_bias) {
        LOG_ERR("FSQModule: missing one or more FSQ tensors\n");
        return false;
    }
    const int64_t H = weights.in_proj_weight->ne[0];
    const int64_t L = weights.in_proj_weight->ne[1];
    if (H <= 0 || L <= 0) {
        LOG_ERR("FSQModule: invalid in_proj.weight shape\n");
        return false;
    }
    if (in_proj_bias->ne[0] != L || ggml_nelements(in_proj_bias) != L) {
        LOG_ERR("FSQModule: in_proj.bias shape mismatch: got %lld, expected %d\n",
                static_cast<long long>(in_proj_bias->ne[0]), static_cast<int>(L));
        return false;
    }
    if (weights.out_proj_weight->ne[0] != L || weights.out_proj_weight->ne[1] != H) {
        LOG_ERR("FSQModule: out_proj.weight shape mismatch: got [%lld, %lld], expected [%d, %d]\n",
                static_cast<long long>(weights.out_proj_weight->ne[0]),
                static_cast<long long>(weights.out_proj_weight->ne[1]), static_cast<int>(L), static_cast<int>(H));
        return false;
    }
    if (out_proj_bias->ne[0] != H || ggml_nelements(out_proj_bias) != H) {
        LOG_ERR("FSQModule: out_proj.bias shape mismatch: got %lld, expected %d\n",
                static_cast<long long>(out_proj_bias->ne[0]), static_cast<int>(H));
        return false;
    }
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // as well; infinity needs the second test.
    if (!(scale > 0.0f) || !std::isfinite(scale)) {
        LOG_ERR("FSQModule: invalid quantization scale: %f\n", static_cast<double>(scale));
        return false;
    }
    // Each level costs six graph nodes; a huge scale would overflow the room
    // the callers give their graphs and abort there.
    const float levels = std::floor(scale + 0.5f);
    // A scale of 1024.4 gives 1024 levels and passes, while 1024.5 gives 1025 and fails. Comparing
    // as floats avoids converting a huge value to int.
    if (levels > static_cast<float>(kMaxLevels)) {
        LOG_ERR("FSQModule: quantization scale %f needs more than %d levels\n", static_cast<double>(scale),
                kMaxLevels);
        return false;
    }
    return true;
}

// Binds tensors that stay owned by the caller. After validation the sizes are taken from in_w, so
// of the config only the scale has a lasting effect.
bool FSQModule::init_from_weights(const FSQConfig & config, ggml_tensor * in_w, ggml_tensor * in_b,
                                  ggml_tensor * out_w, ggml_tensor * out_b) {
    reset();
    hidden_size = config.hidden_size;
    latent_dim = config.latent_dim;
    scale = config.scale;
    weights.in_proj_weight = in_w;
    in_proj_bias = in_b;
    weights.out_proj_weight = out_w;
    out_proj_bias = out_b;
    if (!validate()) {
        clear_refs();
        return false;
    }
    hidden_size = static_cast<int32_t>(in_w->ne[0]);
    latent_dim = static_cast<int32_t>(in_w->ne[1]);
    return true;
}

static ggml_tensor * add_bias(ggml_context * ctx, ggml_tensor * h, ggml_tensor * bias) {
    if (!bias) {
        return h;
    }
    ggml_tensor * b = bias;
    // Gives the bias as many dimensions as h, so that a bias [L] becomes [L, 1] and is broadcast
    // over all n columns. ggml_n_dims ignores trailing dimensions of size 1, so for a single
    // column the bias is used as it is.
    switch (ggml_n_dims(h)) {
        case 2: b = ggml_reshape_2d(ctx, b, b->ne[0], 1); break;
        case 3: b = ggml_reshape_3d(ctx, b, b->ne[0], 1, 1); break;
        case 4: b = ggml_reshape_4d(ctx, b, b->ne[0], 1, 1, 1); break;
        default: break;
    }
    // A bias stored in another type, such as F16, is brought to the type of h before the addition.
    if (b->type != h->type) {
        b = ggml_cast(ctx, b, h->type);
    }
    return ggml_add(ctx, h, b);
}

// tanh bounds every latent value to [-1, 1], so after scaling it lies within the range the
// rounding levels cover. At scale 9 each channel can take 19 values, from -9/9 to 9/9.
ggml_tensor * FSQModule::forward(ggml_context * ctx, ggml_tensor * x) const {
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(x != nullptr);
    GGML_ASSERT(weights.in_proj_weight != nullptr);
    GGML_ASSERT(weights.out_proj_weight != nullptr);
    GGML_ASSERT(x->ne[0] == weights.in_proj_weight->ne[0]);
    ggml_tensor * h = add_bias(ctx, ggml_mul_mat(ctx, weights.in_proj_weight, x), in_proj_bias);
    h = ggml_tanh(ctx, h);
    h = quantize(ctx, h, scale);
    return add_bias(ctx, ggml_mul_mat(ctx, weights.out_proj_weight, h), out_proj_bias);
}

// Rounds by counting thresholds passed, using only step, scale and add nodes. For x = 0.3 and
// scale 9, t is 2.7, which passes 0.5, 1.5 and 2.5 but not 3.5, so the count is 3 and the result
// 3/9. Values beyond the last threshold stay at the top level.
ggml_tensor * FSQModule::quantize(ggml_context * ctx, ggml_tensor * x, float scale) {
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(x != nullptr);
    GGML_ASSERT(scale > 0.0f);
    ggml_tensor * t = ggml_scale(ctx, x, scale);
    const int levels = static_cast<int>(std::floor(scale + 0.5f));
    ggml_tensor * rounded;
    // Happens for scales below 0.5, where nothing within [-1, 1] could round to 1. Multiplying by
    // zero keeps the shape and the link to the input.
    if (levels <= 0) {
        rounded = ggml_scale(ctx, t, 0.0f);
    } else {
        // The negated copy lets the same positive thresholds count levels below zero.
        ggml_tensor * u = ggml_scale(ctx, t, -1.0f);
        ggml_tensor * plus = nullptr;
        ggml_tensor * minus = nullptr;
        for (int i = 1; i <= levels; ++i) {
            // ggml_step yields 1 only above zero, so an exact half would be missed. Lowering the
            // threshold slightly lets t = 2.5 pass 2.499999 and round to 3.
            const float theta = static_cast<float>(i) - 0.5f - 0.000001f;
            ggml_tensor * p = ggml_step(ctx, ggml_scale_bias(ctx, t, 1.0f, -theta));
            ggml_tensor * m = ggml_step(ctx, ggml_scale_bias(ctx, u, 1.0f, -theta));
            plus = plus ? ggml_add(ctx, plus, p) : p;
            minus = minus ? ggml_add(ctx, minus, m) : m;
        }
        // All thresholds are positive, so a value can add to only one of the two counts: t = -2.7
        // gives 0 - 3 = -3.
        rounded = ggml_sub(ctx, plus, minus);
    }
    return ggml_scale(ctx, rounded, 1.0f / scale);
}
