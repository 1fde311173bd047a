/*
 * Checks how a sequence is laid out, prefilled and then extended patch by patch. The builders turn
 * tokens and latent patches into PrefillInputs; prefill runs them and sets position, the two
 * hidden states and prev_patch; each good decode step then adds one patch to output_pool and moves
 * position on by one. The prefilled flag guards stepping. An input refused before the base model
 * is involved keeps the current sequence, while a failure in the base model drops it and calls for
 * a new prefill. The tests share one runtime, so each test that steps prefills first.
 */
#include "runtime_support.h"

class RuntimeSequence : public LoadedRuntime {};

TEST_F(RuntimeSequence, BuildersLayOutReferenceAndPromptSequences) {
    const size_t W = size_t(rt->patch_floats());
    const LatentFeatures f = patches(2);
    struct Case {
        const char * what;
        // Chooses the builder: true for build_prompt_sequence, false for build_reference_sequence.
        bool prompt;
        std::vector<int32_t> tokens;
        bool add_start;
        std::vector<int32_t> ids;
        std::vector<int32_t> feat_mask;
    };
    // A reference goes in front of the text, between 103 and 104; a prompt's patches follow the
    // text and its 101. Each patch takes one position with placeholder id 0 and feat_mask 1. 101
    // is added only when asked for and not already the last token, so {5, 101} does not end in two
    // of them.
    const Case cases[] = {
        {"reference", false, {5, 6}, true, {103, 0, 0, 104, 5, 6, 101}, {0, 1, 1, 0, 0, 0, 0}},
        {"reference without audio start", false, {5, 6}, false, {103, 0, 0, 104, 5, 6}, {0, 1, 1, 0, 0, 0}},
        {"reference already ending in 101", false, {5, 101}, true, {103, 0, 0, 104, 5, 101}, {0, 1, 1, 0, 0, 0}},
        {"prompt", true, {5, 6}, true, {5, 6, 101, 0, 0}, {0, 0, 0, 1, 1}},
        {"prompt already ending in 101", true, {101}, true, {101, 0, 0}, {0, 1, 1}},
    };
    for (const auto & c : cases) {
        PrefillInputs in;
        ASSERT_TRUE(c.prompt ? rt->build_prompt_sequence(c.tokens, f, c.add_start, in)
                             : rt->build_reference_sequence(c.tokens, f, c.add_start, in))
            << c.what << ": " << rt->last_error;
        EXPECT_EQ(in.token_ids, c.ids) << c.what;
        EXPECT_EQ(in.feat_mask, c.feat_mask) << c.what;
        ASSERT_EQ(in.text_mask.size(), c.ids.size()) << c.what;
        ASSERT_EQ(in.audio_feat.size(), c.ids.size() * W) << c.what;
        // Index of the next unused patch. It moves only at positions with feat_mask 1, so the
        // check also proves that patches keep their order.
        int patch = 0;
        for (size_t i = 0; i < c.ids.size(); ++i) {
            EXPECT_EQ(in.text_mask[i], c.feat_mask[i] ? 0 : 1) << c.what << " at " << i;
            // audio_feat holds W floats for every position, text included, where they are zero.
            // Position i therefore starts at i * W, no matter how many patches came before it.
            const std::vector<float> got(in.audio_feat.begin() + i * W, in.audio_feat.begin() + (i + 1) * W);
            const std::vector<float> want = c.feat_mask[i]
                ? std::vector<float>(f.begin() + patch * W, f.begin() + (patch + 1) * W)
                : std::vector<float>(W, 0.0f);
            EXPECT_EQ(got, want) << c.what << " at " << i;
            patch += c.feat_mask[i];
        }
    }
}

