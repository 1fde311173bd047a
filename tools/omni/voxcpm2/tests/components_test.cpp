/*
 * Checks the parts that connect the larger models: the projections between hidden sizes, the stop
 * predictor, and the width check across all components. Projection and stop outputs come from ggml
 * graphs and are compared with reference_linear applied to the same loaded weights, so a wrong
 * order of inputs or a missing bias shows up as a numeric difference. The width check loads a full
 * set of components from chosen files and looks for the name of the mismatch in the returned text.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "residual_lm.h"
#include "test_support.h"
#include "voxcpm2_audiovae.h"
#include "voxcpm2_components.h"
#include "voxcpm2_fsq.h"
#include "voxcpm2_localenc.h"
#include "voxcpm2_locdit.h"

namespace {

TEST(Projections, ConditionAndFusionWithResidualFusion) {
    VoxCPM2Projections p;
    ASSERT_TRUE(p.load(model_path("sound.bin"), test_backend()));
    ASSERT_EQ(p.config.lm_hidden_size, 96);
    ASSERT_EQ(p.config.dit_hidden_size, 128);
    ASSERT_TRUE(p.has_res_fusion());
    const int lm = 96, dit = 128, n = 2;
    const std::vector<float> a = random_vector(lm * n, 1), b = random_vector(lm * n, 2);
    TestGraph g;
    ggml_tensor * ta = g.input({lm, n});
    ggml_tensor * tb = g.input({lm, n});
    ggml_tensor * te = g.input({dit, n});
    g.set(ta, a);
    g.set(tb, b);
    const std::vector<float> e = random_vector(dit * n, 3);
    g.set(te, e);
    ggml_tensor * mu = p.compute_mu(g.ctx(), ta, tb);
    ggml_tensor * fused = p.fuse(g.ctx(), ta, tb);
    ggml_tensor * up = p.enc_to_lm(g.ctx(), te);
    ASSERT_TRUE(g.compute({mu, fused, up}));
    // With residual fusion the condition keeps both projections side by side, 2 * 128 = 256 values
    // per column.
    ASSERT_EQ(mu->ne[0], 2 * dit);

    const std::vector<float> ra = reference_linear(p.weights.lm_to_dit_proj.weight, p.weights.lm_to_dit_proj.bias, a, n);
    const std::vector<float> rb = reference_linear(p.weights.res_to_dit_proj.weight, p.weights.res_to_dit_proj.bias, b, n);
    std::vector<float> joined;
    // The join is made column by column, language model part first. Appending all of ra and then
    // all of rb would match only for n = 1, which is why the test uses two columns.
    for (int c = 0; c < n; ++c) {
        joined.insert(joined.end(), ra.begin() + c * dit, ra.begin() + (c + 1) * dit);
        joined.insert(joined.end(), rb.begin() + c * dit, rb.begin() + (c + 1) * dit);
    }
    EXPECT_LT(max_abs_diff(TestGraph::read(mu), joined), 1e-4f);

    // Fusion also joins its inputs within each column, before the projection, so its weight takes
    // 2 * 96 = 192 values and the order of a and b matters.
    std::vector<float> ab;
    for (int c = 0; c < n; ++c) {
        ab.insert(ab.end(), a.begin() + c * lm, a.begin() + (c + 1) * lm);
        ab.insert(ab.end(), b.begin() + c * lm, b.begin() + (c + 1) * lm);
    }
    EXPECT_LT(max_abs_diff(TestGraph::read(fused),
                           reference_linear(p.weights.res_fusion_proj.weight, p.weights.res_fusion_proj.bias, ab, n)),
              1e-4f);
    EXPECT_LT(max_abs_diff(TestGraph::read(up),
                           reference_linear(p.weights.enc_to_lm_proj.weight, p.weights.enc_to_lm_proj.bias, e, n)),
              1e-4f);
}

// Without the fusion weights both paths fall back to sums: compute_mu adds the two projected
// vectors and stays 128 wide, and fuse adds the raw inputs with no projection.
TEST(Projections, WithoutResidualFusionTheyAdd) {
    VoxCPM2Projections p;
    ASSERT_TRUE(p.load(model_path("no_res_fusion.bin"), test_backend()));
    ASSERT_FALSE(p.has_res_fusion());
    const int lm = 96, dit = 128;
    const std::vector<float> a = random_vector(lm, 4), b = random_vector(lm, 5);
    TestGraph g;
    ggml_tensor * ta = g.input({lm, 1});
    ggml_tensor * tb = g.input({lm, 1});
    g.set(ta, a);
    g.set(tb, b);
    ggml_tensor * mu = p.compute_mu(g.ctx(), ta, tb);
    ggml_tensor * fused = p.fuse(g.ctx(), ta, tb);
    ASSERT_TRUE(g.compute({mu, fused}));
    ASSERT_EQ(mu->ne[0], dit);
    std::vector<float> sum = reference_linear(p.weights.lm_to_dit_proj.weight, p.weights.lm_to_dit_proj.bias, a, 1);
    const std::vector<float> rb = reference_linear(p.weights.res_to_dit_proj.weight, p.weights.res_to_dit_proj.bias, b, 1);
    for (size_t i = 0; i < sum.size(); ++i) {
        sum[i] += rb[i];
    }
    EXPECT_LT(max_abs_diff(TestGraph::read(mu), sum), 1e-4f);
    std::vector<float> ab = a;
    for (size_t i = 0; i < ab.size(); ++i) {
        ab[i] += b[i];
    }
    // A plain addition has almost no rounding error, so the limit is tighter than for the
    // projected values.
    EXPECT_LT(max_abs_diff(TestGraph::read(fused), ab), 1e-6f);
}

TEST(Projections, LoadFailures) {
    VoxCPM2Projections p;
    {
        LogCapture log;
        EXPECT_FALSE(p.load(model_path("res_fusion_no_bias.bin"), test_backend()));
        EXPECT_TRUE(log.contains("VoxCPM2Projections.res_fusion_proj: missing weight or bias tensor"));
        // A tensor missing from one projection must also clear the others and restore the default
        // configuration, so that no partly loaded set remains.
        EXPECT_EQ(p.weights.enc_to_lm_proj.weight, nullptr);
        EXPECT_EQ(p.config.lm_hidden_size, 2048);
    }
    LogCapture log;
    EXPECT_FALSE(p.load(model_path("sound.bin"), nullptr));
    EXPECT_TRUE(log.contains("VoxCPM2Projections: backend is null"));
}

TEST(StopPredictor, LogitsAndDecision) {
    StopTokenPredictor stop;
    LogCapture log;
    ASSERT_TRUE(stop.load(model_path("sound.bin"), test_backend()));
    EXPECT_TRUE(log.contains("StopTokenPredictor: loaded hidden=96 classes=2"));
    const std::vector<float> x = random_vector(96 * 2, 9);
    TestGraph g;
    ggml_tensor * in = g.input({96, 2});
    g.set(in, x);
    ggml_tensor * logits = stop.stop_logits(g.ctx(), in);
    ASSERT_TRUE(g.compute({logits}));
    std::vector<float> h = reference_linear(stop.linear1_weight, stop.linear1_bias, x, 2);
    for (float & v : h) {
        // The activation between the layers is v times the sigmoid of v; for v = 1 that is 1 /
        // 1.36788 = 0.731.
        v = v / (1.0f + std::exp(-v));
    }
    // The second layer has no bias, hence the null argument.
    EXPECT_LT(max_abs_diff(TestGraph::read(logits), reference_linear(stop.linear2_weight, nullptr, h, 2)), 1e-4f);

    // Stopping needs class 1 to be strictly greater than class 0. A tie goes on, a single logit
    // can never stop, and a third class is ignored even at 9.
    const struct {
        std::vector<float> logits;
        bool stop;
    } decisions[] = {{{0.0f, 1.0f}, true}, {{1.0f, 1.0f}, false}, {{2.0f, 1.0f}, false}, {{5.0f}, false},
                     {{0.0f, 1.0f, 9.0f}, true}, {{0.0f, -1.0f, 9.0f}, false}};
    for (const auto & d : decisions) {
        EXPECT_EQ(StopTokenPredictor::should_stop(d.logits.data(), static_cast<int>(d.logits.size())), d.stop);
    }
}

// The class count comes from the file rather than being fixed at 2; should_stop still looks at the
// first two classes only.
TEST(StopPredictor, ThreeClassHeadLoads) {
    StopTokenPredictor stop;
    ASSERT_TRUE(stop.load(model_path("stop_3class.bin"), test_backend()));
    EXPECT_EQ(stop.num_classes, 3);
}

}  // namespace

namespace {

// One full set of components. Only the files for locdit and the projections vary, because the
// cases below mismatch just those two; the rest come from sound.bin.
struct Loaded {
    LocEncModel locenc;
    LocDiTModel locdit;
    VoxCPM2Projections projections;
    StopTokenPredictor stop;
    FSQModule fsq;
    VoxCPM2ResidualLM residual;
    AudioVAEModel vae;

    bool load(const std::string & dit_file, const std::string & proj_file) {
        ggml_backend_t b = test_backend();
        const std::string sound = model_path("sound.bin");
        // The chain stops at the first load that fails, so the later components then stay
        // unloaded.
        return locenc.load(sound, b) && locdit.load(model_path(dit_file), b) &&
               projections.load(model_path(proj_file), b) && stop.load(sound, b) && fsq.load(sound, b) &&
               residual.load(sound, b) && vae.load(sound, b);
    }
};

TEST(ComponentWidths, MismatchesAreNamedBeforeAnyGraph) {
    const struct {
        const char * dit;
        const char * proj;
        // Hidden size of the base language model; 0 means unknown and skips that comparison.
        int base;
        const char * problem;  // empty: fits
    } cases[] = {
        {"sound.bin", "sound.bin", 96, ""},
        {"sound.bin", "sound.bin", 0, ""},
        {"model_v1.bin", "no_res_fusion.bin", 96, ""},
        {"sound.bin", "sound.bin", 128, "language model width: the base model is 128 but the projections is 96"},
        {"model_v1.bin", "sound.bin", 96, "takes one condition vector but the projections make two"},
    };
    for (const auto & c : cases) {
        Loaded m;
        ASSERT_TRUE(m.load(c.dit, c.proj));
        const std::string problem = voxcpm2_check_component_widths(m.locenc, m.locdit, m.projections, m.stop, m.fsq,
                                                                   m.residual, m.vae, c.base);
        if (*c.problem) {
            // Looks for a part of the text only, so that the message may say more around it.
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        } else {
            EXPECT_EQ(problem, "");
        }
    }
    Loaded m;
    ASSERT_TRUE(m.load("sound.bin", "sound.bin"));
    // Changing the configuration after loading is enough to cause a mismatch, since the check
    // reads the configured width. The base size of 0 keeps the language model comparison out of
    // the way.
    m.vae.config.latent_dim = 7;
    EXPECT_NE(voxcpm2_check_component_widths(m.locenc, m.locdit, m.projections, m.stop, m.fsq, m.residual, m.vae, 0)
                  .find("latent width: the audio VAE is 7"),
              std::string::npos);
}

}  // namespace
