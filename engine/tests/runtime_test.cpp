/*
 * Checks how the runtime loads, what a failed, released or repeated init leaves behind, and how
 * text entry points refuse work. Cases that vary the model files or the load flags build their own
 * VoxCPM2Runtime, while the RuntimeTokenize case shares the one LoadedRuntime holds for its suite.
 * Refusals are checked both by the return value and by the exact text in last_error, so rewording
 * a message in the runtime breaks these cases.
 */
#include "runtime_support.h"

TEST(RuntimeInit, FailsWithTheStepThatFailed) {
    struct Case { const char * what; std::string base; std::string sound; std::string error; };
    const Case cases[] = {
        {"missing base.bin", testdata("no-such-file.bin"), testdata("sound.bin"), "failed to initialize BaseLM"},
        {"missing sound.bin", testdata("base.bin"), testdata("no-such-file.bin"), "failed to initialize FSQ"},
        {"base.bin as sound.bin", testdata("base.bin"), testdata("base.bin"), "failed to initialize FSQ"},
        {"NaN embedding scale", testdata("base-nan-scale.bin"), testdata("sound.bin"),
         "invalid embedding_scale metadata (nan)"},
        {"infinite embedding scale", testdata("base-inf-scale.bin"), testdata("sound.bin"),
         "invalid embedding_scale metadata (inf)"},
        {"zero embedding scale", testdata("base-zero-scale.bin"), testdata("sound.bin"),
         "invalid embedding_scale metadata (0)"},
        {"negative embedding scale", testdata("base-negative-scale.bin"), testdata("sound.bin"),
         "invalid embedding_scale metadata (-2)"},
        // A base model of another width than the speech components.
        {"mismatched base.bin", testdata("base-narrow.bin"), testdata("sound.bin"),
         "model components do not fit together: language model width: the base model is 64 but the projections is 96"},
    };
    for (const auto & c : cases) {
        // A fresh runtime for each case, so no state or message of the previous case can satisfy
        // the checks.
        VoxCPM2Runtime rt;
        EXPECT_FALSE(rt.init(c.base, c.sound, 0, false)) << c.what;
        EXPECT_EQ(rt.last_error, c.error) << c.what;
        EXPECT_FALSE(rt.initialized) << c.what;
        // This call must replace the init error with its own message, so the comparison with
        // c.error has to come before it.
        EXPECT_FALSE(rt.prefill_tokens({5, 6})) << c.what;
        EXPECT_EQ(rt.last_error, "runtime is not initialized") << c.what;
    }
}

// A scale that is absent or not a number gets the default and init succeeds; a numeric scale that
// is NaN, infinite, zero or negative makes init fail in the case above.
TEST(RuntimeInit, MissingOrMistypedScaleFallsBackToTwelve) {
    for (const char * file : {"base-no-scale.bin", "base-string-scale.bin"}) {
        VoxCPM2Runtime rt;
        ASSERT_TRUE(rt.init(testdata(file), testdata("sound.bin"), 0, false)) << file << ": " << rt.last_error;
        EXPECT_EQ(rt.embedding_scale, 12.0f) << file;
    }
}

TEST(RuntimeInit, ProcessorOnlyLoadHasNoProcessorCopy) {
    // ggml knows no graphics device in the processor build: with or without
    // use_gpu the components run on the processor and no second copy of the
    // audio VAE exists, whatever sound_on_processor says.
    for (bool use_gpu : {true, false}) {
        VoxCPM2Runtime rt;
        // Set before init, so the load could act on it if it mattered in this build.
        rt.sound_on_processor = true;
        ASSERT_TRUE(rt.init(testdata("base.bin"), testdata("sound.bin"), 0, use_gpu)) << rt.last_error;
        EXPECT_EQ(rt.processor_backend, nullptr) << use_gpu;
        EXPECT_EQ(rt.audio_vae.shared_source, nullptr) << use_gpu;
        // A null backend must end the test here, because the next line hands the pointer to ggml.
        ASSERT_NE(rt.component_backend, nullptr);
        EXPECT_EQ(ggml_backend_dev_type(ggml_backend_get_device(rt.component_backend)), GGML_BACKEND_DEVICE_TYPE_CPU);
        EXPECT_TRUE(rt.initialized);
        EXPECT_FALSE(rt.prefilled);
        EXPECT_EQ(rt.position, 0u);
        EXPECT_EQ(rt.audio_vae.config.effective_out_rate(), 48000);
        EXPECT_EQ(rt.cfm_config.cfg, rt.locdit.config.cfg_rate);
    }
}

