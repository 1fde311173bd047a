/*
 * Checks the velocity model in three ways: its guidance modes against each other, its time
 * embedding against the formula, and its conditioned branch against a sequence laid out and run on
 * the host. The velocity calls only add nodes to a TestGraph; values exist after compute, and
 * several variants can therefore share one set of inputs. host_time_mlp, reference_linear and
 * reference_stack rebuild the conditioned branch from the loaded tensors. The load test covers
 * accepted and refused files.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "test_support.h"
#include "voxcpm2_locdit.h"

namespace {

// mu holds mu_tokens * H floats in one dimension. An n_cond of 0 stands for no condition frames
// and is passed on as a null tensor, not as an empty one.
struct BranchCase {
    const char * file;
    int mu_tokens;
    int n_cond;
};

// The batched two-branch pass (block mask, per-branch positions) equals two
// separate passes, and its conditioned half equals the single-branch velocity.
TEST(LocDiT, BatchedGuidanceEqualsSeparatePasses) {
    const BranchCase cases[] = {
        {"sound.bin", 2, 4},
        {"sound.bin", 2, 0},
        {"sound.bin", 1, 4},
        {"model_v1.bin", 1, 4},
        {"model_v1.bin", 1, 0},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(c.file) + " k=" + std::to_string(c.mu_tokens) + " cond=" + std::to_string(c.n_cond));
        LocDiTModel dit;
        ASSERT_TRUE(dit.load(model_path(c.file), test_backend()));
        const int F = dit.config.feat_dim, H = dit.config.transformer.hidden_size, P = dit.config.patch_size;
        TestGraph g;
        ggml_tensor * x = g.input({F, P});
        ggml_tensor * mu = g.input({static_cast<int64_t>(c.mu_tokens) * H});
        ggml_tensor * t = g.input({1});
        ggml_tensor * dt = g.input({1});
        ggml_tensor * cond = c.n_cond ? g.input({F, c.n_cond}) : nullptr;
        g.set(x, random_vector(static_cast<size_t>(F) * P, 1));
        g.set(mu, random_vector(static_cast<size_t>(c.mu_tokens) * H, 2));
        g.set(t, {0.7f});
        g.set(dt, {0.05f});
        if (cond) {
            g.set(cond, random_vector(static_cast<size_t>(F) * c.n_cond, 3));
        }
        ggml_tensor *bc = nullptr, *bu = nullptr, *sc = nullptr, *su = nullptr;
        // Both branches come back through the out pointers, and the return value is the
        // unconditioned one.
        ggml_tensor * ret = dit.velocity_cfg_from_x(g.ctx(), x, mu, t, cond, dt, &bc, &bu);
        EXPECT_EQ(ret, bu);
        // The flag is read while the graph is built, so setting it between the calls puts a
        // batched and a split version side by side in the same graph. It must stay after the first
        // call, or both would be split and the comparison would show nothing.
        dit.force_split_branches = true;
        dit.velocity_cfg_from_x(g.ctx(), x, mu, t, cond, dt, &sc, &su);
        ggml_tensor * single = dit.velocity(g.ctx(), x, mu, t, cond, dt);
        // All five are passed as outputs, so that the allocator keeps their memory apart until
        // they are read.
        ASSERT_TRUE(g.compute({bc, bu, sc, su, single}));
        ASSERT_EQ(bc->ne[0], F);
        ASSERT_EQ(bc->ne[1], P);
        EXPECT_LT(max_abs_diff(TestGraph::read(bc), TestGraph::read(sc)), 1e-4f);
        EXPECT_LT(max_abs_diff(TestGraph::read(bu), TestGraph::read(su)), 1e-4f);
        EXPECT_LT(max_abs_diff(TestGraph::read(bc), TestGraph::read(single)), 1e-4f);
        // The branches really differ: the unconditioned one sees zero mu.
        EXPECT_GT(max_abs_diff(TestGraph::read(bc), TestGraph::read(bu)), 1e-3f);
    }
}

TEST(LocDiT, TimestepEmbedding) {
    LocDiTModel dit;
    ASSERT_TRUE(dit.load(model_path("sound.bin"), test_backend()));
    const int dim = 8, half = dim / 2;
    // With dim = 8 the four frequencies are 1000, 46.4, 2.15 and 0.1. Time 0 must give sines of 0
    // and cosines of 1. Time 0.3 reaches an angle of 300, where a small relative error in a float
    // frequency grows, hence the 2e-3 tolerance.
    for (float tv : {0.0f, 0.3f}) {
        TestGraph g(16u << 20);
        ggml_tensor * t = g.input({1});
        g.set(t, {tv});
        ggml_tensor * e = dit.timestep_embedding(g.ctx(), t, dim, 1000.0f);
        ASSERT_TRUE(g.compute({e}));
        const std::vector<float> got = TestGraph::read(e);
        ASSERT_EQ(got.size(), static_cast<size_t>(dim));
        for (int i = 0; i < half; ++i) {
            const double f = 1000.0 * std::pow(10000.0, -static_cast<double>(i) / (half - 1));
            // The sines fill the first half and the cosines the second, so frequency i is at i and
            // at half + i.
            EXPECT_NEAR(got[i], std::sin(f * tv), 2e-3) << tv << " " << i;
            EXPECT_NEAR(got[half + i], std::cos(f * tv), 2e-3) << tv << " " << i;
        }
    }
}

TEST(LocDiT, TimeTableRowsAreTimeTokens) {
    LocDiTModel dit;
    ASSERT_TRUE(dit.load(model_path("sound.bin"), test_backend()));
    const int H = dit.config.transformer.hidden_size;
    // One row of H floats per time, in the order given: 1.0 fills floats 0 to H - 1 and 0.25 fills
    // H to 2H - 1. The second row is the one compared, so a wrong row offset would show.
    const std::vector<float> table = dit.precompute_time_table({1.0f, 0.25f}, nullptr);
    ASSERT_EQ(table.size(), static_cast<size_t>(2 * H));
    TestGraph g(32u << 20);
    ggml_tensor * t = g.input({1});
    ggml_tensor * zero = g.input({1});
    g.set(t, {0.25f});
    // The table was made without a step argument, and its rows must equal the time embedding for a
    // step of 0.
    g.set(zero, {0.0f});
    ggml_tensor * row = dit.time_embedding(g.ctx(), t, zero);
    ASSERT_TRUE(g.compute({row}));
    EXPECT_LT(max_abs_diff(TestGraph::read(row), std::vector<float>(table.begin() + H, table.end())), 1e-5f);
    EXPECT_TRUE(dit.precompute_time_table({}, nullptr).empty());
}

// message is looked for in accepted loads too, where it is the loaded line or a part of it.
struct DitLoad {
    const char * file;
    bool ok;
    const char * message;
};

TEST(LocDiT, LoadLinesAndFailures) {
    const DitLoad cases[] = {
        {"sound.bin", true,
         "LocDiTModel: loaded layers=2 hidden=128 feat_dim=6 patch_size=4 cfg=2.000 mode=v2-mu-time-tokens"},
        {"model_v1.bin", true, "mode=v1-mu-plus-time"},
        {"locdit_out_bias_h.bin", false, "LocDiTModel: projection bias shape mismatch"},
        {"locdit_missing_tensors.bin", false, "VoxCPM2Transformer: missing tensor locdit.blk.0.attn_k.weight"},
        {"short_rope_factors.bin", false, "LocDiTModel: rope factor table has 2 values, expected at least 4"},
    };
    for (const auto & c : cases) {
        LocDiTModel dit;
        LogCapture log;
        EXPECT_EQ(dit.load(model_path(c.file), test_backend()), c.ok) << c.file;
        EXPECT_TRUE(log.contains(c.message)) << c.file << ": " << log.text();
        // A refused load must drop the tensor pointers and the backend as well, so that no
        // half-loaded model remains.
        if (!c.ok) {
            EXPECT_EQ(dit.tensors.in_proj_weight, nullptr);
            EXPECT_EQ(dit.backend, nullptr);
        }
    }
}

}  // namespace

namespace {

// The time MLP on the host: a sine and cosine embedding of width H, a linear layer, SiLU, and a
// second linear layer. H must be even and at least 4, since half - 1 is a divisor. exp(9.2103405)
// is about 10000, so the frequencies fall from 1000 at i = 0 to 0.1 at the last i, as in
// TimestepEmbedding.
std::vector<float> host_time_mlp(ggml_tensor * w1, ggml_tensor * b1, ggml_tensor * w2, ggml_tensor * b2, int H,
                                 float t) {
    const int half = H / 2;
    std::vector<float> e(static_cast<size_t>(H));
    for (int i = 0; i < half; ++i) {
        const double f = 1000.0 * std::exp(i * (-9.2103405 / (half - 1)));
        e[i] = static_cast<float>(std::sin(f * t));
        e[half + i] = static_cast<float>(std::cos(f * t));
    }
    std::vector<float> h = reference_linear(w1, b1, e, 1);
    // SiLU, v times the sigmoid of v: 2 becomes 2 / 1.1353 = 1.76.
    for (float & v : h) {
        v = v / (1.0f + std::exp(-v));
    }
    return reference_linear(w2, b2, h, 1);
}

// The conditioned branch laid out by hand: mu's tokens, the time token, the
// projected condition frames, the projected noisy frames; out_proj of the last.
TEST(LocDiT, ConditionedBranchMatchesReference) {
    LocDiTModel dit;
    ASSERT_TRUE(dit.load(model_path("sound.bin"), test_backend()));
    const LocDiTTensors & w = dit.tensors;
    const int F = dit.config.feat_dim, H = dit.config.transformer.hidden_size, P = dit.config.patch_size, k = 2;
    const float tv = 0.6f, dtv = 0.1f;
    const std::vector<float> x = random_vector(static_cast<size_t>(F) * P, 51);
    const std::vector<float> mu = random_vector(static_cast<size_t>(k) * H, 52);
    const std::vector<float> cond = random_vector(static_cast<size_t>(F) * P, 53);

    TestGraph g;
    ggml_tensor * xt = g.input({F, P});
    ggml_tensor * mt = g.input({k * H});
    ggml_tensor * ct = g.input({F, P});
    ggml_tensor * tt = g.input({1});
    ggml_tensor * dtt = g.input({1});
    g.set(xt, x);
    g.set(mt, mu);
    g.set(ct, cond);
    g.set(tt, {tv});
    g.set(dtt, {dtv});
    ggml_tensor *c = nullptr, *u = nullptr;
    // Both out pointers are passed, but only c is computed. In a batched build its nodes still
    // include the other branch's half.
    dit.velocity_cfg_from_x(g.ctx(), xt, mt, tt, ct, dtt, &c, &u);
    ASSERT_TRUE(g.compute({c}));

    std::vector<float> time = host_time_mlp(w.time_mlp_linear_1_weight, w.time_mlp_linear_1_bias,
                                            w.time_mlp_linear_2_weight, w.time_mlp_linear_2_bias, H, tv);
    const std::vector<float> delta = host_time_mlp(w.delta_time_mlp_linear_1_weight, w.delta_time_mlp_linear_1_bias,
                                                   w.delta_time_mlp_linear_2_weight, w.delta_time_mlp_linear_2_bias, H,
                                                   dtv);
    // Time and step are embedded by separate weights and then added, so together they take one
    // token rather than two.
    for (int i = 0; i < H; ++i) {
        time[i] += delta[i];
    }
    // mu is already at width H and enters without a projection, unlike the condition and noisy
    // frames.
    std::vector<float> seq = mu;
    seq.insert(seq.end(), time.begin(), time.end());
    const std::vector<float> cproj = reference_linear(w.cond_proj_weight, w.cond_proj_bias, cond, P);
    seq.insert(seq.end(), cproj.begin(), cproj.end());
    const std::vector<float> xproj = reference_linear(w.in_proj_weight, w.in_proj_bias, x, P);
    seq.insert(seq.end(), xproj.begin(), xproj.end());
    // With k = 2 and P = 4 this is 2 + 1 + 8 = 11 tokens, at positions 0 to 10. ct has P frames
    // here, which is why P counts twice.
    const int L = k + 1 + 2 * P;
    std::vector<int> positions;
    for (int i = 0; i < L; ++i) {
        positions.push_back(i);
    }
    const std::vector<float> out =
        reference_stack(dit.config.transformer, dit.weights, dit.rope_factors, seq, L, positions, nullptr);
    // The noisy frames were appended last, so their outputs are the final P * H floats. The tokens
    // before them serve as context and have no velocity of their own.
    const std::vector<float> frames(out.end() - static_cast<ptrdiff_t>(P) * H, out.end());
    EXPECT_LT(max_abs_diff(TestGraph::read(c), reference_linear(w.out_proj_weight, w.out_proj_bias, frames, P)),
              5e-4f);
}

}  // namespace
