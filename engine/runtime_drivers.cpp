/*
 * Drives complete speech runs, from text or tokens to one audio vector or a series of chunks. A
 * run tokenizes if needed, lays an optional clip into the sequence, seeds the generator, prefills
 * and then decodes. One-shot drivers finish decode_loop before any audio is made, while streaming
 * drivers turn each patch into audio as soon as decode_step yields it. Errors are reported through
 * last_error together with an empty vector or false. Sequence state and the random generator live
 * in the runtime and are shared by the drivers.
 */
#include <algorithm>

#include "ggml-cpp.h"
#include "log.h"
#include "voxcpm2_runtime.h"

namespace {
constexpr size_t kMiB = size_t(1) << 20;

// Appends the marker at most once: a list that already ends in it comes back unchanged, and an
// empty list becomes the marker alone when add is set.
std::vector<int32_t> with_audio_start(std::vector<int32_t> tokens, bool add) {
    if (add && (tokens.empty() || tokens.back() != kAudioStartToken)) {
        tokens.push_back(kAudioStartToken);
    }
    return tokens;
}
}  // namespace

std::vector<int32_t> VoxCPM2Runtime::tokenize_for_generation(const std::string & text) {
    std::vector<int32_t> tokens = tokenize(text, false, true);
    // A message left by tokenize is more specific, so the general one is set only when there is
    // none.
    if (tokens.empty() && last_error.empty()) {
        set_error("text tokenization produced no tokens");
    }
    return tokens;
}

std::vector<float> VoxCPM2Runtime::generate_tokens(const std::vector<int32_t> & tokens, const DecodeParams & params) {
    last_error.clear();
    // Seed 0 means no reseeding: the generator carries on from its current state instead of
    // starting at a repeatable point.
    if (params.seed != 0) {
        rng.seed(params.seed);
    }
    DecodeParams p = params;
    // Limits of 200 or more are cut to suit the text length; smaller ones are used as given. With
    // max_steps = 2000, 20 tokens give 3 * 20 + 15 = 75 steps, while 1000 tokens give 3015 and
    // leave 2000 in force.
    if (p.max_steps >= 200) {
        p.max_steps = std::min<int64_t>(p.max_steps, 3 * int64_t(tokens.size()) + 15);
        LOG_INF("VoxCPM2Runtime: auto max_steps=%d (text_tokens=%d)\n", p.max_steps, int(tokens.size()));
    }
    if (!prefill_tokens(with_audio_start(tokens, p.add_audio_start != 0))) {
        return {};
    }
    decode_loop(p, nullptr);
    if (!last_error.empty()) {
        return {};
    }
    return decode_audio_range(0, -1, p.sample_rate);
}

std::vector<float> VoxCPM2Runtime::generate(const std::string & text, const DecodeParams & params) {
    const std::vector<int32_t> tokens = tokenize_for_generation(text);
    if (tokens.empty()) {
        return {};
    }
    return generate_tokens(tokens, params);
}

namespace {
// Tokenize, encode the clip and build the sequence, as the reference and
// prompt drivers share it. False with last_error on failure.
bool prepare_clip_sequence(VoxCPM2Runtime & rt, const std::vector<int32_t> & tokens, const std::vector<float> & wav,
                           bool prompt, const DecodeParams & params, PrefillInputs & inputs) {
    const LatentFeatures features = rt.encode_reference_audio(wav, params.reference_sample_rate);
    if (features.empty()) {
        if (rt.last_error.empty()) {
            rt.set_error("AudioVAE encode produced no latent patches");
        }
        return false;
    }
    const bool add = params.add_audio_start != 0;
    return prompt ? rt.build_prompt_sequence(tokens, features, add, inputs)
                  : rt.build_reference_sequence(tokens, features, add, inputs);
}
}  // namespace

