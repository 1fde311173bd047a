/*
 * Gives the tests a shared CPU backend, log capture, a small graph runner and a slow host version
 * of the transformer. TestGraph collects tensors and input values first; compute then builds,
 * allocates, uploads and runs in that order, and read copies results out as floats. The reference
 * functions read the loaded weights through host_tensor and use plain loops, so they share the
 * weights with the tested graphs but none of the graph operations.
 */
#include "test_support.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "ggml-cpu.h"
#include "log.h"

// Created on the first call and then shared for the rest of the process. The log threshold is set
// here as well, which is why LogCapture calls this before it opens a file.
ggml_backend_t test_backend() {
    static ggml_backend_t backend = [] {
        ggml_backend_t b = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(b, 4);
        common_log_set_verbosity_thold(3);
        return b;
    }();
    return backend;
}

std::string model_path(const std::string & name) {
    const char * dir = std::getenv("QVN_TEST_MODELS");
    // Without the variable, model files and captured logs are looked for in the working directory.
    return std::string(dir ? dir : ".") + "/" + name;
}

LogCapture::LogCapture() {
    static int counter = 0;
    test_backend();
    // The counter gives each capture in the process its own file, so text() doesn't return lines
    // from an earlier one.
    path_ = model_path("log-" + std::to_string(++counter) + ".txt");
    common_log_set_file(common_log_main(), path_.c_str());
}

LogCapture::~LogCapture() { common_log_set_file(common_log_main(), nullptr); }

std::string LogCapture::text() {
    // The logger writes from a worker thread, so queued lines must reach the file before it is
    // read.
    common_log_flush(common_log_main());
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TestGraph::TestGraph(size_t context_bytes) {
    // The last field is no_alloc: the context holds tensor and graph records, while tensor data
    // gets its memory in compute. context_bytes therefore depends on the number of nodes, not on
    // the size of the data.
    ggml_init_params params{context_bytes, nullptr, true};
    ctx_.reset(ggml_init(params));
}

ggml_tensor * TestGraph::input(std::initializer_list<int64_t> ne, ggml_type type) {
    std::vector<int64_t> dims(ne);
    ggml_tensor * t = ggml_new_tensor(ctx_.get(), type, static_cast<int>(dims.size()), dims.data());
    // Keeps the allocator from giving an input's memory to other nodes before the input has been
    // used.
    ggml_set_input(t);
    return t;
}

bool TestGraph::compute(std::initializer_list<ggml_tensor *> outputs, const std::vector<ggml_tensor *> & extra,
                        const std::function<void()> & before_compute,
                        const std::function<bool()> & before_alloc) {
    // The graph's own tables for 262144 nodes also come out of the context, so even a test with
    // few tensors needs a context of several MiB.
    ggml_cgraph * graph = ggml_new_graph_custom(ctx_.get(), 262144, false);
    for (ggml_tensor * out : outputs) {
        // Without this flag a result that another node also consumes could be overwritten before
        // the test reads it.
        ggml_set_output(out);
        ggml_build_forward_expand(graph, out);
    }
    for (ggml_tensor * node : extra) {
        ggml_build_forward_expand(graph, node);
    }
    // Runs once the graph is complete but has no memory yet. Returning false stops here, and
    // compute reports failure.
    if (before_alloc && !before_alloc()) {
        return false;
    }
    // alloc_ owns the memory of inputs and results, so reads must happen while this TestGraph is
    // alive.
    alloc_.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(test_backend())));
    if (!ggml_gallocr_alloc_graph(alloc_.get(), graph)) {
        return false;
    }
    // Inputs have no memory until the graph is allocated, so their values wait in inputs_ until
    // now. A set input must be used by some output or extra node, or it would have no buffer to
    // upload to.
    for (auto & [t, values] : inputs_) {
        ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
    }
    if (before_compute) {
        before_compute();
    }
    return ggml_backend_graph_compute(test_backend(), graph) == GGML_STATUS_SUCCESS;
}

// F16 and I32 are converted one element at a time; other types are copied as they stand, so they
// must be F32. Integers above 2^24 may lose their low digits as floats.
std::vector<float> TestGraph::read(const ggml_tensor * t) {
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(out.size());
        ggml_backend_tensor_get(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
        for (size_t i = 0; i < h.size(); ++i) {
            out[i] = ggml_fp16_to_fp32(h[i]);
        }
    } else if (t->type == GGML_TYPE_I32) {
        std::vector<int32_t> h(out.size());
        ggml_backend_tensor_get(t, h.data(), 0, h.size() * sizeof(int32_t));
        for (size_t i = 0; i < h.size(); ++i) {
            out[i] = static_cast<float>(h[i]);
        }
    } else {
        ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    }
    return out;
}

