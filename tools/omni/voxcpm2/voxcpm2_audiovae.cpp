/*
 * Loads the audio autoencoder's weights and builds the ggml graphs that turn a waveform into
 * latent frames and latent frames back into samples. Loading reads the config first, binds tensors
 * by names derived from it, then walks the channel count through the layers so that a file that
 * does not fit is refused early. The graph functions only build nodes; the caller allocates and
 * computes. Convolutions look only at past frames, and causal_pad supplies those: zeros for a
 * whole clip, saved state for a stream. A stream runs begin_stream, then decode_chunk and
 * add_stream_updates per chunk, with alloc_stream_state after the first decode_chunk and before
 * that graph is allocated.
 */
#include "voxcpm2_audiovae.h"

#include <algorithm>

#include "log.h"

// ---------------------------------------------------------------------------
// Configuration and weights

AudioVAEModel::~AudioVAEModel() { reset(); }

// Returns the object to its unloaded state. The weights are plain pointers into the store's
// tensors, so they are cleared along with it. shared_source is left alone, because load() calls
// reset() first and tests that field afterwards.
void AudioVAEModel::reset() {
    free_stream();
    weights = AudioVAEWeights{};
    store.reset();
    config = AudioVAEConfig{};
    backend = nullptr;
    sr_bucket = nullptr;
    sr_bucket_value = 0;
}

// Looks a tensor up under the given name, then with ".weight" removed if the name ends in it, or
// added if the name does not contain it. "x.alpha" is thus also found as "x.alpha.weight", and
// "x.weight" as "x". Returns null without logging, which suits optional tensors.
ggml_tensor * AudioVAEModel::find_tensor(const std::string & name) const {
    if (!store) {
        return nullptr;
    }
    if (ggml_tensor * t = store->get_tensor(name)) {
        return t;
    }
    static const std::string suffix = ".weight";
    if (name.size() > 7 && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return store->get_tensor(name.substr(0, name.size() - suffix.size()));
    }
    // A name with ".weight" somewhere other than its end gets no second try, so the suffix is not
    // added twice.
    if (name.find(suffix) != std::string::npos) {
        return nullptr;
    }
    return store->get_tensor(name + suffix);
}

ggml_tensor * AudioVAEModel::require_tensor(const std::string & name) const {
    ggml_tensor * t = find_tensor(name);
    if (!t) {
        LOG_ERR("AudioVAEModel: missing tensor %s\n", name.c_str());
    }
    return t;
}

// Stores the lookup result in the slot even when it is null, and reports whether it was found.
static bool bind(const AudioVAEModel & m, ggml_tensor *& slot, const std::string & name) {
    slot = m.require_tensor(name);
    return slot != nullptr;
}

// The six tensors of one residual unit. Using &= instead of && keeps the lookups going after a
// miss, so one load logs all missing names of the unit. The two collect functions below do the
// same.
static bool bind_unit(const AudioVAEModel & m, AudioVAEResidualUnit & u, const std::string & prefix) {
    bool ok = true;
    ok &= bind(m, u.snake1_alpha, prefix + "0.alpha");
    ok &= bind(m, u.conv1_weight, prefix + "1.weight");
    ok &= bind(m, u.conv1_bias, prefix + "1.bias");
    ok &= bind(m, u.snake2_alpha, prefix + "2.alpha");
    ok &= bind(m, u.conv2_weight, prefix + "3.weight");
    ok &= bind(m, u.conv2_bias, prefix + "3.bias");
    return ok;
}

// Needs config.encoder_rates to be filled already, since the number of rates sets the number of
// blocks. Index 0 is the input convolution, so the blocks are named from 1. Inside a block,
// entries 0 to 2 are residual units, 3 is the activation and 4 the downsampling convolution.
bool AudioVAEModel::collect_encoder_tensors() {
    bool ok = true;
    ok &= bind(*this, weights.enc_in_weight, "audio_vae.encoder.block.0.weight");
    ok &= bind(*this, weights.enc_in_bias, "audio_vae.encoder.block.0.bias");
    ok &= bind(*this, weights.fc_mu_weight, "audio_vae.encoder.fc_mu.weight");
    ok &= bind(*this, weights.fc_mu_bias, "audio_vae.encoder.fc_mu.bias");
    weights.enc_blocks.assign(config.encoder_rates.size(), AudioVAEEncoderBlock{});
    for (size_t k = 1; k <= weights.enc_blocks.size(); ++k) {
        AudioVAEEncoderBlock & b = weights.enc_blocks[k - 1];
        const std::string p = "audio_vae.encoder.block." + std::to_string(k) + ".block.";
        for (int j = 0; j < 3; ++j) {
            ok &= bind_unit(*this, b.units[j], p + std::to_string(j) + ".block.");
        }
        ok &= bind(*this, b.snake_alpha, p + "3.alpha");
        ok &= bind(*this, b.down_weight, p + "4.weight");
        ok &= bind(*this, b.down_bias, p + "4.bias");
    }
    return ok;
}

