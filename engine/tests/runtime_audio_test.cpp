/*
 * Follows latent patches into sound and reference clips into latent features. A prefill and a
 * decode loop fill rt->output_pool, which decode_audio turns into samples at once and the
 * streaming calls hand over chunk by chunk; clips go through encode_reference_audio before a clip
 * driver places them in a sequence. The fixture tests share the runtime rt, so each one that
 * generates starts with a prefill or with a driver that does its own. The last test builds a
 * private runtime because it swaps backends.
 */
#include "runtime_support.h"

class RuntimeAudio : public LoadedRuntime {
protected:
    // Output samples that one latent patch decodes to: frames per patch times the decoder's hop.
    // Clip lengths use the encoder's hop instead, so the two sizes must not be mixed.
    static size_t samples_per_patch() {
        return size_t(rt->patch_size()) * size_t(AudioVAEModel::decoder_hop(rt->audio_vae.config.decoder_rates));
    }
    // Leaves exactly n patches in the pool, which holds only while the stop flag cannot end the
    // loop early. A failed ASSERT returns from this helper alone; the calling test carries on.
    static void generate_patches(int n, uint32_t seed = 1) {
        ASSERT_TRUE(rt->prefill_tokens({5, 6, 7, 101}));
        DecodeParams p = params(seed);
        p.max_steps = n;
        rt->decode_loop(p);
        ASSERT_EQ(rt->output_pool.size(), size_t(n)) << rt->last_error;
    }
};

TEST_F(RuntimeAudio, DecodeRangesClampToThePool) {
    ASSERT_TRUE(rt->prefill_tokens({5, 101}));
    // An empty pool is an ordinary state after a prefill: the result is empty and no error is set.
    EXPECT_TRUE(rt->decode_audio(48000).empty());
    EXPECT_TRUE(rt->last_error.empty());

    generate_patches(3);
    const size_t S = samples_per_patch();
    struct Case { int32_t first, last; size_t patches; };
    // Ranges are half-open and -1 as the end means the whole rest. With 3 patches, -5..2 clamps to
    // 0..2 and gives 2, 1..1000 clamps to 1..3 and gives 2, and 3..1 is empty rather than an
    // error.
    const Case cases[] = {{0, -1, 3}, {-5, 2, 2}, {1, 1000, 2}, {2, 2, 0}, {3, 1, 0}};
    for (const auto & c : cases) {
        const auto wave = rt->decode_audio_range(c.first, c.last, 48000);
        EXPECT_EQ(wave.size(), c.patches * S) << c.first << ".." << c.last;
        EXPECT_TRUE(rt->last_error.empty()) << rt->last_error;
        EXPECT_TRUE(all_finite(wave));
    }
    // A rate of 0 means the audio VAE's own output rate.
    EXPECT_EQ(rt->decode_audio(0), rt->decode_audio(48000));
    // Decoding leaves the pool as it was, so it can be repeated.
    EXPECT_EQ(rt->output_pool.size(), 3u);
}

TEST_F(RuntimeAudio, StreamingDecodeEqualsDecodeAudioOfTheSamePatches) {
    ASSERT_TRUE(rt->prefill_tokens({5, 6, 7, 101}));
    DecodeParams p = params(5);
    p.max_steps = 5;
    p.sample_rate = 48000;
    std::vector<float> streamed;
    std::vector<bool> finals;
    ASSERT_TRUE(rt->streaming_decode(p, [&](const std::vector<float> & chunk, bool final) {
        streamed.insert(streamed.end(), chunk.begin(), chunk.end());
        finals.push_back(final);
        return true;
    })) << rt->last_error;
    ASSERT_EQ(rt->output_pool.size(), 5u);
    // Five chunks, then the closing empty chunk marked final.
    EXPECT_EQ(finals, (std::vector<bool>{false, false, false, false, false, true}));
    const auto whole = rt->decode_audio(48000);
    ASSERT_EQ(streamed.size(), whole.size());
    // The joined chunks have to match a decode of the whole pool, so a seam or lost context at a
    // patch border would show up here.
    EXPECT_LT(max_rel_diff(streamed, whole), 1e-4f);
}