TEST_F(RuntimeSequence, BuildersRefuseBadInputs) {
    const LatentFeatures whole = patches(1);
    LatentFeatures ragged = patches(1);
    // One float more than a whole patch, so the size is no longer a multiple of patch_floats.
    ragged.push_back(1.0f);
    struct Case { bool prompt; std::vector<int32_t> tokens; LatentFeatures f; const char * error; };
    const Case cases[] = {
        {false, {}, whole, "text tokenization produced no tokens"},
        {false, {5}, {}, "reference features must contain whole VoxCPM2 latent patches"},
        {false, {5}, ragged, "reference features must contain whole VoxCPM2 latent patches"},
        {true, {5}, {}, "prompt features must contain whole VoxCPM2 latent patches"},
        {true, {5}, ragged, "prompt features must contain whole VoxCPM2 latent patches"},
    };
    for (const auto & c : cases) {
        PrefillInputs in;
        // Leftover content shows that a refusing builder empties its output, so a caller cannot
        // prefill a stale sequence by mistake.
        in.token_ids = {1};
        EXPECT_FALSE(c.prompt ? rt->build_prompt_sequence(c.tokens, c.f, true, in)
                              : rt->build_reference_sequence(c.tokens, c.f, true, in));
        EXPECT_EQ(rt->last_error, c.error);
        EXPECT_TRUE(in.token_ids.empty());
    }
}

TEST_F(RuntimeSequence, PrefillStateFollowsTheSequenceEnd) {
    const size_t W = size_t(rt->patch_floats());
    const size_t H = size_t(rt->hidden_size());
    const LatentFeatures f = patches(3);
    struct Case { const char * what; bool prompt; bool ends_with_patch; size_t n; };
    // The reference has 3 patches, 2 markers, 2 tokens and one audio start, 8 positions in all;
    // the prompt has 2 tokens, one audio start and 3 patches, which makes 6.
    for (const Case & c : {Case{"reference", false, false, 3 + 2 + 2 + 1}, Case{"prompt", true, true, 2 + 1 + 3}}) {
        PrefillInputs in;
        ASSERT_TRUE(c.prompt ? rt->build_prompt_sequence({5, 6}, f, true, in)
                             : rt->build_reference_sequence({5, 6}, f, true, in));
        ASSERT_TRUE(rt->prefill(in)) << c.what << ": " << rt->last_error;
        EXPECT_TRUE(rt->prefilled);
        EXPECT_EQ(rt->position, c.n) << c.what;
        // The runtime's counter and the base model's own must agree, because the next step is
        // written at rt->position.
        EXPECT_EQ(rt->base_lm.position_count(), int(c.n)) << c.what;
        EXPECT_EQ(rt->lm_hidden.size(), H);
        EXPECT_EQ(rt->residual_hidden.size(), H);
        EXPECT_TRUE(rt->output_pool.empty());
        const std::vector<float> last(f.end() - W, f.end());
        // prev_patch conditions the next step. It is the final patch only when the sequence ends
        // in audio; after text it is zeros, even though the reference holds patches earlier on.
        EXPECT_EQ(rt->prev_patch, c.ends_with_patch ? last : std::vector<float>(W, 0.0f)) << c.what;
    }
}

// A patch position takes the audio projection whatever its text mask says.
TEST_F(RuntimeSequence, PatchPositionIgnoresItsTextMask) {
    const LatentFeatures one = patches(1);
    PrefillInputs in;
    in.token_ids = {5, 0};
    in.text_mask = {1, 1};
    in.feat_mask = {0, 1};
    // The text position needs its row of zeros too, otherwise the patch would be read as belonging
    // to position 0.
    in.audio_feat.assign(size_t(rt->patch_floats()), 0.0f);
    in.audio_feat.insert(in.audio_feat.end(), one.begin(), one.end());
    ASSERT_TRUE(rt->prefill(in)) << rt->last_error;
    const auto state_both = rt->lm_hidden;
    EXPECT_EQ(rt->prev_patch, one);
    in.text_mask = {1, 0};
    ASSERT_TRUE(rt->prefill(in)) << rt->last_error;
    // Exact equality is intended: if the text embedding were mixed in at the patch position,
    // clearing its mask would change the state.
    EXPECT_EQ(rt->lm_hidden, state_both);
}

