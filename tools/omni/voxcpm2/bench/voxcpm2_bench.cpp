// Per-patch hot path of the speech components on the processor backend:
// the guided sampler solve, the local encoder, one residual-LM step and the
// audio VAE decode of one patch. Prints a small table.
//
//   voxcpm2-bench <sound.bin> [threads] [repeats]
//
// Make a model with realistic widths first:
//   make_sound.py --realistic sound-f16.bin --wtype f16
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "log.h"
#include "residual_lm.h"
#include "voxcpm2_audiovae.h"
#include "voxcpm2_cfm.h"
#include "voxcpm2_components.h"
#include "voxcpm2_localenc.h"
#include "voxcpm2_locdit.h"

namespace {

// Loads five speech components from one model file and times each on noise shaped by the loaded
// configs, collecting rows of milliseconds and estimated operations that main prints with totals.
// The sampler, local encoder and transposed convolutions run through ReusedGraph, built once and
// recomputed. The residual LM steps from a prefilled cache, and the audio VAE builds a new graph
// on each call. A failed timing is passed on as -1 and ends the program with code 1. This constant
// is the audio length one patch counts for in the real-time factor.
constexpr double kPatchSeconds = 0.16;

// The fixed seed gives a run the same inputs as the one before, so timings can be compared.
std::vector<float> noise(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float & x : v) {
        x = dist(gen);
    }
    return v;
}

// Multiply-adds of the products in a graph, counted as two operations each.
double graph_flops(ggml_cgraph * graph) {
    // Node kinds other than the two below add nothing, so the figure is a lower estimate.
    double flops = 0;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        const ggml_tensor * t = ggml_graph_node(graph, i);
        if (t->op == GGML_OP_MUL_MAT) {
            // Each output element is a dot product over the shared dimension ne[0]. A 1024 x 512
            // matrix times one vector gives 512 outputs, so 2 * 1024 * 512 = 1048576 operations.
            flops += 2.0 * static_cast<double>(t->src[0]->ne[0]) * static_cast<double>(ggml_nelements(t));
        } else if (t->op == GGML_OP_CONV_TRANSPOSE_1D) {
            const ggml_tensor * k = t->src[0];
            // Each input step spreads the whole kernel over the output, so the cost is kernel
            // elements times input length, whatever the stride. A 4 x 8 x 16 kernel over 10 steps
            // costs 2 * 512 * 10 = 10240.
            flops += 2.0 * static_cast<double>(k->ne[0] * k->ne[1] * k->ne[2]) * static_cast<double>(t->src[1]->ne[0]);
        }
    }
    return flops;
}

struct Row {
    std::string name;
    // Mean time of one call; a negative value marks a failed measurement.
    double ms;
    double gflop;
};

// One graph built and reserved once, then recomputed: the way the decode step
// reuses its sampling graph for every patch.
struct ReusedGraph {
    // Owns the tensor records that graph and inputs point to, so those pointers are valid only as
    // long as this struct lives. Call input() first, then finish() once, then run() as often as
    // wanted.
    ggml_context_ptr ctx;
    ggml_cgraph * graph = nullptr;
    ggml_gallocr_ptr alloc;
    std::vector<std::pair<ggml_tensor *, std::vector<float>>> inputs;

