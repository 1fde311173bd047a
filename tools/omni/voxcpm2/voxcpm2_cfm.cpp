/*
 * Turns noise into a patch of features by Euler steps along a guided velocity field, with time
 * running from 1 down to 0. A schedule supplies t and dt, the transformer gives a conditional and
 * an unconditional velocity, guide merges them, and x then loses dt times the result. cfm_solve
 * chains the steps into one graph for the caller to run, while cfm_sample_patch runs a separate
 * graph for each step that needs a velocity and keeps x in host memory between them. The two loops
 * follow the same stepping rules, so a change to one belongs in the other too.
 */
#include "voxcpm2_cfm.h"

#include <cmath>

#include "ggml-cpp.h"
#include "voxcpm2_components.h"
#include "voxcpm2_locdit.h"

std::vector<float> cfm_time_schedule(int n_steps, float sway) {
    GGML_ASSERT(n_steps > 0);
    std::vector<float> t(static_cast<size_t>(n_steps) + 1);
    for (int i = 0; i <= n_steps; ++i) {
        const float u = 1.0f - static_cast<float>(i) / static_cast<float>(n_steps);
        // The sway term vanishes at u = 1 and u = 0 up to rounding, so the ends stay at 1 and 0
        // and sway only bends the times between. For u = 0.5, sway 1 gives about 0.707 and sway -1
        // about 0.293.
        t[static_cast<size_t>(i)] = u + sway * (std::cos(u * 1.5707964f) - 1.0f + u);
    }
    return t;
}

std::vector<float> cfm_time_schedule(int n_steps, const CFMConfig & config) {
    return cfm_time_schedule(n_steps, config.sway);
}

int cfm_zero_velocity_steps(int n_steps) {
    // A single step must not be zeroed, or the output would be the starting noise.
    if (n_steps == 1) {
        return 0;
    }
    // The cast truncates and the result is raised to at least 1: 10 steps give 0.44 and so 1, 100
    // steps give 4.04 and so 4.
    const int z = static_cast<int>(static_cast<float>(n_steps + 1) * 0.04f);
    return z > 1 ? z : 1;
}

// A one-element tensor holding v, built in the graph. The arange over [v, v+1)
// can round to two elements, so only its first is kept.
static ggml_tensor * graph_scalar(ggml_context * ctx, float v) {
    return ggml_view_1d(ctx, ggml_arange(ctx, v, v + 1.0f, 1.0f), 1, 0);
}

// u rescaled by s = <c, u> / (<u, u> + 1e-8), then u + cfg (c - u).
static ggml_tensor * guide(ggml_context * ctx, ggml_tensor * c, ggml_tensor * u, float cfg, bool zero_star) {
    if (zero_star) {
        // The sums run over the whole tensor, so one factor rescales the entire patch. If u is all
        // zeros, the 1e-8 turns 0 / 0 into 0 and the result is cfg * c.
        ggml_tensor * dot = ggml_sum(ctx, ggml_mul(ctx, c, u));
        ggml_tensor * norm = ggml_scale_bias(ctx, ggml_sum(ctx, ggml_mul(ctx, u, u)), 1.0f, 1e-8f);
        u = ggml_mul(ctx, u, ggml_div(ctx, dot, norm));
    }
    // A cfg of 1 returns c, 0 returns the possibly rescaled u, and larger values push past c.
    return ggml_add(ctx, u, ggml_scale(ctx, ggml_sub(ctx, c, u), cfg));
}

ggml_tensor * cfg_velocity(ggml_context * ctx, ggml_tensor * x, ggml_tensor * mu, ggml_tensor * cond_tokens,
                           int n_cond, ggml_tensor * dt_embedding, ggml_tensor * time_row, float t, float cfg,
                           bool zero_star, const LocDiTModel & dit) {
    const int64_t H = dit.config.transformer.hidden_size;
    ggml_tensor * x_proj = dit.in_proj(ctx, x);
    ggml_tensor * time_token;
    // A given row replaces the whole time token and dt_embedding is ignored, so the row must
    // already include any delta-time part.
    if (time_row) {
        time_token = time_row;
    } else {
        time_token = dit.time_mlp(ctx, graph_scalar(ctx, t));
        if (dt_embedding) {
            time_token = ggml_add(ctx, time_token, dt_embedding);
        }
    }
    time_token = ggml_reshape_2d(ctx, time_token, H, 1);
    ggml_tensor * c = nullptr;
    ggml_tensor * u = nullptr;
    dit.velocity_cfg(ctx, x_proj, mu, time_token, cond_tokens, n_cond, &c, &u);
    return guide(ctx, c, u, cfg, zero_star);
}

