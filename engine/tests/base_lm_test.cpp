/*
 * Runs the base model wrapper through loading, batch prefill, single-position decoding, clearing
 * and freeing. The fixture loads the model anew for every test, so the cache, position count and
 * batch capacity start from a known state. A typical test prefills at position 0, steps at the
 * next free position, and reads the result back through all_embeddings, last_embedding or
 * position_count. Inputs are embeddings rather than token ids, so no token lookup takes part.
 */
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "minicpm_lm.h"
#include "test_support.h"

namespace {
// Rows lie one after another, so token i starts at i * n_embd. The seed fixes the values, which
// lets two runs be fed the same input.
std::vector<float> random_embeddings(int n_tokens, int n_embd, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(size_t(n_tokens) * n_embd);
    for (auto & x : v) x = d(rng);
    return v;
}

class BaseLM : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use lm
    // without checking the load again.
    void SetUp() override { ASSERT_TRUE(lm.load(testdata("base.bin"), 0)); }
    MiniCPMLM lm;
};
}  // namespace

TEST_F(BaseLM, ReportsShapeOfTheFile) {
    EXPECT_EQ(lm.n_embd, 96);
    EXPECT_EQ(lm.n_layer, 2);
    EXPECT_EQ(lm.n_head, 4);
    EXPECT_EQ(lm.n_kv_head, 2);
    EXPECT_EQ(lm.head_dim, 24);
    EXPECT_EQ(lm.n_vocab, 361);
    EXPECT_NE(lm.vocab, nullptr);
}

// Feeding a sequence one position at a time must reproduce the batch
// prefill's hidden states; only libllama's F16 key/value cache rounds.
TEST_F(BaseLM, IncrementalDecodeEqualsBatchPrefill) {
    const int n = 12, H = lm.n_embd;
    const auto x = random_embeddings(n, H, 7);
    ASSERT_TRUE(lm.prefill(x.data(), n, 0));
    // This is a copy and has to be taken before clear_memory, which empties the stored outputs.
    const auto batch_rows = lm.all_embeddings();
    ASSERT_EQ(batch_rows.size(), size_t(n) * H);

    lm.clear_memory();
    ASSERT_TRUE(lm.prefill(x.data(), 1, 0));
    for (int i = 1; i < n; ++i) {
        ASSERT_TRUE(lm.decode_step(x.data() + size_t(i) * H, i));
        const auto row = lm.last_embedding();
        // Row i covers floats i * H up to (i + 1) * H; with H = 96, row 1 is 96 to 191.
        const std::vector<float> want(batch_rows.begin() + size_t(i) * H, batch_rows.begin() + size_t(i + 1) * H);
        EXPECT_LT(max_rel_diff(row, want), 2e-2f) << "position " << i;
    }
    EXPECT_EQ(lm.position_count(), n);
}

TEST_F(BaseLM, ClearingMemoryMakesSecondPrefillBitIdentical) {
    const int n = 9, H = lm.n_embd;
    const auto x = random_embeddings(n, H, 11);
    const auto other = random_embeddings(5, H, 12);
    ASSERT_TRUE(lm.prefill(x.data(), n, 0));
    const auto first = lm.all_embeddings();
    // The extra step puts unrelated content at position 9, so clearing has more to remove than the
    // prefill that is about to be repeated.
    ASSERT_TRUE(lm.decode_step(other.data(), n));
    lm.clear_memory();
    EXPECT_TRUE(lm.all_embeddings().empty());
    EXPECT_EQ(lm.position_count(), 0);
    ASSERT_TRUE(lm.prefill(x.data(), n, 0));
    EXPECT_EQ(lm.all_embeddings(), first);
}