// Decoder layers are numbered in one sequence: 0 and 1 are the input convolutions, the D blocks
// start at 2, and the output activation and convolution follow at D + 2 and D + 3. With two rates
// the blocks are 2 and 3, the activation is 4 and the last convolution 5. A wrong rate count
// therefore shows up as missing tensors.
bool AudioVAEModel::collect_decoder_tensors() {
    const size_t D = config.decoder_rates.size();
    bool ok = true;
    ok &= bind(*this, weights.dec_in_dw_weight, "audio_vae.decoder.model.0.weight");
    ok &= bind(*this, weights.dec_in_dw_bias, "audio_vae.decoder.model.0.bias");
    ok &= bind(*this, weights.dec_in_proj_weight, "audio_vae.decoder.model.1.weight");
    ok &= bind(*this, weights.dec_in_proj_bias, "audio_vae.decoder.model.1.bias");
    ok &= bind(*this, weights.dec_out_snake_alpha, "audio_vae.decoder.model." + std::to_string(D + 2) + ".alpha");
    ok &= bind(*this, weights.dec_out_weight, "audio_vae.decoder.model." + std::to_string(D + 3) + ".weight");
    ok &= bind(*this, weights.dec_out_bias, "audio_vae.decoder.model." + std::to_string(D + 3) + ".bias");
    weights.dec_blocks.assign(D, AudioVAEDecoderBlock{});
    for (size_t i = 0; i < D; ++i) {
        AudioVAEDecoderBlock & b = weights.dec_blocks[i];
        const std::string n = std::to_string(i + 2);
        const std::string q = "audio_vae.decoder.model." + n + ".block.";
        const std::string s = "audio_vae.decoder.sr_cond_model." + n + ".";
        // The conditioning tensors are optional, so they are looked up without affecting ok. A
        // block without them is passed through unchanged by sr_condition.
        b.scale_embed = find_tensor(s + "scale_embed.weight");
        b.bias_embed = find_tensor(s + "bias_embed.weight");
        b.cond_embed = find_tensor(s + "cond_embed.weight");
        b.out_snake_alpha = find_tensor(s + "out_layer.0.alpha");
        b.out_conv_weight = find_tensor(s + "out_layer.1.weight");
        b.out_conv_bias = find_tensor(s + "out_layer.1.bias");
        ok &= bind(*this, b.snake_alpha, q + "0.alpha");
        ok &= bind(*this, b.up_weight, q + "1.weight");
        ok &= bind(*this, b.up_bias, q + "1.bias");
        for (int j = 0; j < 3; ++j) {
            ok &= bind_unit(*this, b.units[j], q + std::to_string(j + 2) + ".block.");
        }
    }
    return ok;
}

// Reads the model from a GGUF file. With a shared source nothing is read from the path: the config
// is taken from that source, while weights, store and backend stay as reset() left them. Any
// failure after the store is created goes through reset(), so a false return leaves no half-loaded
// model.
bool AudioVAEModel::load(const std::string & path, ggml_backend_t backend_in) {
    reset();
    if (shared_source) {
        if (shared_source != this) {
            config = shared_source->config;
        }
        return true;
    }
    if (!backend_in) {
        LOG_ERR("AudioVAEModel: backend is null\n");
        return false;
    }
    backend = backend_in;
    store = std::make_unique<VoxCPM2GGUFWeightStore>();
    if (!store->load(path, backend, {"audio_vae."})) {
        reset();
        return false;
    }
    uint32_t u = 0;
    const std::pair<const char *, int32_t *> scalars[] = {
        {"voxcpm.audiovae.encoder_dim", &config.encoder_dim},
        {"voxcpm.audiovae.latent_dim", &config.latent_dim},
        {"voxcpm.audiovae.decoder_dim", &config.decoder_dim},
        {"voxcpm.audiovae.sample_rate", &config.sample_rate},
        {"voxcpm.audiovae.out_sample_rate", &config.out_sample_rate},
    };
    // A key that is absent or has another type leaves the config default in place, because u is
    // used only when the getter succeeds.
    for (const auto & [key, field] : scalars) {
        if (store->get_u32(key, u)) {
            *field = static_cast<int32_t>(u);
        }
    }
    // The rates must be read before the collect calls, which build block counts and tensor names
    // from them. An array with the wrong element type comes back empty, and validate() refuses
    // empty rates.
    store->get_i32_array("voxcpm.audiovae.encoder_rates", config.encoder_rates);
    store->get_i32_array("voxcpm.audiovae.decoder_rates", config.decoder_rates);
    store->get_i32_array("voxcpm.audiovae.sr_bin_boundaries", config.sr_bin_boundaries);
    store->get_string("voxcpm.audiovae.cond_type", config.cond_type);

    // The order matters: validate() follows the tensors that the collect functions have bound. The
    // chain stops at the first failure, so missing decoder tensors are not logged when encoder
    // tensors are missing too.
    if (!collect_encoder_tensors() || !collect_decoder_tensors() || !validate()) {
        reset();
        return false;
    }
    LOG_INF("AudioVAEModel: loaded enc_dim=%d dec_dim=%d latent=%d sr=%d out_sr=%d enc_blocks=%d dec_blocks=%d\n",
            config.encoder_dim, config.decoder_dim, config.latent_dim, config.sample_rate,
            config.effective_out_rate(), static_cast<int>(config.encoder_rates.size()),
            static_cast<int>(config.decoder_rates.size()));
    return true;
}

