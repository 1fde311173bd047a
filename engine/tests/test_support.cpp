/*
 * Quiets library logging for the test program, finds model and scratch files, and compares float
 * vectors.
 */
#include "test_support.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "llama.h"
#include "log.h"

namespace {
// libllama and ggml talk a lot while loading; keep only their errors so a
// failing test's output stays readable.
void quiet_llama_log(ggml_log_level level, const char * text, void *) {
    if (level == GGML_LOG_LEVEL_ERROR) {
        fputs(text, stderr);
    }
}

struct QuietEnvironment : ::testing::Environment {
    void SetUp() override {
        llama_log_set(quiet_llama_log, nullptr);
        common_log_set_verbosity_thold(LOG_LEVEL_ERROR);
    }
};
// Initializing this constant registers the environment before main runs; GoogleTest then owns the
// object and calls SetUp ahead of the first test.
const auto * const kQuiet = ::testing::AddGlobalTestEnvironment(new QuietEnvironment);
}  // namespace

std::string testdata(const std::string & name) {
    const char * dir = std::getenv("QVN_ENGINE_TESTDATA");
    return std::string(dir ? dir : "testdata") + "/" + name;
}

std::string scratch(const std::string & name) {
    // The static initializer runs on the first call only, so later calls keep the files already
    // written in this run.
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / "qvn-engine-tests";
        std::filesystem::remove_all(d);
        std::filesystem::create_directories(d);
        return d;
    }();
    return (dir / name).string();
}

float max_rel_diff(const std::vector<float> & a, const std::vector<float> & b) {
    if (a.size() != b.size()) {
        // Infinity exceeds every finite tolerance, so vectors of different length fail the
        // caller's comparison.
        return INFINITY;
    }
    // Starting at 1 avoids division by zero and keeps small values on an absolute scale: 0.6
    // against 0.5 gives 0.1, while 5 against 4 gives 0.25.
    float scale = 1.0f, diff = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) {
        scale = std::max(scale, std::fabs(b[i]));
        diff = std::max(diff, std::fabs(a[i] - b[i]));
    }
    return diff / scale;
}