// The same seed gives the same vector within a build. The normal distribution may differ between
// standard libraries, so tests compare against values computed from the vector, not against stored
// numbers.
std::vector<float> random_vector(size_t n, uint32_t seed, float scale) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> v(n);
    for (float & x : v) {
        x = dist(gen);
    }
    return v;
}

std::vector<float> host_tensor(const ggml_tensor * t) { return TestGraph::read(t); }

float max_abs_diff(const std::vector<float> & a, const std::vector<float> & b) {
    // Different lengths count as infinitely far apart, so they fail any upper bound. Two empty
    // vectors give 0, so a caller that could have both sides empty must check the size itself.
    if (a.size() != b.size()) {
        return INFINITY;
    }
    float m = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) {
        const float d = std::fabs(a[i] - b[i]);
        if (!(d <= m)) {
            m = d;
        }
    }
    return m;
}

std::vector<float> reference_linear(const ggml_tensor * weight, const ggml_tensor * bias, const std::vector<float> & x,
                                    int n) {
    // ggml stores the input width in ne[0], so output o has its weights at o * in onwards. x holds
    // n columns of in floats and y gets n columns of out floats. Sums run in double to keep the
    // reference's own rounding small.
    const int64_t in = weight->ne[0];
    const int64_t out = weight->ne[1];
    const std::vector<float> w = host_tensor(weight);
    const std::vector<float> b = bias ? host_tensor(bias) : std::vector<float>(static_cast<size_t>(out), 0.0f);
    std::vector<float> y(static_cast<size_t>(out * n));
    for (int c = 0; c < n; ++c) {
        for (int64_t o = 0; o < out; ++o) {
            double s = b[static_cast<size_t>(o)];
            for (int64_t i = 0; i < in; ++i) {
                s += static_cast<double>(w[static_cast<size_t>(o * in + i)]) * x[static_cast<size_t>(c * in + i)];
            }
            y[static_cast<size_t>(c * out + o)] = static_cast<float>(s);
        }
    }
    return y;
}

static std::vector<float> rms_norm(const std::vector<float> & x, const std::vector<float> & w, int h, int n,
                                   float eps) {
    std::vector<float> y(x.size());
    for (int c = 0; c < n; ++c) {
        double ss = 0;
        for (int i = 0; i < h; ++i) {
            ss += static_cast<double>(x[c * h + i]) * x[c * h + i];
        }
        // Divides by the root mean square, without subtracting a mean. For {3, 4} with weights of
        // 1 and a negligible eps, the mean square is 12.5 and the scale 0.283, giving 0.85 and
        // 1.13. eps keeps a column of zeros from dividing by zero.
        const double scale = 1.0 / std::sqrt(ss / h + eps);
        for (int i = 0; i < h; ++i) {
            y[c * h + i] = static_cast<float>(x[c * h + i] * scale * w[i]);
        }
    }
    return y;
}

// NEOX layout: element i of a head pairs with element i + hd/2.
static void rotate(std::vector<float> & v, int hd, int heads, int n, const std::vector<int> & pos,
                   const std::vector<float> & factors, float theta) {
    for (int t = 0; t < n; ++t) {
        for (int h = 0; h < heads; ++h) {
            float * p = &v[(static_cast<size_t>(t) * heads + h) * hd];
            for (int i = 0; i < hd / 2; ++i) {
                const double f = factors.empty() ? 1.0 : factors[i];
                // Pair i turns by pos * theta^(-2i / hd) / f, so later pairs turn more slowly and
                // position 0 isn't turned. A non-empty factors needs at least hd / 2 values.
                const double angle = pos[t] * std::pow(static_cast<double>(theta), -2.0 * i / hd) / f;
                const double c = std::cos(angle), s = std::sin(angle);
                // Both values are copied first, because the second assignment needs p[i] as it was
                // before the first one.
                const double a = p[i], b = p[i + hd / 2];
                p[i] = static_cast<float>(a * c - b * s);
                p[i + hd / 2] = static_cast<float>(a * s + b * c);
            }
        }
    }
}

