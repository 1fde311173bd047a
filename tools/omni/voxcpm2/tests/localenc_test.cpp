/*
 * Compares the patch encoder's graph with a host computation on the same loaded weights, then
 * compares batched encoding with patch-by-patch encoding, and checks the log line and leftover
 * state of loads that fail. The encoder adds its nodes to a TestGraph, which supplies the frames
 * and runs them. Expected values come from reference_linear and reference_stack. The load tests
 * make their own models, because they look at what a load leaves behind.
 */
#include <gtest/gtest.h>

#include "test_support.h"
#include "voxcpm2_localenc.h"

namespace {

// GoogleTest builds a new fixture per test, so each body starts with its own loaded encoder. If
// the assertion in SetUp fails, the body doesn't run.
class LocEncTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(enc.load(model_path("sound.bin"), test_backend())); }
    LocEncModel enc;
};

// cls token, then in_proj of the frames, through the stack: position 0's output.
TEST_F(LocEncTest, PatchMatchesReference) {
    const int F = enc.config.feat_dim, H = enc.config.transformer.hidden_size, n = enc.config.patch_size;
    ASSERT_EQ(F, 6);
    // The position list passed to reference_stack is written out for n = 4: the cls token at 0 and
    // four frames at 1 to 4.
    ASSERT_EQ(n, 4);
    const std::vector<float> frames = random_vector(static_cast<size_t>(F) * n, 3);
    TestGraph g;
    ggml_tensor * in = g.input({F, n});
    g.set(in, frames);
    ggml_tensor * out = enc.encode_patch(g.ctx(), in);
    ASSERT_TRUE(g.compute({out}));
    ASSERT_EQ(ggml_n_dims(out), 1);

    // Columns of H floats, laid end to end. The null mask lets position 0 attend to all five
    // positions, which is how the frames reach the cls output.
    std::vector<float> seq = host_tensor(enc.cls_token);
    const std::vector<float> proj = reference_linear(enc.in_proj_weight, enc.in_proj_bias, frames, n);
    seq.insert(seq.end(), proj.begin(), proj.end());
    const std::vector<float> ref = reference_stack(enc.config.transformer, enc.weights, enc.rope_factors, seq, n + 1,
                                                   {0, 1, 2, 3, 4}, nullptr);
    EXPECT_LT(max_abs_diff(TestGraph::read(out), std::vector<float>(ref.begin(), ref.begin() + H)), 2e-4f);
}

// Every column of the batched form is its own patch's encoding, and frames
// already at the hidden width skip in_proj.
TEST_F(LocEncTest, BatchedPatchesAndProjectedInput) {
    const int F = enc.config.feat_dim, H = enc.config.transformer.hidden_size, n = 4, T = 3;
    const std::vector<float> frames = random_vector(static_cast<size_t>(F) * n * T, 8);
    TestGraph g;
    ggml_tensor * in = g.input({F, n, T});
    g.set(in, frames);
    ggml_tensor * batched = enc.encode_patches(g.ctx(), in);
    std::vector<ggml_tensor *> singles;
    std::vector<ggml_tensor *> projected;
    for (int t = 0; t < T; ++t) {
        ggml_tensor * p = g.input({F, n});
        // Patch t is the run of F * n floats starting at t * F * n. With F = 6 and n = 4, patch 1
        // is floats 24 to 47.
        g.set(p, std::vector<float>(frames.begin() + t * F * n, frames.begin() + (t + 1) * F * n));
        singles.push_back(enc.encode_patch(g.ctx(), p));
        ggml_tensor * pre = g.input({H, n});
        g.set(pre, reference_linear(enc.in_proj_weight, enc.in_proj_bias,
                                    std::vector<float>(frames.begin() + t * F * n, frames.begin() + (t + 1) * F * n), n));
        projected.push_back(enc.encode_patch(g.ctx(), pre));
    }
    // All seven encodings run in one graph on the same frames, so a difference can come only from
    // the way they were built.
    ASSERT_TRUE(g.compute({batched}, {singles[0], singles[1], singles[2], projected[0], projected[1], projected[2]}));
    ASSERT_EQ(batched->ne[0], H);
    ASSERT_EQ(batched->ne[1], T);
    const std::vector<float> all = TestGraph::read(batched);
    for (int t = 0; t < T; ++t) {
        const std::vector<float> column(all.begin() + t * H, all.begin() + (t + 1) * H);
        EXPECT_LT(max_abs_diff(column, TestGraph::read(singles[t])), 1e-5f) << t;
        // Looser than the bound for singles: the host projection sums in double, so its rounding
        // differs from that of the graph's in_proj.
        EXPECT_LT(max_abs_diff(column, TestGraph::read(projected[t])), 1e-4f) << t;
    }
}

struct EncFailure {
    const char * file;
    const char * message;
};

TEST(LocEnc, LoadFailures) {
    const EncFailure cases[] = {
        {"locenc_cls_mismatch.bin", "LocEncModel: cls_token shape mismatch: got 64, expected 128"},
        {"short_rope_factors.bin", "LocEncModel: rope factor table has 2 values, expected at least 4"},
        {"unrelated_only.bin", "VoxCPM2GGUFWeightStore: no tensors matched requested prefixes"},
        // A layer count far beyond the file's blocks fails at the first absent block.
        {"locenc_huge_layer_count.bin", "VoxCPM2Transformer: missing tensor locenc.blk.2.attn_norm.weight"},
    };
    for (const auto & c : cases) {
        // A new model per case. After a refused load, cls_token must be null and the hidden size
        // must read 1024, not a width such as the 128 that a good file gives.
        LocEncModel enc;
        LogCapture log;
        EXPECT_FALSE(enc.load(model_path(c.file), test_backend())) << c.file;
        EXPECT_TRUE(log.contains(c.message)) << c.file << ": " << log.text();
        EXPECT_EQ(enc.cls_token, nullptr);
        EXPECT_EQ(enc.config.transformer.hidden_size, 1024);
    }
}

TEST(LocEnc, LoadedLine) {
    LocEncModel enc;
    LogCapture log;
    ASSERT_TRUE(enc.load(model_path("no_rope_factors.bin"), test_backend()));
    EXPECT_TRUE(log.contains("LocEncModel: loaded layers=2 hidden=128 feat_dim=6 patch_size=4"));
    EXPECT_EQ(enc.rope_factors.size(), 64u);
}

}  // namespace