TEST_F(BaseLM, BatchIsAllocatedOncePerSizeAndReused) {
    const int H = lm.n_embd;
    const auto x = random_embeddings(50, H, 3);
    // A step before any prefill works on a one-token batch.
    ASSERT_TRUE(lm.decode_step(x.data(), 0));
    EXPECT_EQ(lm.batch_capacity, 1);
    EXPECT_EQ(lm.last_embedding().size(), size_t(H));
    lm.clear_memory();
    ASSERT_TRUE(lm.prefill(x.data(), 50, 0));
    EXPECT_EQ(lm.batch_capacity, 50);
    // The single-token step fits in the 50-slot batch: capacity stays at 50 while n_tokens drops
    // to 1.
    ASSERT_TRUE(lm.decode_step(x.data(), 50));
    EXPECT_EQ(lm.batch_capacity, 50);
    EXPECT_EQ(lm.batch.n_tokens, 1);
    EXPECT_EQ(lm.n_outputs, 1);
}

// Inputs libllama would abort the process on, or cannot place, come back as
// failures; the last good decode's outputs stay.
TEST_F(BaseLM, RefusesBadPrefillsWithoutTouchingTheContext) {
    const int H = lm.n_embd;
    const auto x = random_embeddings(3, H, 5);
    ASSERT_TRUE(lm.prefill(x.data(), 3, 0));
    const auto big = random_embeddings(4097, H, 6);
    struct Case { const char * what; const float * data; int n; int start; };
    // Ten tokens from 8190 would need positions up to 8199, but the context ends at 8191. The
    // over-long case has one token too many for the logical batch.
    const Case cases[] = {
        {"zero tokens", x.data(), 0, 0},
        {"negative count", x.data(), -4, 0},
        {"no data", nullptr, 3, 0},
        {"longer than the logical batch", big.data(), 4097, 0},
        {"past the context", big.data(), 10, 8190},
    };
    for (const auto & c : cases) {
        EXPECT_FALSE(lm.prefill(c.data, c.n, c.start)) << c.what;
        EXPECT_EQ(lm.n_outputs, 3) << c.what;
    }
    EXPECT_EQ(lm.position_count(), 3);
    EXPECT_FALSE(lm.decode_step(nullptr, 3));
    EXPECT_FALSE(lm.decode_step(x.data(), 8192));
    // The context still works.
    EXPECT_TRUE(lm.decode_step(x.data(), 3));
}

TEST(BaseLMLifecycle, FailedLoadAndRepeatedFreeAreHarmless) {
    MiniCPMLM lm;
    lm.free();
    EXPECT_FALSE(lm.load(testdata("no-such-file.bin"), 0));
    EXPECT_EQ(lm.model, nullptr);
    EXPECT_EQ(lm.context, nullptr);
    EXPECT_TRUE(lm.all_embeddings().empty());
    EXPECT_TRUE(lm.last_embedding().empty());
    EXPECT_FALSE(lm.prefill(nullptr, 1, 0));
    ASSERT_TRUE(lm.load(testdata("base.bin"), 0));
    // A second load replaces the first model and its context together; one
    // that fails leaves nothing behind, not a context of the freed model.
    ASSERT_TRUE(lm.load(testdata("base-f16.bin"), 0));
    const std::vector<float> x(size_t(3) * lm.n_embd, 0.1f);
    EXPECT_TRUE(lm.prefill(x.data(), 3, 0));
    EXPECT_EQ(lm.position_count(), 3);
    // The failed load has a working model to drop, so null pointers here show that the old one
    // went too.
    EXPECT_FALSE(lm.load(testdata("no-such-file.bin"), 0));
    EXPECT_EQ(lm.model, nullptr);
    EXPECT_EQ(lm.context, nullptr);
    EXPECT_EQ(lm.batch_capacity, 0);
    ASSERT_TRUE(lm.load(testdata("base.bin"), 0));
    lm.free();
    lm.free();
    EXPECT_EQ(lm.n_vocab, 0);
    EXPECT_EQ(lm.vocab, nullptr);
    EXPECT_EQ(lm.batch_capacity, 0);
}
