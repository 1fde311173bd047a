/*
 * Checks the quantizer and its loader on the CPU backend: single values go through quantize for
 * the rounding rule, whole inputs go through forward against a plain host computation, and unfit
 * model files must be refused with a given log line. The graph tests share one order: create
 * inputs in a TestGraph, set their values, build the output, compute, then read. Tests that look
 * at log text open a LogCapture before load, since it catches what is logged while it lives.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "test_support.h"
#include "voxcpm2_fsq.h"

namespace {

TEST(FSQ, RoundingTable) {
    // x, scale, expected level k (the output is k / scale)
    const struct {
        float x;
        float scale;
        int k;
    } cases[] = {
        {0.5f, 9.0f, 5},     // 4.5 rounds away from zero
        {-0.5f, 9.0f, -5},
        {0.0f, 9.0f, 0},
        {0.0555f, 9.0f, 0},  // 0.4995
        {0.0556f, 9.0f, 1},  // 0.5004
        {-0.0556f, 9.0f, -1},
        {1.0f, 9.0f, 9},
        {-1.0f, 9.0f, -9},
        {2.0f, 9.0f, 9},     // limited to N levels
        {0.3f, 2.0f, 1},     // 0.6
        {0.75f, 2.0f, 2},    // 1.5
        {0.9f, 0.4f, 0},     // N = 0: everything is 0
    };
    for (const auto & c : cases) {
        // A new graph per case, because scale is a plain float that goes in when the graph is
        // built, not a tensor that could be set later.
        TestGraph g(16u << 20);
        ggml_tensor * x = g.input({1});
        g.set(x, {c.x});
        ggml_tensor * q = FSQModule::quantize(g.ctx(), x, c.scale);
        ASSERT_TRUE(g.compute({q}));
        // 0.5 at scale 9 gives 4.5, level 5 and output 5/9 = 0.5556. Neighbouring levels there are
        // 0.1111 apart, so a wrong level can't pass at 1e-6.
        EXPECT_NEAR(TestGraph::read(q)[0], c.k * (1.0f / c.scale), 1e-6f) << c.x << " at scale " << c.scale;
    }
}

TEST(FSQ, ForwardMatchesReference) {
    FSQModule fsq;
    LogCapture log;
    ASSERT_TRUE(fsq.load(model_path("sound.bin"), test_backend()));
    // The 9.0f in the host computation below relies on this scale.
    EXPECT_TRUE(log.contains("FSQModule: loaded hidden_size=96 latent_dim=10 scale=9.000"));
    const int n = 3;
    const std::vector<float> x = random_vector(static_cast<size_t>(fsq.hidden_size) * n, 41);
    TestGraph g;
    ggml_tensor * in = g.input({fsq.hidden_size, n});
    g.set(in, x);
    ggml_tensor * out = fsq.forward(g.ctx(), in);
    ASSERT_TRUE(g.compute({out}));

    std::vector<float> h = reference_linear(fsq.weights.in_proj_weight, fsq.in_proj_bias, x, n);
    // tanh bounds the value, floor(|t| + 0.5) rounds halves away from zero, and copysign restores
    // the sign. For v = 0.55, tanh is 0.5005, t is 4.505 and k is 5, so out_proj gets 5/9.
    for (float & v : h) {
        const float t = std::tanh(v) * 9.0f;
        const float k = std::min(9.0f, std::floor(std::fabs(t) + 0.5f));
        v = std::copysign(k, t) / 9.0f;
    }
    const std::vector<float> ref = reference_linear(fsq.weights.out_proj_weight, fsq.out_proj_bias, h, n);
    // A value near a rounding threshold may land on the other level; allow
    // one level's worth on a few outputs by checking the bulk tightly.
    EXPECT_LT(max_abs_diff(TestGraph::read(out), ref), 1e-3f);
}

// Below 0.5 no level but 0 remains, as in the 0.4 row of RoundingTable. out_proj then multiplies
// zeros, and its bias must come out whatever the random input is.
TEST(FSQ, ScaleBelowHalfGivesTheOutputBias) {
    FSQModule fsq;
    ASSERT_TRUE(fsq.load(model_path("fsq_scale_small.bin"), test_backend()));
    TestGraph g;
    ggml_tensor * in = g.input({fsq.hidden_size, 2});
    g.set(in, random_vector(static_cast<size_t>(fsq.hidden_size) * 2, 5));
    ggml_tensor * out = fsq.forward(g.ctx(), in);
    ASSERT_TRUE(g.compute({out}));
    std::vector<float> bias = host_tensor(fsq.out_proj_bias);
    bias.insert(bias.end(), bias.begin(), bias.end());
    EXPECT_LT(max_abs_diff(TestGraph::read(out), bias), 1e-6f);
}

TEST(FSQ, LoadFailures) {
    const struct {
        const char * file;
        const char * message;
    } cases[] = {
        {"fsq_scale_zero.bin", "FSQModule: invalid quantization scale: 0.000000"},
        {"fsq_scale_nan.bin", "FSQModule: invalid quantization scale: "},
        {"fsq_scale_huge.bin", "FSQModule: quantization scale 1000000.000000 needs more than 1024 levels"},
        {"fsq_bias_length.bin", "FSQModule: in_proj.bias shape mismatch: got 11, expected 10"},
        {"unrelated_only.bin", "FSQModule: no fsq.* tensors found in GGUF: "},
        {"no_tensors.bin", "FSQModule: no tensors in GGUF: "},
        {"not_gguf.bin", "FSQModule: failed to open GGUF: "},
    };
    for (const auto & c : cases) {
        // A new module per case, so the null checks below see the result of this load alone.
        // Messages that would go on with a path or a printed NaN stop before that part.
        FSQModule fsq;
        LogCapture log;
        EXPECT_FALSE(fsq.load(model_path(c.file), test_backend())) << c.file;
        EXPECT_TRUE(log.contains(c.message)) << c.file << ": " << log.text();
        EXPECT_EQ(fsq.weights.in_proj_weight, nullptr);
        EXPECT_EQ(fsq.weight_buffer, nullptr);
    }
    // sound.bin loads in ForwardMatchesReference, so here the null backend alone accounts for the
    // failure.
    FSQModule fsq;
    LogCapture log;
    EXPECT_FALSE(fsq.load(model_path("sound.bin"), nullptr));
    EXPECT_TRUE(log.contains("FSQModule: backend is null"));
}

}  // namespace
