// The causal audio autoencoder: configuration, weights, encoder and decoder
// graphs, and the chunk-by-chunk streaming decoder.
// A run of T frames with C channels is [T, C, 1] (time first).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "voxcpm2_weight_store.h"

// Default settings of the autoencoder. The encoder rates multiply to 2 * 5 * 8 * 8 = 640 and the
// decoder rates to 8 * 6 * 5 * 2 * 2 * 2 = 1920, so 16000 / 640 and 48000 / 1920 both come to 25
// latent frames a second. Changing one rate list or one sample rate alone breaks that match, and
// decoded audio no longer lasts as long as its input.
struct AudioVAEConfig {
    int32_t encoder_dim = 128;
    int32_t latent_dim = 64;
    int32_t decoder_dim = 2048;
    int32_t sample_rate = 16000;
    int32_t out_sample_rate = 48000;
    std::vector<int32_t> encoder_rates{2, 5, 8, 8};
    std::vector<int32_t> decoder_rates{8, 6, 5, 2, 2, 2};
    // Three boundaries cut the rates into four ranges. With the defaults, 16000 lies below the
    // first boundary and 48000 above the last.
    std::vector<int32_t> sr_bin_boundaries{20000, 30000, 40000};
    std::string cond_type = "scale_bias";

    // out_sample_rate when at least 1, else sample_rate.
    int32_t effective_out_rate() const { return out_sample_rate >= 1 ? out_sample_rate : sample_rate; }
};

// Weights for two snake and convolution pairs. The dilation is not stored here; residual_unit
// takes it as an argument, so units with different dilations share this layout.
struct AudioVAEResidualUnit {
    ggml_tensor * snake1_alpha = nullptr;
    ggml_tensor * conv1_weight = nullptr;
    ggml_tensor * conv1_bias = nullptr;
    ggml_tensor * snake2_alpha = nullptr;
    ggml_tensor * conv2_weight = nullptr;
    ggml_tensor * conv2_bias = nullptr;
};

// The downsampling rate is not part of the block. encoder_block receives it separately, so
// enc_blocks and the configured encoder_rates have to stay in the same order.
struct AudioVAEEncoderBlock {
    AudioVAEResidualUnit units[3];
    ggml_tensor * snake_alpha = nullptr;
    ggml_tensor * down_weight = nullptr;
    ggml_tensor * down_bias = nullptr;
};

struct AudioVAEDecoderBlock {
    ggml_tensor * scale_embed = nullptr;
    ggml_tensor * bias_embed = nullptr;
    ggml_tensor * cond_embed = nullptr;
    ggml_tensor * out_snake_alpha = nullptr;
    ggml_tensor * out_conv_weight = nullptr;
    ggml_tensor * out_conv_bias = nullptr;
    ggml_tensor * snake_alpha = nullptr;
    ggml_tensor * up_weight = nullptr;
    ggml_tensor * up_bias = nullptr;
    AudioVAEResidualUnit units[3];

    // One tensor out of the three is enough to return true, so a true result does not mean that
    // the other two can be dereferenced.
    bool has_conditioning() const { return scale_embed || bias_embed || cond_embed; }
};

// These are plain pointers that own nothing. They are usable only while the ggml context and
// buffer behind the tensors live.
struct AudioVAEWeights {
    ggml_tensor * enc_in_weight = nullptr;
    ggml_tensor * enc_in_bias = nullptr;
    std::vector<AudioVAEEncoderBlock> enc_blocks;
    ggml_tensor * fc_mu_weight = nullptr;
    ggml_tensor * fc_mu_bias = nullptr;
    ggml_tensor * dec_in_dw_weight = nullptr;
    ggml_tensor * dec_in_dw_bias = nullptr;
    ggml_tensor * dec_in_proj_weight = nullptr;
    ggml_tensor * dec_in_proj_bias = nullptr;
    std::vector<AudioVAEDecoderBlock> dec_blocks;
    ggml_tensor * dec_out_snake_alpha = nullptr;
    ggml_tensor * dec_out_weight = nullptr;
    ggml_tensor * dec_out_bias = nullptr;
};

struct AudioVAEStreamState {
    // Members are destroyed in reverse order, so the buffer goes before the context. The vectors
    // below hold raw pointers and free no tensors.
    ggml_context_ptr ctx;
    ggml_backend_buffer_ptr buffer;
    std::vector<ggml_tensor *> slots;
    std::vector<ggml_tensor *> updates;
    uint64_t cursor = 0;
    bool begun = false;
    bool active = false;
};

