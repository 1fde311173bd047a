/*
 * Converts between waveforms and latent patches with the AudioVAE. Decoding gathers a range of
 * output_pool into one latent tensor and runs it through the decoder; encoding resamples and pads
 * a reference clip, then runs the encoder, with a second attempt on the processor backend if the
 * first one fails. Both build a graph per call and place it in the memory kept for the chosen
 * backend. Failures return an empty result and leave their message in last_error.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ggml-cpp.h"
#include "log.h"
#include "voxcpm2_runtime.h"

namespace {
constexpr size_t kMiB = size_t(1) << 20;

// A reference clip's rate below this would make the resampler grow the clip
// more than sixteenfold (to the 16 kHz encoder rate) and, for a header that
// claims a rate of a few hertz, allocate without bound; no recording has such
// a rate. Rates above the upper limit are as implausible.
constexpr int32_t kMinReferenceRate = 1000;
constexpr int32_t kMaxReferenceRate = 1000000;

// An empty vector counts as finite, so callers that need data must test for emptiness as well.
bool all_finite(const std::vector<float> & v) {
    for (float x : v) {
        if (!std::isfinite(x)) return false;
    }
    return true;
}

// Places the graph in the backend's lasting graph memory; on failure the
// message names the graph ("decode" or "encode").
std::string allocate_graph(VoxCPM2GraphMemory & memory, ggml_backend_t backend, ggml_cgraph * graph,
                           const char * what) {
    // The empty string returned below means success, and callers test for it.
    if (!memory.allocate_graph(backend, graph)) return std::string("failed to allocate AudioVAE ") + what + " graph memory";
    return {};
}

// A context for tensor descriptions only; the graphs' memory comes from an allocator.
ggml_context_ptr description_context(size_t bytes) {
    ggml_init_params p{bytes, nullptr, true};
    return ggml_context_ptr(ggml_init(p));
}

// Resamples by linear interpolation. Going from 8000 to 16000 Hz, 4 samples become 8 with a step
// of 0.5: output 3 sits at 1.5, halfway between samples 1 and 2, and output 7 at 3.5 repeats
// sample 3. The source must not be empty, since n - 1 would wrap; encode_reference_audio refuses
// that case earlier.
std::vector<float> resample_linear(const std::vector<float> & src, int32_t r, int32_t c) {
    if (r == c || c < 1 || r < 1 || src.size() == 1) {
        return src;
    }
    const size_t n = src.size();
    const double ratio = double(c) / double(r);
    // Rounding up keeps a fractional last sample.
    size_t N = size_t(std::ceil(double(n) * ratio));
    if (N < 1) N = 1;
    std::vector<float> out(N);
    const double step = double(r) / double(c);
    for (size_t i = 0; i < N; ++i) {
        const double p = double(i) * step;
        size_t idx = size_t(std::floor(p));
        // Both indices are held at the last sample, so positions past it repeat its value instead
        // of reading beyond the end.
        if (idx > n - 1) idx = n - 1;
        const size_t next = std::min(idx + 1, n - 1);
        const float frac = float(p - double(idx));
        out[i] = (src[next] - src[idx]) * frac + src[idx];
    }
    return out;
}
}  // namespace

std::vector<float> VoxCPM2Runtime::decode_audio(int32_t sample_rate) {
    return decode_audio_range(0, -1, sample_rate);
}

std::vector<float> VoxCPM2Runtime::decode_audio_range(int32_t first, int32_t last, int32_t sample_rate) {
    last_error.clear();
    if (!initialized) {
        set_error("runtime is not initialized");
        return {};
    }
    const int32_t count = int32_t(output_pool.size());
    // An empty pool is not an error: the result is empty and last_error stays clear.
    if (count == 0) {
        return {};
    }
    first = std::max(first, 0);
    // The unsigned comparison handles two cases at once: a negative last becomes a huge number and
    // is treated like one past the end. With 10 patches, -1 and 12 both become 10, while 7 stays
    // 7.
    if (uint32_t(last) >= uint32_t(count)) {
        last = count;
    }
    if (first >= last) {
        return {};
    }
    const int F = feat_dim(), P = patch_size();
    const size_t W = size_t(patch_floats());
    const int64_t T = int64_t(last - first) * P;
    std::vector<float> buffer(size_t(F) * size_t(T));
    for (int32_t k = first; k < last; ++k) {
        const auto & patch = output_pool[size_t(k)];
        if (patch.size() != W) {
            set_error("output_pool contains an invalid latent patch");
            return {};
        }
        for (int j = 0; j < P; ++j) {
            for (int d = 0; d < F; ++d) {
                // Patches store whole frames one after another, whereas the decoder input stores
                // all frames of one feature together. With F = 64, P = 4 and two patches, T is 8;
                // feature 2 of frame 1 in the second patch moves from index 66 to 2 * 8 + 4 + 1 =
                // 21.
                buffer[size_t(d) * size_t(T) + size_t(k - first) * P + j] = patch[size_t(j) * F + d];
            }
        }
    }
    const ggml_context_ptr dc = description_context(512 * kMiB);
    if (!dc) {
        set_error("failed to create AudioVAE decode context");
        return {};
    }
    ggml_tensor * in = ggml_new_tensor_2d(dc.get(), GGML_TYPE_F32, T, F);
    ggml_set_input(in);
    // The processor copy is preferred when there is one. Model and backend are picked by the same
    // test so that they stay a matching pair.
    AudioVAEModel & vae = processor_backend ? processor_audio_vae : audio_vae;
    ggml_backend_t backend = processor_backend ? processor_backend : component_backend;
    const int32_t rate = sample_rate > 0 ? sample_rate : vae.config.effective_out_rate();
    ggml_tensor * wave = vae.decode(dc.get(), in, rate);
    ggml_set_output(wave);
    ggml_cgraph * graph = ggml_new_graph_custom(dc.get(), 262144, false);
    ggml_build_forward_expand(graph, wave);
    VoxCPM2GraphMemory & memory = graph_memory_for(backend);
    if (const std::string error = allocate_graph(memory, backend, graph, "decode"); !error.empty()) {
        set_error(error);
        return {};
    }
    // The input has no memory until the graph has been allocated, so this write cannot move up.
    ggml_backend_tensor_set(in, buffer.data(), 0, ggml_nbytes(in));
    vae.set_sr_bucket();
    if (ggml_backend_graph_compute(backend, graph) != GGML_STATUS_SUCCESS) {
        set_error("AudioVAE decode graph compute failed");
        return {};
    }
    return tensor_to_vector(wave);
}

// Brings the clip to the encoder's rate and a whole number of patches, then picks where to encode.
// encoded_on_processor and encode_fallback_reason tell the caller which backend ran last and why
// the first one was given up.
LatentFeatures VoxCPM2Runtime::encode_reference_audio(const std::vector<float> & samples, int32_t sample_rate) {
    last_error.clear();
    encoded_on_processor = false;
    encode_fallback_reason.clear();
    if (!initialized) {
        set_error("runtime is not initialized");
        return {};
    }
    if (samples.empty()) {
        set_error("reference_wav must not be empty");
        return {};
    }
    const int32_t c = audio_vae.config.sample_rate;
    // A rate of zero or less means the clip is already at the encoder's rate.
    int32_t r = sample_rate <= 0 ? c : sample_rate;
    if (r < kMinReferenceRate || r > kMaxReferenceRate) {
        char msg[128];
        std::snprintf(msg, sizeof msg, "reference sample rate %d Hz is outside [%d, %d] Hz", r, kMinReferenceRate,
                      kMaxReferenceRate);
        set_error(msg);
        return {};
    }
    std::vector<float> prepared = resample_linear(samples, r, c);
    // The number of samples behind one patch. With a patch size of 4 and a hop of 640 it is 2560,
    // so 10000 samples leave a remainder of 2320 and get 240 zeros, making 10240 or four patches.
    const int64_t S = int64_t(patch_size()) * int64_t(audio_vae.encoder_hop());
    if (S < 1) {
        set_error("invalid AudioVAE hop length or patch size");
        return {};
    }
    const size_t rem = prepared.size() % size_t(S);
    if (rem != 0) {
        prepared.resize(prepared.size() + (size_t(S) - rem), 0.0f);
    }
    // Here the processor is the first choice, not a fallback. last_error is still clear at this
    // point, so the recorded reason is empty.
    if (sound_on_processor && processor_backend) {
        encoded_on_processor = true;
        encode_fallback_reason = last_error;
        last_error.clear();
        return encode_audio_on(processor_audio_vae, processor_backend, prepared);
    }
    LatentFeatures result = encode_audio_on(audio_vae, component_backend, prepared);
    // Without a second backend there is nothing to retry on, and a failure keeps its message.
    if (!processor_backend) {
        return result;
    }
    if (!result.empty() && all_finite(result)) {
        return result;
    }
    // A non-empty result with bad values has set no message yet, so one is made here to serve as
    // the fallback reason.
    if (!result.empty()) {
        set_error("AudioVAE encode gave NaN or infinity");
    }
    encoded_on_processor = true;
    // The first attempt's message is saved before the retry, whose own failure then has last_error
    // to itself.
    encode_fallback_reason = last_error;
    last_error.clear();
    return encode_audio_on(processor_audio_vae, processor_backend, prepared);
}

LatentFeatures VoxCPM2Runtime::encode_audio_on(AudioVAEModel & vae, ggml_backend_t backend,
                                               const std::vector<float> & samples) {
    const ggml_context_ptr dc = description_context(512 * kMiB);
    if (!dc) {
        set_error("failed to create AudioVAE encode context");
        return {};
    }
    ggml_tensor * in = ggml_new_tensor_1d(dc.get(), GGML_TYPE_F32, int64_t(samples.size()));
    ggml_set_input(in);
    ggml_tensor * s = vae.encode(dc.get(), in);
    // The encoder output has frames along its first dimension. Transposing groups the features of
    // each frame, and ggml_cont makes that order real in memory, because a transpose alone is only
    // a view with swapped strides.
    ggml_tensor * out = ggml_cont(dc.get(), ggml_transpose(dc.get(), s));
    ggml_set_output(out);
    ggml_cgraph * graph = ggml_new_graph_custom(dc.get(), 262144, false);
    ggml_build_forward_expand(graph, out);
    // Checking operator support before allocation turns an unsupported node into an ordinary
    // error, which lets encode_reference_audio fall back to the processor.
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        ggml_tensor * node = ggml_graph_node(graph, i);
        if (!ggml_backend_supports_op(backend, node)) {
            set_error(std::string("AudioVAE encode: this backend cannot run ") + ggml_op_name(node->op));
            return {};
        }
    }
    VoxCPM2GraphMemory & memory = graph_memory_for(backend);
    if (const std::string error = allocate_graph(memory, backend, graph, "encode"); !error.empty()) {
        set_error(error);
        return {};
    }
    LOG_INF("VoxCPM2Runtime: AudioVAE encode of %zu samples on %s: %.1f MiB of graph memory\n", samples.size(),
            ggml_backend_name(backend), double(memory.graph_bytes()) / double(kMiB));
    ggml_backend_tensor_set(in, samples.data(), 0, ggml_nbytes(in));
    if (ggml_backend_graph_compute(backend, graph) != GGML_STATUS_SUCCESS) {
        set_error("AudioVAE encode graph compute failed");
        return {};
    }
    if (s->ne[1] != feat_dim()) {
        set_error("AudioVAE reference latent dimension does not match VoxCPM2 feat_dim");
        return {};
    }
    // Later use in patches needs whole groups of patch_size frames, which the zero padding is
    // there to provide.
    if (s->ne[0] <= 0 || s->ne[0] % patch_size() != 0) {
        set_error("AudioVAE reference latent frames are not divisible by patch_size");
        return {};
    }
    return tensor_to_vector(out);
}
