/*
 * Checks the sampler that turns noise into a feature patch by stepping along a time schedule from
 * 1 down to 0. The schedule is compared with a table first. The fixture then solves the same
 * problem twice, once as a single unrolled ggml graph and once as a host loop that asks the model
 * only for its two branch velocities, and compares the results. A last test compares the graph
 * with the solver that works from the language model vectors, where the condition has to be
 * projected first.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "test_support.h"
#include "voxcpm2_cfm.h"
#include "voxcpm2_components.h"
#include "voxcpm2_locdit.h"

namespace {

TEST(CFMSchedule, Table) {
    const struct {
        int n;
        float sway;
        std::vector<float> times;
    } cases[] = {
        {10, 1.0f, {1, 0.95643f, 0.90902f, 0.85399f, 0.78779f, 0.70711f, 0.60902f, 0.49101f, 0.35106f, 0.18769f, 0}},
        {1, 1.0f, {1, 0}},
        {4, 0.0f, {1, 0.75f, 0.5f, 0.25f, 0}},
    };
    for (const auto & c : cases) {
        const std::vector<float> t = cfm_time_schedule(c.n, c.sway);
        ASSERT_EQ(t.size(), c.times.size());
        for (size_t i = 0; i < t.size(); ++i) {
            EXPECT_NEAR(t[i], c.times[i], 1e-5f) << c.n << " " << i;
        }
    }
    // One step gets no zero-velocity step, or nothing would move. Otherwise the count is 4% of n +
    // 1, rounded down, but at least 1: 48 gives 1.96 and so 1, while 49 gives 2.
    const std::pair<int, int> zero_steps[] = {{1, 0}, {2, 1}, {10, 1}, {48, 1}, {49, 2}, {73, 2}, {74, 3}};
    for (auto [n, z] : zero_steps) {
        EXPECT_EQ(cfm_zero_velocity_steps(n), z) << n;
    }
}

class CFMSolve : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dit.load(model_path("sound.bin"), test_backend()));
        F = dit.config.feat_dim;
        H = dit.config.transformer.hidden_size;
        P = dit.config.patch_size;
        noise = random_vector(static_cast<size_t>(F) * P, 21);
        // The condition holds two vectors of the hidden size end to end, hence 2 * H.
        mu = random_vector(static_cast<size_t>(2) * H, 22);
        cond = random_vector(static_cast<size_t>(F) * P, 23);
    }

    std::vector<float> solve_graph(int steps, float cfg, float temperature, float sway, bool zero_star) {
        TestGraph g;
        ggml_tensor * n = g.input({F, P});
        ggml_tensor * m = g.input({2 * H});
        ggml_tensor * c = g.input({F, P});
        g.set(n, noise);
        g.set(m, mu);
        g.set(c, cond);
        ggml_tensor * x = cfm_solve(g.ctx(), n, m, c, dit, steps, cfg, temperature, sway, zero_star, nullptr);
        EXPECT_TRUE(g.compute({x}));
        return TestGraph::read(x);
    }

    // Both branch velocities at time t, from a graph of their own.
    void branches(const std::vector<float> & x, float t, std::vector<float> & c_out, std::vector<float> & u_out) {
        TestGraph g;
        ggml_tensor * xt = g.input({F, P});
        ggml_tensor * m = g.input({2 * H});
        ggml_tensor * c = g.input({F, P});
        ggml_tensor * ts = g.input({1});
        ggml_tensor * dts = g.input({1});
        g.set(xt, x);
        g.set(m, mu);
        g.set(c, cond);
        g.set(ts, {t});
        g.set(dts, {0.0f});
        ggml_tensor *cv = nullptr, *uv = nullptr;
        dit.velocity_cfg_from_x(g.ctx(), xt, m, ts, c, dts, &cv, &uv);
        ASSERT_TRUE(g.compute({cv, uv}));
        c_out = TestGraph::read(cv);
        u_out = TestGraph::read(uv);
    }

    // The sampler written out step by step on the host.
    std::vector<float> solve_host(int steps, float cfg, float temperature, float sway, bool zero_star) {
        std::vector<float> x = noise;
        for (float & v : x) {
            v *= temperature;
        }
        const std::vector<float> sched = cfm_time_schedule(steps, sway);
        // Works the count out again instead of calling cfm_zero_velocity_steps, so that an error
        // there shows up as a difference from the graph.
        const int zero = steps == 1 ? 0 : std::max(1, static_cast<int>((steps + 1) * 0.04f));
        float t = sched[0], dt = sched[0] - sched[1];
        for (int j = 1; j <= steps; ++j) {
            std::vector<float> v(x.size(), 0.0f);
            // A zero-velocity step skips the model and leaves x as it is, but time still advances
            // below.
            if (!(zero_star && j <= zero)) {
                std::vector<float> c, u;
                branches(x, t, c, u);
                if (zero_star) {
                    double cu = 0, uu = 0;
                    for (size_t i = 0; i < u.size(); ++i) {
                        cu += static_cast<double>(c[i]) * u[i];
                        uu += static_cast<double>(u[i]) * u[i];
                    }
                    // Scales the unconditional velocity to its best fit to the conditional one,
                    // the projection of c onto u. The small term avoids a division by zero when u
                    // is all zero.
                    const float s = static_cast<float>(cu / (uu + 1e-8));
                    for (float & e : u) {
                        e *= s;
                    }
                }
                for (size_t i = 0; i < v.size(); ++i) {
                    // A cfg of 0 gives the unconditional velocity, 1 gives the conditional one,
                    // and larger values go past it.
                    v[i] = u[i] + cfg * (c[i] - u[i]);
                }
            }
            for (size_t i = 0; i < x.size(); ++i) {
                x[i] -= dt * v[i];
            }
            t -= dt;
            // The schedule has steps + 1 entries, so after the last step sched[j + 1] would be out
            // of range.
            if (j < steps) {
                dt = t - sched[j + 1];
            }
        }
        return x;
    }

    LocDiTModel dit;
    int F = 0, H = 0, P = 0;
    std::vector<float> noise, mu, cond;
};

TEST_F(CFMSolve, UnrolledGraphEqualsHostLoop) {
    struct Case {
        int steps;
        float cfg;
        bool zero_star;
        float temperature;
        float sway;
    };
    std::vector<Case> cases;
    // Every mix of step count, scaling and guidance runs at temperature 1 and sway 1, 18 cases in
    // all; the extra one after the loops varies those two.
    for (int steps : {1, 2, 5}) {
        for (bool zs : {true, false}) {
            for (float cfg : {0.0f, 1.0f, 2.5f}) {
                cases.push_back({steps, cfg, zs, 1.0f, 1.0f});
            }
        }
    }
    cases.push_back({3, 2.0f, true, 0.7f, 0.0f});
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << "steps=" << c.steps << " cfg=" << c.cfg << " zero_star=" << c.zero_star
                                        << " temperature=" << c.temperature << " sway=" << c.sway);
        const std::vector<float> graph = solve_graph(c.steps, c.cfg, c.temperature, c.sway, c.zero_star);
        const std::vector<float> host = solve_host(c.steps, c.cfg, c.temperature, c.sway, c.zero_star);
        EXPECT_LT(max_abs_diff(graph, host), 2e-4f);
        // The result must have moved away from the noise, since two solvers that both did nothing
        // would agree as well.
        EXPECT_GT(max_abs_diff(graph, noise), 1e-3f);
    }
}

// With Z = 1 the first of two steps is a zero-velocity step: x moves only in
// the second, so a one-step solve from t_1 is not what comes out.
TEST_F(CFMSolve, ZeroStarFirstStepKeepsNoise) {
    const std::vector<float> host = solve_host(2, 2.0f, 1.0f, 1.0f, true);
    const std::vector<float> sched = cfm_time_schedule(2, 1.0f);
    std::vector<float> c, u;
    // x is still the plain noise when the second step starts, so the velocity is taken from the
    // noise at sched[1], not at time 1.
    branches(noise, sched[1], c, u);
    double cu = 0, uu = 0;
    for (size_t i = 0; i < u.size(); ++i) {
        cu += static_cast<double>(c[i]) * u[i];
        uu += static_cast<double>(u[i]) * u[i];
    }
    const float s = static_cast<float>(cu / (uu + 1e-8));
    std::vector<float> expected = noise;
    for (size_t i = 0; i < expected.size(); ++i) {
        const float us = s * u[i];
        // Only the second interval is applied. With times 1, 0.70711 and 0 the velocity is
        // weighted by 0.70711, not by 1.
        expected[i] -= (sched[1] - sched[2]) * (us + 2.0f * (c[i] - us));
    }
    EXPECT_LT(max_abs_diff(solve_graph(2, 2.0f, 1.0f, 1.0f, true), expected), 2e-4f);
    EXPECT_LT(max_abs_diff(host, expected), 2e-4f);
}

TEST_F(CFMSolve, StepByStepSolverAgrees) {
    VoxCPM2Projections proj;
    ASSERT_TRUE(proj.load(model_path("sound.bin"), test_backend()));
    const std::vector<float> lm = random_vector(static_cast<size_t>(proj.config.lm_hidden_size), 31);
    const std::vector<float> res = random_vector(static_cast<size_t>(proj.config.lm_hidden_size), 32);
    TestGraph g;
    ggml_tensor * l = g.input({proj.config.lm_hidden_size});
    ggml_tensor * r = g.input({proj.config.lm_hidden_size});
    ggml_tensor * n = g.input({F, P});
    ggml_tensor * c = g.input({F, P});
    g.set(l, lm);
    g.set(r, res);
    g.set(n, noise);
    g.set(c, cond);
    ggml_tensor * m = proj.compute_mu(g.ctx(), l, r);
    // cfm_solve is fed a flat condition vector in the other tests too, so the single projected
    // column is reshaped to one dimension.
    m = ggml_reshape_1d(g.ctx(), m, ggml_nelements(m));
    ggml_tensor * x = cfm_solve(g.ctx(), n, m, c, dit, 4, 2.0f, 1.0f, 1.0f, true, nullptr);
    ASSERT_TRUE(g.compute({x}));
    const std::vector<float> stepwise =
        cfm_sample_patch(test_backend(), noise, lm, res, cond, dit, proj, 4, 2.0f, 1.0f, 1.0f, true);
    EXPECT_LT(max_abs_diff(TestGraph::read(x), stepwise), 2e-4f);
    // Zero steps return the noise bit for bit, while a null backend is reported by an empty
    // vector.
    EXPECT_EQ(cfm_sample_patch(test_backend(), noise, lm, res, cond, dit, proj, 0, 2.0f, 1.0f, 1.0f, true), noise);
    EXPECT_TRUE(cfm_sample_patch(nullptr, noise, lm, res, cond, dit, proj, 4, 2.0f, 1.0f, 1.0f, true).empty());
}

}  // namespace