TEST_F(RuntimeAudio, StreamingStopsWhenTheCallbackSaysSo) {
    ASSERT_TRUE(rt->prefill_tokens({5, 6, 101}));
    DecodeParams p = params(2);
    p.max_steps = 5;
    int calls = 0;
    // The first call already returns false, since 1 < 1 does not hold. Stopping this way still
    // counts as success, the delivered patch stays in the pool, and no closing final chunk
    // follows.
    EXPECT_TRUE(rt->streaming_decode(p, [&](const std::vector<float> &, bool) { return ++calls < 1; }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(rt->output_pool.size(), 1u);

    rt->reset_sequence();
    EXPECT_FALSE(rt->streaming_decode(p, nullptr));
    EXPECT_EQ(rt->last_error, "streaming decode requires initialized runtime and successful prefill");
}

// A non-finite patch must end a generation as a failure: never decoded,
// never streamed, never reported as success.
TEST_F(RuntimeAudio, NonFinitePatchStopsEveryDriver) {
    DecodeParams p = params(1);
    // The scale multiplies the starting noise, so NaN here spreads into the first patch and each
    // driver has to stop there.
    p.noise_scale = NAN;
    p.max_steps = 3;
    const std::string error = "decode_front_half produced non-finite latent patch";

    EXPECT_TRUE(rt->generate_tokens({5, 6}, p).empty());
    EXPECT_EQ(rt->last_error, error);
    EXPECT_TRUE(rt->generate("hello", p).empty());
    EXPECT_EQ(rt->last_error, error);

    std::vector<float> streamed;
    // Kept apart from streamed because a closing empty chunk would leave that vector empty and go
    // unnoticed.
    bool any_call = false;
    const auto collect = [&](const std::vector<float> & chunk, bool) {
        any_call = true;
        streamed.insert(streamed.end(), chunk.begin(), chunk.end());
        return true;
    };
    EXPECT_FALSE(rt->generate_tokens_streaming({5, 6}, collect, p));
    EXPECT_EQ(rt->last_error, error);
    EXPECT_FALSE(rt->generate_streaming("hello", collect, p));
    EXPECT_EQ(rt->last_error, error);
    EXPECT_FALSE(any_call);
    EXPECT_TRUE(streamed.empty());
}

TEST_F(RuntimeAudio, TokenDriversShortenLongLimits) {
    const std::vector<int32_t> tokens(4, 5);
    struct Case { int32_t max_steps; size_t steps; };
    // 3 x 4 tokens + 15 = 27 steps once the limit is 200 or more; the stop flag is ignored.
    for (const Case c : {Case{500, 27}, Case{200, 27}, Case{199, 199}, Case{20, 20}}) {
        DecodeParams p = params(3);
        p.max_steps = c.max_steps;
        const auto wave = rt->generate_tokens(tokens, p);
        ASSERT_FALSE(wave.empty()) << rt->last_error;
        EXPECT_EQ(rt->output_pool.size(), c.steps) << c.max_steps;
        EXPECT_EQ(wave.size(), c.steps * samples_per_patch()) << c.max_steps;
        // Four tokens, one audio start added after them, then one position per step: 32 for the
        // 27-step cases.
        EXPECT_EQ(rt->position, 4u + 1u + c.steps) << c.max_steps;
    }
    // The clip drivers keep the caller's limit ("hello" alone would allow 18).
    std::vector<float> clip(size_t(rt->patch_size()) * rt->audio_vae.encoder_hop());
    DecodeParams p = params(3);
    p.max_steps = 200;
    EXPECT_FALSE(rt->generate_with_reference("hello", clip, p).empty()) << rt->last_error;
    EXPECT_EQ(rt->output_pool.size(), 200u);
}

TEST_F(RuntimeAudio, ReferenceClipsAreResampledAndPadded) {
    const int32_t hop = rt->audio_vae.encoder_hop();
    // S is the number of 16 kHz samples behind one patch, W the number of floats the encoder
    // returns for it.
    const size_t S = size_t(rt->patch_size()) * size_t(hop);
    const size_t W = size_t(rt->patch_floats());
    struct Case { const char * what; size_t n; int32_t rate; size_t patches; };
    // Lengths are rounded up to whole patches after resampling. 3 * S + 1 samples spill into a
    // fourth patch, while 9 * S - 1 at 48 kHz come to about 3 * S and fill three.
    const Case cases[] = {
        {"one sample", 1, 16000, 1},
        {"16 kHz, not resampled", 3 * S + 1, 16000, 4},
        {"rate 0 counts as 16 kHz", 2 * S, 0, 2},
        {"48 kHz shrinks to a third", 9 * S - 1, 48000, 3},
    };
    for (const auto & c : cases) {
        std::vector<float> clip(c.n);
        for (size_t i = 0; i < c.n; ++i) clip[i] = 0.3f * std::sin(0.01f * float(i));
        const auto f = rt->encode_reference_audio(clip, c.rate);
        EXPECT_EQ(f.size(), c.patches * W) << c.what << ": " << rt->last_error;
        EXPECT_TRUE(all_finite(f)) << c.what;
        EXPECT_FALSE(rt->encoded_on_processor) << c.what;
    }
    // Without a second copy to fall back to, a non-finite encode comes back as it is.
    const auto f = rt->encode_reference_audio(std::vector<float>(S, NAN), 16000);
    EXPECT_EQ(f.size(), W);
    EXPECT_FALSE(all_finite(f));
    EXPECT_FALSE(rt->encoded_on_processor);
    EXPECT_TRUE(rt->last_error.empty());
}

TEST_F(RuntimeAudio, ImplausibleClipRatesAndEmptyClipsAreRefused) {
    // At a claimed 1 Hz these 4000 samples would become 64 million at 16 kHz. 999 probes the value
    // just below the accepted range.
    const std::vector<float> clip(4000, 0.1f);
    struct Case { std::vector<float> samples; int32_t rate; const char * error; };
    const Case cases[] = {
        {{}, 16000, "reference_wav must not be empty"},
        // Claimed rates this low would blow the clip up to millions of samples.
        {clip, 1, "reference sample rate 1 Hz is outside [1000, 1000000] Hz"},
        {clip, 999, "reference sample rate 999 Hz is outside [1000, 1000000] Hz"},
        {clip, 2000000000, "reference sample rate 2000000000 Hz is outside [1000, 1000000] Hz"},
    };
    for (const auto & c : cases) {
        EXPECT_TRUE(rt->encode_reference_audio(c.samples, c.rate).empty()) << c.rate;
        EXPECT_EQ(rt->last_error, c.error);
    }
}

TEST_F(RuntimeAudio, ClipDriversGenerateFromReferenceAndPrompt) {
    std::vector<float> clip(size_t(rt->patch_size()) * rt->audio_vae.encoder_hop() * 2);
    for (size_t i = 0; i < clip.size(); ++i) clip[i] = 0.2f * std::sin(0.02f * float(i));
    DecodeParams p = params(4);
    p.max_steps = 3;
    // At 16 kHz the clip is not resampled, so its length of two patches gives exactly the two
    // patch positions counted below.
    p.reference_sample_rate = 16000;

    const auto ref = rt->generate_with_reference("hello", clip, p);
    ASSERT_EQ(ref.size(), 3 * samples_per_patch()) << rt->last_error;
    // 103, two patches, 104, "hello", 101, then three steps.
    EXPECT_EQ(rt->position, 1u + 2u + 1u + 1u + 1u + 3u);

    const auto prompt = rt->generate_with_prompt("hello", "he", clip, p);
    ASSERT_EQ(prompt.size(), 3 * samples_per_patch()) << rt->last_error;

    std::vector<float> streamed;
    ASSERT_TRUE(rt->generate_with_reference_streaming("hello", clip, [&](const std::vector<float> & c, bool) {
        streamed.insert(streamed.end(), c.begin(), c.end());
        return true;
    }, p)) << rt->last_error;
    // The streaming driver starts a new sequence, so the prompt run in between has no influence.
    // The small tolerance covers decoding in chunks.
    EXPECT_LT(max_rel_diff(streamed, ref), 1e-4f) << "same seed, same sequence";
}

// The card paths choose between the two audio VAE copies; with a second copy
// on a second processor backend the same choices run here.
TEST(RuntimeProcessorCopy, EncodingFallsBackAndDecodingUsesTheCopy) {
    // A local runtime keeps the backend changes below away from the one the fixture tests share.
    VoxCPM2Runtime rt;
    ASSERT_TRUE(rt.init(testdata("base.bin"), testdata("sound.bin"), 0, false)) << rt.last_error;
    rt.processor_backend = ggml_backend_init_by_name("cpu", nullptr);
    ASSERT_NE(rt.processor_backend, nullptr);
    // The copy's weights are loaded onto this backend, so the backend has to exist first.
    ASSERT_TRUE(rt.processor_audio_vae.load(testdata("sound.bin"), rt.processor_backend));

    const size_t S = size_t(rt.patch_size()) * size_t(rt.audio_vae.encoder_hop());
    std::vector<float> clip(2 * S);
    for (size_t i = 0; i < clip.size(); ++i) clip[i] = 0.25f * std::sin(0.03f * float(i));
    const std::vector<float> nan_clip(2 * S, NAN);
    struct Case { const char * what; bool sound_on_processor; const std::vector<float> * samples;
                  bool on_processor; const char * reason; bool finite; };
    // With sound_on_processor off, the first copy encodes and the second is tried only if that
    // result is not finite. A NaN clip defeats both: the fallback runs and records its reason, yet
    // the features returned are still not finite. With the flag on, the second copy is used
    // directly and no reason is recorded.
    const Case cases[] = {
        {"usable first result", false, &clip, false, "", true},
        {"non-finite first result", false, &nan_clip, true, "AudioVAE encode gave NaN or infinity", false},
        {"sound on the processor", true, &clip, true, "", true},
    };
    LatentFeatures reference;
    for (const auto & c : cases) {
        rt.sound_on_processor = c.sound_on_processor;
        const LatentFeatures f = rt.encode_reference_audio(*c.samples, 16000);
        ASSERT_EQ(f.size(), 2 * size_t(rt.patch_floats())) << c.what << ": " << rt.last_error;
        EXPECT_EQ(rt.encoded_on_processor, c.on_processor) << c.what;
        EXPECT_EQ(rt.encode_fallback_reason, c.reason) << c.what;
        EXPECT_EQ(all_finite(f), c.finite) << c.what;
        if (c.samples == &clip) {
            // The first finite row, encoded on the component backend, becomes the yardstick for
            // the row encoded on the processor.
            if (reference.empty()) reference = f;
            EXPECT_LT(max_rel_diff(f, reference), 1e-5f) << c.what << ": both copies hold the same weights";
        }
    }

    // Decoding runs on the copy whenever it exists, and gives what the
    // component backend's audio VAE gives.
    ASSERT_TRUE(rt.prefill_tokens({5, 6, 101}));
    DecodeParams p;
    p.max_steps = 3;
    p.timesteps = 3;
    p.seed = 2;
    // Without the stop flag the loop runs all three steps, so the pool size below is certain.
    p.use_stop = 0;
    rt.decode_loop(p);
    ASSERT_EQ(rt.output_pool.size(), 3u) << rt.last_error;
    const auto on_copy = rt.decode_audio(48000);
    ggml_backend_t copy_backend = rt.processor_backend;
    // Hiding the backend pointer makes decode_audio take the component's audio VAE for the same
    // pool. It is put back afterwards so that rt again holds the backend its second copy was
    // loaded on.
    rt.processor_backend = nullptr;
    const auto on_component = rt.decode_audio(48000);
    rt.processor_backend = copy_backend;
    ASSERT_FALSE(on_copy.empty());
    EXPECT_LT(max_rel_diff(on_copy, on_component), 1e-5f);
}
