#pragma once

#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "test_support.h"
#include "voxcpm2_runtime.h"

// One runtime loaded from the test models, shared by a suite: loading costs
// more than most cases.
class LoadedRuntime : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        rt = new VoxCPM2Runtime;
        ASSERT_TRUE(rt->init(testdata("base.bin"), testdata("sound.bin"), 0, false)) << rt->last_error;
        rt->set_n_threads(4);
    }
    static void TearDownTestSuite() {
        delete rt;
        rt = nullptr;
    }
    static DecodeParams params(uint32_t seed = 0) {
        DecodeParams p;
        p.max_steps = 4;
        p.min_len = 0;
        p.timesteps = 4;
        p.cfg = 2.0f;
        p.seed = seed;
        p.use_stop = 0;
        return p;
    }
    // n whole patches of a simple pattern.
    static LatentFeatures patches(int n, float base = 0.1f) {
        LatentFeatures f(size_t(n) * rt->patch_floats());
        for (size_t i = 0; i < f.size(); ++i) f[i] = base * std::sin(0.37f * float(i));
        return f;
    }
    static VoxCPM2Runtime * rt;
};
inline VoxCPM2Runtime * LoadedRuntime::rt = nullptr;

inline bool all_finite(const std::vector<float> & v) {
    for (float x : v) {
        if (!std::isfinite(x)) return false;
    }
    return true;
}
