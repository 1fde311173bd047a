// The speech engine's one entry object: loads base.bin through libllama and
// sound.bin's components, and turns text and optional voice latents into
// latent patches and waveform samples.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "minicpm_lm.h"
#include "residual_lm.h"
#include "text_tokenizer.h"
#include "token_embedding_table.h"
#include "voxcpm2_audiovae.h"
#include "voxcpm2_cfm.h"
#include "voxcpm2_components.h"
#include "voxcpm2_fsq.h"
#include "voxcpm2_graph_memory.h"
#include "voxcpm2_localenc.h"
#include "voxcpm2_locdit.h"

// Whole latent patches, patch after patch; inside a patch frame after frame,
// each frame feat_dim values.
using LatentFeatures = std::vector<float>;

// Special tokens of the speech sequence.
constexpr int32_t kAudioStartToken = 101;
constexpr int32_t kReferenceStartToken = 103;
constexpr int32_t kReferenceEndToken = 104;

struct PrefillInputs {
    std::vector<int32_t> token_ids;  // 0 at patch positions
    std::vector<int32_t> text_mask;  // empty: all 1
    std::vector<int32_t> feat_mask;  // empty: all 0
    std::vector<float> audio_feat;   // one patch per position when some feat_mask is set
};

struct DecodeParams {
    int32_t max_steps = 2000;
    int32_t min_len = 2;
    uint32_t timesteps = 10;
    float cfg = 2.0f;
    float noise_scale = 1.0f;
    int32_t sample_rate = 0;
    int32_t reference_sample_rate = 0;
    uint32_t seed = 0;
    uint8_t use_stop = 1;
    uint8_t add_audio_start = 1;
};

struct DecodeStepResult {
    std::vector<float> latent_patch;
    std::vector<float> next_embedding;
    std::array<float, 2> stop_logits{0.0f, 0.0f};
    bool stop = false;
    int32_t position = 0;
};

using StepCallback = std::function<void(const DecodeStepResult &)>;
// Returns false to stop the generation.
using ChunkCallback = std::function<bool(const std::vector<float> & chunk, bool final)>;

class VoxCPM2Runtime {
public:
    VoxCPM2Runtime();
    ~VoxCPM2Runtime();
    VoxCPM2Runtime(const VoxCPM2Runtime &) = delete;
    VoxCPM2Runtime & operator=(const VoxCPM2Runtime &) = delete;

    // Loading (voxcpm2_runtime.cpp).
    bool init(const std::string & base_path, const std::string & sound_path, int32_t n_gpu_layers, bool use_gpu);
    void release();
    void set_n_threads(int n);
    void reset_sequence();
    void set_error(const std::string & message);

    // Tokenizer.
    bool init_text_tokenizer(const std::string & base_path);
    std::vector<int32_t> tokenize(const std::string & text, bool add_special, bool parse_special);
    std::vector<int32_t> apply_cjk_tables(const std::vector<int32_t> & ids) const;

    // Prefill (runtime_prefill.cpp).
    bool prefill_text(const std::string & text, const std::string & prompt_text, const LatentFeatures & features,
                      bool add_audio_start);
    bool prefill_tokens(const std::vector<int32_t> & tokens);
    bool build_reference_sequence(const std::vector<int32_t> & tokens, const LatentFeatures & features,
                                  bool add_audio_start, PrefillInputs & out);
    bool build_prompt_sequence(const std::vector<int32_t> & tokens, const LatentFeatures & features,
                               bool add_audio_start, PrefillInputs & out);
    bool prefill(const PrefillInputs & inputs);
    std::vector<float> encode_patches(const float * patches, int count);
    std::vector<float> project_enc_to_lm(const std::vector<float> & hidden, int count);
    std::vector<float> run_fsq(const std::vector<float> & hidden, int count);
    std::vector<float> fuse_residual(const std::vector<float> & blended, const std::vector<float> & feat_embed,
                                     int count);

    // Decode steps (runtime_decode.cpp).
    DecodeStepResult decode_step(const DecodeParams & params);
    DecodeStepResult decode_step_with_noise(const std::vector<float> & noise, const DecodeParams & params);
    void decode_loop(const DecodeParams & params, const StepCallback & callback = nullptr);
    bool build_decode_front_half(uint32_t timesteps, float cfg);
    bool run_decode_front_half(const std::vector<float> & noise, const DecodeParams & params,
                               DecodeStepResult & result);

    // Audio (runtime_audio.cpp).
    std::vector<float> decode_audio_range(int32_t first, int32_t last, int32_t sample_rate);
    std::vector<float> decode_audio(int32_t sample_rate);
    LatentFeatures encode_reference_audio(const std::vector<float> & samples, int32_t sample_rate);
    LatentFeatures encode_audio_on(AudioVAEModel & vae, ggml_backend_t backend, const std::vector<float> & samples);