ggml_tensor * cfm_solve(ggml_context * ctx, ggml_tensor * noise, ggml_tensor * mu, ggml_tensor * cond,
                        const LocDiTModel & dit_model, int n_steps, float cfg, float temperature, float sway,
                        bool zero_star, ggml_tensor * precomputed_time_table) {
    GGML_ASSERT(ctx != nullptr);
    GGML_ASSERT(noise != nullptr);
    GGML_ASSERT(mu != nullptr);
    GGML_ASSERT(cond != nullptr);
    GGML_ASSERT(noise->ne[0] == dit_model.config.feat_dim);
    GGML_ASSERT(cond->ne[0] == dit_model.config.feat_dim);
    // mu may hold several hidden-size vectors end to end, so its length only has to be a multiple.
    GGML_ASSERT(mu->ne[0] % dit_model.config.transformer.hidden_size == 0);
    GGML_ASSERT(n_steps > 0);
    const int64_t hidden_size = dit_model.config.transformer.hidden_size;
    if (precomputed_time_table) {
        GGML_ASSERT(precomputed_time_table != nullptr);
        GGML_ASSERT(precomputed_time_table->ne[0] == hidden_size);
    }

    ggml_tensor * x = noise;
    if (temperature != 1.0f) {
        x = ggml_scale(ctx, noise, temperature);
    }
    const std::vector<float> schedule = cfm_time_schedule(n_steps, sway);
    const int zero_steps = cfm_zero_velocity_steps(n_steps);

    ggml_tensor * cond_tokens = nullptr;
    int n_cond = 0;
    // cond itself must not be null, but it may have zero frames; the transformer then gets a null
    // token pointer and a count of 0.
    if (cond->ne[1] >= 1) {
        cond_tokens = dit_model.cond_proj(ctx, cond);
        n_cond = static_cast<int>(cond->ne[1]);
    }
    ggml_tensor * dt_embedding = nullptr;
    if (!precomputed_time_table) {
        // The arange over [0, 1) is the single value 0, so the delta time is zero here, as in
        // cfm_sample_patch. It is embedded once and reused by each step.
        dt_embedding = dit_model.delta_time_mlp(ctx, ggml_arange(ctx, 0.0f, 1.0f, 1.0f));
    }

    float t = schedule[0];
    float dt = schedule[0] - schedule[1];
    for (int j = 1; j <= n_steps; ++j) {
        ggml_tensor * v;
        if (zero_star && j <= zero_steps) {
            // Scaling by zero gives a velocity of x's shape. x stays put while t and dt still
            // advance, so the first real step sees the original noise at a later time.
            v = ggml_scale(ctx, x, 0.0f);
        } else {
            ggml_tensor * row = nullptr;
            if (precomputed_time_table) {
                // Rows are indexed by step, not by evaluated velocity: with 10 steps and
                // zero_star, step 1 is skipped and step 2 reads row 1. The table therefore needs a
                // row for every step up to n_steps, stored contiguously and built for this
                // schedule.
                row = ggml_view_1d(ctx, precomputed_time_table, hidden_size,
                                   static_cast<size_t>(hidden_size) * (j - 1) * ggml_element_size(precomputed_time_table));
            }
            v = cfg_velocity(ctx, x, mu, cond_tokens, n_cond, dt_embedding, row, t, cfg, zero_star, dit_model);
        }
        x = ggml_sub(ctx, x, ggml_scale(ctx, v, dt));
        t = t - dt;
        // dt is measured from the running t, so rounding does not pile up. With times 1, 0.707, 0
        // the steps are 0.293 and 0.707. The guard stops the last pass from reading beyond the
        // schedule.
        if (j < n_steps) {
            dt = t - schedule[static_cast<size_t>(j) + 1];
        }
    }
    return x;
}

// Passes no time table, so the time tokens are computed inside the graph.
ggml_tensor * cfm_solve_with_config(ggml_context * ctx, ggml_tensor * noise, ggml_tensor * mu, ggml_tensor * cond,
                                    const LocDiTModel & dit, const CFMConfig & config) {
    return cfm_solve(ctx, noise, mu, cond, dit, config.n_steps, config.cfg, config.temperature, config.sway,
                     config.zero_star, nullptr);
}