namespace {
// Kernel, input and output channels of a convolution weight in any of the
// stored forms that causal_conv1d accepts; false when it accepts none.
bool conv_dims(const ggml_tensor * w, int expected_kernel, int64_t & K, int64_t & cin, int64_t & cout) {
    if (!w) {
        return false;
    }
    if (ggml_n_dims(w) == 3) {
        K = w->ne[0];
        cin = w->ne[1];
        cout = w->ne[2];
        return true;
    }
    if (ggml_n_dims(w) > 3) {
        return false;
    }
    // ggml_n_dims ignores trailing dimensions of 1, so a [K, C_in, 1] weight looks
    // two-dimensional. A first dimension equal to the kernel is read as this form, with one output
    // channel.
    if (w->ne[0] == expected_kernel) {
        K = w->ne[0];
        cin = w->ne[1];
        cout = 1;
        return true;
    }
    // What remains is the flattened form [K * C_in, C_out]. With kernel 7 and shape [448, 128],
    // this gives 448 / 7 = 64 input and 128 output channels. A first dimension that the kernel
    // does not divide fits no form.
    if (expected_kernel <= 0 || w->ne[0] % expected_kernel != 0) {
        return false;
    }
    K = expected_kernel;
    cin = w->ne[0] / expected_kernel;
    cout = w->ne[1];
    return true;
}

// Alpha may be stored as [C] or as [1, C]; both give C. AudioVAEModel::snake makes the same
// choice, so the two must change together.
int64_t alpha_channels(const ggml_tensor * a) { return a->ne[1] > 1 ? a->ne[1] : a->ne[0]; }

// Follows the channel count through the graphs the builders make, so a
// mismatched file fails here with a message instead of aborting at first use.
struct ShapeWalk {
    bool ok = true;
    std::string what;

    // Keeps only the first name, since later mismatches are often just consequences of it.
    void fail(const std::string & name) {
        if (ok) {
            ok = false;
            what = name;
        }
    }
    // Checks one convolution against the running channel count c and moves c on to its output
    // channels. On failure c stays as it was. exact_kernel matters only for three-dimensional
    // weights, because the two-dimensional forms take K from the expected kernel anyway.
    void conv(const ggml_tensor * w, const ggml_tensor * b, int kernel, int64_t & c, const char * name,
              bool exact_kernel) {
        int64_t K = 0, cin = 0, cout = 0;
        if (!conv_dims(w, kernel, K, cin, cout) || cin != c || (exact_kernel && K != kernel) ||
            (b && ggml_nelements(b) != cout)) {
            fail(name);
            return;
        }
        c = cout;
    }
    // One filter per channel, stored as [K, 1, C], so the channel count does not change and c is
    // passed by value.
    void depthwise(const ggml_tensor * w, const ggml_tensor * b, int64_t c, const char * name) {
        if (!w || ggml_n_dims(w) > 3 || w->ne[1] != 1 || w->ne[2] != c ||
            (b && ggml_nelements(b) != c)) {
            fail(name);
        }
    }
    // The element count must match as well as the channel count: a [3, 64] tensor would give 64
    // channels but could not be reshaped to one value per channel.
    void snake(const ggml_tensor * a, int64_t c, const char * name) {
        if (!a || ggml_nelements(a) != c || alpha_channels(a) != c) {
            fail(name);
        }
    }
    // The unit adds its input to its output, so the pointwise convolution must come back to the
    // same channel count. It works on a copy to leave the caller's count alone.
    void unit(const AudioVAEResidualUnit & u, int64_t c, const char * name) {
        snake(u.snake1_alpha, c, name);
        depthwise(u.conv1_weight, u.conv1_bias, c, name);
        snake(u.snake2_alpha, c, name);
        int64_t c2 = c;
        conv(u.conv2_weight, u.conv2_bias, 1, c2, name, true);
        if (c2 != c) {
            fail(name);
        }
    }
};
}  // namespace

