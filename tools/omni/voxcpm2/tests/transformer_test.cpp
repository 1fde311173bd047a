/*
 * Checks the transformer stack that the speech components share, mostly on small generated model
 * files. The forward tests build a graph in a TestGraph, compute it on the test backend and
 * compare the values read back with plain-loop results or with written-out expectations. The
 * loader tests fill a weight store with one tensor prefix, call load_weights on it and look at the
 * config, the weights or the captured log lines. The last test covers the dimensions that the
 * key/value cache accepts.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "residual_lm.h"
#include "test_support.h"
#include "voxcpm2_localenc.h"
#include "voxcpm2_transformer.h"
#include "voxcpm2_weight_store.h"

namespace {

// The local encoder's stack: 16 query heads over 2 key/value heads, head width
// 8, rotary with the file's LongRoPE factors.
TEST(TransformerStack, ForwardMatchesPlainLoopReference) {
    LocEncModel enc;
    ASSERT_TRUE(enc.load(model_path("sound.bin"), test_backend()));
    const VoxCPM2TransformerConfig & cfg = enc.config.transformer;
    ASSERT_EQ(cfg.n_heads, 16);
    ASSERT_EQ(cfg.n_kv_heads, 2);
    ASSERT_EQ(cfg.head_dim, 8);
    // The reference below is given the factors of the same file, so a model without them would
    // leave the scaled rotary path untested.
    ASSERT_NE(enc.weights.rope_factors, nullptr);
    const int n = 5;
    // One input serves both cases, so they differ only in positions and mask.
    const std::vector<float> x = random_vector(static_cast<size_t>(cfg.hidden_size) * n, 11);

    struct Case {
        const char * name;
        std::vector<int> positions;  // empty: the default 0..n-1
        bool causal;
    };
    // The second case uses positions that are out of order and far apart. An implementation that
    // took the column index instead of the given position would pass the first case and fail this
    // one.
    const Case cases[] = {
        {"default positions", {}, false},
        {"given positions, causal mask", {3, 0, 70, 2, 900}, true},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        TestGraph g;
        ggml_tensor * in = g.input({cfg.hidden_size, n});
        g.set(in, x);
        ggml_tensor * pos = nullptr;
        std::vector<int> positions = c.positions;
        if (!positions.empty()) {
            pos = g.input({n}, GGML_TYPE_I32);
        } else {
            // The graph gets no position tensor in this case, but the reference needs the values,
            // so the default 0, 1, 2, 3, 4 is written out for it.
            for (int i = 0; i < n; ++i) {
                positions.push_back(i);
            }
        }
        std::vector<float> mask;
        ggml_tensor * mask_t = nullptr;
        if (c.causal) {
            // The mask has n keys per row and 256 rows, more than the n rows in use. Everything
            // starts blocked, then row i opens keys 0 to i. With n = 5, row 2 opens entries 10, 11
            // and 12 and leaves 13 and 14 at minus infinity.
            mask.assign(static_cast<size_t>(n) * 256, -INFINITY);
            for (int i = 0; i < n; ++i) {
                for (int j = 0; j <= i; ++j) {
                    mask[static_cast<size_t>(i) * n + j] = 0.0f;
                }
            }
            mask_t = g.input({n, 256});
            g.set(mask_t, mask);
        }
        ggml_tensor * out = VoxCPM2Transformer::forward(g.ctx(), cfg, enc.weights, in, pos, mask_t);
        // TestGraph::set takes only floats, so the integer positions are uploaded in the
        // before_compute callback. That runs after allocation, when the tensor has memory to write
        // to.
        ASSERT_TRUE(g.compute({out}, {}, [&] {
            if (pos) {
                ggml_backend_tensor_set(pos, c.positions.data(), 0, n * sizeof(int32_t));
            }
        }));
        const std::vector<float> ref =
            reference_stack(cfg, enc.weights, enc.rope_factors, x, n, positions, c.causal ? &mask : nullptr);
        // The bound is on the largest absolute difference over all output values, so a single
        // wrong column is enough to fail.
        EXPECT_LT(max_abs_diff(TestGraph::read(out), ref), 2e-4f);
    }
}

// Two branches of three columns are laid side by side: positions restart at 0 for the second
// branch, and a column may attend only within its own branch. The mask has 6 keys and a fixed 256
// rows, of which the six in use are checked.
TEST(TransformerStack, BranchPositionsAndMask) {
    TestGraph g(16u << 20);
    ggml_tensor * pos = VoxCPM2Transformer::branch_positions(g.ctx(), 3);
    ggml_tensor * mask = VoxCPM2Transformer::branch_mask(g.ctx(), 3);
    ASSERT_TRUE(g.compute({pos, mask}));
    EXPECT_EQ(TestGraph::read(pos), (std::vector<float>{0, 1, 2, 0, 1, 2}));
    ASSERT_EQ(mask->type, GGML_TYPE_F16);
    ASSERT_EQ(mask->ne[0], 6);
    ASSERT_EQ(mask->ne[1], 256);
    const std::vector<float> m = TestGraph::read(mask);
    for (int row = 0; row < 6; ++row) {
        for (int key = 0; key < 6; ++key) {
            // True when row and key are in the same half. Row 1 with key 4 gives true == false, so
            // that entry must be minus infinity; row 4 with key 5 gives false == false, so it must
            // be 0.
            const bool same = (row < 3) == (key < 3);
            const float v = m[static_cast<size_t>(row) * 6 + key];
            if (same) {
                EXPECT_EQ(v, 0.0f) << row << "," << key;
            } else {
                EXPECT_TRUE(std::isinf(v) && v < 0) << row << "," << key << " " << v;
            }
        }
    }
}

// A positive n_layer is a request for that many blocks, while zero or a negative value means the
// blocks in the store are counted. The file has two, so preset 1 loads one and presets 0 and -3
// load both. The widths in the config must come out the same for all three.
TEST(TransformerStack, LayerCountPresetOrCounted) {
    VoxCPM2GGUFWeightStore store;
    ASSERT_TRUE(store.load(model_path("sound.bin"), test_backend(), {"locenc."}));
    EXPECT_EQ(VoxCPM2Transformer::count_layers(store, "locenc"), 2);
    const struct {
        int preset;
        size_t loaded;
    } cases[] = {{1, 1}, {0, 2}, {-3, 2}};
    for (const auto & c : cases) {
        VoxCPM2TransformerConfig cfg;
        cfg.n_layer = c.preset;
        VoxCPM2TransformerWeights w;
        ASSERT_TRUE(VoxCPM2Transformer::load_weights(store, "locenc", cfg, w)) << c.preset;
        EXPECT_EQ(w.layers.size(), c.loaded);
        EXPECT_EQ(cfg.hidden_size, 128);
        EXPECT_EQ(cfg.head_dim, 8);
        EXPECT_EQ(cfg.intermediate_size, 56);
    }
}

// One broken file and the prefix to load from it. Each string in logged must appear in the
// captured text, and none in not_logged may.
struct LoadFailure {
    const char * file;
    const char * prefix;
    std::vector<std::string> logged;
    std::vector<std::string> not_logged;
};

// The first case expects two missing tensors of block 0 to be named by a single load, so the
// loader may not stop at the first one.
TEST(TransformerStack, LoaderFailures) {
    const LoadFailure cases[] = {
        {"locdit_missing_tensors.bin",
         "locdit",
         {"VoxCPM2Transformer: missing tensor locdit.blk.0.attn_k.weight",
          "VoxCPM2Transformer: missing tensor locdit.blk.0.ffn_up.weight"},
         {"locdit.blk.1.attn_q.weight"}},
        {"residual_bad_attn_k.bin", "residual_lm", {"invalid attention projection shapes for residual_lm"}, {}},
        // Later blocks are checked like the first.
        {"locenc_bad_later_block.bin", "locenc", {"FFN down projection shape mismatch for locenc"}, {}},
        {"sound.bin", "nothing", {"VoxCPM2Transformer: no nothing.blk.* layers found"}, {}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.file);
        VoxCPM2GGUFWeightStore store;
        // A store refuses to load when no tensor matches its prefix. The "nothing" case therefore
        // loads "locenc." tensors, so that the failure comes from the transformer loader and not
        // from the store.
        ASSERT_TRUE(store.load(model_path(c.file), test_backend(), {std::string(c.prefix) == "nothing" ? "locenc." : std::string(c.prefix) + "."}));
        // Created after the store has loaded, so the text holds only what load_weights logs.
        LogCapture log;
        VoxCPM2TransformerConfig cfg;
        cfg.n_layer = 0;
        VoxCPM2TransformerWeights w;
        EXPECT_FALSE(VoxCPM2Transformer::load_weights(store, c.prefix, cfg, w));
        const std::string text = log.text();
        for (const auto & s : c.logged) {
            EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
        }
        for (const auto & s : c.not_logged) {
            EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << text;
        }
    }
}

// With the norm stored as output_norm, final_norm must still be set. Comparing pointers shows that
// it is the store's own tensor and not a copy.
TEST(TransformerStack, OutputNormIsTheFallbackName) {
    VoxCPM2GGUFWeightStore store;
    ASSERT_TRUE(store.load(model_path("locenc_output_norm.bin"), test_backend(), {"locenc."}));
    VoxCPM2TransformerConfig cfg;
    VoxCPM2TransformerWeights w;
    cfg.n_layer = 0;
    ASSERT_TRUE(VoxCPM2Transformer::load_weights(store, "locenc", cfg, w));
    EXPECT_EQ(w.final_norm, store.get_tensor("locenc.output_norm.weight"));
}

// Factors stored in the file win, six of them in this one. Without the key the loader logs a line
// and returns its built-in table of 64 values, whose first and last entries are compared exactly.
TEST(TransformerStack, RopeFactorsFromFileOrTable) {
    VoxCPM2GGUFWeightStore with_key;
    ASSERT_TRUE(with_key.load(model_path("sound.bin"), test_backend(), {"locenc."}));
    EXPECT_EQ(VoxCPM2Transformer::load_rope_factors(with_key).size(), 6u);

    VoxCPM2GGUFWeightStore without;
    ASSERT_TRUE(without.load(model_path("no_rope_factors.bin"), test_backend(), {"locenc."}));
    LogCapture log;
    const std::vector<float> table = VoxCPM2Transformer::load_rope_factors(without);
    EXPECT_TRUE(log.contains("VoxCPM2Transformer: using hardcoded rope factors (not found in GGUF)"));
    ASSERT_EQ(table.size(), 64u);
    EXPECT_EQ(table[0], 0.9977997f);
    EXPECT_EQ(table[63], 31.023924f);
}

// A null backend, a zero count and a negative size must each be refused. The same object is then
// initialised with good values, so a refusal must not leave it unusable.
TEST(TransformerStack, CacheRefusesBadDimensions) {
    VoxCPM2KVCache cache;
    EXPECT_FALSE(cache.init(2, 2, 16, 8, nullptr));
    EXPECT_FALSE(cache.init(0, 2, 16, 8, test_backend()));
    EXPECT_FALSE(cache.init(2, 2, 16, -1, test_backend()));
    ASSERT_TRUE(cache.init(2, 2, 16, 8, test_backend()));
    EXPECT_EQ(cache.k.size(), 2u);
    EXPECT_EQ(cache.k[0]->ne[2], 16);
}

}  // namespace
