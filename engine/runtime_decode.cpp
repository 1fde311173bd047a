/*
 * Generates audio latents one patch per step. The front half is a cached ggml graph that turns
 * noise and the current hidden states into a latent patch, its embedding and the stop logits. The
 * back half feeds that embedding through the base LM, the FSQ and the residual LM to obtain the
 * hidden states for the next step. A successful prefill must come first, and prefilled is true
 * only while the sequence can be continued. decode_loop repeats this until a limit, a stop or a
 * failure.
 */
#include <cmath>
#include <string>

#include "ggml-cpp.h"

#include "log.h"
#include "voxcpm2_runtime.h"

namespace {
constexpr size_t kMiB = size_t(1) << 20;
// front_half_fits measures a requested graph against this size and the node limit below before it
// is built.
constexpr size_t kFrontHalfContextBytes = 512 * kMiB;
constexpr int kFrontHalfNodes = 262144;

// Handles to the graph's four inputs and three outputs. They belong to the ggml context they were
// made in and are invalid once it is freed.
struct FrontHalfTensors {
    ggml_tensor * noise = nullptr;
    ggml_tensor * prev_patch = nullptr;
    ggml_tensor * lm_hidden = nullptr;
    ggml_tensor * residual_hidden = nullptr;
    ggml_tensor * latent = nullptr;
    ggml_tensor * next_embedding = nullptr;
    ggml_tensor * stop_logits = nullptr;
};

// The sampling part of a decode step in ctx, expanded into graph.
FrontHalfTensors build_front_half_tensors(const VoxCPM2Runtime & rt, ggml_context * ctx, ggml_cgraph * graph,
                                          uint32_t timesteps, float cfg) {
    FrontHalfTensors t;
    t.noise = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, rt.feat_dim(), rt.patch_size());
    t.prev_patch = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, rt.feat_dim(), rt.patch_size());
    t.lm_hidden = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, rt.hidden_size());
    t.residual_hidden = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, rt.hidden_size());
    // The input flag keeps the allocator from handing their memory to other tensors before the
    // graph has read them.
    for (ggml_tensor * in : {t.noise, t.prev_patch, t.lm_hidden, t.residual_hidden}) {
        ggml_set_input(in);
    }
    ggml_tensor * mu = rt.projections.compute_mu(ctx, t.lm_hidden, t.residual_hidden);
    t.latent = cfm_solve(ctx, t.noise, mu, t.prev_patch, rt.locdit, int(timesteps), cfg, 1.0f, rt.cfm_config.sway,
                         rt.cfm_config.zero_star, nullptr);
    // The embedding is computed from the new latent within the same graph, so one run yields both.
    t.next_embedding = rt.projections.enc_to_lm(ctx, rt.locenc.encode_patch(ctx, t.latent));
    // The stop decision depends on the base LM's hidden state alone, not on the patch sampled in
    // this step.
    t.stop_logits = rt.stop_predictor.stop_logits(ctx, t.lm_hidden);
    for (ggml_tensor * out : {t.latent, t.next_embedding, t.stop_logits}) {
        ggml_set_output(out);
    }
    ggml_build_forward_expand(graph, t.latent);
    ggml_build_forward_expand(graph, t.next_embedding);
    ggml_build_forward_expand(graph, t.stop_logits);
    return t;
}

