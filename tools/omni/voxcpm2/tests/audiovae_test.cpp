/*
 * Checks an audio VAE on small test models, comparing lengths, log lines and samples with expected
 * values or plain reference loops. A typical test builds a ggml graph through the model, computes
 * it on the test backend and reads the result back. Streaming tests also open a stream first and
 * let the model carry state from one chunk's graph to the next until the stream is freed. Later
 * tests load models of their own for sharing, load failures and name lookup, and the last group
 * drives single convolution and activation blocks with random weights and no model file. Sample
 * and latent arrays are time first, so each channel is one contiguous run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "test_support.h"
#include "voxcpm2_audiovae.h"

namespace {

class AudioVAETest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so a test may edit vae.config without
    // affecting the next one. A failed ASSERT here also skips the test body, which would otherwise
    // run on an unloaded model.
    void SetUp() override { ASSERT_TRUE(vae.load(model_path("sound.bin"), test_backend())); }

    int C() const { return vae.config.latent_dim; }
    // Samples per latent frame, 6 for this model, so 5 frames decode to 30 samples.
    int hop() const { return AudioVAEModel::decoder_hop(vae.config.decoder_rates); }

    // Decodes all T frames in one graph. Checks inside use EXPECT because ASSERT needs a function
    // that returns void. A rate of 0 lets the model choose the bucket from its configured output
    // rate.
    std::vector<float> decode_whole(const std::vector<float> & latents, int T, int32_t rate = 0) {
        TestGraph g;
        ggml_tensor * in = g.input({T, C()});
        g.set(in, latents);
        ggml_tensor * out = vae.decode(g.ctx(), in, rate);
        // decode records the bucket tensor in the model, so its value can be written only after
        // decode has run. The writer is handed to compute as a callback instead of being called
        // here.
        EXPECT_TRUE(g.compute({out}, {}, [&] { vae.set_sr_bucket(); }));
        return TestGraph::read(out);
    }

    // Frames [first, first + T) of a [T_all, C] latent run, time first.
    std::vector<float> frames(const std::vector<float> & latents, int T_all, int first, int T) {
        std::vector<float> out(static_cast<size_t>(T) * C());
        for (int c = 0; c < C(); ++c) {
            for (int t = 0; t < T; ++t) {
                // Source and destination have different channel strides, T_all and T. With T_all =
                // 8, first = 4 and T = 4, frame 0 of channel 1 is read from index 8 + 4 = 12 and
                // written to index 4.
                out[static_cast<size_t>(c) * T + t] = latents[static_cast<size_t>(c) * T_all + first + t];
            }
        }
        return out;
    }

    // Decodes the same latents piece by piece, with a new graph for each chunk; only the stream
    // state in vae links them. The chunk sizes must not add up to more than T_all, because frames
    // does not check its range.
    std::vector<float> decode_stream(const std::vector<float> & latents, int T_all, const std::vector<int> & chunks) {
        EXPECT_TRUE(vae.begin_stream());
        std::vector<float> samples;
        int first = 0;
        for (int T : chunks) {
            TestGraph g;
            ggml_tensor * in = g.input({T, C()});
            g.set(in, frames(latents, T_all, first, T));
            ggml_tensor * out = vae.decode_chunk(g.ctx(), in, 0);
            // Marks the samples as a graph output, so that the allocator does not reuse their
            // memory for a later node before they are read back.
            ggml_set_output(out);
            // decode_chunk leaves here the tensors that write the new state. They are passed to
            // compute beside the output, since ggml runs only what a requested tensor depends on,
            // and without them the next chunk would start from stale history.
            std::vector<ggml_tensor *> updates = vae.stream.updates;
            // The slots are allocated from inside compute, after decode_chunk has described them;
            // the callback's result lets a failed allocation be reported.
            EXPECT_TRUE(g.compute({out}, updates, [&] { vae.set_sr_bucket(); }, [&] { return vae.alloc_stream_state(); }));
            const std::vector<float> part = TestGraph::read(out);
            samples.insert(samples.end(), part.begin(), part.end());
            first += T;
        }
        vae.free_stream();
        return samples;
    }

    AudioVAEModel vae;
};

// Lengths must scale by exactly the hop in both directions: 5 latent frames give 30 samples, and
// 30 samples encode to 30 / 6 = 5 frames. Decoded samples must also stay within [-1, 1], while
// latents only have to be finite.
TEST_F(AudioVAETest, LengthsAndRange) {
    EXPECT_EQ(vae.encoder_hop(), 6);
    EXPECT_EQ(hop(), 6);
    const int T = 5;
    const std::vector<float> out = decode_whole(random_vector(static_cast<size_t>(T) * C(), 1), T);
    ASSERT_EQ(out.size(), static_cast<size_t>(T * hop()));
    for (float v : out) {
        ASSERT_TRUE(v >= -1.0f && v <= 1.0f) << v;
    }

    const int N = 30;
    TestGraph g;
    ggml_tensor * wave = g.input({N});
    g.set(wave, random_vector(N, 2, 0.3f));
    ggml_tensor * lat = vae.encode(g.ctx(), wave);
    ASSERT_TRUE(g.compute({lat}));
    EXPECT_EQ(lat->ne[0], N / 6);
    EXPECT_EQ(lat->ne[1], C());
    for (float v : TestGraph::read(lat)) {
        ASSERT_TRUE(std::isfinite(v));
    }
}

TEST_F(AudioVAETest, BucketTable) {
    // Bucket limits are inclusive at the top: 20000 is still bucket 0 and 20001 is already bucket
    // 1. Rate 0 stands for the model's own output rate, here 48000, and so gives bucket 3.
    const std::pair<int32_t, int32_t> cases[] = {{20000, 0}, {20001, 1}, {30000, 1}, {40000, 2}, {48000, 3},
                                                 {0, 3}, {16000, 0}};
    for (auto [rate, bucket] : cases) {
        EXPECT_EQ(vae.sr_bucket_for_rate(rate), bucket) << rate;
    }
    TestGraph g;
    ggml_tensor * in = g.input({2, C()});
    // Building the graph is enough to select the bucket; nothing is computed before the two checks
    // below.
    vae.decode(g.ctx(), in, 20001);
    ASSERT_NE(vae.sr_bucket, nullptr);
    EXPECT_EQ(vae.sr_bucket_value, 1);
    // The bucket changes the samples.
    const std::vector<float> lat = random_vector(static_cast<size_t>(3) * C(), 4);
    EXPECT_GT(max_abs_diff(decode_whole(lat, 3, 16000), decode_whole(lat, 3, 48000)), 1e-4f);

    // With an output rate of zero in the file, the effective rate becomes 16000, so the same
    // request for rate 0 now ends in bucket 0 instead of 3.
    AudioVAEModel zero;
    ASSERT_TRUE(zero.load(model_path("vae_out_rate_zero.bin"), test_backend()));
    EXPECT_EQ(zero.config.effective_out_rate(), 16000);
    EXPECT_EQ(zero.sr_bucket_for_rate(0), 0);
}

TEST_F(AudioVAETest, ScaleBiasInitBehavesAsScaleBias) {
    const std::vector<float> lat = random_vector(static_cast<size_t>(4) * C(), 6);
    const std::vector<float> a = decode_whole(lat, 4);
    // Only the type string changes while the loaded tensors stay the same, so both names must take
    // the same path and the samples can be compared for exact equality.
    vae.config.cond_type = "scale_bias_init";
    EXPECT_EQ(decode_whole(lat, 4), a);
}

// Chunk by chunk through the slots gives the whole decode's samples.
TEST_F(AudioVAETest, StreamingEqualsWholeDecode) {
    const int T = 12;
    const std::vector<float> lat = random_vector(static_cast<size_t>(T) * C(), 7);
    const std::vector<float> whole = decode_whole(lat, T);
    // Each list adds up to 12 frames. They cover one chunk, equal chunks, growing chunks and
    // single frames; a single frame is shorter than the history that a dilated kernel needs, so
    // the state has to build up over several chunks.
    const std::vector<std::vector<int>> chunkings = {{12}, {4, 4, 4}, {1, 5, 6}, {3, 9}, std::vector<int>(12, 1)};
    for (const auto & chunks : chunkings) {
        SCOPED_TRACE(testing::PrintToString(chunks));
        EXPECT_LT(max_abs_diff(decode_stream(lat, T, chunks), whole), 1e-5f);
    }
}

TEST_F(AudioVAETest, StreamingStateAndRestart) {
    const int T = 8;
    const std::vector<float> lat = random_vector(static_cast<size_t>(T) * C(), 8);
    {
        LogCapture log;
        // The loaded model has two decoder blocks, which gives 1 + 4 * 2 + 1 = 10 slots.
        decode_stream(lat, T, {4, 4});
        // 1 input site, 4 per decoder block, 1 output site.
        EXPECT_TRUE(log.contains("AudioVAEModel: streaming state 10 slots, ")) << log.text();
    }
    // begin_stream in the middle of a sequence restarts from silence.
    ASSERT_TRUE(vae.begin_stream());
    std::vector<float> first_run;
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            // Called without free_stream in between, so begin_stream itself must clear the history
            // that round 0 left in the slots.
            ASSERT_TRUE(vae.begin_stream());
        }
        TestGraph g;
        ggml_tensor * in = g.input({4, C()});
        // Both rounds feed frames 4 to 7 as the first chunk. Any state kept from round 0 would
        // change the samples of round 1.
        g.set(in, frames(lat, T, 4, 4));
        ggml_tensor * out = vae.decode_chunk(g.ctx(), in, 0);
        std::vector<ggml_tensor *> updates = vae.stream.updates;
        ASSERT_TRUE(g.compute({out}, updates, [&] { vae.set_sr_bucket(); }, [&] { return vae.alloc_stream_state(); }));
        if (round == 0) {
            first_run = TestGraph::read(out);
        } else {
            EXPECT_EQ(TestGraph::read(out), first_run);
        }
    }
    vae.free_stream();
    // Decoding these four frames on their own has no earlier context, so a match shows that the
    // stream began with empty history too.
    EXPECT_LT(max_abs_diff(first_run, decode_whole(frames(lat, T, 4, 4), 4)), 1e-5f);
}

// A change in a later frame leaves every earlier sample bit-identical.
TEST_F(AudioVAETest, DecodeIsCausal) {
    // Changing frame 5 must leave the first 5 * 6 = 30 samples untouched. The next 6 samples have
    // to differ, or the test would pass on a decoder that ignores its input.
    const int T = 8, changed = 5;
    std::vector<float> lat = random_vector(static_cast<size_t>(T) * C(), 9);
    const std::vector<float> before = decode_whole(lat, T);
    for (int c = 0; c < C(); ++c) {
        lat[static_cast<size_t>(c) * T + changed] += 1.5f;
    }
    const std::vector<float> after = decode_whole(lat, T);
    ASSERT_EQ(before.size(), after.size());
    const size_t kept = static_cast<size_t>(changed) * hop();
    // memcmp compares bits, so even a rounding difference in an earlier sample fails.
    EXPECT_EQ(std::memcmp(before.data(), after.data(), kept * sizeof(float)), 0);
    EXPECT_NE(std::memcmp(before.data() + kept, after.data() + kept, hop() * sizeof(float)), 0);
}

// A model without the conditioning tables leaves sr_bucket null. set_sr_bucket must still succeed
// then, because callers pass it to every compute; 3 frames give 3 * 6 = 18 samples.
TEST(AudioVAE, WithoutConditioningTablesThereIsNoBucket) {
    AudioVAEModel vae;
    ASSERT_TRUE(vae.load(model_path("vae_no_cond.bin"), test_backend()));
    TestGraph g;
    ggml_tensor * in = g.input({3, vae.config.latent_dim});
    g.set(in, random_vector(static_cast<size_t>(3) * vae.config.latent_dim, 3));
    ggml_tensor * out = vae.decode(g.ctx(), in, 0);
    EXPECT_EQ(vae.sr_bucket, nullptr);
    ASSERT_TRUE(g.compute({out}, {}, [&] { vae.set_sr_bucket(); }));
    EXPECT_EQ(out->ne[0], 18);
}

// A model with shared_source set takes its configuration from that source and loads without a
// readable file or a backend. Its own weights stay null, and having no backend it cannot stream.
// The source is declared first and therefore outlives the model that points to it.
TEST(AudioVAE, LoadedLineAndSharedSource) {
    AudioVAEModel source;
    {
        LogCapture log;
        ASSERT_TRUE(source.load(model_path("sound.bin"), test_backend()));
        EXPECT_TRUE(log.contains(
            "AudioVAEModel: loaded enc_dim=4 dec_dim=20 latent=6 sr=16000 out_sr=48000 enc_blocks=2 dec_blocks=2"))
            << log.text();
    }
    AudioVAEModel shared;
    shared.shared_source = &source;
    ASSERT_TRUE(shared.load(model_path("does-not-exist.bin"), nullptr));
    EXPECT_EQ(shared.config.decoder_rates, source.config.decoder_rates);
    EXPECT_EQ(shared.config.latent_dim, 6);
    EXPECT_EQ(shared.weights.enc_in_weight, nullptr);
    LogCapture log;
    EXPECT_FALSE(shared.begin_stream());
    EXPECT_TRUE(log.contains("AudioVAEModel: streaming decode requires a backend"));
    // reset puts the configuration back to its defaults, so latent_dim goes from 6 to 64, but
    // keeps the link to the source.
    shared.reset();
    EXPECT_EQ(shared.shared_source, &source);
    EXPECT_EQ(shared.config.latent_dim, 64);
}

TEST(AudioVAE, LoadFailures) {
    const struct {
        const char * file;
        const char * message;
        // Text that must not appear in the log, or null for no such check. The first case uses it
        // to show that loading stops at the missing encoder tensor, before any decoder tensor is
        // reported.
        const char * absent;
    } cases[] = {
        {"missing_fc_mu_bias.bin", "AudioVAEModel: missing tensor audio_vae.encoder.fc_mu.bias", "audio_vae.decoder"},
        {"vae_float_rates.bin", "AudioVAEModel: empty encoder/decoder rates", nullptr},
        {"vae_string_rates.bin", "AudioVAEModel: empty encoder/decoder rates", nullptr},
        {"vae_bad_unit.bin", "AudioVAEModel: tensor shapes do not fit together at decoder residual unit", nullptr},
        {"unrelated_only.bin", "VoxCPM2GGUFWeightStore: no tensors matched requested prefixes", nullptr},
    };
    for (const auto & c : cases) {
        AudioVAEModel vae;
        LogCapture log;
        EXPECT_FALSE(vae.load(model_path(c.file), test_backend())) << c.file;
        const std::string text = log.text();
        EXPECT_NE(text.find(c.message), std::string::npos) << c.file << ": " << text;
        if (c.absent) {
            EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
        }
        // A failed load must leave the model as if newly constructed, with null weights and the
        // default latent_dim of 64, and no half-filled state.
        EXPECT_EQ(vae.weights.enc_in_weight, nullptr);
        EXPECT_EQ(vae.config.latent_dim, 64);
    }
    AudioVAEModel vae;
    LogCapture log;
    EXPECT_FALSE(vae.load(model_path("sound.bin"), nullptr));
    EXPECT_TRUE(log.contains("AudioVAEModel: backend is null"));
}

TEST(AudioVAE, FindTensorNameRules) {
    AudioVAEModel vae;
    ASSERT_TRUE(vae.load(model_path("sound.bin"), test_backend()));
    // This check has to come first: the comparison after it would also hold if both lookups
    // returned null.
    EXPECT_NE(vae.find_tensor("audio_vae.encoder.block.0.weight"), nullptr);
    // ".alpha" is also found as ".alpha.weight" and the reverse; no other guessing.
    EXPECT_EQ(vae.find_tensor("audio_vae.encoder.block.0"), vae.find_tensor("audio_vae.encoder.block.0.weight"));
    EXPECT_EQ(vae.find_tensor("audio_vae.encoder.block.0.weight.bias"), nullptr);
    EXPECT_EQ(vae.find_tensor("audio_vae.decoder.model.4.alpha.weight"), vae.find_tensor("audio_vae.decoder.model.4.alpha"));
}

}  // namespace

namespace {

// x [T, C] time first; w and b in ggml order.
std::vector<float> host_causal_conv(const std::vector<float> & x, int T, int cin, const std::vector<float> & w, int K,
                                    int cout, const std::vector<float> & b, int stride, int dil, int left) {
    // Counts the positions where the whole kernel fits into the padded input. For T = 12, left =
    // 6, K = 10, dil = 1 and stride = 5 this is (12 + 6 - 9 - 1) / 5 + 1 = 2, as the division
    // rounds down.
    const int t_out = (T + left - dil * (K - 1) - 1) / stride + 1;
    std::vector<float> y(static_cast<size_t>(t_out) * cout);
    for (int o = 0; o < cout; ++o) {
        for (int t = 0; t < t_out; ++t) {
            double s = b[o];
            for (int c = 0; c < cin; ++c) {
                for (int k = 0; k < K; ++k) {
                    // Negative positions fall into the left padding and count as zero. With left =
                    // dil * (K - 1) the last tap lands on frame t at stride 1, so no output sees a
                    // later frame.
                    const int src = t * stride + k * dil - left;
                    if (src >= 0 && src < T) {
                        s += static_cast<double>(w[(static_cast<size_t>(o) * cin + c) * K + k]) * x[static_cast<size_t>(c) * T + src];
                    }
                }
            }
            y[static_cast<size_t>(o) * t_out + t] = static_cast<float>(s);
        }
    }
    return y;
}

struct ConvCase {
    int T, cin, cout, K, stride, dil, pad;
};

// The convolution building blocks against plain loops: kernel layout
// [K, C_in, C_out], left-only padding, strides and dilations.
TEST(AudioVAEBlocks, ConvolutionsMatchPlainLoops) {
    AudioVAEModel vae;
    // In order: a plain kernel, a strided one that shortens 12 frames to 2, a dilated one, and a
    // kernel of size 1 that needs no padding.
    const ConvCase cases[] = {
        {9, 2, 3, 3, 1, 1, 1}, {12, 3, 4, 10, 5, 1, 3}, {8, 4, 2, 7, 1, 3, 9}, {5, 3, 3, 1, 1, 1, 0},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << "T=" << c.T << " K=" << c.K << " stride=" << c.stride << " dil=" << c.dil);
        const std::vector<float> x = random_vector(static_cast<size_t>(c.T) * c.cin, 1);
        const std::vector<float> w = random_vector(static_cast<size_t>(c.K) * c.cin * c.cout, 2);
        const std::vector<float> b = random_vector(static_cast<size_t>(c.cout), 3);
        TestGraph g(64u << 20);
        ggml_tensor * xt = g.input({c.T, c.cin, 1});
        ggml_tensor * wt = g.input({c.K, c.cin, c.cout});
        ggml_tensor * bt = g.input({c.cout});
        g.set(xt, x);
        g.set(wt, w);
        g.set(bt, b);
        ggml_tensor * y = vae.causal_conv1d(g.ctx(), xt, wt, bt, c.K, c.stride, c.dil, c.pad);
        ASSERT_TRUE(g.compute({y}));
        // causal_conv1d is given a symmetric padding amount but puts all of it on the left, hence
        // 2 * pad for the reference. For K = 7 and dil = 3 that is 18 = 3 * (7 - 1), which keeps
        // the length at 8.
        EXPECT_LT(max_abs_diff(TestGraph::read(y),
                               host_causal_conv(x, c.T, c.cin, w, c.K, c.cout, b, c.stride, c.dil, 2 * c.pad)),
                  1e-4f);
    }

    // Depthwise: one kernel [K, 1, C] per channel; its im2col goes through F16.
    const int T = 10, C = 3, K = 7, dil = 3;
    const std::vector<float> x = random_vector(static_cast<size_t>(T) * C, 4);
    const std::vector<float> w = random_vector(static_cast<size_t>(K) * C, 5);
    const std::vector<float> b = random_vector(C, 6);
    TestGraph g(64u << 20);
    ggml_tensor * xt = g.input({T, C, 1});
    ggml_tensor * wt = g.input({K, 1, C});
    ggml_tensor * bt = g.input({C});
    g.set(xt, x);
    g.set(wt, w);
    g.set(bt, b);
    ggml_tensor * y = vae.depthwise_conv1d(g.ctx(), xt, wt, bt, 1, dil, 3 * dil);
    ASSERT_TRUE(g.compute({y}));
    std::vector<float> expected;
    // The reference handles one channel at a time as a convolution with one input and one output
    // channel; appending the results gives the same channel order as the tensor.
    for (int ch = 0; ch < C; ++ch) {
        const std::vector<float> xc(x.begin() + ch * T, x.begin() + (ch + 1) * T);
        const std::vector<float> wc(w.begin() + ch * K, w.begin() + (ch + 1) * K);
        const std::vector<float> yc = host_causal_conv(xc, T, 1, wc, K, 1, {b[ch]}, 1, dil, 6 * dil);
        expected.insert(expected.end(), yc.begin(), yc.end());
    }
    // The tolerance is a hundred times wider than for the plain convolutions because of the
    // half-precision step.
    EXPECT_LT(max_abs_diff(TestGraph::read(y), expected), 1e-2f);
}

TEST(AudioVAEBlocks, TransposedConvolutionAndSnake) {
    AudioVAEModel vae;
    for (int stride : {2, 3, 5}) {
        SCOPED_TRACE(stride);
        const int T = 4, cin = 3, cout = 2, K = 2 * stride;
        const std::vector<float> x = random_vector(static_cast<size_t>(T) * cin, 7);
        const std::vector<float> w = random_vector(static_cast<size_t>(K) * cout * cin, 8);
        const std::vector<float> b = random_vector(cout, 9);
        TestGraph g(64u << 20);
        ggml_tensor * xt = g.input({T, cin, 1});
        ggml_tensor * wt = g.input({K, cout, cin});
        ggml_tensor * bt = g.input({cout});
        g.set(xt, x);
        g.set(wt, w);
        g.set(bt, b);
        // With K = 2 * stride the full result has (T + 1) * stride samples, one stride too many.
        // Twice the padding less the output padding is exactly that excess: for stride 3, 2 * 2 -
        // 1 = 3.
        ggml_tensor * y = vae.transposed_conv1d(g.ctx(), xt, wt, bt, stride, (stride + 1) / 2, stride % 2);
        ASSERT_TRUE(g.compute({y}));
        ASSERT_EQ(y->ne[0], T * stride);
        std::vector<float> expected(static_cast<size_t>(T) * stride * cout);
        for (int o = 0; o < cout; ++o) {
            // Stopping at T * stride drops the excess from the end only, so the start stays
            // aligned with the first input frame.
            for (int m = 0; m < T * stride; ++m) {
                double s = b[o];
                for (int i = 0; i < T; ++i) {
                    // At most two input frames reach one sample. For stride 3 and m = 7, frame 2
                    // contributes through k = 1 and frame 1 through k = 4, while frame 0 would
                    // need k = 7, beyond the kernel.
                    const int k = m - i * stride;
                    if (k < 0 || k >= K) {
                        continue;
                    }
                    for (int c = 0; c < cin; ++c) {
                        s += static_cast<double>(x[static_cast<size_t>(c) * T + i]) *
                             w[(static_cast<size_t>(c) * cout + o) * K + k];
                    }
                }
                expected[static_cast<size_t>(o) * T * stride + m] = static_cast<float>(s);
            }
        }
        EXPECT_LT(max_abs_diff(TestGraph::read(y), expected), 1e-4f);
    }

    const int T = 5, C = 2;
    const std::vector<float> x = random_vector(static_cast<size_t>(T) * C, 10);
    const std::vector<float> a = {0.7f, 1.3f};
    TestGraph g(16u << 20);
    ggml_tensor * xt = g.input({T, C, 1});
    // One factor per channel, shaped to broadcast over time.
    ggml_tensor * at = g.input({1, C, 1});
    g.set(xt, x);
    g.set(at, a);
    ggml_tensor * y = vae.snake(g.ctx(), xt, at, 1e-9f);
    ASSERT_TRUE(g.compute({y}));
    std::vector<float> expected(x.size());
    for (int c = 0; c < C; ++c) {
        for (int t = 0; t < T; ++t) {
            const float v = x[static_cast<size_t>(c) * T + t];
            const float s = std::sin(a[c] * v);
            // The small constant guards the division for a factor of zero; the reference adds it
            // as well so that both sides use the same formula.
            expected[static_cast<size_t>(c) * T + t] = v + s * s / (a[c] + 1e-9f);
        }
    }
    EXPECT_LT(max_abs_diff(TestGraph::read(y), expected), 1e-5f);
}

}  // namespace