    ReusedGraph() {
        // The arena holds only tensor and graph records; the last argument turns off data
        // allocation, and finish() provides the data memory.
        ggml_init_params p{1024u << 20, nullptr, true};
        ctx.reset(ggml_init(p));
    }
    ggml_tensor * input(std::vector<int64_t> ne, uint32_t seed) {
        ggml_tensor * t = ggml_new_tensor(ctx.get(), GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
        ggml_set_input(t);
        inputs.push_back({t, noise(static_cast<size_t>(ggml_nelements(t)), seed)});
        return t;
    }
    bool finish(ggml_backend_t backend, ggml_tensor * out) {
        // Marks the result so that the allocator does not reuse its memory, which lets all_finite
        // read it after the run.
        ggml_set_output(out);
        graph = ggml_new_graph_custom(ctx.get(), 262144, false);
        ggml_build_forward_expand(graph, out);
        alloc.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
        // Plans the memory and allocates the buffer once, so this cost stays out of the timed
        // runs.
        return ggml_gallocr_reserve(alloc.get(), graph);
    }
    bool run(ggml_backend_t backend) {
        if (!ggml_gallocr_alloc_graph(alloc.get(), graph)) {
            return false;
        }
        // Inputs are written on each run, and only after allocation has given them memory. The
        // allocator may hand an input's space to later results once it has been used, so old
        // contents cannot be relied on.
        for (auto & [t, v] : inputs) {
            ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
        }
        return ggml_backend_graph_compute(backend, graph) == GGML_STATUS_SUCCESS;
    }
};

// Copies the values out through the backend, so the graph must have been computed before the call.
bool all_finite(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    for (float x : v) {
        if (!std::isfinite(x)) {
            return false;
        }
    }
    return true;
}

// Calls once() one extra time, untimed, so first-use costs stay out of the mean. Five calls taking
// 40000 microseconds in all give 8 ms. Whatever the callback does is timed, including input
// uploads and graph building.
double time_ms(int repeats, const std::function<bool()> & once) {
    if (!once()) {  // warm-up
        return -1;
    }
    const int64_t t0 = ggml_time_us();
    for (int i = 0; i < repeats; ++i) {
        if (!once()) {
            return -1;
        }
    }
    return (ggml_time_us() - t0) / 1000.0 / repeats;
}

// The residual LM exposes no graph to main, so its cost is taken from the weights: one token uses
// each matrix element in one multiply-add. Attention over the cached positions is not counted.
double matrix_flops_per_token(const VoxCPM2TransformerWeights & w) {
    double f = 0;
    for (const auto & l : w.layers) {
        for (const ggml_tensor * t : {l.attn_q, l.attn_k, l.attn_v, l.attn_output, l.ffn_gate, l.ffn_up, l.ffn_down}) {
            f += 2.0 * static_cast<double>(ggml_nelements(t));
        }
    }
    return f;
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: voxcpm2-bench <sound.bin> [threads] [repeats]\n");
        return 2;
    }
    const std::string path = argv[1];
    const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 5;
    common_log_set_verbosity_thold(1);
    ggml_time_init();
    ggml_backend_ptr backend_owner(ggml_backend_cpu_init());
    // The owner is declared before the models, so they are destroyed before the backend is.
    ggml_backend_t backend = backend_owner.get();
    ggml_backend_cpu_set_n_threads(backend, threads);

    LocEncModel locenc;
    LocDiTModel locdit;
    VoxCPM2Projections projections;
    VoxCPM2ResidualLM residual;
    AudioVAEModel vae;
    if (!locenc.load(path, backend) || !locdit.load(path, backend) || !projections.load(path, backend) ||
        !residual.load(path, backend) || !vae.load(path, backend)) {
        std::fprintf(stderr, "voxcpm2-bench: the model did not load: %s\n", path.c_str());
        return 1;
    }
    const int F = locdit.config.feat_dim, P = locdit.config.patch_size;
    const int lm = projections.config.lm_hidden_size;
    std::vector<Row> rows;