TEST_F(RuntimeSequence, PrefillRefusesBadInputsAndKeepsTheOldSequence) {
    ASSERT_TRUE(rt->prefill_tokens({5, 6, 7, 101}));
    struct Case { const char * what; PrefillInputs in; const char * error; };
    // The fields are token_ids, text_mask, feat_mask and audio_feat, in that order. An empty mask
    // is allowed and is not a size mismatch, which is why the last case gets as far as the missing
    // features.
    const Case cases[] = {
        {"no tokens", PrefillInputs{}, "prefill requires at least one token"},
        {"short text mask", PrefillInputs{{5, 6}, {1}, {}, {}}, "prefill mask sizes must match token_ids"},
        {"long feat mask", PrefillInputs{{5, 6}, {}, {0, 0, 0}, {}}, "prefill mask sizes must match token_ids"},
        {"audio without features", PrefillInputs{{5, 0}, {}, {0, 1}, {}},
         "audio_feat must be [feat_dim, patch_size, seq_len] when feat_mask is set"},
    };
    for (const auto & c : cases) {
        EXPECT_FALSE(rt->prefill(c.in)) << c.what;
        EXPECT_EQ(rt->last_error, c.error) << c.what;
        EXPECT_TRUE(rt->prefilled) << c.what;
        // The four positions of the prefill above survive each refusal, since these checks come
        // before anything is cleared.
        EXPECT_EQ(rt->position, 4u) << c.what;
    }
    // Ignored while no position carries audio.
    EXPECT_TRUE(rt->prefill(PrefillInputs{{5, 6}, {}, {0, 0}, std::vector<float>(3, 1.0f)})) << rt->last_error;
}

TEST_F(RuntimeSequence, LaterPrefillFailuresLeaveNothingToDecode) {
    struct Case { const char * what; std::vector<int32_t> tokens; const char * error; };
    const Case cases[] = {
        {"token outside the vocabulary", {5, 100000}, "failed to read token embedding"},
        {"negative token", {-1}, "failed to read token embedding"},
        // Longer than libllama's logical batch: must fail, not end the process.
        {"longer than the logical batch", std::vector<int32_t>(4097, 5), "BaseLM prefill failed"},
    };
    for (const auto & c : cases) {
        // Every case starts from a good sequence, so the cleared flag and position below are the
        // work of the failing call.
        ASSERT_TRUE(rt->prefill_tokens({5, 6}));
        EXPECT_FALSE(rt->prefill_tokens(c.tokens)) << c.what;
        EXPECT_EQ(rt->last_error, c.error) << c.what;
        EXPECT_FALSE(rt->prefilled) << c.what;
        EXPECT_EQ(rt->position, 0u) << c.what;
        EXPECT_TRUE(rt->decode_step(params(1)).latent_patch.empty()) << c.what;
        EXPECT_EQ(rt->last_error, "decode_step requires initialized runtime and successful prefill") << c.what;
    }
}

TEST_F(RuntimeSequence, SameSeedGivesBitIdenticalPatchesAndOtherSeedsDiffer) {
    const auto run = [&](uint32_t seed) {
        EXPECT_TRUE(rt->prefill_tokens({5, 6, 7, 101}));
        rt->decode_loop(params(seed));
        EXPECT_TRUE(rt->last_error.empty()) << rt->last_error;
        // Returns a copy of the pool, which the next prefill empties.
        return rt->output_pool;
    };
    const auto a = run(42), b = run(42), c = run(43);
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a, b);
    // The first patch is enough, as the noise already differs at the first step.
    EXPECT_NE(a[0], c[0]);
    for (const auto & patch : a) EXPECT_TRUE(all_finite(patch));

    // With seed 0 the noise continues from rng: equal only when rng was seeded alike.
    const auto run0 = [&](uint32_t rng_seed) {
        // Seeding comes before the run because seed 0 draws from this generator and moves it on;
        // without it the second run would continue where the first stopped.
        rt->rng.seed(rng_seed);
        return run(0);
    };
    EXPECT_EQ(run0(5), run0(5));
    EXPECT_NE(run0(5)[0], run0(6)[0]);

    // A noise scale of 0 starts the sampler from zeros: the seed no longer matters.
    const auto quiet = [&](uint32_t seed) {
        EXPECT_TRUE(rt->prefill_tokens({5, 6, 7, 101}));
        DecodeParams p = params(seed);
        p.noise_scale = 0.0f;
        rt->decode_loop(p);
        return rt->output_pool;
    };
    EXPECT_EQ(quiet(42), quiet(43));
}