// Decides whether the bound weights and the config can be built into graphs. It checks counts,
// rates and the conditioning type first, then walks the encoder from one waveform channel to
// latent_dim and the decoder from latent_dim onwards. The walk mirrors the layer order in encode()
// and decode(), so a layer added there needs its step here.
bool AudioVAEModel::validate() {
    if (config.encoder_rates.empty() || config.decoder_rates.empty()) {
        LOG_ERR("AudioVAEModel: empty encoder/decoder rates\n");
        return false;
    }
    const AudioVAEWeights & w = weights;
    if (!w.enc_in_weight || !w.fc_mu_weight || !w.dec_in_dw_weight || !w.dec_in_proj_weight ||
        !w.dec_out_snake_alpha || !w.dec_out_weight) {
        LOG_ERR("AudioVAEModel: missing top-level weights\n");
        return false;
    }
    if (w.enc_blocks.size() != config.encoder_rates.size() || w.dec_blocks.size() != config.decoder_rates.size()) {
        LOG_ERR("AudioVAEModel: block count mismatch\n");
        return false;
    }
    // Rates serve as strides and as divisors in the graph builders, so zero or negative values are
    // refused here.
    for (int32_t r : config.encoder_rates) {
        if (r <= 0) {
            LOG_ERR("AudioVAEModel: invalid encoder/decoder rate %d\n", r);
            return false;
        }
    }
    for (int32_t r : config.decoder_rates) {
        if (r <= 0) {
            LOG_ERR("AudioVAEModel: invalid encoder/decoder rate %d\n", r);
            return false;
        }
    }
    // An unknown conditioning type matters only if some block has conditioning tensors; without
    // them the type is not used.
    if (config.cond_type != "scale_bias" && config.cond_type != "scale_bias_init" && config.cond_type != "add") {
        for (const auto & b : w.dec_blocks) {
            if (b.has_conditioning()) {
                LOG_ERR("AudioVAEModel: unsupported sample-rate conditioning type %s\n", config.cond_type.c_str());
                return false;
            }
        }
    }

    ShapeWalk walk;
    int64_t c = 1;
    walk.conv(w.enc_in_weight, w.enc_in_bias, 7, c, "encoder.block.0", false);
    for (size_t k = 0; k < w.enc_blocks.size() && walk.ok; ++k) {
        const AudioVAEEncoderBlock & b = w.enc_blocks[k];
        for (const auto & u : b.units) {
            walk.unit(u, c, "encoder residual unit");
        }
        walk.snake(b.snake_alpha, c, "encoder block snake");
        walk.conv(b.down_weight, b.down_bias, 2 * config.encoder_rates[k], c, "encoder downsampling", false);
    }
    walk.conv(w.fc_mu_weight, w.fc_mu_bias, 3, c, "encoder.fc_mu", false);
    if (walk.ok && c != config.latent_dim) {
        walk.fail("encoder.fc_mu");
    }

    c = config.latent_dim;
    walk.depthwise(w.dec_in_dw_weight, w.dec_in_dw_bias, c, "decoder.model.0");
    walk.conv(w.dec_in_proj_weight, w.dec_in_proj_bias, 1, c, "decoder.model.1", true);
    for (size_t i = 0; i < w.dec_blocks.size() && walk.ok; ++i) {
        const AudioVAEDecoderBlock & b = w.dec_blocks[i];
        const int32_t r = config.decoder_rates[i];
        if (b.has_conditioning()) {
            const bool add = config.cond_type == "add";
            ggml_tensor * tables[2] = {add ? b.cond_embed : b.scale_embed, add ? nullptr : b.bias_embed};
            for (ggml_tensor * t : tables) {
                if (!add || t) {
                    // The table is [channels, buckets]. sr_bucket_for_rate can return the number
                    // of boundaries itself, so one more row than that is needed: three boundaries
                    // give buckets 0 to 3 and need four rows.
                    if (!t || t->ne[0] != c || t->ne[1] <= static_cast<int64_t>(config.sr_bin_boundaries.size())) {
                        walk.fail("decoder sample-rate conditioning");
                    }
                }
            }
            if (b.out_conv_weight) {
                walk.snake(b.out_snake_alpha, c, "decoder sample-rate conditioning");
                walk.conv(b.out_conv_weight, b.out_conv_bias, 1, c, "decoder sample-rate conditioning", true);
            }
        }
        walk.snake(b.snake_alpha, c, "decoder block snake");
        // Transposed convolution weight [K, C_out, C_in]; the crop of r frames
        // needs K > r (K is 2r in the models this reads).
        if (!b.up_weight || ggml_n_dims(b.up_weight) > 3 || b.up_weight->ne[0] <= r || b.up_weight->ne[2] != c ||
            (b.up_bias && ggml_nelements(b.up_bias) != b.up_weight->ne[1])) {
            walk.fail("decoder upsampling");
        } else {
            c = b.up_weight->ne[1];
        }
        for (const auto & u : b.units) {
            walk.unit(u, c, "decoder residual unit");
        }
    }
    walk.snake(w.dec_out_snake_alpha, c, "decoder output snake");
    walk.conv(w.dec_out_weight, w.dec_out_bias, 7, c, "decoder output convolution", false);
    if (!walk.ok) {
        LOG_ERR("AudioVAEModel: tensor shapes do not fit together at %s\n", walk.what.c_str());
        return false;
    }
    return true;
}

// Sets up a model on tensors that belong to someone else. Only pointers are copied and no store is
// created, so the owner of the tensors must outlive this object. Neither argument may be this
// object's own data, because reset() clears that before it is read. The backend stays null, and
// begin_stream() refuses to run without one.
bool AudioVAEModel::init_from_weights(const AudioVAEModel & source, const AudioVAEWeights & weights_in) {
    reset();
    config = source.config;
    weights = weights_in;
    if (!validate()) {
        weights = AudioVAEWeights{};
        return false;
    }
    return true;
}

// Waveform samples per latent frame: the product of the downsampling rates. Rates 2 and 5 give 10,
// and an empty list gives 1.
int32_t AudioVAEModel::encoder_hop() const {
    int32_t hop = 1;
    for (int32_t r : config.encoder_rates) {
        hop *= r;
    }
    return hop;
}

// Output samples per latent frame for the given rates; 3 and 2 give 6.
int32_t AudioVAEModel::decoder_hop(const std::vector<int32_t> & rates) {
    int32_t hop = 1;
    for (int32_t r : rates) {
        hop *= r;
    }
    return hop;
}

// Returns the index of the first boundary that is not below the rate, which relies on ascending
// boundaries. With 20000, 30000 and 40000, a rate of 24000 gives 1, 30000 also gives 1, and 48000
// gives 3, one past the last boundary. A rate of zero or less means the model's output rate or, if
// that is unset, its input rate.
int32_t AudioVAEModel::sr_bucket_for_rate(int32_t rate) const {
    const int32_t target = rate > 0 ? rate : (config.out_sample_rate > 0 ? config.out_sample_rate : config.sample_rate);
    for (size_t i = 0; i < config.sr_bin_boundaries.size(); ++i) {
        if (config.sr_bin_boundaries[i] >= target) {
            return static_cast<int32_t>(i);
        }
    }
    return static_cast<int32_t>(config.sr_bin_boundaries.size());
}

// ---------------------------------------------------------------------------
// Building blocks

static ggml_tensor * graph_scalar(ggml_context * ctx, float v) {
    // ggml_arange produces its values when the graph runs, so the constant needs no upload and
    // works in a no-allocation context. The range from v to v + 1 in steps of 1 holds just v.
    return ggml_view_1d(ctx, ggml_arange(ctx, v, v + 1.0f, 1.0f), 1, 0);
}

