// Shared helpers of the speech component tests: the processor backend, the
// generated model files, captured engine log lines, one-shot graph runs and
// plain-loop references.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "voxcpm2_transformer.h"

ggml_backend_t test_backend();
// A file written by the test-model generator (QVN_TEST_MODELS).
std::string model_path(const std::string & name);

// Engine log lines written while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::string text();
    bool contains(const std::string & needle) { return text().find(needle) != std::string::npos; }

private:
    std::string path_;
};

// One graph in its own no-allocation context, allocated and computed once.
class TestGraph {
public:
    explicit TestGraph(size_t context_bytes = 256u << 20);
    ggml_context * ctx() { return ctx_.get(); }
    ggml_tensor * input(std::initializer_list<int64_t> ne, ggml_type type = GGML_TYPE_F32);
    void set(ggml_tensor * t, const std::vector<float> & values) { inputs_.push_back({t, values}); }
    // Builds from the outputs (then the extra nodes), allocates, uploads, runs
    // before_compute, computes. False when any step fails.
    bool compute(std::initializer_list<ggml_tensor *> outputs, const std::vector<ggml_tensor *> & extra = {},
                 const std::function<void()> & before_compute = {},
                 const std::function<bool()> & before_alloc = {});
    static std::vector<float> read(const ggml_tensor * t);

private:
    ggml_context_ptr ctx_;
    ggml_gallocr_ptr alloc_;
    std::vector<std::pair<ggml_tensor *, std::vector<float>>> inputs_;
};

std::vector<float> random_vector(size_t n, uint32_t seed, float scale = 1.0f);
// Host copy of a weight tensor (F32 or F16) in ggml element order.
std::vector<float> host_tensor(const ggml_tensor * t);
float max_abs_diff(const std::vector<float> & a, const std::vector<float> & b);

// Plain-loop reference of the transformer stack over x (n columns of hidden):
// rotary NEOX with optional factors, grouped-query attention, optional additive
// mask [n keys, >= n rows], SiLU-gated feed-forward, final norm.
std::vector<float> reference_stack(const VoxCPM2TransformerConfig & cfg, const VoxCPM2TransformerWeights & w,
                                   const std::vector<float> & factors, const std::vector<float> & x, int n,
                                   const std::vector<int> & positions, const std::vector<float> * mask);
// y = W x + b for W [in, out] (ggml order), x n columns of in.
std::vector<float> reference_linear(const ggml_tensor * weight, const ggml_tensor * bias, const std::vector<float> & x,
                                    int n);