TEST_F(RuntimeSequence, StepsAdvanceTheSequence) {
    ASSERT_TRUE(rt->prefill_tokens({5, 6, 101}));
    const auto step = rt->decode_step(params(3));
    ASSERT_EQ(step.latent_patch.size(), size_t(rt->patch_floats())) << rt->last_error;
    EXPECT_EQ(step.next_embedding.size(), size_t(rt->hidden_size()));
    // The result names the position the step filled: three tokens take 0 to 2, so the step is at 3
    // and rt->position then points to 4.
    EXPECT_EQ(step.position, 3);
    // The flag is set only when the second logit is strictly larger; a tie means go on.
    EXPECT_EQ(step.stop, step.stop_logits[1] > step.stop_logits[0]);
    EXPECT_EQ(rt->position, 4u);
    EXPECT_EQ(rt->prev_patch, step.latent_patch);
    EXPECT_EQ(rt->output_pool.size(), 1u);
    EXPECT_EQ(rt->base_lm.position_count(), 4);

    rt->reset_sequence();
    EXPECT_TRUE(rt->decode_step(params(3)).latent_patch.empty());
    EXPECT_EQ(rt->last_error, "decode_step requires initialized runtime and successful prefill");

    ASSERT_TRUE(rt->prefill_tokens({5, 6, 101}));
    // Three values cannot fill a patch, so the step is refused before it changes anything and
    // position stays at 3.
    std::vector<float> short_noise(3, 0.0f);
    EXPECT_TRUE(rt->decode_step_with_noise(short_noise, params()).latent_patch.empty());
    EXPECT_EQ(rt->last_error, "decode noise size does not match feat_dim * patch_size");
    EXPECT_EQ(rt->position, 3u);
}

TEST_F(RuntimeSequence, GraphIsRebuiltOnlyWhenItsKeyChanges) {
    ASSERT_TRUE(rt->prefill_tokens({5, 6, 101}));
    DecodeParams p = params(1);
    ASSERT_FALSE(rt->decode_step(p).latent_patch.empty());
    const ggml_cgraph * g = rt->front_half_graph;
    ASSERT_FALSE(rt->decode_step(p).latent_patch.empty());
    // An unchanged pointer shows reuse. The changed settings are checked through the cached values
    // instead, as a rebuilt graph could land at the same address.
    EXPECT_EQ(rt->front_half_graph, g);
    p.cfg = 2.5f;
    ASSERT_FALSE(rt->decode_step(p).latent_patch.empty());
    EXPECT_EQ(rt->cached_cfg, 2.5f);
    p.timesteps = 3;
    ASSERT_FALSE(rt->decode_step(p).latent_patch.empty());
    EXPECT_EQ(rt->cached_timesteps, 3u);
}

// Once libllama may hold a position the runtime did not complete, the
// runtime must not offer a further step on that sequence.
TEST_F(RuntimeSequence, FailedStepRequiresANewPrefill) {
    ASSERT_TRUE(rt->prefill_tokens({5, 6, 101}));
    // Only the runtime's counter moves; the base model still holds three positions and refuses
    // 8192 as lying outside its context.
    rt->position = 8192;  // past the base model's context
    EXPECT_TRUE(rt->decode_step(params(1)).latent_patch.empty());
    EXPECT_EQ(rt->last_error, "BaseLM decode_step failed");
    EXPECT_FALSE(rt->prefilled);
    // The patch of a step that fails in the base model is not kept, so the pool never runs ahead
    // of the sequence.
    EXPECT_TRUE(rt->output_pool.empty());
    EXPECT_TRUE(rt->decode_step(params(1)).latent_patch.empty());
    EXPECT_EQ(rt->last_error, "decode_step requires initialized runtime and successful prefill");
}