// Shapes the bias as [1, C, 1], so that ggml_add broadcasts one value per channel over all frames.
// A bias of another type, such as F16, is cast first. A null bias returns y itself.
static ggml_tensor * channel_bias(ggml_context * ctx, ggml_tensor * y, ggml_tensor * bias) {
    if (!bias) {
        return y;
    }
    ggml_tensor * b = ggml_reshape_3d(ctx, bias, 1, ggml_nelements(bias), 1);
    if (b->type != y->type) {
        b = ggml_cast(ctx, b, y->type);
    }
    return ggml_add(ctx, y, b);
}

// First n frames of x as a view.
static ggml_tensor * leading_frames(ggml_context * ctx, ggml_tensor * x, int64_t n) {
    return ggml_view_3d(ctx, x, n, x->ne[1], x->ne[2], x->nb[1], x->nb[2], 0);
}

// Computes x + sin(a * x)^2 / (a + eps) with one a per channel. The eps keeps the division defined
// for a = 0: the sine is then 0 as well, and the result is x.
ggml_tensor * AudioVAEModel::snake(ggml_context * ctx, ggml_tensor * x, ggml_tensor * alpha, float eps) {
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(x != nullptr);
    GGML_ASSERT(alpha != nullptr);
    const int64_t C = alpha->ne[1] > 1 ? alpha->ne[1] : alpha->ne[0];
    ggml_tensor * a = ggml_reshape_3d(ctx, alpha, 1, C, 1);
    if (a->type != x->type) {
        a = ggml_cast(ctx, a, x->type);
    }
    a = ggml_repeat(ctx, a, x);
    ggml_tensor * s = ggml_sqr(ctx, ggml_sin(ctx, ggml_mul(ctx, x, a)));
    return ggml_add(ctx, x, ggml_div(ctx, s, ggml_add(ctx, a, graph_scalar(ctx, eps))));
}

// Puts pad frames of history in front of x so that a convolution sees no future input. Outside a
// stream the history is zeros; inside one it is the end of what the same layer saw in the previous
// chunk. A pad of zero or less returns x and takes no stream slot.
ggml_tensor * AudioVAEModel::causal_pad(ggml_context * ctx, ggml_tensor * x, int pad) {
    if (pad <= 0) {
        return x;
    }
    if (stream.active) {
        GGML_ASSERT(stream.ctx != nullptr);
        // Slots are matched to layers purely by call order. Each chunk must therefore build the
        // same layers in the same sequence, or a layer would pick up another one's history.
        const size_t k = static_cast<size_t>(stream.cursor++);
        if (stream.slots.size() <= k) {
            stream.slots.resize(k + 1, nullptr);
        }
        ggml_tensor *& slot = stream.slots[k];
        // The first chunk creates the slot without memory; alloc_stream_state() allocates it
        // later. Its size depends on the padding and channels but not on the chunk length, so
        // chunks may differ in length.
        if (!slot) {
            slot = ggml_new_tensor_3d(stream.ctx.get(), x->type, pad, x->ne[1], x->ne[2]);
        }
        GGML_ASSERT(slot->ne[0] == pad && slot->ne[1] == x->ne[1] && slot->ne[2] == x->ne[2]);
        GGML_ASSERT(slot->type == x->type);
        ggml_tensor * result = ggml_concat(ctx, slot, x, 0);
        // The new history is cut from the joined tensor and not from x, which also works when the
        // chunk is shorter than the padding. With pad 6 and 2 new frames the joined length is 8,
        // and the tail keeps 4 old frames and the 2 new ones.
        ggml_tensor * tail = ggml_view_3d(ctx, result, pad, result->ne[1], result->ne[2], result->nb[1],
                                          result->nb[2], static_cast<size_t>(result->ne[0] - pad) * result->nb[0]);
        // The copy depends on the joined tensor, so the old history is read before it is
        // overwritten. The decoder output does not depend on this node, which is why it is
        // collected for add_stream_updates().
        stream.updates.push_back(ggml_cpy(ctx, ggml_cont(ctx, tail), slot));
        return result;
    }
    // The zeros are made by scaling frames of x, so there must be at least one.
    GGML_ASSERT(x->ne[0] >= 1);
    // Zeros made from x itself keep the graph at one data input.
    ggml_tensor * zeros =
        ggml_scale(ctx, ggml_cont(ctx, leading_frames(ctx, x, std::min<int64_t>(x->ne[0], pad))), 0.0f);
    // Grows the zeros by doubling when x is shorter than the padding. With one frame and pad 6 the
    // length goes 1, 2, 4, 6.
    while (zeros->ne[0] < pad) {
        const int64_t more = std::min<int64_t>(pad - zeros->ne[0], zeros->ne[0]);
        zeros = ggml_concat(ctx, zeros, leading_frames(ctx, zeros, more), 0);
    }
    return ggml_concat(ctx, zeros, x, 0);
}