// Covers release on a runtime that was never initialized, then init over a runtime that has
// already decoded, then release of a loaded one.
TEST(RuntimeInit, ReleaseKeepsRngAndLastErrorAndAllowsASecondInit) {
    VoxCPM2Runtime rt;
    rt.rng.seed(77);
    rt.last_error = "earlier";
    rt.release();
    EXPECT_EQ(rt.last_error, "earlier");
    // The first draw of a new generator with seed 77 equals the runtime's next draw only if
    // release neither reseeded nor advanced rng.
    std::mt19937 expect(77);
    EXPECT_EQ(rt.rng(), expect());

    ASSERT_TRUE(rt.init(testdata("base.bin"), testdata("sound.bin"), 0, false));
    ASSERT_TRUE(rt.prefill_tokens({5, 6, 101}));
    // A real decode step gives the first load working state; without it the checks that the second
    // init dropped the graph and the pool would prove little.
    const auto first = rt.decode_step([] { DecodeParams p; p.timesteps = 3; p.seed = 9; return p; }());
    ASSERT_FALSE(first.latent_patch.empty()) << rt.last_error;
    // No release comes in between: init itself has to clear the old state. The F16 file makes the
    // swap visible through token_table.type.
    ASSERT_TRUE(rt.init(testdata("base-f16.bin"), testdata("sound.bin"), 0, false)) << rt.last_error;
    EXPECT_EQ(rt.front_half_graph, nullptr);
    EXPECT_TRUE(rt.output_pool.empty());
    EXPECT_EQ(rt.token_table.type, GGML_TYPE_F16);
    rt.release();
    EXPECT_FALSE(rt.initialized);
    EXPECT_EQ(rt.base_lm.model, nullptr);
}

// Two different reasons with two messages: a runtime that was never initialized, and one that
// loaded but whose base model carries no usable tokenizer.
TEST(RuntimeTokenizer, UnavailableWithoutTokenizerOrInit) {
    VoxCPM2Runtime idle;
    EXPECT_TRUE(idle.tokenize("hello", false, true).empty());
    EXPECT_EQ(idle.last_error, "runtime is not initialized");

    VoxCPM2Runtime rt;
    ASSERT_TRUE(rt.init(testdata("base-no-tokenizer.bin"), testdata("sound.bin"), 0, false)) << rt.last_error;
    EXPECT_FALSE(rt.tokenizer_enabled);
    EXPECT_TRUE(rt.tokenize("hello", false, true).empty());
    const std::string unavailable =
        "text tokenization is unavailable; re-export BaseLM GGUF with tokenizer.json metadata";
    EXPECT_EQ(rt.last_error, unavailable);
    EXPECT_FALSE(rt.prefill_text("hello", "", {}, true));
    EXPECT_EQ(rt.last_error, unavailable);
    EXPECT_TRUE(rt.generate("hello", DecodeParams{}).empty());
    EXPECT_EQ(rt.last_error, unavailable);
    // Token ids still work.
    EXPECT_TRUE(rt.prefill_tokens({5, 6}));
}

class RuntimeTokenize : public LoadedRuntime {};

// The leading space joins the first character as a boundary mark. That piece is followed by
// another ideograph, so it is rewritten to the mark and the bare character; with 人 and the special
// token this makes 1 + 1 + 1 + 1 = 4 ids.
TEST_F(RuntimeTokenize, RewritesIdeographsAndKeepsSpecialTokens) {
    EXPECT_TRUE(rt->tokenizer_enabled);
    EXPECT_EQ(rt->cjk_split.size(), 2u);
    EXPECT_EQ(rt->cjk_prefix.size(), 1u);
    const auto ids = rt->tokenize(" 大人<|audio_start|>", false, true);
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(std::string(llama_vocab_get_text(rt->base_lm.vocab, ids[0])), "\xE2\x96\x81");
    EXPECT_EQ(std::string(llama_vocab_get_text(rt->base_lm.vocab, ids[1])), "大");
    EXPECT_EQ(ids[3], kAudioStartToken);
    // Empty text is a valid request for tokenize, which returns no ids and no error, but
    // prefill_text refuses it because there is nothing to feed the model.
    EXPECT_TRUE(rt->tokenize("", false, true).empty());
    EXPECT_TRUE(rt->last_error.empty());
    EXPECT_FALSE(rt->prefill_text("", "", {}, true));
    EXPECT_EQ(rt->last_error, "text tokenization produced no tokens");
}
