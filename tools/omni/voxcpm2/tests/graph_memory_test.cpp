#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ggml-cpp.h"
#include "test_support.h"
#include "voxcpm2_graph_memory.h"

namespace {

// y = 2x + 1 over n values, in a context of its own that the caller keeps.
struct Doubling {
    ggml_context_ptr ctx;
    ggml_tensor * x = nullptr;
    ggml_tensor * y = nullptr;
    ggml_cgraph * graph = nullptr;

    explicit Doubling(int64_t n) {
        ggml_init_params p{16 * ggml_tensor_overhead() + ggml_graph_overhead_custom(16, false), nullptr, true};
        ctx.reset(ggml_init(p));
        x = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, n);
        ggml_set_input(x);
        y = ggml_scale_bias(ctx.get(), x, 2.0f, 1.0f);
        ggml_set_output(y);
        graph = ggml_new_graph_custom(ctx.get(), 16, false);
        ggml_build_forward_expand(graph, y);
    }

    // Uploads 0..n-1, computes and checks every value exactly.
    void run_and_check(ggml_backend_t backend) {
        std::vector<float> in(size_t(x->ne[0]));
        for (size_t i = 0; i < in.size(); ++i) in[i] = float(i % 1000);
        ggml_backend_tensor_set(x, in.data(), 0, ggml_nbytes(x));
        ASSERT_EQ(ggml_backend_graph_compute(backend, graph), GGML_STATUS_SUCCESS);
        check();
    }

    void check() const {
        const std::vector<float> out = TestGraph::read(y);
        ASSERT_EQ(out.size(), size_t(x->ne[0]));
        for (size_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(out[i], 2.0f * float(i % 1000) + 1.0f) << "at " << i;
        }
    }
};

// Graph sizes in call order: growth, shrinking back, growth by one value,
// growth far past double.
const int64_t kSizes[] = {1024, 256, 4096, 4097, 1 << 20, 64, 4096};

TEST(GraphMemory, GraphsReuseAndGrowWithoutFreeing) {
    ggml_backend_t backend = test_backend();
    for (const bool linear : {false, true}) {
        SCOPED_TRACE(linear ? "context placement" : "graph placement");
        VoxCPM2GraphMemory memory;
        std::vector<std::unique_ptr<Doubling>> done;
        size_t bytes = 0;
        for (const int64_t n : kSizes) {
            SCOPED_TRACE(n);
            auto g = std::make_unique<Doubling>(n);
            ASSERT_TRUE(linear ? memory.allocate_context(backend, g->ctx.get())
                               : memory.allocate_graph(backend, g->graph));
            g->run_and_check(backend);
            if (!linear) {
                // The buffer only grows, and then to at least double.
                const size_t now = memory.graph_bytes();
                EXPECT_GE(now, size_t(n) * sizeof(float));
                if (now != bytes && bytes != 0) EXPECT_GE(now, 2 * bytes);
                EXPECT_GE(now, bytes);
                bytes = now;
            }
            // A graph placed before the buffer grew still reads back from the
            // outgrown buffer, which is kept.
            if (!done.empty() && done.back()->x->buffer != g->x->buffer) done.back()->check();
            done.push_back(std::move(g));
        }
        memory.release();
    }
}

TEST(GraphMemory, RefusesASecondBackend) {
    VoxCPM2GraphMemory memory;
    Doubling first(128);
    ASSERT_TRUE(memory.allocate_graph(test_backend(), first.graph));
    const ggml_backend_ptr other(ggml_backend_init_by_name("cpu", nullptr));
    ASSERT_TRUE(other);
    Doubling second(128);
    EXPECT_FALSE(memory.allocate_graph(other.get(), second.graph));
    EXPECT_FALSE(memory.allocate_context(other.get(), second.ctx.get()));
    EXPECT_FALSE(memory.allocate_graph(nullptr, second.graph));
    memory.release();
    // After release it may serve another backend.
    EXPECT_TRUE(memory.allocate_graph(other.get(), second.graph));
    memory.release();
}

}  // namespace