// Convolution as im2col followed by a matrix product. The 2 * pad frames go in on the left only:
// for kernel 7 and pad 3 that is 6 frames, which keeps the length at stride 1. The weight may be
// stored in the same forms that conv_dims accepts, and the two must read them alike, because
// validate() relies on it.
ggml_tensor * AudioVAEModel::causal_conv1d(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight,
                                           ggml_tensor * bias, int expected_kernel, int stride, int dilation,
                                           int pad) {
    x = causal_pad(ctx, x, 2 * pad);
    GGML_ASSERT(weight != nullptr);
    int64_t K, cin, cout;
    if (ggml_n_dims(weight) == 3) {
        K = weight->ne[0];
        cin = weight->ne[1];
        cout = weight->ne[2];
    } else {
        GGML_ASSERT(ggml_n_dims(weight) == 2);
        GGML_ASSERT(expected_kernel > 0);
        if (weight->ne[0] == expected_kernel) {
            K = weight->ne[0];
            cin = weight->ne[1];
            cout = 1;
        } else {
            GGML_ASSERT(weight->ne[0] % expected_kernel == 0);
            K = expected_kernel;
            cin = weight->ne[0] / expected_kernel;
            cout = weight->ne[1];
        }
    }
    ggml_tensor * w = weight;
    // The product needs the weight as [K * C_in, C_out]. Only a weight already stored flat is used
    // as it is; the other forms are reshaped and keep their name.
    if (!(ggml_n_dims(weight) == 2 && weight->ne[0] == K * cin)) {
        w = ggml_reshape_2d(ctx, weight, K * cin, cout);
        ggml_set_name(w, ggml_get_name(weight));
    }
    // im2col reads only the kernel's length and channel count from this tensor.
    ggml_tensor * shape = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, cin);
    ggml_tensor * cols = ggml_im2col(ctx, shape, x, stride, 0, 0, 0, dilation, 0, false, GGML_TYPE_F32);
    const int64_t t_out = cols->ne[1];
    const int64_t batch = cols->ne[2];
    // Each column of cols is one kernel window over all input channels, so one product gives all
    // output channels for all positions.
    ggml_tensor * y = ggml_mul_mat(ctx, w, ggml_reshape_2d(ctx, cols, K * cin, t_out * batch));
    y = ggml_reshape_3d(ctx, y, cout, t_out, batch);
    // The product comes out with channels first. The layers here expect [frames, channels, batch],
    // so the two are swapped and made contiguous.
    y = ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
    return channel_bias(ctx, y, bias);
}

ggml_tensor * AudioVAEModel::depthwise_conv1d(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight,
                                              ggml_tensor * bias, int stride, int dilation, int pad) {
    // The padding argument is 0 because causal_pad has already added the frames; symmetric padding
    // here would let future input in.
    ggml_tensor * y = ggml_conv_1d_dw(ctx, weight, causal_pad(ctx, x, 2 * pad), stride, 0, dilation);
    y = channel_bias(ctx, y, bias);
    return ggml_cont(ctx, y);
}

// Upsamples by stride and trims the result to stride samples per input frame. Take 3 frames,
// stride 4 and kernel 8: the raw length is 2 * 4 + 8 = 16, and cropping 4 leaves 12. In a stream
// one history frame is added, so the raw length is 20, and dropping 4 at the front and 4 at the
// end again leaves 12.
ggml_tensor * AudioVAEModel::transposed_conv1d(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight,
                                               ggml_tensor * bias, int stride, int half, int odd) {
    int history = 0;
    if (stream.active) {
        // This comes to 1 for any stride of at least 1: with a kernel of twice the stride, an
        // output sample depends on the current and the previous frame only.
        history = (2 * stride - 1) / stride;
        x = causal_pad(ctx, x, history);
    }
    if (ggml_n_dims(x) == 3 && x->ne[2] == 1) {
        x = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]);
    }
    ggml_tensor * w = weight->type == GGML_TYPE_F32 ? weight : ggml_cast(ctx, weight, GGML_TYPE_F32);
    ggml_tensor * result = ggml_conv_transpose_1d(ctx, w, x, stride, 0, 1);
    if (result->ne[3] == 1) {
        result = ggml_reshape_3d(ctx, result, result->ne[0], result->ne[1], result->ne[2]);
    }
    // Equals the stride for even and odd rates: rate 4 comes with half 2 and odd 0, rate 5 with
    // half 3 and odd 1. The cropped end still lacks the next frame's share. In a stream those
    // samples are computed in full by the next chunk, from its history frame.
    const int64_t crop = 2 * half - odd;
    // The samples that belong to the history frame were already output with the previous chunk, so
    // they are dropped from the front.
    const int64_t lead = static_cast<int64_t>(history) * stride;
    if (crop > 0 || lead > 0) {
        GGML_ASSERT(result->ne[0] > lead + crop);
        result = ggml_view_3d(ctx, result, result->ne[0] - lead - crop, result->ne[1], result->ne[2], result->nb[1],
                              result->nb[2], static_cast<size_t>(lead) * result->nb[0]);
    }
    // After cropping, the result is a view with gaps between channels. Adding a bias writes a new
    // contiguous tensor; without one the copy has to be explicit.
    if (!bias) {
        return ggml_cont(ctx, result);
    }
    return channel_bias(ctx, result, bias);
}

// Activation, dilated depthwise convolution, activation, pointwise convolution, then the input is
// added back. The left padding of 6 * dilation frames fits a 7-tap kernel: dilation 9 needs 54
// frames. The pointwise step needs no history and takes no stream slot.
ggml_tensor * AudioVAEModel::residual_unit(ggml_context * ctx, ggml_tensor * x, const AudioVAEResidualUnit & unit,
                                           int dilation) {
    ggml_tensor * h = snake(ctx, x, unit.snake1_alpha, 1e-9f);
    h = depthwise_conv1d(ctx, h, unit.conv1_weight, unit.conv1_bias, 1, dilation, 3 * dilation);
    h = snake(ctx, h, unit.snake2_alpha, 1e-9f);
    h = causal_conv1d(ctx, h, unit.conv2_weight, unit.conv2_bias, 1, 1, 1, 0);
    // A kernel of another size changes the length, so both sides are cut to the shorter one before
    // the addition.
    if (h->ne[0] != x->ne[0]) {
        const int64_t n = std::min(h->ne[0], x->ne[0]);
        h = leading_frames(ctx, h, n);
        x = leading_frames(ctx, x, n);
    }
    return ggml_add(ctx, x, h);
}