// Follows the same course as generate_tokens, but the sequence also carries the clip's patches and
// max_steps is used as given, without the cut by text length.
std::vector<float> VoxCPM2Runtime::generate_from_clip(const std::string & text, const std::vector<float> & wav,
                                                      bool prompt, const DecodeParams & params) {
    const std::vector<int32_t> tokens = tokenize_for_generation(text);
    if (tokens.empty()) {
        return {};
    }
    PrefillInputs inputs;
    if (!prepare_clip_sequence(*this, tokens, wav, prompt, params, inputs)) {
        return {};
    }
    if (params.seed != 0) {
        rng.seed(params.seed);
    }
    if (!prefill(inputs)) {
        return {};
    }
    decode_loop(params, nullptr);
    if (!last_error.empty()) {
        return {};
    }
    return decode_audio_range(0, -1, params.sample_rate);
}

std::vector<float> VoxCPM2Runtime::generate_with_reference(const std::string & text,
                                                           const std::vector<float> & reference_wav,
                                                           const DecodeParams & params) {
    return generate_from_clip(text, reference_wav, false, params);
}

std::vector<float> VoxCPM2Runtime::generate_with_prompt(const std::string & text, const std::string & prompt_text,
                                                        const std::vector<float> & prompt_wav,
                                                        const DecodeParams & params) {
    // The texts are joined with nothing between them: "One." and "Two." become "One.Two.", so a
    // wanted space must be part of one argument.
    return generate_from_clip(prompt_text + text, prompt_wav, true, params);
}

std::vector<float> VoxCPM2Runtime::stream_decode_patch(const std::vector<float> & patch, int32_t sample_rate) {
    last_error.clear();
    if (!initialized) {
        set_error("runtime is not initialized");
        return {};
    }
    const int F = feat_dim(), P = patch_size();
    if (patch.size() != size_t(patch_floats())) {
        set_error("streaming decode received an invalid latent patch");
        return {};
    }
    // The patch holds F values per frame, one frame after another, but the decoder input has P as
    // its fastest dimension, so the values are transposed. With F = 3 and P = 2, the first value
    // of frame 1 moves from index 3 to index 1.
    std::vector<float> buffer(patch.size());
    for (int j = 0; j < P; ++j) {
        for (int d = 0; d < F; ++d) {
            buffer[size_t(d) * P + j] = patch[size_t(j) * F + d];
        }
    }
    // The true flag keeps tensor data out of this context, so its 512 MiB only has to hold tensor
    // and graph descriptions.
    ggml_init_params ip{512 * kMiB, nullptr, true};
    const ggml_context_ptr context(ggml_init(ip));
    if (!context) {
        set_error("failed to create AudioVAE streaming decode context");
        return {};
    }
    ggml_context * ctx = context.get();
    ggml_tensor * in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, P, F);
    ggml_set_input(in);
    const int32_t rate = sample_rate > 0 ? sample_rate : audio_vae.config.effective_out_rate();
    ggml_tensor * out = audio_vae.decode_chunk(ctx, in, rate);
    ggml_set_output(out);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, 262144, false);
    ggml_build_forward_expand(graph, out);
    audio_vae.add_stream_updates(graph);
    if (!audio_vae.alloc_stream_state()) {
        set_error("failed to allocate AudioVAE streaming state");
        return {};
    }
    if (!component_graph_memory.allocate_graph(component_backend, graph)) {
        set_error("failed to allocate AudioVAE streaming decode graph");
        return {};
    }
    // The input has no memory behind it until the graph is allocated, so the upload cannot come
    // earlier.
    ggml_backend_tensor_set(in, buffer.data(), 0, ggml_nbytes(in));
    audio_vae.set_sr_bucket();
    if (ggml_backend_graph_compute(component_backend, graph) != GGML_STATUS_SUCCESS) {
        set_error("AudioVAE streaming decode graph compute failed");
        return {};
    }
    return tensor_to_vector(out);
}