// Whether the sampler graph of `timesteps` steps fits its node capacity and
// its description context. Running out of either is a ggml assertion that
// ends the process, and the step count reaches here from a request. Every
// step from the third on costs at most what the third step adds to a graph of
// two (the leading zero-velocity steps cost less), which bounds the whole.
bool front_half_fits(const VoxCPM2Runtime & rt, uint32_t timesteps, float cfg) {
    if (timesteps < 1 || timesteps > uint32_t(kFrontHalfNodes)) {
        return false;
    }
    // The measurement itself builds graphs of two and three steps, so it could tell nothing new
    // about these counts.
    if (timesteps <= 3) {
        return true;
    }
    int nodes[2] = {0, 0};
    size_t bytes[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        ggml_init_params p{64 * kMiB, nullptr, true};
        const ggml_context_ptr ctx(ggml_init(p));
        if (!ctx) {
            return false;
        }
        const size_t before = ggml_used_mem(ctx.get());
        ggml_cgraph * graph = ggml_new_graph_custom(ctx.get(), kFrontHalfNodes, false);
        // The graph's own storage is measured apart from the tensors, because it does not grow
        // with the step count. It is added back once in need_bytes.
        const size_t graph_bytes = ggml_used_mem(ctx.get()) - before;
        build_front_half_tensors(rt, ctx.get(), graph, uint32_t(2 + k), cfg);
        nodes[k] = ggml_graph_n_nodes(graph);
        bytes[k] = ggml_used_mem(ctx.get()) - graph_bytes;
    }
    const double extra_steps = double(timesteps) - 2.0;
    // Extends the two measurements in a straight line. If two steps took 1000 nodes and three took
    // 1400, ten steps would need 1000 + 8 * 400 = 4200. Using double keeps large step counts from
    // overflowing.
    const double need_nodes = double(nodes[0]) + extra_steps * double(nodes[1] - nodes[0]);
    const double need_bytes = double(bytes[0]) + extra_steps * double(bytes[1] - bytes[0]) +
                              double(ggml_graph_overhead_custom(kFrontHalfNodes, false));
    return need_nodes < double(kFrontHalfNodes) && need_bytes < double(kFrontHalfContextBytes);
}

bool all_finite(const std::vector<float> & v) {
    for (float x : v) {
        if (!std::isfinite(x)) return false;
    }
    return true;
}
}  // namespace

// Draws normal values by the polar method, two per accepted point. The spare value lives only
// within one call: a count of 3 uses two points and drops the fourth value. The numbers therefore
// depend on how the draws are divided into calls, not only on the seed.
std::vector<float> draw_standard_normal(std::mt19937 & rng, size_t count) {
    std::vector<float> out;
    out.reserve(count);
    bool have_spare = false;
    float spare = 0.0f;
    const float inv_2_32 = 1.0f / 4294967296.0f;
    while (out.size() < count) {
        if (have_spare) {
            out.push_back(spare);
            have_spare = false;
            continue;
        }
        float u, v, s;
        do {
            // The two draws are separate statements so that their order, and with it the sequence
            // for a given seed, is fixed.
            const float U1 = float(rng()) * inv_2_32;
            const float U2 = float(rng()) * inv_2_32;
            u = 2.0f * U1 - 1.0f;
            v = 2.0f * U2 - 1.0f;
            // Points outside the unit circle would spoil the distribution, and zero would break
            // the logarithm and the division. As an example, u = 0.5 and v = 0 give s = 0.25, f of
            // about 3.33 and the values 1.665 and 0.
            s = u * u + v * v;
        } while (s > 1.0f || s == 0.0f);
        const float f = std::sqrt(-2.0f * std::log(s) / s);
        out.push_back(u * f);
        spare = v * f;
        have_spare = true;
    }
    return out;
}

DecodeStepResult VoxCPM2Runtime::decode_step(const DecodeParams & params) {
    // A nonzero seed is combined with the position, so a step's noise does not depend on earlier
    // draws: seed 42 at position 10 seeds with 52. Seed 0 continues the generator's running
    // stream.
    if (params.seed != 0) {
        rng.seed(params.seed + position);
    }
    const std::vector<float> noise = draw_standard_normal(rng, size_t(std::max(patch_floats(), 0)));
    return decode_step_with_noise(noise, params);
}