// Runs the layers over n columns of H floats without a cache: norm, attention, add, norm, gated
// feed-forward, add, and a final norm after the last layer. positions needs n entries. mask, if
// given, is n by n and is added to the scores; null lets all positions see each other.
std::vector<float> reference_stack(const VoxCPM2TransformerConfig & cfg, const VoxCPM2TransformerWeights & w,
                                   const std::vector<float> & factors, const std::vector<float> & input, int n,
                                   const std::vector<int> & positions, const std::vector<float> * mask) {
    const int H = cfg.hidden_size, hd = cfg.head_dim, nh = cfg.n_heads, nkv = cfg.n_kv_heads;
    std::vector<float> x = input;
    for (const auto & l : w.layers) {
        std::vector<float> h = rms_norm(x, host_tensor(l.attn_norm), H, n, cfg.rms_eps);
        std::vector<float> q = reference_linear(l.attn_q, nullptr, h, n);
        std::vector<float> k = reference_linear(l.attn_k, nullptr, h, n);
        std::vector<float> v = reference_linear(l.attn_v, nullptr, h, n);
        if (!cfg.no_rope) {
            rotate(q, hd, nh, n, positions, factors, cfg.rope_theta);
            rotate(k, hd, nkv, n, positions, factors, cfg.rope_theta);
        }
        // Sized by nh * hd, which need not equal H; attn_output maps it back to H.
        std::vector<float> att(static_cast<size_t>(nh) * hd * n, 0.0f);
        // Several query heads may share one key and value head. With 4 query and 2 key heads,
        // group is 2 and heads 0 and 1 use key head 0. nh must be a multiple of nkv.
        const int group = nh / nkv;
        for (int head = 0; head < nh; ++head) {
            const int kvh = head / group;
            for (int i = 0; i < n; ++i) {
                std::vector<double> s(static_cast<size_t>(n));
                double mx = -INFINITY;
                for (int j = 0; j < n; ++j) {
                    double dot = 0;
                    for (int d = 0; d < hd; ++d) {
                        dot += static_cast<double>(q[(static_cast<size_t>(i) * nh + head) * hd + d]) *
                               k[(static_cast<size_t>(j) * nkv + kvh) * hd + d];
                    }
                    s[j] = dot / std::sqrt(static_cast<double>(hd)) + (mask ? (*mask)[static_cast<size_t>(i) * n + j] : 0.0);
                    mx = std::max(mx, s[j]);
                }
                double sum = 0;
                for (double & e : s) {
                    // Subtracting the maximum makes the largest term exp(0) = 1, so big scores
                    // can't overflow. A masked score is -inf and becomes 0. At least one score in
                    // the row must be finite, or the subtraction gives NaN; the causal mask
                    // ensures it by leaving the diagonal open.
                    e = std::exp(e - mx);
                    sum += e;
                }
                for (int d = 0; d < hd; ++d) {
                    double acc = 0;
                    for (int j = 0; j < n; ++j) {
                        acc += s[j] / sum * v[(static_cast<size_t>(j) * nkv + kvh) * hd + d];
                    }
                    att[(static_cast<size_t>(i) * nh + head) * hd + d] = static_cast<float>(acc);
                }
            }
        }
        std::vector<float> o = reference_linear(l.attn_output, nullptr, att, n);
        // Adds to the input from before the norm, so x carries the sum from layer to layer.
        for (size_t i = 0; i < x.size(); ++i) {
            x[i] += o[i];
        }
        h = rms_norm(x, host_tensor(l.ffn_norm), H, n, cfg.rms_eps);
        std::vector<float> g = reference_linear(l.ffn_gate, nullptr, h, n);
        std::vector<float> u = reference_linear(l.ffn_up, nullptr, h, n);
        for (size_t i = 0; i < g.size(); ++i) {
            // The gate passes through SiLU and then scales the up projection element by element. A
            // gate of 0 gives 0, whatever u holds.
            g[i] = g[i] / (1.0f + std::exp(-g[i])) * u[i];
        }
        std::vector<float> down = reference_linear(l.ffn_down, nullptr, g, n);
        for (size_t i = 0; i < x.size(); ++i) {
            x[i] += down[i];
        }
    }
    return rms_norm(x, host_tensor(w.final_norm), H, n, cfg.rms_eps);
}
