/*
 * Evaluates a causal transformer with ggml, either incrementally over a key/value cache or over a
 * whole sequence without one. load reads the weights and sizes the cache; prefill_kv then restarts
 * the cache from a sequence, and forward_step extends it by one position. Each call builds a fresh
 * graph, places it in the shared graph_memory, writes the inputs, computes and copies the result
 * to host memory. Errors are reported as an empty vector.
 */
#include "residual_lm.h"

#include <cmath>
#include <limits>

#include "ggml-alloc.h"
#include "ggml-cpp.h"
#include "log.h"

namespace {
constexpr size_t kGraphContextBytes = 134217728;  // 128 MiB of node descriptions
// The node capacity given to each graph below; ggml asserts when a graph outgrows it.
constexpr size_t kGraphNodes = 65536;

ggml_context_ptr new_graph_context() {
    // The last field is no_alloc: tensors made here have shapes but no data, so inputs can be
    // written only after graph_memory has placed them.
    ggml_init_params params{kGraphContextBytes, nullptr, true};
    return ggml_context_ptr(ggml_init(params));
}

// Causal mask [n keys, n rounded up to 256 rows]: row i sees keys 0..i.
std::vector<float> causal_mask(int n, int rows) {
    // Everything starts hidden and only the lower triangle is opened. For n = 3, row 1 reads 0, 0,
    // -inf, and the padding rows 3 to 255 stay at -inf throughout.
    std::vector<float> mask(static_cast<size_t>(n) * rows, -std::numeric_limits<float>::infinity());
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j <= i; ++j) {
            mask[static_cast<size_t>(i) * n + j] = 0.0f;
        }
    }
    return mask;
}
}  // namespace

// Copies the elements in memory order, so a tensor of width W comes out as consecutive rows of W
// floats. The tensor must be contiguous F32 and already placed in a backend buffer. The copy stays
// valid when the graph memory is reused by the next call.
std::vector<float> tensor_to_vector(const ggml_tensor * tensor) {
    std::vector<float> out(static_cast<size_t>(ggml_nelements(tensor)));
    ggml_backend_tensor_get(tensor, out.data(), 0, out.size() * sizeof(float));
    return out;
}

void copy_row(const std::vector<float> & matrix, int width, int row, std::vector<float> & out) {
    out.resize(static_cast<size_t>(width));
    // Row 2 of a matrix of width 4 covers floats 8 to 11. Neither row nor width is checked, so the
    // caller must keep the range inside the matrix.
    const size_t begin = static_cast<size_t>(row) * width;
    std::copy(matrix.begin() + static_cast<std::ptrdiff_t>(begin),
              matrix.begin() + static_cast<std::ptrdiff_t>(begin + width), out.begin());
}

VoxCPM2ResidualLM::~VoxCPM2ResidualLM() { reset(); }

// Returns the object to its unloaded state; load also uses it to undo a partial load. The backend
// is only forgotten, not freed, since it belongs to the caller. With backend null and the
// configuration back at its defaults, the evaluation methods refuse to run.
void VoxCPM2ResidualLM::reset() {
    graph_memory.release();
    cache.release();
    weights.release();
    store.reset();
    config = VoxCPM2TransformerConfig{};
    backend = nullptr;
}