// Three residual units with growing dilation, then a strided convolution that divides the length
// by rate. With rate 4, 16 samples are padded to 20, and kernel 8 gives (20 - 8) / 4 + 1 = 4
// frames. With rate 5, 15 samples are padded to 21 and give 3.
ggml_tensor * AudioVAEModel::encoder_block(ggml_context * ctx, ggml_tensor * x, const AudioVAEEncoderBlock & block,
                                           int rate) {
    static const int dilations[3] = {1, 3, 9};
    for (int j = 0; j < 3; ++j) {
        x = residual_unit(ctx, x, block.units[j], dilations[j]);
    }
    x = snake(ctx, x, block.snake_alpha, 1e-9f);
    return causal_conv1d(ctx, x, block.down_weight, block.down_bias, 2 * rate, rate, 1, (rate + 1) / 2);
}

// Conditioning runs before the upsampling, so its tables are as wide as the block's input, which
// is what validate() checks. The rounded-up half and the odd flag let transposed_conv1d crop
// exactly rate samples.
ggml_tensor * AudioVAEModel::decoder_block(ggml_context * ctx, ggml_tensor * x, const AudioVAEDecoderBlock & block,
                                           int rate, ggml_tensor * bucket) {
    static const int dilations[3] = {1, 3, 9};
    x = sr_condition(ctx, x, block, bucket);
    x = snake(ctx, x, block.snake_alpha, 1e-9f);
    x = transposed_conv1d(ctx, x, block.up_weight, block.up_bias, rate, (rate + 1) / 2, rate % 2);
    for (int j = 0; j < 3; ++j) {
        x = residual_unit(ctx, x, block.units[j], dilations[j]);
    }
    return x;
}

// Adjusts x by the learned row for the requested sample rate: either one row is added, or x is
// multiplied by one row and shifted by another. bucket may be null only for blocks without
// conditioning.
ggml_tensor * AudioVAEModel::sr_condition(ggml_context * ctx, ggml_tensor * x, const AudioVAEDecoderBlock & w,
                                          ggml_tensor * bucket) {
    if (!w.has_conditioning()) {
        return x;
    }
    ggml_tensor * sr_bucket = bucket;
    GGML_ASSERT(sr_bucket != nullptr);
    GGML_ASSERT(sr_bucket->type == GGML_TYPE_I32);
    // Fetches the row chosen by the bucket, one value per channel, and repeats it over all frames
    // of x.
    auto row = [&](ggml_tensor * table) {
        ggml_tensor * e = ggml_get_rows(ctx, table, sr_bucket);
        if (e->type != x->type) {
            e = ggml_cast(ctx, e, x->type);
        }
        return ggml_repeat(ctx, ggml_reshape_3d(ctx, e, 1, table->ne[0], 1), x);
    };
    ggml_tensor * y;
    if (config.cond_type == "add") {
        GGML_ASSERT(w.cond_embed != nullptr);
        y = ggml_add(ctx, x, row(w.cond_embed));
    } else if (config.cond_type == "scale_bias" || config.cond_type == "scale_bias_init") {
        GGML_ASSERT(w.scale_embed != nullptr);
        GGML_ASSERT(w.bias_embed != nullptr);
        y = ggml_add(ctx, ggml_mul(ctx, x, row(w.scale_embed)), row(w.bias_embed));
    } else {
        // validate() refuses other types when a block has conditioning, so a model that passed it
        // does not get here.
        GGML_ABORT("unsupported VoxCPM2 AudioVAE sample-rate conditioning type");
    }
    if (w.out_conv_weight) {
        GGML_ASSERT(w.out_snake_alpha != nullptr);
        y = causal_conv1d(ctx, snake(ctx, y, w.out_snake_alpha, 1e-9f), w.out_conv_weight, w.out_conv_bias, 1, 1, 1,
                          0);
    }
    return y;
}

// ---------------------------------------------------------------------------
// Encoder and decoder graphs

ggml_tensor * AudioVAEModel::encode(ggml_context * ctx, ggml_tensor * waveform) {
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(waveform != nullptr);
    ggml_tensor * x = waveform;
    if (ggml_n_dims(x) == 1 && x->ne[1] == 1) {
        x = ggml_reshape_3d(ctx, x, x->ne[0], 1, 1);
    } else if (x->ne[2] == 1 && x->ne[3] == 1) {
        x = ggml_reshape_3d(ctx, x, x->ne[0], x->ne[1], 1);
    }
    // The first convolution has one input channel, so several channels have to be mixed down
    // before this call.
    GGML_ASSERT(x->ne[1] == 1);
    x = causal_conv1d(ctx, x, weights.enc_in_weight, weights.enc_in_bias, 7, 1, 1, 3);
    for (size_t k = 0; k < weights.enc_blocks.size(); ++k) {
        x = encoder_block(ctx, x, weights.enc_blocks[k], config.encoder_rates[k]);
    }
    return causal_conv1d(ctx, x, weights.fc_mu_weight, weights.fc_mu_bias, 3, 1, 1, 1);
}