// Samples one patch, decodes it and hands it to the callback before starting the next. With a null
// callback the chunks are dropped. A callback that returns false stops the run, which still counts
// as success.
bool VoxCPM2Runtime::streaming_decode(const DecodeParams & params, const ChunkCallback & callback) {
    last_error.clear();
    if (!initialized || !prefilled) {
        set_error("streaming decode requires initialized runtime and successful prefill");
        return false;
    }
    // Once the stream is open, free_stream must come before each return; the early return inside
    // the loop calls it itself.
    if (!audio_vae.begin_stream()) {
        set_error("failed to start AudioVAE streaming decode");
        return false;
    }
    bool delivered_final = false;
    bool ok = true;
    for (int32_t i = 0; i < params.max_steps; ++i) {
        const DecodeStepResult step = decode_step(params);
        // A failed step, a non-finite patch among them, ends the run as a
        // failure: such a patch is never decoded and streamed as audio.
        if (step_failed(step)) {
            ok = false;
            break;
        }
        const std::vector<float> chunk = stream_decode_patch(step.latent_patch, params.sample_rate);
        // An empty chunk ends the run either way, but it is a failure only if last_error is set.
        if (chunk.empty()) {
            ok = last_error.empty();
            break;
        }
        // The stop flag counts only once i has passed min_len: with min_len = 2 the earliest final
        // chunk is the one for i = 3, the fourth. That chunk is still delivered.
        const bool final = params.use_stop == 1 && i > params.min_len && step.stop;
        if (callback && !callback(chunk, final)) {
            audio_vae.free_stream();
            return true;
        }
        if (final) {
            delivered_final = true;
            break;
        }
    }
    if (ok && !last_error.empty()) {
        ok = false;
    }
    // A run that ends without a stop, for example at max_steps, is closed with an empty final
    // chunk. After a failure the callback gets no final mark, only the caller sees false.
    if (ok && callback && !delivered_final) {
        callback({}, true);
    }
    audio_vae.free_stream();
    return ok;
}

bool VoxCPM2Runtime::generate_tokens_streaming(const std::vector<int32_t> & tokens, const ChunkCallback & callback,
                                               const DecodeParams & params) {
    last_error.clear();
    if (params.seed != 0) {
        rng.seed(params.seed);
    }
    if (!prefill_tokens(with_audio_start(tokens, params.add_audio_start != 0))) {
        return false;
    }
    return streaming_decode(params, callback);
}

bool VoxCPM2Runtime::generate_streaming(const std::string & text, const ChunkCallback & callback,
                                        const DecodeParams & params) {
    const std::vector<int32_t> tokens = tokenize_for_generation(text);
    if (tokens.empty()) {
        return false;
    }
    return generate_tokens_streaming(tokens, callback, params);
}

bool VoxCPM2Runtime::generate_from_clip_streaming(const std::string & text, const std::vector<float> & wav,
                                                  bool prompt, const ChunkCallback & callback,
                                                  const DecodeParams & params) {
    last_error.clear();
    const std::vector<int32_t> tokens = tokenize_for_generation(text);
    if (tokens.empty()) {
        return false;
    }
    PrefillInputs inputs;
    if (!prepare_clip_sequence(*this, tokens, wav, prompt, params, inputs)) {
        return false;
    }
    if (params.seed != 0) {
        rng.seed(params.seed);
    }
    // If prefill fails, the right side is not evaluated, so no stream is opened and no callback is
    // made.
    return prefill(inputs) && streaming_decode(params, callback);
}

bool VoxCPM2Runtime::generate_with_reference_streaming(const std::string & text,
                                                       const std::vector<float> & reference_wav,
                                                       const ChunkCallback & callback, const DecodeParams & params) {
    return generate_from_clip_streaming(text, reference_wav, false, callback, params);
}

bool VoxCPM2Runtime::generate_with_prompt_streaming(const std::string & text, const std::string & prompt_text,
                                                    const std::vector<float> & prompt_wav,
                                                    const ChunkCallback & callback, const DecodeParams & params) {
    return generate_from_clip_streaming(prompt_text + text, prompt_wav, true, callback, params);
}
