/*
 * Checks that the cached paths of the residual model agree with its uncached ones, and that the
 * uncached one agrees with a host computation. prefill_kv fills the cache and returns the last
 * row, forward_step adds one position, and forward returns all rows. They share the cache inside
 * lm, so the order of calls in these tests matters. Bad input must give an empty vector and a log
 * line without disturbing that cache, and a failed load must reset the model.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "residual_lm.h"
#include "test_support.h"

namespace {

// A new model per test, so no cache contents carry over from one test to another.
class ResidualLMTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(lm.load(model_path("sound.bin"), test_backend())); }
    int H() const { return lm.config.hidden_size; }
    VoxCPM2ResidualLM lm;
};

TEST_F(ResidualLMTest, LoadsFromKeysAndTensors) {
    EXPECT_EQ(lm.config.n_layer, 2);
    EXPECT_EQ(lm.config.hidden_size, 96);
    EXPECT_EQ(lm.config.head_dim, 6);
    EXPECT_EQ(lm.config.intermediate_size, 40);
    // The out-of-range cases in InvalidInputLeavesTheCache are written for this length.
    EXPECT_EQ(lm.cache.max_length, 8192);
    EXPECT_EQ(lm.weights.rope_factors, nullptr);
    EXPECT_FALSE(lm.config.no_rope);
}

// A cached step after a prefill of n positions is the last row of a prefill of
// n + 1; 300 crosses the mask's 256-row padding.
TEST_F(ResidualLMTest, StepAfterPrefillEqualsLongerPrefill) {
    for (int n : {1, 2, 300}) {
        SCOPED_TRACE(n);
        const std::vector<float> seq = random_vector(static_cast<size_t>(H()) * (n + 1), 100 + n);
        // The longer prefill runs first because both use the same cache. Run between the short
        // prefill and the step, it would already have written position n.
        const std::vector<float> longer = lm.prefill_kv(seq, n + 1);
        ASSERT_EQ(longer.size(), static_cast<size_t>(H()));
        const std::vector<float> head(seq.begin(), seq.end() - H());
        ASSERT_EQ(lm.prefill_kv(head, n).size(), static_cast<size_t>(H()));
        // Positions count from 0, so after n prefilled rows the next one is n.
        const std::vector<float> step = lm.forward_step(std::vector<float>(seq.end() - H(), seq.end()), n);
        EXPECT_LT(max_abs_diff(step, longer), 1e-4f);
    }
}

TEST_F(ResidualLMTest, StepsChainLikeOnePrefill) {
    const int n = 6;
    const std::vector<float> seq = random_vector(static_cast<size_t>(H()) * n, 7);
    const std::vector<float> whole = lm.forward(seq, n);
    ASSERT_EQ(whole.size(), seq.size());
    // Position 0 right after load attends only to itself.
    lm.clear_kv();
    // Step p sees the p earlier steps and itself, which is what row p of a causal forward sees. An
    // error in one step would also reach later ones through the cache.
    for (int p = 0; p < n; ++p) {
        const std::vector<float> in(seq.begin() + p * H(), seq.begin() + (p + 1) * H());
        const std::vector<float> out = lm.forward_step(in, p);
        const std::vector<float> expected(whole.begin() + p * H(), whole.begin() + (p + 1) * H());
        EXPECT_LT(max_abs_diff(out, expected), 1e-4f) << p;
    }
    EXPECT_LT(max_abs_diff(lm.prefill_kv(seq, n), lm.forward_last(seq, n)), 1e-4f);
}

TEST_F(ResidualLMTest, InvalidInputLeavesTheCache) {
    const int n = 3;
    const std::vector<float> seq = random_vector(static_cast<size_t>(H()) * (n + 1), 5);
    const std::vector<float> expected = lm.prefill_kv(seq, n + 1);
    // Brings the cache back to three rows, so the step at the end still has to compute the fourth
    // one.
    ASSERT_FALSE(lm.prefill_kv(std::vector<float>(seq.begin(), seq.end() - H()), n).empty());

    // run delays the call until a LogCapture is open, so the message lands in the log that is
    // searched.
    struct Bad {
        const char * what;
        std::function<std::vector<float>()> run;
        const char * message;
    };
    // Each case misses a limit by one: 9 rows for a stated 10, 8193 rows in a cache of 8192,
    // position 8192 where 8191 is the last, and a step that is one float short.
    const Bad cases[] = {
        {"short prefill", [&] { return lm.prefill_kv(std::vector<float>(9 * H()), 10); },
         "VoxCPM2ResidualLM::prefill_kv: invalid input"},
        {"prefill beyond the cache", [&] { return lm.prefill_kv(std::vector<float>(8193 * H()), 8193); },
         "VoxCPM2ResidualLM::prefill_kv: invalid input"},
        {"step beyond the cache", [&] { return lm.forward_step(std::vector<float>(H()), 8192); },
         "VoxCPM2ResidualLM::forward_step: invalid input"},
        {"short step", [&] { return lm.forward_step(std::vector<float>(H() - 1), 3); },
         "VoxCPM2ResidualLM::forward_step: invalid input"},
    };
    for (const auto & c : cases) {
        LogCapture log;
        EXPECT_TRUE(c.run().empty()) << c.what;
        EXPECT_TRUE(log.contains(c.message)) << c.what << ": " << log.text();
    }
    // If a rejected call had cleared or overwritten rows 0 to 2, this step would no longer match
    // the four-row prefill.
    const std::vector<float> step = lm.forward_step(std::vector<float>(seq.end() - H(), seq.end()), n);
    EXPECT_LT(max_abs_diff(step, expected), 1e-4f);
}

TEST(ResidualLM, LoadFailuresResetTheModel) {
    VoxCPM2ResidualLM lm;
    {
        LogCapture log;
        EXPECT_FALSE(lm.load(model_path("sound.bin"), nullptr));
        EXPECT_TRUE(log.contains("VoxCPM2ResidualLM: backend is null"));
    }
    LogCapture log;
    EXPECT_FALSE(lm.load(model_path("residual_bad_attn_k.bin"), test_backend()));
    EXPECT_TRUE(log.contains("invalid attention projection shapes for residual_lm"));
    EXPECT_EQ(lm.backend, nullptr);
    EXPECT_EQ(lm.config.hidden_size, 1024);
    // 1024 floats are one full row at the reset width, so the size is not what makes this call
    // fail. It fails because no model is loaded.
    EXPECT_TRUE(lm.prefill_kv(std::vector<float>(1024), 1).empty());
}

TEST(ResidualLM, HelperFunctions) {
    std::vector<float> row;
    // Rows of width 2, row 1: the copy starts at element 2 and takes 3 and 4.
    copy_row({1, 2, 3, 4, 5, 6}, 2, 1, row);
    EXPECT_EQ(row, (std::vector<float>{3, 4}));
}

}  // namespace

namespace {

// The causal stack against the plain loop, rotating without factors, and with
// voxcpm.residual_lm.no_rope set not rotating at all.
TEST(ResidualLM, CausalForwardMatchesReference) {
    for (const char * file : {"sound.bin", "residual_no_rope.bin"}) {
        SCOPED_TRACE(file);
        VoxCPM2ResidualLM lm;
        ASSERT_TRUE(lm.load(model_path(file), test_backend()));
        EXPECT_EQ(lm.config.no_rope, std::string(file) == "residual_no_rope.bin");
        const int n = 4, H = lm.config.hidden_size;
        const std::vector<float> x = random_vector(static_cast<size_t>(H) * n, 17);
        // Row i is the position that looks and column j the one looked at. Zero leaves a score
        // alone and -INFINITY removes it, so row 1 of 4 is 0, 0, -inf, -inf.
        std::vector<float> mask(static_cast<size_t>(n) * n, -INFINITY);
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j <= i; ++j) {
                mask[static_cast<size_t>(i) * n + j] = 0.0f;
            }
        }
        // An empty factor list makes reference_stack divide angles by 1. It skips the rotation
        // altogether when lm.config.no_rope is set.
        const std::vector<float> ref = reference_stack(lm.config, lm.weights, {}, x, n, {0, 1, 2, 3}, &mask);
        EXPECT_LT(max_abs_diff(lm.forward(x, n), ref), 2e-4f);
        EXPECT_LT(max_abs_diff(lm.prefill_kv(x, n), std::vector<float>(ref.end() - H, ref.end())), 2e-4f);
    }
}

}  // namespace