    // Streaming decode and generation drivers (runtime_drivers.cpp).
    std::vector<float> generate_tokens(const std::vector<int32_t> & tokens, const DecodeParams & params);
    std::vector<float> generate(const std::string & text, const DecodeParams & params);
    std::vector<float> generate_with_reference(const std::string & text, const std::vector<float> & reference_wav,
                                               const DecodeParams & params);
    std::vector<float> generate_with_prompt(const std::string & text, const std::string & prompt_text,
                                            const std::vector<float> & prompt_wav, const DecodeParams & params);
    std::vector<float> stream_decode_patch(const std::vector<float> & patch, int32_t sample_rate);
    bool streaming_decode(const DecodeParams & params, const ChunkCallback & callback);
    bool generate_tokens_streaming(const std::vector<int32_t> & tokens, const ChunkCallback & callback,
                                   const DecodeParams & params);
    bool generate_streaming(const std::string & text, const ChunkCallback & callback, const DecodeParams & params);
    bool generate_with_reference_streaming(const std::string & text, const std::vector<float> & reference_wav,
                                           const ChunkCallback & callback, const DecodeParams & params);
    bool generate_with_prompt_streaming(const std::string & text, const std::string & prompt_text,
                                        const std::vector<float> & prompt_wav, const ChunkCallback & callback,
                                        const DecodeParams & params);

    // Sizes of the loaded model.
    int hidden_size() const { return base_lm.n_embd; }
    int feat_dim() const { return locenc.config.feat_dim; }
    int patch_size() const { return locenc.config.patch_size; }
    int patch_floats() const { return feat_dim() * patch_size(); }

    MiniCPMLM base_lm;
    VoxCPM2ResidualLM residual_lm;
    LocEncModel locenc;
    LocDiTModel locdit;
    CFMConfig cfm_config;
    FSQModule fsq;
    AudioVAEModel audio_vae;
    AudioVAEModel processor_audio_vae;
    VoxCPM2Projections projections;
    StopTokenPredictor stop_predictor;
    VoxCPM2TokenEmbeddingTable token_table;
    std::vector<float> lm_hidden;
    std::vector<float> residual_hidden;
    std::vector<float> prev_patch;
    std::vector<std::vector<float>> output_pool;
    uint32_t position = 0;
    ggml_backend_t component_backend = nullptr;
    ggml_backend_t processor_backend = nullptr;
    // Per-call graphs' memory on each backend, kept until release().
    VoxCPM2GraphMemory component_graph_memory;
    VoxCPM2GraphMemory processor_graph_memory;
    // The decode front half's memory, kept across rebuilds for new settings.
    VoxCPM2GraphMemory front_half_memory;
    VoxCPM2GraphMemory & graph_memory_for(ggml_backend_t backend) {
        return backend == processor_backend && processor_backend ? processor_graph_memory : component_graph_memory;
    }
    bool initialized = false;
    bool prefilled = false;
    bool tokenizer_enabled = false;
    float embedding_scale = 12.0f;
    std::string last_error;
    bool sound_on_processor = false;
    bool encoded_on_processor = false;
    std::string encode_fallback_reason;
    std::mt19937 rng{0u};
    CjkSplitTable cjk_split;
    CjkPrefixTable cjk_prefix;
    CjkTokenSet cjk_tokens;
    ggml_context * front_half_ctx = nullptr;
    ggml_cgraph * front_half_graph = nullptr;
    ggml_gallocr_t front_half_allocator = nullptr;  // front_half_memory's
    ggml_tensor * noise_in = nullptr;
    ggml_tensor * lm_hidden_in = nullptr;
    ggml_tensor * residual_hidden_in = nullptr;
    ggml_tensor * prev_patch_in = nullptr;
    ggml_tensor * latent_out = nullptr;
    ggml_tensor * next_embedding_out = nullptr;
    ggml_tensor * stop_logits_out = nullptr;
    uint32_t cached_timesteps = 0;
    float cached_cfg = 0.0f;

private:
    void free_front_half();
    // The text of a generation driver as token ids; empty with last_error on failure.
    std::vector<int32_t> tokenize_for_generation(const std::string & text);
    // Whether the step reports a failure that must end a generation.
    bool step_failed(const DecodeStepResult & step) const;
    // The reference (prompt false) and prompt drivers; text already holds the prompt text.
    std::vector<float> generate_from_clip(const std::string & text, const std::vector<float> & wav, bool prompt,
                                          const DecodeParams & params);
    bool generate_from_clip_streaming(const std::string & text, const std::vector<float> & wav, bool prompt,
                                      const ChunkCallback & callback, const DecodeParams & params);
};

// Standard normal draws by the Marsaglia polar method over a generator's raw
// 32-bit outputs; the pair's second value is used before new draws.
std::vector<float> draw_standard_normal(std::mt19937 & rng, size_t count);
