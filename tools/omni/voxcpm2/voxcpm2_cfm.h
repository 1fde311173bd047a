// The flow-matching sampler: Euler steps of the LocDiT velocity under
// classifier-free guidance, unrolled into the caller's graph.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

class LocDiTModel;
class VoxCPM2Projections;

struct CFMConfig {
    int32_t n_steps = 10;
    float cfg = 2.0f;
    float sigma_min = 1e-6f;
    float temperature = 1.0f;
    float sway = 1.0f;
    bool zero_star = true;
};

// The n_steps + 1 schedule times, t_0 = 1 ... t_n = 0.
std::vector<float> cfm_time_schedule(int n_steps, float sway);
std::vector<float> cfm_time_schedule(int n_steps, const CFMConfig & config);
// Number of leading zero-velocity steps under zero_star.
int cfm_zero_velocity_steps(int n_steps);

// noise [F, P], mu [k*H], cond [F, n_cond], time_table [H, n_steps] or null -> [F, P]
ggml_tensor * cfm_solve(ggml_context * ctx, ggml_tensor * noise, ggml_tensor * mu, ggml_tensor * cond,
                        const LocDiTModel & dit, int n_steps, float cfg, float temperature, float sway,
                        bool zero_star, ggml_tensor * time_table);
ggml_tensor * cfm_solve_with_config(ggml_context * ctx, ggml_tensor * noise, ggml_tensor * mu, ggml_tensor * cond,
                                    const LocDiTModel & dit, const CFMConfig & config);
// Guided velocity at time t; dt_embedding [H] or null, time_row [H] or null.
ggml_tensor * cfg_velocity(ggml_context * ctx, ggml_tensor * x, ggml_tensor * mu, ggml_tensor * cond_tokens,
                           int n_cond, ggml_tensor * dt_embedding, ggml_tensor * time_row, float t, float cfg,
                           bool zero_star, const LocDiTModel & dit);
// A step-by-step solver holding x on the host, one small graph per step.
std::vector<float> cfm_sample_patch(ggml_backend_t backend, const std::vector<float> & noise,
                                    const std::vector<float> & lm_hidden, const std::vector<float> & residual_hidden,
                                    const std::vector<float> & cond, const LocDiTModel & dit,
                                    const VoxCPM2Projections & projections, int n_steps, float cfg,
                                    float temperature, float sway, bool zero_star);
