// Runs whole decode steps (base LM step, sampler, local encoder, quantiser,
// fusion, residual step) and an audio decode on the processor backend, and
// prints how far each is from the memory-bandwidth limit.
//
//   qvn-engine-bench <base.bin> <sound.bin> [steps] [threads] [timesteps]
//
// Models at the released dimensions, with random weights (T = f16 or q8_0):
//   make_base.py --size realistic --weight-type T --token-type T --out base.bin
//   make_sound.py --realistic sound.bin --wtype T
// (tools/omni/voxcpm2/testmodel; gguf-py of the llama.cpp source on the path).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "llama.h"
#include "log.h"
#include "voxcpm2_runtime.h"

namespace {
void quiet(ggml_log_level level, const char * text, void *) {
    if (level == GGML_LOG_LEVEL_ERROR) fputs(text, stderr);
}

size_t store_bytes(const std::unique_ptr<VoxCPM2GGUFWeightStore> & store) {
    return store && store->weight_buffer ? ggml_backend_buffer_get_size(store->weight_buffer.get()) : 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

int main(int argc, char ** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <base.bin> <sound.bin> [steps] [threads] [timesteps]\n", argv[0]);
        return 2;
    }
    const int steps = argc > 3 ? std::atoi(argv[3]) : 20;
    const int threads = argc > 4 ? std::atoi(argv[4]) : 8;
    const uint32_t timesteps = argc > 5 ? uint32_t(std::atoi(argv[5])) : 10;
    llama_log_set(quiet, nullptr);
    common_log_set_verbosity_thold(LOG_LEVEL_ERROR);

    VoxCPM2Runtime rt;
    auto t0 = std::chrono::steady_clock::now();
    if (!rt.init(argv[1], argv[2], 0, false)) {
        std::fprintf(stderr, "init failed: %s\n", rt.last_error.c_str());
        return 1;
    }
    rt.set_n_threads(threads);
    const double load_s = seconds_since(t0);

    std::vector<int32_t> tokens;
    for (int i = 0; i < 32; ++i) tokens.push_back(4 + i % 40);
    tokens.push_back(kAudioStartToken);
    t0 = std::chrono::steady_clock::now();
    if (!rt.prefill_tokens(tokens)) {
        std::fprintf(stderr, "prefill failed: %s\n", rt.last_error.c_str());
        return 1;
    }
    const double prefill_s = seconds_since(t0);

    DecodeParams p;
    p.timesteps = timesteps;
    p.seed = 1;
    p.use_stop = 0;
    // The first step builds and reserves the sampler graph; keep it out of the figures.
    if (rt.decode_step(p).latent_patch.empty()) {
        std::fprintf(stderr, "decode step failed: %s\n", rt.last_error.c_str());
        return 1;
    }
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < steps; ++i) {
        if (rt.decode_step(p).latent_patch.empty()) {
            std::fprintf(stderr, "decode step failed: %s\n", rt.last_error.c_str());
            return 1;
        }
    }
    const double step_s = seconds_since(t0) / steps;

    // The parts of a step on their own: the sampler graph (local diffusion
    // transformer, local encoder, projections, stop head), which changes no
    // sequence state; the base LM step; and the quantiser, fusion and residual
    // step. The last two run past the sequence: nothing decodes from those
    // positions afterwards.
    const std::vector<float> noise = draw_standard_normal(rt.rng, size_t(rt.patch_floats()));
    DecodeStepResult scratch;
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < steps; ++i) rt.run_decode_front_half(noise, p, scratch);
    const double front_s = seconds_since(t0) / steps;
    const std::vector<float> x(size_t(rt.hidden_size()), 0.01f);
    const int32_t base_pos = int32_t(rt.position);
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < steps; ++i) rt.base_lm.decode_step(x.data(), base_pos + i);
    const double lm_s = seconds_since(t0) / steps;
    const std::vector<float> h(size_t(rt.hidden_size()), 0.01f);
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < steps; ++i) {
        const std::vector<float> q = rt.run_fsq(h, 1);
        const std::vector<float> f = rt.fuse_residual(q, h, 1);
        rt.residual_lm.forward_step(f, base_pos + i);
    }
    const double rest_s = seconds_since(t0) / steps;

    t0 = std::chrono::steady_clock::now();
    const std::vector<float> wave = rt.decode_audio(0);
    const double decode_s = seconds_since(t0);
    if (wave.empty()) {
        std::fprintf(stderr, "audio decode failed: %s\n", rt.last_error.c_str());
        return 1;
    }

    const double rate = rt.audio_vae.config.effective_out_rate();
    const double audio_per_step = double(wave.size()) / double(rt.output_pool.size()) / rate;
    const int dit_evals = int(timesteps) - cfm_zero_velocity_steps(int(timesteps));
    const double base_bytes = double(llama_model_size(rt.base_lm.model.get()));
    const double front_bytes = double(store_bytes(rt.locenc.store)) + double(store_bytes(rt.locdit.store)) * dit_evals +
                               double(store_bytes(rt.projections.store)) + double(store_bytes(rt.stop_predictor.store));
    const double rest_bytes = double(store_bytes(rt.residual_lm.store)) + double(store_bytes(rt.projections.store)) +
                              (rt.fsq.weight_buffer ? double(ggml_backend_buffer_get_size(rt.fsq.weight_buffer.get())) : 0.0);
    const double comp_bytes = front_bytes + rest_bytes;
    const double bytes = base_bytes + comp_bytes;

    std::printf("base LM: %d layers x %d wide, %.0f MiB of weights; components read per step: %.0f MiB\n",
                rt.base_lm.n_layer, rt.base_lm.n_embd, base_bytes / 1048576.0, comp_bytes / 1048576.0);
    std::printf("threads %d, sampler steps %u (%d velocity evaluations), load %.1f s, prefill of %zu tokens %.0f ms\n",
                threads, timesteps, dit_evals, load_s, tokens.size(), prefill_s * 1e3);
    std::printf("%-22s %10s %10s %14s %10s\n", "", "ms", "RTF", "weights/step", "GB/s");
    std::printf("%-22s %10.1f %10.3f %11.0f MiB %10.2f\n", "decode step", step_s * 1e3, step_s / audio_per_step,
                bytes / 1048576.0, bytes / step_s / 1e9);
    const auto part = [&](const char * name, double sec, double b) {
        std::printf("%-22s %10.1f %10.3f %11.0f MiB %10.2f\n", name, sec * 1e3, sec / audio_per_step, b / 1048576.0,
                    b / sec / 1e9);
    };
    part("  base LM step", lm_s, base_bytes);
    part("  sampler graph", front_s, front_bytes);
    part("  FSQ+fusion+residual", rest_s, rest_bytes);
    std::printf("%-22s %10.1f %10.3f %14s %10s\n", "audio decode (per step)", decode_s * 1e3 / double(rt.output_pool.size()),
                decode_s / (double(wave.size()) / rate), "-", "-");
    std::printf("%-22s %10s %10.3f\n", "whole generation", "", (step_s * double(rt.output_pool.size()) + decode_s) /
                (double(wave.size()) / rate));
    return 0;
}