// Returns an empty vector on a null backend, a noise size other than F * P, a failed allocation or
// compute, or a non-finite result.
std::vector<float> cfm_sample_patch(ggml_backend_t backend, const std::vector<float> & noise,
                                    const std::vector<float> & lm_hidden, const std::vector<float> & residual_hidden,
                                    const std::vector<float> & cond, const LocDiTModel & dit,
                                    const VoxCPM2Projections & projections, int n_steps, float cfg,
                                    float temperature, float sway, bool zero_star) {
    const int64_t F = dit.config.feat_dim;
    const int64_t P = dit.config.patch_size;
    if (!backend || noise.size() != static_cast<size_t>(F * P)) {
        return {};
    }
    // This comes before the temperature scaling, so the noise is returned unscaled, and it keeps
    // the schedule's assertion from firing.
    if (n_steps <= 0) {
        return noise;
    }
    std::vector<float> x = noise;
    if (temperature != 1.0f) {
        for (float & v : x) {
            v *= temperature;
        }
    }
    const std::vector<float> schedule = cfm_time_schedule(n_steps, sway);
    const int zero_steps = cfm_zero_velocity_steps(n_steps);
    // Division drops a partial frame: with F = 64, 100 values make one frame and only the first 64
    // are uploaded.
    const int64_t n_cond = F > 0 ? static_cast<int64_t>(cond.size()) / F : 0;

    float t = schedule[0];
    float dt = schedule[0] - schedule[1];
    for (int j = 1; j <= n_steps; ++j) {
        std::vector<float> v(x.size(), 0.0f);
        if (!(zero_star && j <= zero_steps)) {
            // With no_alloc set, the 256 MiB hold only tensor and graph metadata; tensor data
            // lives in the backend buffer allocated below.
            ggml_init_params params{256u * 1024u * 1024u, nullptr, true};
            ggml_context_ptr ctx(ggml_init(params));
            if (!ctx) {
                return {};
            }
            ggml_context * c = ctx.get();
            ggml_tensor * xt = ggml_new_tensor_2d(c, GGML_TYPE_F32, F, P);
            ggml_tensor * lm = ggml_new_tensor_1d(c, GGML_TYPE_F32, static_cast<int64_t>(lm_hidden.size()));
            ggml_tensor * res = ggml_new_tensor_1d(c, GGML_TYPE_F32, static_cast<int64_t>(residual_hidden.size()));
            ggml_tensor * ct = n_cond > 0 ? ggml_new_tensor_2d(c, GGML_TYPE_F32, F, n_cond) : nullptr;
            ggml_tensor * ts = ggml_new_tensor_1d(c, GGML_TYPE_F32, 1);
            ggml_tensor * dts = ggml_new_tensor_1d(c, GGML_TYPE_F32, 1);
            for (ggml_tensor * in : {xt, lm, res, ts, dts}) {
                ggml_set_input(in);
            }
            if (ct) {
                ggml_set_input(ct);
            }
            ggml_tensor * mu = projections.compute_mu(c, lm, res);
            mu = ggml_reshape_1d(c, mu, ggml_nelements(mu));
            ggml_tensor * cv = nullptr;
            ggml_tensor * uv = nullptr;
            dit.velocity_cfg_from_x(c, xt, mu, ts, ct, dts, &cv, &uv);
            ggml_tensor * out = guide(c, cv, uv, cfg, zero_star);
            ggml_cgraph * graph = ggml_new_graph_custom(c, 262144, false);
            ggml_build_forward_expand(graph, out);
            // This allocates every tensor present in the context, so it must follow the last graph
            // operation and precede the uploads.
            ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(c, backend));
            if (!buffer) {
                return {};
            }
            const float zero = 0.0f;
            ggml_backend_tensor_set(xt, x.data(), 0, x.size() * sizeof(float));
            ggml_backend_tensor_set(lm, lm_hidden.data(), 0, lm_hidden.size() * sizeof(float));
            ggml_backend_tensor_set(res, residual_hidden.data(), 0, residual_hidden.size() * sizeof(float));
            if (ct) {
                ggml_backend_tensor_set(ct, cond.data(), 0, static_cast<size_t>(F * n_cond) * sizeof(float));
            }
            ggml_backend_tensor_set(ts, &t, 0, sizeof(float));
            ggml_backend_tensor_set(dts, &zero, 0, sizeof(float));
            if (ggml_backend_graph_compute(backend, graph) != GGML_STATUS_SUCCESS) {
                return {};
            }
            // The context and buffer are freed at the end of this block, so the velocity has to be
            // copied out first.
            ggml_backend_tensor_get(out, v.data(), 0, v.size() * sizeof(float));
        }
        for (size_t i = 0; i < x.size(); ++i) {
            x[i] -= dt * v[i];
        }
        t = t - dt;
        if (j < n_steps) {
            dt = t - schedule[static_cast<size_t>(j) + 1];
        }
    }
    // A single NaN or infinity discards the whole patch.
    for (float v : x) {
        if (!std::isfinite(v)) {
            return {};
        }
    }
    return x;
}