    {  // the guided solve: conditioning plus 10 Euler steps with guidance
        // The block scope frees this graph's memory before the next component is measured.
        ReusedGraph g;
        ggml_tensor * n = g.input({F, P}, 1);
        ggml_tensor * c = g.input({F, P}, 2);
        ggml_tensor * lh = g.input({lm}, 3);
        ggml_tensor * rh = g.input({lm}, 4);
        ggml_tensor * mu = projections.compute_mu(g.ctx.get(), lh, rh);
        mu = ggml_reshape_1d(g.ctx.get(), mu, ggml_nelements(mu));
        ggml_tensor * x = cfm_solve(g.ctx.get(), n, mu, c, locdit, 10, 2.0f, 1.0f, 1.0f, true, nullptr);
        if (!g.finish(backend, x)) {
            return 1;
        }
        rows.push_back({"sampler solve (10 steps, cfg 2)", time_ms(repeats, [&] { return g.run(backend); }),
                        graph_flops(g.graph) / 1e9});
        // A solve that yields infinities or NaN would still produce a time, so the result is
        // checked before the row is trusted.
        if (!all_finite(x)) {
            std::fprintf(stderr, "voxcpm2-bench: the sampler gave values that are not finite\n");
            return 1;
        }
    }
    {  // the new patch back through the local encoder and enc_to_lm
        ReusedGraph g;
        ggml_tensor * p = g.input({F, P}, 5);
        ggml_tensor * e = projections.enc_to_lm(g.ctx.get(), locenc.encode_patch(g.ctx.get(), p));
        if (!g.finish(backend, e)) {
            return 1;
        }
        rows.push_back({"local encoder + enc_to_lm", time_ms(repeats, [&] { return g.run(backend); }),
                        graph_flops(g.graph) / 1e9});
    }
    {  // one residual-LM step after a 200-position prefill
        const int H = residual.config.hidden_size;
        const int prefix = 200;
        // Fills positions 0 to 199, so the step below belongs at position 200. Each repeat passes
        // that same position, which keeps the context length equal across runs.
        if (residual.prefill_kv(noise(static_cast<size_t>(H) * prefix, 6), prefix).empty()) {
            return 1;
        }
        const std::vector<float> in = noise(static_cast<size_t>(H), 7);
        rows.push_back({"residual LM step (at 200)",
                        time_ms(repeats, [&] { return !residual.forward_step(in, prefix).empty(); }),
                        matrix_flops_per_token(residual.weights) / 1e9});
    }
    {  // streaming decode of one patch, graph built per chunk as the runtime does
        if (!vae.begin_stream()) {
            return 1;
        }
        double flops = 0;
        const std::vector<float> lat = noise(static_cast<size_t>(P) * vae.config.latent_dim, 8);
        // Unlike the reused graphs, this time includes building and allocating the graph. The
        // lambda also stores the operation count in flops.
        auto chunk = [&]() {
            ggml_init_params p{512u << 20, nullptr, true};
            ggml_context_ptr ctx(ggml_init(p));
            ggml_tensor * in = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, P, vae.config.latent_dim);
            ggml_set_input(in);
            ggml_tensor * out = vae.decode_chunk(ctx.get(), in, 0);
            ggml_set_output(out);
            ggml_cgraph * graph = ggml_new_graph_custom(ctx.get(), 262144, false);
            ggml_build_forward_expand(graph, out);
            // The state updates must join the graph before it is allocated, so that they run in
            // the same compute as the decode.
            vae.add_stream_updates(graph);
            if (!vae.alloc_stream_state()) {
                return false;
            }
            ggml_gallocr_ptr alloc(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
            if (!ggml_gallocr_alloc_graph(alloc.get(), graph)) {
                return false;
            }
            ggml_backend_tensor_set(in, lat.data(), 0, lat.size() * sizeof(float));
            vae.set_sr_bucket();
            flops = graph_flops(graph);
            return ggml_backend_graph_compute(backend, graph) == GGML_STATUS_SUCCESS;
        };
        // Braced initialisers are evaluated left to right, so time_ms has run chunk and set flops
        // before flops is read. Swapping the two fields would record 0.
        rows.push_back({"audio VAE streaming decode", time_ms(repeats, chunk), flops / 1e9});
        vae.free_stream();
    }
    // The decoder's transposed convolutions alone, at one patch's lengths:
    // the share of the decode that ggml_conv_transpose_1d takes.
    Row upsampling{"  of which transposed convolutions", 0, 0};
    {
        // Length of the signal entering each block. With P = 4 and rates 8 and 6, the blocks would
        // see 4 and then 32 steps.
        int64_t T = P;
        for (size_t i = 0; i < vae.weights.dec_blocks.size(); ++i) {
            const AudioVAEDecoderBlock & b = vae.weights.dec_blocks[i];
            const int r = vae.config.decoder_rates[i];
            ReusedGraph g;
            ggml_tensor * x = g.input({T, b.up_weight->ne[2], 1}, 9);
            // For r = 8 the last two arguments are 4 and 0, for r = 5 they are 3 and 1. Used as
            // padding and output padding with a kernel of 2r, they make the output exactly r times
            // the input length.
            ggml_tensor * y = vae.transposed_conv1d(g.ctx.get(), x, b.up_weight, b.up_bias, r, (r + 1) / 2, r % 2);
            if (!g.finish(backend, y)) {
                return 1;
            }
            upsampling.ms += time_ms(repeats, [&] { return g.run(backend); });
            upsampling.gflop += graph_flops(g.graph) / 1e9;
            T *= r;
        }
    }

    std::printf("model %s, %d threads, %d repeats\n", path.c_str(), threads, repeats);
    std::printf("%-34s %10s %12s %9s\n", "per patch", "ms", "GFLOP", "GFLOP/s");
    double total_ms = 0, total_gflop = 0;
    for (const auto & r : rows) {
        if (r.ms < 0) {
            std::printf("%-34s failed\n", r.name.c_str());
            return 1;
        }
        // Milliseconds become seconds for the rate: 2 GFLOP in 50 ms is 40 GFLOP/s.
        std::printf("%-34s %10.2f %12.3f %9.1f\n", r.name.c_str(), r.ms, r.gflop, r.gflop / (r.ms / 1000.0));
        total_ms += r.ms;
        total_gflop += r.gflop;
    }
    // Already part of the audio VAE row, so it is kept out of rows and not added to the totals.
    std::printf("%-34s %10.2f %12.3f %9.1f\n", upsampling.name.c_str(), upsampling.ms, upsampling.gflop,
                upsampling.gflop / (upsampling.ms / 1000.0));
    std::printf("%-34s %10.2f %12.3f %9.1f\n", "total", total_ms, total_gflop, total_gflop / (total_ms / 1000.0));
    // Below 1 means faster than playback: 80 ms of compute for 160 ms of audio gives 0.5.
    std::printf("real-time factor %.3f (%.1f ms of compute per %.0f ms of audio)\n", total_ms / (kPatchSeconds * 1000.0),
                total_ms, kPatchSeconds * 1000.0);
    return 0;
}