// Runs one full step with the given noise. Up to the base LM call a failure leaves the sequence as
// it was, so the step may be tried again; after that a failure requires a new prefill.
DecodeStepResult VoxCPM2Runtime::decode_step_with_noise(const std::vector<float> & noise,
                                                        const DecodeParams & params) {
    last_error.clear();
    DecodeStepResult result;
    if (!initialized || !prefilled) {
        set_error("decode_step requires initialized runtime and successful prefill");
        return result;
    }
    if (!run_decode_front_half(noise, params, result)) {
        return result;
    }
    if (!all_finite(result.latent_patch) || !all_finite(result.next_embedding)) {
        set_error("decode_step produced non-finite patch or embedding");
        return DecodeStepResult{};
    }
    const size_t H = size_t(hidden_size());
    // The base LM gets a copy divided by embedding_scale, while the residual fusion below uses the
    // unscaled embedding. A scale of zero means no scaling.
    std::vector<float> x = result.next_embedding;
    if (embedding_scale != 0.0f) {
        for (float & v : x) v /= embedding_scale;
    }
    if (x.size() != H) {
        set_error("BaseLM decode_step failed");
        return DecodeStepResult{};
    }
    // From here on libllama may already hold the new position while the
    // runtime's own state does not: until the step completes the sequence is
    // not in a state a further step may continue from.
    prefilled = false;
    if (!base_lm.decode_step(x.data(), int32_t(position))) {
        set_error("BaseLM decode_step failed");
        return DecodeStepResult{};
    }
    const std::vector<float> h = base_lm.last_embedding();
    if (h.size() != H) {
        set_error("BaseLM decode_step did not return a hidden state");
        return DecodeStepResult{};
    }
    // The hidden states are replaced one after the other from here on. A failure in between leaves
    // new and old state mixed, which the cleared prefilled flag keeps later steps from using.
    lm_hidden = run_fsq(h, 1);
    if (lm_hidden.size() != H) {
        set_error("FSQ decode hidden forward failed");
        return DecodeStepResult{};
    }
    const std::vector<float> f = fuse_residual(lm_hidden, result.next_embedding, 1);
    if (f.size() != H) {
        set_error("residual fusion decode failed");
        return DecodeStepResult{};
    }
    // Both language models must receive the same position, so it is advanced only after this call.
    residual_hidden = residual_lm.forward_step(f, int(position));
    if (residual_hidden.size() != H) {
        set_error("ResidualLM forward_step failed");
        return DecodeStepResult{};
    }
    // The step is committed only now that all parts have succeeded: the patch becomes the next
    // step's condition and joins the pool that decode_audio reads.
    prev_patch = result.latent_patch;
    output_pool.push_back(result.latent_patch);
    position += 1;
    prefilled = true;
    return result;
}

bool VoxCPM2Runtime::run_decode_front_half(const std::vector<float> & noise, const DecodeParams & params,
                                           DecodeStepResult & result) {
    const size_t W = size_t(patch_floats());
    if (noise.size() != W) {
        set_error("decode noise size does not match feat_dim * patch_size");
        return false;
    }
    if (!build_decode_front_half(params.timesteps, params.cfg)) {
        return false;
    }
    // Allocation gives the input tensors their addresses, so it has to precede the writes below.
    if (!ggml_gallocr_alloc_graph(front_half_allocator, front_half_graph)) {
        set_error("failed to allocate decode_front_half graph tensors");
        return false;
    }
    // Scaling works on a copy because the noise belongs to the caller. It happens outside the
    // graph, so a new noise_scale needs no rebuild.
    std::vector<float> scaled = noise;
    if (params.noise_scale != 1.0f) {
        for (float & v : scaled) v *= params.noise_scale;
    }
    ggml_backend_tensor_set(noise_in, scaled.data(), 0, ggml_nbytes(noise_in));
    ggml_backend_tensor_set(lm_hidden_in, lm_hidden.data(), 0, ggml_nbytes(lm_hidden_in));
    ggml_backend_tensor_set(residual_hidden_in, residual_hidden.data(), 0, ggml_nbytes(residual_hidden_in));
    ggml_backend_tensor_set(prev_patch_in, prev_patch.data(), 0, ggml_nbytes(prev_patch_in));
    if (ggml_backend_graph_compute(component_backend, front_half_graph) != GGML_STATUS_SUCCESS) {
        set_error("decode_front_half graph compute failed");
        return false;
    }
    result.latent_patch = tensor_to_vector(latent_out);
    if (!all_finite(result.latent_patch)) {
        set_error("decode_front_half produced non-finite latent patch");
        return false;
    }
    result.next_embedding = tensor_to_vector(next_embedding_out);
    const std::vector<float> logits = tensor_to_vector(stop_logits_out);
    if (logits.size() >= 2) {
        result.stop_logits = {logits[0], logits[1]};
        // The second logit stands for stopping and must be strictly larger: 0.2 and 1.5 stop,
        // while a tie goes on.
        result.stop = logits[1] > logits[0];
    }
    result.position = int32_t(position);
    return true;
}