// Builds the graph from latents, shaped [frames, latent_dim], to samples that the final tanh
// bounds to -1 and 1. If any block has conditioning, the graph has an extra input for the rate's
// bucket. The caller must fill it with set_sr_bucket() after allocating the graph and before
// computing it.
ggml_tensor * AudioVAEModel::decode(ggml_context * ctx, ggml_tensor * latents, int32_t rate) {
    // The old pointer belongs to the previous graph's context, so it is dropped before anything
    // else.
    sr_bucket = nullptr;
    sr_bucket_value = 0;
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(latents != nullptr);
    ggml_tensor * x = latents;
    if (ggml_n_dims(x) <= 2) {
        x = ggml_reshape_3d(ctx, x, x->ne[0], x->ne[1], 1);
    }
    GGML_ASSERT(x->ne[1] == config.latent_dim);
    GGML_ASSERT(x->ne[2] == 1);
    x = depthwise_conv1d(ctx, x, weights.dec_in_dw_weight, weights.dec_in_dw_bias, 1, 1, 3);
    x = causal_conv1d(ctx, x, weights.dec_in_proj_weight, weights.dec_in_proj_bias, 1, 1, 1, 0);

    const bool conditioned = std::any_of(weights.dec_blocks.begin(), weights.dec_blocks.end(),
                                         [](const AudioVAEDecoderBlock & b) { return b.has_conditioning(); });
    if (conditioned) {
        sr_bucket_value = sr_bucket_for_rate(rate);
        sr_bucket = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
        ggml_set_input(sr_bucket);
    }
    for (size_t i = 0; i < weights.dec_blocks.size(); ++i) {
        x = decoder_block(ctx, x, weights.dec_blocks[i], config.decoder_rates[i], sr_bucket);
    }
    x = snake(ctx, x, weights.dec_out_snake_alpha, 1e-9f);
    x = causal_conv1d(ctx, x, weights.dec_out_weight, weights.dec_out_bias, 7, 1, 1, 3);
    return ggml_tanh(ctx, x);
}

// Uploads the bucket chosen by the latest decode(), whose graph must still exist and be allocated.
// Does nothing when that graph has no conditioning.
void AudioVAEModel::set_sr_bucket() {
    if (sr_bucket) {
        ggml_backend_tensor_set(sr_bucket, &sr_bucket_value, 0, sizeof(int32_t));
    }
}

// ---------------------------------------------------------------------------
// Streaming decode

bool AudioVAEModel::begin_stream() {
    free_stream();
    if (!backend) {
        LOG_ERR("AudioVAEModel: streaming decode requires a backend\n");
        return false;
    }
    // The context holds tensor headers only, with room for 128 slots. Decoding uses one slot for
    // each padded layer: the first and last convolutions, and per block one upsampling and three
    // residual units. That is 2 + 4 * D, so two blocks use 10.
    ggml_init_params params{128 * ggml_tensor_overhead(), nullptr, true};
    stream.ctx.reset(ggml_init(params));
    if (!stream.ctx) {
        LOG_ERR("AudioVAEModel: failed to create streaming state context\n");
        return false;
    }
    stream.begun = true;
    return true;
}

// Builds the graph for the next chunk. Resetting the cursor makes the layers find their slots
// again in call order, and clearing the updates drops nodes of the previous graph. The result is
// correct only if the state copies are added to the same graph with add_stream_updates().
ggml_tensor * AudioVAEModel::decode_chunk(ggml_context * ctx, ggml_tensor * latents, int32_t rate) {
    GGML_ASSERT(stream.begun);
    stream.cursor = 0;
    stream.updates.clear();
    stream.active = true;
    ggml_tensor * out = decode(ctx, latents, rate);
    stream.active = false;
    return out;
}

// The state copies are not inputs of the audio output, so building the graph from that output
// alone would leave them out, and the next chunk would start from old history.
void AudioVAEModel::add_stream_updates(ggml_cgraph * graph) {
    for (ggml_tensor * u : stream.updates) {
        ggml_build_forward_expand(graph, u);
    }
}

// Gives the slots memory. It has to follow the first decode_chunk(), which creates them, and come
// before that graph is allocated, so that the state lives in this buffer and survives the graph.
// Later calls return at once and keep the contents.
bool AudioVAEModel::alloc_stream_state() {
    if (stream.buffer) {
        return true;
    }
    stream.buffer.reset(ggml_backend_alloc_ctx_tensors(stream.ctx.get(), backend));
    if (!stream.buffer) {
        LOG_ERR("AudioVAEModel: failed to allocate streaming state buffer\n");
        return false;
    }
    // Cleared state stands for silence before the start, matching the zeros that causal_pad uses
    // outside a stream.
    ggml_backend_buffer_clear(stream.buffer.get(), 0);
    LOG_INF("AudioVAEModel: streaming state %zu slots, %.1f KiB\n", stream.slots.size(),
            ggml_backend_buffer_get_size(stream.buffer.get()) / 1024.0);
    return true;
}

// Drops the state and the slot pointers into it. Graphs built by decode_chunk() refer to these
// slots and cannot be computed afterwards. It can be called with no stream open, as reset() and
// begin_stream() do.
void AudioVAEModel::free_stream() {
    stream.buffer.reset();
    stream.ctx.reset();
    stream.slots.clear();
    stream.updates.clear();
    stream.cursor = 0;
    stream.begun = false;
    stream.active = false;
}