class AudioVAEModel {
public:
    AudioVAEModel() = default;
    ~AudioVAEModel();
    // Deleting the copy operations also suppresses implicit moves, so a model keeps its address
    // for life and raw pointers to it, such as shared_source, are not left behind by a move.
    AudioVAEModel(const AudioVAEModel &) = delete;
    AudioVAEModel & operator=(const AudioVAEModel &) = delete;

    bool load(const std::string & path, ggml_backend_t backend);
    void reset();
    bool validate();
    ggml_tensor * find_tensor(const std::string & name) const;
    ggml_tensor * require_tensor(const std::string & name) const;
    bool collect_encoder_tensors();
    bool collect_decoder_tensors();
    bool init_from_weights(const AudioVAEModel & source, const AudioVAEWeights & weights);

    int32_t encoder_hop() const;
    static int32_t decoder_hop(const std::vector<int32_t> & rates);
    // The bucket index for a target rate (<= 0: the configured output rate).
    int32_t sr_bucket_for_rate(int32_t rate) const;

    // waveform [N], [N, 1] or [N, 1, 1] -> [N / hop, latent_dim, 1]
    ggml_tensor * encode(ggml_context * ctx, ggml_tensor * waveform);
    // latents [T, latent_dim(, 1)] -> [T * decoder hop, C_out, 1]
    ggml_tensor * decode(ggml_context * ctx, ggml_tensor * latents, int32_t rate);
    // After allocation, before compute: uploads the bucket of the last decoder build.
    void set_sr_bucket();

    ggml_tensor * snake(ggml_context * ctx, ggml_tensor * x, ggml_tensor * alpha, float eps);
    ggml_tensor * causal_pad(ggml_context * ctx, ggml_tensor * x, int pad);
    // To keep its length at stride 1, a causal convolution needs (kernel - 1) * dilation earlier
    // frames: kernel 7 with dilation 3 looks back 18.
    ggml_tensor * causal_conv1d(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias,
                                int expected_kernel, int stride, int dilation, int pad);
    ggml_tensor * depthwise_conv1d(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias,
                                   int stride, int dilation, int pad);
    // Untrimmed, a transposed convolution yields (T - 1) * stride + kernel frames. Reaching T *
    // stride means dropping kernel - stride of them, for example 8 for kernel 16 and stride 8.
    ggml_tensor * transposed_conv1d(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias,
                                    int stride, int half, int odd);
    ggml_tensor * residual_unit(ggml_context * ctx, ggml_tensor * x, const AudioVAEResidualUnit & unit, int dilation);
    ggml_tensor * sr_condition(ggml_context * ctx, ggml_tensor * x, const AudioVAEDecoderBlock & block,
                               ggml_tensor * sr_bucket);
    ggml_tensor * encoder_block(ggml_context * ctx, ggml_tensor * x, const AudioVAEEncoderBlock & block, int rate);
    ggml_tensor * decoder_block(ggml_context * ctx, ggml_tensor * x, const AudioVAEDecoderBlock & block, int rate,
                                ggml_tensor * sr_bucket);

    // Streaming decode.
    bool begin_stream();
    ggml_tensor * decode_chunk(ggml_context * ctx, ggml_tensor * latents, int32_t rate);
    // ggml computes only the nodes a graph was expanded with. A state update that the audio output
    // does not depend on has to be added explicitly or it would not run.
    void add_stream_updates(ggml_cgraph * graph);
    bool alloc_stream_state();
    void free_stream();

    ggml_backend_t get_backend() const { return backend; }

    AudioVAEConfig config;
    AudioVAEWeights weights;
    // Not owned: this pointer does not keep the other model alive, so that model must outlive its
    // use here.
    AudioVAEModel * shared_source = nullptr;
    // There is one pointer and one value for the whole model, so finish upload and compute for one
    // decoder graph before building the next.
    ggml_tensor * sr_bucket = nullptr;
    int32_t sr_bucket_value = 0;
    AudioVAEStreamState stream;

private:
    ggml_backend_t backend = nullptr;
    std::unique_ptr<VoxCPM2GGUFWeightStore> store;
};