// Keeps one graph and rebuilds it when timesteps or cfg changes, since both are built into its
// nodes. The old graph is released before the new one is checked, so a refused request leaves none
// cached.
bool VoxCPM2Runtime::build_decode_front_half(uint32_t timesteps, float cfg) {
    if (front_half_graph && timesteps == cached_timesteps && cfg == cached_cfg) {
        return true;
    }
    free_front_half();
    // Used once building has begun, so that a half-built context is released along with the error
    // report.
    const auto fail = [&](const char * message) {
        free_front_half();
        set_error(message);
        return false;
    };
    // The conditioning inputs must match the graph's widths, which come from
    // the loaded components; a state of another size is a sequence the
    // prefill never produced.
    const int H = hidden_size();
    if (lm_hidden.size() != size_t(H) || residual_hidden.size() != size_t(H) ||
        prev_patch.size() != size_t(patch_floats())) {
        set_error("decode_step requires initialized runtime and successful prefill");
        return false;
    }
    if (!front_half_fits(*this, timesteps, cfg)) {
        set_error("decode timesteps " + std::to_string(timesteps) + " do not fit the decode_front_half graph");
        return false;
    }
    ggml_init_params p{kFrontHalfContextBytes, nullptr, true};
    front_half_ctx = ggml_init(p);
    if (!front_half_ctx) {
        return fail("failed to create decode_front_half graph context");
    }
    front_half_graph = ggml_new_graph_custom(front_half_ctx, kFrontHalfNodes, false);
    const FrontHalfTensors t = build_front_half_tensors(*this, front_half_ctx, front_half_graph, timesteps, cfg);
    // These members point into front_half_ctx and must be replaced together with it.
    noise_in = t.noise;
    prev_patch_in = t.prev_patch;
    lm_hidden_in = t.lm_hidden;
    residual_hidden_in = t.residual_hidden;
    latent_out = t.latent;
    next_embedding_out = t.next_embedding;
    stop_logits_out = t.stop_logits;
    if (!front_half_memory.allocate_graph(component_backend, front_half_graph)) {
        return fail("failed to reserve graph memory for decode_front_half");
    }
    front_half_allocator = front_half_memory.graph_allocator();
    // The keys are recorded last, when the graph they describe is complete.
    cached_timesteps = timesteps;
    cached_cfg = cfg;
    LOG_INF("VoxCPM2Runtime: built decode_front_half graph (timesteps=%d, cfg=%.2f, nodes=%d, buffer=%.1f MiB)\n",
            int(timesteps), double(cfg), ggml_graph_n_nodes(front_half_graph),
            double(ggml_gallocr_get_buffer_size(front_half_allocator, 0)) / double(kMiB));
    return true;
}

// A failed step can take several forms: an empty result, or one that already holds some values
// while last_error is set.
bool VoxCPM2Runtime::step_failed(const DecodeStepResult & step) const {
    return step.latent_patch.empty() || !last_error.empty() || !all_finite(step.latent_patch);
}

// Generates at most max_steps patches and hands each good one to the callback as it is made. The
// reason for an early end is found in last_error, which is empty after a normal stop.
void VoxCPM2Runtime::decode_loop(const DecodeParams & params, const StepCallback & callback) {
    for (int32_t i = 0; i < params.max_steps; ++i) {
        const DecodeStepResult step = decode_step(params);
        // A failed step ends the loop with its message kept. That includes a
        // step whose patch came back non-finite: it carries values but must
        // never reach a caller as a generated patch.
        if (step_failed(step)) {
            return;
        }
        if (callback) {
            callback(step);
        }
        // The callback has already run, so the stopping patch is delivered too. i counts from 0:
        // with min_len = 2 the first step that can stop is i = 3, the fourth.
        if (params.use_stop == 1 && i > params.min_len && step.stop) {
            return;
        }
    }
}
