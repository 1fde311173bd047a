#include "voxcpm2_graph_memory.h"

#include <algorithm>

namespace {
// The next buffer size: at least what is needed and at least double the
// current one, within what one buffer of the type may hold.
size_t grown_size(ggml_backend_buffer_type_t buft, size_t needed, size_t current) {
    size_t target = std::max<size_t>({needed, current * 2, 1});
    const size_t limit = ggml_backend_buft_get_max_size(buft);
    if (target > limit) target = std::max(needed, limit);
    return target;
}
}  // namespace

bool VoxCPM2GraphMemory::same_backend(ggml_backend_t backend) {
    if (!backend) return false;
    if (owner == nullptr) {
        owner = backend;
        return true;
    }
    // One owner keeps one backend; memory placed on another would break the
    // never-free rule above, so such a caller is refused.
    return owner == backend;
}

bool VoxCPM2GraphMemory::allocate_graph(ggml_backend_t backend, ggml_cgraph * graph) {
    if (!graph || !same_backend(backend)) return false;
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend);
    // Measured on an allocator that never holds memory, so nothing is freed.
    size_t needed = 0;
    {
        const ggml_gallocr_ptr probe(ggml_gallocr_new(buft));
        if (!probe) return false;
        ggml_gallocr_reserve_n_size(probe.get(), graph, nullptr, nullptr, &needed);
    }
    if (!allocator || needed > allocator_capacity) {
        const size_t target = grown_size(buft, needed, allocator_capacity);
        ggml_gallocr_ptr next(ggml_gallocr_new(buft));
        if (!next) return false;
        // A one-tensor graph of the target size makes the allocator hold that
        // much, so later graphs up to it reuse the buffer.
        ggml_init_params p{ggml_tensor_overhead() + ggml_graph_overhead_custom(1, false), nullptr, true};
        const ggml_context_ptr sizing(ggml_init(p));
        if (!sizing) return false;
        ggml_tensor * block = ggml_new_tensor_1d(sizing.get(), GGML_TYPE_I8, int64_t(target));
        ggml_set_input(block);
        ggml_cgraph * sizing_graph = ggml_new_graph_custom(sizing.get(), 1, false);
        ggml_build_forward_expand(sizing_graph, block);
        if (!ggml_gallocr_reserve(next.get(), sizing_graph)) return false;
        if (allocator) outgrown_allocators.push_back(std::move(allocator));
        allocator = std::move(next);
        allocator_capacity = ggml_gallocr_get_buffer_size(allocator.get(), 0);
    }
    return ggml_gallocr_alloc_graph(allocator.get(), graph);
}

bool VoxCPM2GraphMemory::allocate_context(ggml_backend_t backend, ggml_context * ctx) {
    if (!ctx || !same_backend(backend)) return false;
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend);
    const size_t needed = ggml_backend_alloc_ctx_tensors_from_buft_size(ctx, buft);
    const size_t current = arena ? ggml_backend_buffer_get_size(arena.get()) : 0;
    if (needed > 0 && (!arena || needed > current)) {
        ggml_backend_buffer_ptr next(ggml_backend_buft_alloc_buffer(buft, grown_size(buft, needed, current)));
        if (!next) return false;
        if (arena) outgrown_arenas.push_back(std::move(arena));
        arena = std::move(next);
    }
    ggml_tallocr placer{};
    if (arena) placer = ggml_tallocr_new(arena.get());
    // Views (also of tensors placed elsewhere, such as a cache) take their
    // source's buffer; a view's source always comes before it in the context.
    for (ggml_tensor * t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
        ggml_status status = GGML_STATUS_SUCCESS;
        if (t->data == nullptr && t->view_src == nullptr) {
            status = arena ? ggml_tallocr_alloc(&placer, t) : GGML_STATUS_ALLOC_FAILED;
        } else if (t->view_src != nullptr && t->buffer == nullptr) {
            status = ggml_backend_view_init(t);
        }
        if (status != GGML_STATUS_SUCCESS) return false;
    }
    return true;
}

void VoxCPM2GraphMemory::release() {
    allocator.reset();
    allocator_capacity = 0;
    arena.reset();
    outgrown_allocators.clear();
    outgrown_arenas.clear();
    owner = nullptr;
}