bool VoxCPM2ResidualLM::load(const std::string & path, ggml_backend_t backend_in) {
    reset();
    if (!backend_in) {
        LOG_ERR("VoxCPM2ResidualLM: backend is null\n");
        return false;
    }
    backend = backend_in;
    store = std::make_unique<VoxCPM2GGUFWeightStore>();
    if (!store->load(path, backend, {"residual_lm."})) {
        reset();
        return false;
    }
    uint32_t u = 0;
    // A key that cannot be read leaves the configuration's default in place.
    if (store->get_u32("voxcpm.residual_lm.n_layer", u)) {
        config.n_layer = static_cast<int32_t>(u);
    }
    if (store->get_u32("voxcpm.residual_lm.n_embd", u)) {
        config.hidden_size = static_cast<int32_t>(u);
    }
    config.n_heads = 16;
    config.n_kv_heads = 2;
    // Derived from the hidden size just read, so it must follow that read: 1024 gives heads of 64.
    // The weights, the rotation check and the cache shape below all depend on the finished
    // configuration.
    config.head_dim = config.hidden_size / 16;
    config.max_length = kCacheLength;
    config.use_flash_attn = false;
    bool no_rope = false;
    store->get_bool("voxcpm.residual_lm.no_rope", no_rope);
    config.no_rope = no_rope;

    if (!VoxCPM2Transformer::load_weights(*store, "residual_lm", config, weights)) {
        reset();
        return false;
    }
    // This model rotates without factors; only the head width must allow it.
    if (!VoxCPM2Transformer::check_rope_factors("VoxCPM2ResidualLM", {}, config)) {
        reset();
        return false;
    }
    if (!cache.init(config.n_layer, config.n_kv_heads, kCacheLength, config.head_dim, backend)) {
        LOG_ERR("VoxCPM2ResidualLM: failed to initialize KV cache\n");
        reset();
        return false;
    }
    LOG_INF("VoxCPM2ResidualLM: loaded layers=%d hidden=%d heads=%d kv_heads=%d kv_cache=%d\n", config.n_layer,
            config.hidden_size, config.n_heads, config.n_kv_heads, config.max_length);
    return true;
}

void VoxCPM2ResidualLM::clear_kv() { cache.clear(); }

// Builds one graph for the whole sequence, which both computes the hidden states and fills the
// cache from position 0. The old cache is cleared only after the input has passed its checks, so a
// refused call leaves the earlier sequence intact.
std::vector<float> VoxCPM2ResidualLM::prefill_kv(const std::vector<float> & input, int n) {
    // The cache holds kCacheLength positions: longer sequences are refused here
    // rather than tripping the builders' assertions.
    if (config.hidden_size <= 0 || n <= 0 || n > kCacheLength || !backend || !cache.buffer ||
        input.size() != static_cast<size_t>(n) * config.hidden_size) {
        LOG_ERR("VoxCPM2ResidualLM::prefill_kv: invalid input\n");
        return {};
    }
    cache.clear();
    ggml_context_ptr ctx = new_graph_context();
    if (!ctx) {
        return {};
    }
    ggml_tensor * x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, config.hidden_size, n);
    ggml_set_input(x);
    ggml_tensor * mask = nullptr;
    // Rounds up to a multiple of 256: 300 positions give 512 rows.
    const int rows = GGML_PAD(n, 256);
    // A single position has no later key to hide, so it runs without a mask.
    if (n >= 2) {
        mask = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, n, rows);
        ggml_set_input(mask);
    }
    std::vector<ggml_tensor *> copies;
    ggml_tensor * out = VoxCPM2Transformer::prefill_kv(ctx.get(), config, weights, x, n, cache, mask, copies);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx.get(), kGraphNodes, false);
    // Marking the result as an output keeps the graph allocator from reusing its memory before it
    // is read back.
    ggml_set_output(out);
    ggml_build_forward_expand(graph, out);
    // ggml computes only what has been expanded into the graph. These tensors are added explicitly
    // because out need not depend on them.
    for (ggml_tensor * c : copies) {
        ggml_build_forward_expand(graph, c);
    }
    if (!graph_memory.allocate_graph(backend, graph)) {
        return {};
    }
    LOG_INF("VoxCPM2ResidualLM: prefill of %d positions: %.1f MiB of graph memory\n", n,
            graph_memory.graph_bytes() / 1048576.0);
    ggml_backend_tensor_set(x, input.data(), 0, input.size() * sizeof(float));
    if (mask) {
        const std::vector<float> host = causal_mask(n, rows);
        ggml_backend_tensor_set(mask, host.data(), 0, host.size() * sizeof(float));
    }
    if (ggml_backend_graph_compute(backend, graph) != GGML_STATUS_SUCCESS) {
        return {};
    }
    const std::vector<float> all = tensor_to_vector(out);
    // The result holds n rows of hidden_size floats, and the last row is the last position. With n
    // = 3 and a width of 4 that is floats 8 to 11.
    return std::vector<float>(all.end() - config.hidden_size, all.end());
}