TEST_F(RuntimeSequence, NonFinitePatchIsReportedAndNotKept) {
    ASSERT_TRUE(rt->prefill_tokens({5, 6, 101}));
    DecodeParams p = params(1);
    p.noise_scale = NAN;
    // The caller still gets the bad patch for inspection, but no next embedding. The base model
    // has not advanced, so position stays at 3 and the sequence remains usable, unlike after a
    // failed base model step.
    const auto step = rt->decode_step(p);
    EXPECT_EQ(rt->last_error, "decode_front_half produced non-finite latent patch");
    EXPECT_FALSE(all_finite(step.latent_patch));
    EXPECT_TRUE(step.next_embedding.empty());
    EXPECT_TRUE(rt->output_pool.empty());
    EXPECT_EQ(rt->position, 3u);
    EXPECT_TRUE(rt->prefilled);

    int delivered = 0;
    // The loop ends on the failing step without calling the callback, so a consumer sees finished
    // patches only.
    rt->decode_loop(p, [&](const DecodeStepResult &) { ++delivered; });
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(rt->last_error, "decode_front_half produced non-finite latent patch");
}

TEST_F(RuntimeSequence, DecodeLoopHonoursLimitsAndStop) {
    ASSERT_TRUE(rt->prefill_tokens({5, 6, 101}));
    DecodeParams p = params(1);
    // A limit of 0 takes no step and leaves the sequence at position 3, which is why the next loop
    // can start there without another prefill.
    p.max_steps = 0;
    rt->decode_loop(p);
    EXPECT_TRUE(rt->output_pool.empty());
    p.max_steps = 3;
    std::vector<int32_t> positions;
    rt->decode_loop(p, [&](const DecodeStepResult & s) { positions.push_back(s.position); });
    EXPECT_EQ(positions, (std::vector<int32_t>{3, 4, 5}));
    EXPECT_EQ(rt->output_pool.size(), 3u);

    // With the stop flag in force the loop ends at the first step past
    // min_len whose flag is set, after delivering it, or at max_steps.
    for (int32_t min_len : {0, 2, 5}) {
        // The new prefill empties the pool, so its size can be compared with the number of
        // callbacks of this loop alone.
        ASSERT_TRUE(rt->prefill_tokens({5, 6, 101}));
        p.use_stop = 1;
        p.min_len = min_len;
        p.max_steps = 12;
        std::vector<bool> stops;
        rt->decode_loop(p, [&](const DecodeStepResult & s) { stops.push_back(s.stop); });
        ASSERT_FALSE(stops.empty());
        EXPECT_EQ(rt->output_pool.size(), stops.size());
        // Checks all steps but the last: none may have had its flag set beyond min_len. The
        // comparison is strict and counts from 0, so with min_len 2 the earliest step that can end
        // the loop is index 3, the fourth.
        for (size_t i = 0; i + 1 < stops.size(); ++i) {
            EXPECT_FALSE(int32_t(i) > min_len && stops[i]) << "step " << i << " should have ended the loop";
        }
        const size_t last = stops.size() - 1;
        // The last step must explain the end: either it was the twelfth, or it carried a flag that
        // counted.
        EXPECT_TRUE(stops.size() == 12u || (int32_t(last) > min_len && stops[last])) << min_len;
    }
}

TEST_F(RuntimeSequence, PrefillTextChoosesTheSequence) {
    const LatentFeatures f = patches(2);
    const size_t W = size_t(rt->patch_floats());
    // Token counts are measured rather than written down, so the expected positions hold however
    // the vocabulary splits the words.
    const auto count = [&](const std::string & text) { return uint32_t(rt->tokenize(text, false, true).size()); };
    // The prompt text is joined to the target text without a separator, so "he" and "hello" are
    // counted as the single string "hehello".
    const uint32_t hello = count("hello"), hehello = count("hehello");
    struct Case { const char * what; std::string text, prompt; LatentFeatures features; bool start;
                  uint32_t positions; bool ends_with_patch; };
    // Features decide the layout: without them a prompt text is dropped, with them an empty prompt
    // text means a reference. If "hello" is one token, the plain text takes 2 positions and the
    // reference 1 + 2 + 1 + 1 + 1 = 6. A start marker written in the text replaces the added one,
    // so the total stays the same.
    const Case cases[] = {
        {"text", "hello", "", {}, true, hello + 1, false},
        {"prompt text without features is ignored", "hello", "he", {}, true, hello + 1, false},
        {"audio start already there", "hello<|audio_start|>", "", {}, true, hello + 1, false},
        {"no audio start", "hello", "", {}, false, hello, false},
        {"reference", "hello", "", f, true, 1 + 2 + 1 + hello + 1, false},
        {"prompt", "hello", "he", f, true, hehello + 1 + 2, true},
    };
    for (const auto & c : cases) {
        ASSERT_TRUE(rt->prefill_text(c.text, c.prompt, c.features, c.start)) << c.what << ": " << rt->last_error;
        EXPECT_EQ(rt->position, c.positions) << c.what;
        const std::vector<float> last = c.ends_with_patch ? std::vector<float>(f.end() - W, f.end())
                                                          : std::vector<float>(W, 0.0f);
        EXPECT_EQ(rt->prev_patch, last) << c.what;
    }
}

