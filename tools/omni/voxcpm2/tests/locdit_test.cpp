#include <gtest/gtest.h>

#include <cmath>

#include "test_support.h"
#include "voxcpm2_locdit.h"

namespace {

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
        ggml_tensor * ret = dit.velocity_cfg_from_x(g.ctx(), x, mu, t, cond, dt, &bc, &bu);
        EXPECT_EQ(ret, bu);
        dit.force_split_branches = true;
        dit.velocity_cfg_from_x(g.ctx(), x, mu, t, cond, dt, &sc, &su);
        ggml_tensor * single = dit.velocity(g.ctx(), x, mu, t, cond, dt);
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
            EXPECT_NEAR(got[i], std::sin(f * tv), 2e-3) << tv << " " << i;
            EXPECT_NEAR(got[half + i], std::cos(f * tv), 2e-3) << tv << " " << i;
        }
    }
}

TEST(LocDiT, TimeTableRowsAreTimeTokens) {
    LocDiTModel dit;
    ASSERT_TRUE(dit.load(model_path("sound.bin"), test_backend()));
    const int H = dit.config.transformer.hidden_size;
    const std::vector<float> table = dit.precompute_time_table({1.0f, 0.25f}, nullptr);
    ASSERT_EQ(table.size(), static_cast<size_t>(2 * H));
    TestGraph g(32u << 20);
    ggml_tensor * t = g.input({1});
    ggml_tensor * zero = g.input({1});
    g.set(t, {0.25f});
    g.set(zero, {0.0f});
    ggml_tensor * row = dit.time_embedding(g.ctx(), t, zero);
    ASSERT_TRUE(g.compute({row}));
    EXPECT_LT(max_abs_diff(TestGraph::read(row), std::vector<float>(table.begin() + H, table.end())), 1e-5f);
    EXPECT_TRUE(dit.precompute_time_table({}, nullptr).empty());
}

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
        if (!c.ok) {
            EXPECT_EQ(dit.tensors.in_proj_weight, nullptr);
            EXPECT_EQ(dit.backend, nullptr);
        }
    }
}

}  // namespace
