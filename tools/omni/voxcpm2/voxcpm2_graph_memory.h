#pragma once
// Graph memory for one owner that lives as long as its backend.
//
// The software Vulkan device corrupts the process heap when a graph's buffer
// is freed while the backend is still alive (even after a synchronize), so
// graph memory here is never freed before release(): a graph that needs more
// than the current buffer gets a larger one (at least double) and the
// outgrown one is kept. That bounds the memory at a few times the largest
// graph while the calls themselves stop allocating.

#include <cstddef>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"

class VoxCPM2GraphMemory {
public:
    // Places the graph's tensors with reuse, as a graph allocator does.
    bool allocate_graph(ggml_backend_t backend, ggml_cgraph * graph);
    // Places every unplaced tensor of the context one after another, as
    // ggml_backend_alloc_ctx_tensors does.
    bool allocate_context(ggml_backend_t backend, ggml_context * ctx);
    // Bytes of the current graph allocator's buffer.
    size_t graph_bytes() const { return allocator_capacity; }
    // The allocator that placed the last graph: a caller may place that same
    // graph again through it, which never grows it.
    ggml_gallocr_t graph_allocator() const { return allocator.get(); }
    // Frees everything; call before the backend is freed.
    void release();

private:
    bool same_backend(ggml_backend_t backend);

    ggml_backend_t owner = nullptr;
    ggml_gallocr_ptr allocator;
    size_t allocator_capacity = 0;
    ggml_backend_buffer_ptr arena;
    // Declared after the live ones only for readability; all go in release().
    std::vector<ggml_gallocr_ptr> outgrown_allocators;
    std::vector<ggml_backend_buffer_ptr> outgrown_arenas;
};