// The local encoder sees at most 16 patches per graph (17 run as 15 + 2);
// each patch's vector must not depend on how the run was cut.
TEST_F(RuntimeSequence, EncodingPatchesInChunksKeepsEachPatchItsOwnVector) {
    const size_t W = size_t(rt->patch_floats());
    const size_t D = size_t(rt->locenc.config.transformer.hidden_size);
    for (int n : {17, 33}) {
        LatentFeatures all = patches(n);
        // i / W is a whole-number division and gives the patch index, so all floats of a patch
        // shift by the same amount. If patches were alike, a mixed-up order could pass.
        for (size_t i = 0; i < all.size(); ++i) all[i] += 0.05f * float(i / W);  // every patch differs
        const std::vector<float> whole = rt->encode_patches(all.data(), n);
        ASSERT_EQ(whole.size(), size_t(n) * D) << n;
        // Of 17 patches, cut as 15 + 2, the pair from 14 has one member on each side of the cut
        // and the pair from 15 is the short tail. Encoded by itself, each pair has to give the
        // same vectors as within the long run.
        for (int first : {0, 14, n - 2}) {
            const std::vector<float> pair = rt->encode_patches(all.data() + size_t(first) * W, 2);
            ASSERT_EQ(pair.size(), 2 * D);
            const std::vector<float> want(whole.begin() + size_t(first) * D, whole.begin() + size_t(first + 2) * D);
            EXPECT_LT(max_rel_diff(pair, want), 1e-5f) << n << " patches, from " << first;
        }
    }
}

// The step count reaches the sampler graph from a request: one whose graph
// cannot be built (no step at all, or more steps than the graph holds) is a
// failed step, not a ggml assertion that ends the process.
TEST_F(RuntimeSequence, StepCountsTheGraphCannotHoldAreRefused) {
    ASSERT_TRUE(rt->prefill_tokens({5, 6, 101}));
    // No step at all, far more than fit, and the largest 32-bit value, where adding even one in 32
    // bits would wrap to 0 and make a size look small.
    for (uint32_t timesteps : {0u, 100000u, 4294967295u}) {
        DecodeParams p = params(1);
        p.timesteps = timesteps;
        EXPECT_TRUE(rt->decode_step(p).latent_patch.empty()) << timesteps;
        EXPECT_EQ(rt->last_error,
                  "decode timesteps " + std::to_string(timesteps) + " do not fit the decode_front_half graph");
        // A refused build leaves no graph pointer that a later step could run, and the base model
        // is not reached, so the sequence stays at its three positions.
        EXPECT_EQ(rt->front_half_graph, nullptr) << timesteps;
        EXPECT_TRUE(rt->prefilled) << timesteps;
        EXPECT_EQ(rt->position, 3u) << timesteps;
        EXPECT_TRUE(rt->output_pool.empty()) << timesteps;
    }
    // Many steps that do fit still build, and the sequence goes on.
    ASSERT_TRUE(rt->build_decode_front_half(1000, 2.0f)) << rt->last_error;
    EXPECT_EQ(rt->cached_timesteps, 1000u);
    EXPECT_FALSE(rt->decode_step(params(1)).latent_patch.empty()) << rt->last_error;
    // One position more than after the prefill: the three refused steps used up none.
    EXPECT_EQ(rt->position, 4u);
}