// Runs a single position against the cache. Only the range 0 to 8191 is checked, not whether the
// earlier positions were filled, so the caller must pass the number already cached.
std::vector<float> VoxCPM2ResidualLM::forward_step(const std::vector<float> & input, int position) {
    if (!backend || config.hidden_size <= 0 || !cache.buffer || input.size() != static_cast<size_t>(config.hidden_size) ||
        position < 0 || position >= kCacheLength) {
        LOG_ERR("VoxCPM2ResidualLM::forward_step: invalid input\n");
        return {};
    }
    ggml_context_ptr ctx = new_graph_context();
    if (!ctx) {
        return {};
    }
    ggml_tensor * x = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, config.hidden_size);
    ggml_set_input(x);
    std::vector<ggml_tensor *> copies;
    ggml_tensor * out = VoxCPM2Transformer::step_kv(ctx.get(), config, weights, x, position, cache, copies);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx.get(), kGraphNodes, false);
    ggml_build_forward_expand(graph, out);
    for (ggml_tensor * c : copies) {
        ggml_build_forward_expand(graph, c);
    }
    if (!graph_memory.allocate_context(backend, ctx.get())) {
        return {};
    }
    ggml_backend_tensor_set(x, input.data(), 0, input.size() * sizeof(float));
    if (ggml_backend_graph_compute(backend, graph) != GGML_STATUS_SUCCESS) {
        return {};
    }
    return tensor_to_vector(out);
}

// Attends over the given sequence alone and leaves the cache untouched, so a cached sequence can
// continue afterwards. For the same reason n is not limited by kCacheLength. Unlike prefill_kv it
// passes a mask even for a single position.
std::vector<float> VoxCPM2ResidualLM::forward(const std::vector<float> & input, int n) {
    if (config.hidden_size <= 0 || n <= 0 || !backend || input.size() != static_cast<size_t>(n) * config.hidden_size) {
        LOG_ERR("VoxCPM2ResidualLM::forward: invalid input\n");
        return {};
    }
    ggml_context_ptr ctx = new_graph_context();
    if (!ctx) {
        LOG_ERR("VoxCPM2ResidualLM::forward: failed to create context\n");
        return {};
    }
    ggml_tensor * x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, config.hidden_size, n);
    ggml_set_input(x);
    const int rows = GGML_PAD(n, 256);
    ggml_tensor * mask = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, n, rows);
    ggml_set_input(mask);
    ggml_tensor * out = VoxCPM2Transformer::forward(ctx.get(), config, weights, x, nullptr, mask);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx.get(), kGraphNodes, false);
    ggml_build_forward_expand(graph, out);
    if (!graph_memory.allocate_context(backend, ctx.get())) {
        LOG_ERR("VoxCPM2ResidualLM::forward: failed to allocate graph tensors\n");
        return {};
    }
    ggml_backend_tensor_set(x, input.data(), 0, input.size() * sizeof(float));
    const std::vector<float> host = causal_mask(n, rows);
    ggml_backend_tensor_set(mask, host.data(), 0, host.size() * sizeof(float));
    const ggml_status status = ggml_backend_graph_compute(backend, graph);
    if (status != GGML_STATUS_SUCCESS) {
        LOG_ERR("VoxCPM2ResidualLM::forward: graph compute failed with status %d\n", static_cast<int>(status));
        return {};
    }
    return tensor_to_vector(out);
}

std::vector<float> VoxCPM2ResidualLM::forward_last(const std::vector<float> & input, int n) {
    std::vector<float> all = forward(input, n);
    // Returning early keeps the iterator arithmetic below from reaching before the start of an
    // empty vector.
    if (all.empty()) {
        return all;
    }
    return std::vector<float>(all.end() - config.hidden_size, all.end());
}
