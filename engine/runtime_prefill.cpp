/*
 * Turns tokens and optional latent patches into the state that decoding starts from. The builders
 * lay text and patches out as parallel arrays with one entry per position, and prefill consumes
 * them. It embeds text through the token table and patches through the encoder and a projection,
 * runs the base model over all positions, and feeds the fused result to the residual model. The
 * small component graphs each go through SingleGraph and share one graph memory, so results are
 * copied out before the next graph runs.
 */
#include <climits>
#include <algorithm>

#include "ggml-cpp.h"
#include "voxcpm2_runtime.h"

namespace {
constexpr size_t kMiB = size_t(1) << 20;

// One graph in a description-only context: inputs uploaded, one output read
// back. Its tensors live in the runtime's graph memory, which outlives the
// call. Empty on any failure.
class SingleGraph {
public:
    // The context holds descriptions only, since the true flag turns off data allocation. If
    // ggml_init fails, ctx is null, and callers must check it before adding tensors.
    explicit SingleGraph(size_t context_bytes) {
        ggml_init_params p{context_bytes, nullptr, true};
        context.reset(ggml_init(p));
        ctx = context.get();
    }

    ggml_tensor * input(int64_t ne0, int64_t ne1, int64_t ne2 = 1) {
        ggml_tensor * t = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ne0, ne1, ne2);
        ggml_set_input(t);
        return t;
    }

    // The order matters: tensors get memory from allocate_context, and only then can data be
    // uploaded and the graph computed. Each upload pointer must cover ggml_nbytes of its tensor.
    // The nodes argument is the graph's capacity and must be large enough for the whole graph.
    std::vector<float> run(ggml_backend_t backend, VoxCPM2GraphMemory & memory, ggml_tensor * out, size_t nodes,
                           const std::vector<std::pair<ggml_tensor *, const float *>> & uploads) {
        if (!out) return {};
        ggml_set_output(out);
        ggml_cgraph * graph = ggml_new_graph_custom(ctx, nodes, false);
        ggml_build_forward_expand(graph, out);
        if (!memory.allocate_context(backend, ctx)) return {};
        for (const auto & [t, data] : uploads) {
            ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t));
        }
        if (ggml_backend_graph_compute(backend, graph) != GGML_STATUS_SUCCESS) return {};
        return tensor_to_vector(out);
    }

    // Plain view of the context that the private member owns; it must not be freed separately.
    ggml_context * ctx = nullptr;

private:
    ggml_context_ptr context;
};

void append_audio_start(std::vector<int32_t> & tokens, bool add_audio_start) {
    if (add_audio_start && (tokens.empty() || tokens.back() != kAudioStartToken)) {
        tokens.push_back(kAudioStartToken);
    }
}
}  // namespace

// Picks the layout from what is given. Without features the run is text only and prompt_text is
// ignored; features with a prompt_text give the prompt layout, and features alone give the
// reference layout.
bool VoxCPM2Runtime::prefill_text(const std::string & text, const std::string & prompt_text,
                                  const LatentFeatures & features, bool add_audio_start) {
    last_error.clear();
    const bool prompt_mode = !features.empty() && !prompt_text.empty();
    std::vector<int32_t> tokens = tokenize(prompt_mode ? prompt_text + text : text, false, true);
    if (tokens.empty()) {
        if (last_error.empty()) {
            set_error("text tokenization produced no tokens");
        }
        return false;
    }
    if (features.empty()) {
        append_audio_start(tokens, add_audio_start);
        return prefill_tokens(tokens);
    }
    PrefillInputs inputs;
    const bool built = prompt_mode ? build_prompt_sequence(tokens, features, add_audio_start, inputs)
                                   : build_reference_sequence(tokens, features, add_audio_start, inputs);
    return built && prefill(inputs);
}

bool VoxCPM2Runtime::prefill_tokens(const std::vector<int32_t> & tokens) {
    PrefillInputs inputs;
    inputs.token_ids = tokens;
    inputs.text_mask.assign(tokens.size(), 1);
    // With no audio position marked, prefill does not look at audio_feat, so it can stay empty.
    inputs.feat_mask.assign(tokens.size(), 0);
    return prefill(inputs);
}

namespace {
// Shared checks of the two sequence builders; P is the patch count on success.
bool check_builder_inputs(VoxCPM2Runtime & rt, const std::vector<int32_t> & tokens, const LatentFeatures & features,
                          const char * kind, int64_t & P) {
    const int64_t W = rt.patch_floats();
    if (tokens.empty()) {
        rt.set_error("text tokenization produced no tokens");
        return false;
    }
    // Also protects the remainder and the division below from a zero W.
    if (W < 1) {
        rt.set_error("invalid feat_dim or patch_size");
        return false;
    }
    // With W = 8, 24 floats make 3 patches, while 20 floats are refused because the last patch
    // would be cut short.
    if (features.empty() || int64_t(features.size()) % W != 0) {
        rt.set_error(std::string(kind) + " features must contain whole VoxCPM2 latent patches");
        return false;
    }
    P = int64_t(features.size()) / W;
    if (P <= 0 || P > INT32_MAX) {
        rt.set_error(std::string(kind) + " features are empty");
        return false;
    }
    return true;
}

// Text positions carry W zeros so that the floats for position i start at i * W, the layout
// prefill indexes by. All four arrays must grow together.
void push_text(PrefillInputs & out, int32_t token, size_t W) {
    out.token_ids.push_back(token);
    out.text_mask.push_back(1);
    out.feat_mask.push_back(0);
    out.audio_feat.insert(out.audio_feat.end(), W, 0.0f);
}

void push_patch(PrefillInputs & out, const float * patch, size_t W) {
    // This token id is only a filler: with text_mask 0, prefill does not look it up.
    out.token_ids.push_back(0);
    out.text_mask.push_back(0);
    out.feat_mask.push_back(1);
    out.audio_feat.insert(out.audio_feat.end(), patch, patch + W);
}
}  // namespace

// Places the clip between its start and end markers, ahead of the text. Three patches and four
// tokens plus an added audio start token give 1 + 3 + 1 + 5 = 10 positions.
bool VoxCPM2Runtime::build_reference_sequence(const std::vector<int32_t> & tokens, const LatentFeatures & features,
                                              bool add_audio_start, PrefillInputs & out) {
    out = PrefillInputs{};
    int64_t P = 0;
    if (!check_builder_inputs(*this, tokens, features, "reference", P)) {
        return false;
    }
    const size_t W = size_t(patch_floats());
    std::vector<int32_t> text = tokens;
    append_audio_start(text, add_audio_start);
    push_text(out, kReferenceStartToken, W);
    for (int64_t p = 0; p < P; ++p) {
        push_patch(out, features.data() + size_t(p) * W, W);
    }
    push_text(out, kReferenceEndToken, W);
    for (int32_t t : text) {
        push_text(out, t, W);
    }
    return true;
}

// Places the patches directly after the text and its audio start token. The sequence therefore
// ends on a patch, which prefill takes over as prev_patch, so decoding continues from the clip.
bool VoxCPM2Runtime::build_prompt_sequence(const std::vector<int32_t> & tokens, const LatentFeatures & features,
                                           bool add_audio_start, PrefillInputs & out) {
    out = PrefillInputs{};
    int64_t P = 0;
    if (!check_builder_inputs(*this, tokens, features, "prompt", P)) {
        return false;
    }
    const size_t W = size_t(patch_floats());
    std::vector<int32_t> text = tokens;
    append_audio_start(text, add_audio_start);
    for (int32_t t : text) {
        push_text(out, t, W);
    }
    for (int64_t p = 0; p < P; ++p) {
        push_patch(out, features.data() + size_t(p) * W, W);
    }
    return true;
}

bool VoxCPM2Runtime::prefill(const PrefillInputs & in) {
    last_error.clear();
    if (!initialized) {
        set_error("runtime is not initialized");
        return false;
    }
    if (in.token_ids.empty()) {
        set_error("prefill requires at least one token");
        return false;
    }
    const size_t n = in.token_ids.size();
    const std::vector<int32_t> text_mask = in.text_mask.empty() ? std::vector<int32_t>(n, 1) : in.text_mask;
    const std::vector<int32_t> feat_mask = in.feat_mask.empty() ? std::vector<int32_t>(n, 0) : in.feat_mask;
    if (text_mask.size() != n || feat_mask.size() != n) {
        set_error("prefill mask sizes must match token_ids");
        return false;
    }
    const size_t H = size_t(hidden_size());
    const size_t W = size_t(patch_floats());
    const bool has_audio = std::any_of(feat_mask.begin(), feat_mask.end(), [](int32_t m) { return m != 0; });
    if (has_audio && in.audio_feat.size() != n * W) {
        set_error("audio_feat must be [feat_dim, patch_size, seq_len] when feat_mask is set");
        return false;
    }

    // Comes after the input checks, so a call refused by them leaves the earlier sequence in
    // place.
    reset_sequence();

    // One row of H floats per position. Rows that are neither text nor audio stay zero, and where
    // both masks are set the audio embedding overwrites the text one.
    std::vector<float> E(n * H, 0.0f);
    std::vector<float> row;
    for (size_t i = 0; i < n; ++i) {
        if (text_mask[i] == 0) continue;
        if (!token_table.lookup(in.token_ids[i], row)) {
            set_error("failed to read token embedding");
            return false;
        }
        std::copy(row.begin(), row.end(), E.begin() + i * H);
    }

    std::vector<size_t> audio_positions;
    if (has_audio) {
        for (size_t i = 0; i < n; ++i) {
            if (feat_mask[i] != 0) audio_positions.push_back(i);
        }
        const size_t c = audio_positions.size();
        // The encoder graph wants at least two patches; a lone patch goes in twice.
        const size_t V = c >= 3 ? c : 2;
        std::vector<float> patches(V * W);
        for (size_t k = 0; k < V; ++k) {
            // The clamp repeats the lone patch: with c = 1, both k = 0 and k = 1 read
            // audio_positions[0]. The extra output row is ignored, as only c rows are copied back.
            const size_t pos = audio_positions[std::min(k, c - 1)];
            std::copy_n(in.audio_feat.begin() + pos * W, W, patches.begin() + k * W);
        }
        const std::vector<float> enc = encode_patches(patches.data(), int(V));
        if (enc.empty()) {
            set_error("LocEnc sequence forward failed");
            return false;
        }
        const std::vector<float> proj = project_enc_to_lm(enc, int(V));
        if (proj.size() < c * H) {
            set_error("enc_to_lm projection failed");
            return false;
        }
        for (size_t k = 0; k < c; ++k) {
            std::copy_n(proj.begin() + k * H, H, E.begin() + audio_positions[k] * H);
        }
    }

    // Only the copy for the base model is divided; E keeps its values because the audio rows are
    // needed unscaled for the fusion below.
    std::vector<float> scaled = E;
    if (embedding_scale != 0.0f) {
        for (float & x : scaled) x /= embedding_scale;
    }
    if (!base_lm.prefill(scaled.data(), int32_t(n), 0)) {
        set_error("BaseLM prefill failed");
        return false;
    }
    std::vector<float> Y = base_lm.all_embeddings();
    if (Y.size() != n * H) {
        set_error("BaseLM did not return all prefill hidden states");
        return false;
    }

    std::vector<float> F(n * H, 0.0f);
    if (has_audio) {
        // FSQ runs over all rows, but only audio rows take its output; text rows keep the base
        // model's hidden state. F stays zero at text positions and holds the patch embedding at
        // audio ones.
        const std::vector<float> Q = run_fsq(Y, int(n));
        if (Q.size() != n * H) {
            set_error("FSQ prefill forward failed");
            return false;
        }
        for (size_t i : audio_positions) {
            std::copy_n(Q.begin() + i * H, H, Y.begin() + i * H);
            std::copy_n(E.begin() + i * H, H, F.begin() + i * H);
        }
    }
    const std::vector<float> R = fuse_residual(Y, F, int(n));
    if (R.size() != n * H) {
        set_error("residual fusion prefill failed");
        return false;
    }
    residual_hidden = residual_lm.prefill_kv(R, int(n));
    if (residual_hidden.size() != H) {
        residual_hidden.clear();
        set_error("ResidualLM KV cache prefill failed");
        return false;
    }
    // Y is read after the FSQ replacement, so a sequence ending on audio passes on the FSQ output
    // of its last row.
    copy_row(Y, int(H), int(n - 1), lm_hidden);

    prev_patch.assign(W, 0.0f);
    output_pool.clear();
    if (has_audio && feat_mask[n - 1] != 0) {
        prev_patch.assign(in.audio_feat.begin() + (n - 1) * W, in.audio_feat.begin() + n * W);
    }
    position = uint32_t(n);
    // Set only after all steps have succeeded, since streaming_decode relies on it before it
    // samples.
    prefilled = true;
    return true;
}

// Splits the patches into graphs of at most 16 and joins the results in order. 33 patches run as
// 16 + 15 + 2. A count of 1 would still make a graph with one patch, so prefill passes at least
// two.
std::vector<float> VoxCPM2Runtime::encode_patches(const float * patches, int count) {
    const int F = feat_dim(), P = patch_size();
    const size_t W = size_t(patch_floats());
    std::vector<float> out;
    int done = 0;
    while (done < count) {
        int chunk = std::min(16, count - done);
        // Never leave a single patch for the last graph: 17 runs as 15 + 2.
        if (count - done - chunk == 1) chunk = 15;
        SingleGraph g(512 * kMiB);
        if (!g.ctx) return {};
        ggml_tensor * in = g.input(F, P, chunk);
        ggml_tensor * enc = locenc.encode_patches(g.ctx, in);
        const std::vector<float> part = g.run(component_backend, component_graph_memory, enc, 262144, {{in, patches + size_t(done) * W}});
        if (part.empty()) return {};
        out.insert(out.end(), part.begin(), part.end());
        done += chunk;
    }
    return out;
}

std::vector<float> VoxCPM2Runtime::project_enc_to_lm(const std::vector<float> & hidden, int count) {
    if (count <= 0) return {};
    SingleGraph g(32 * kMiB);
    if (!g.ctx) return {};
    // The row width comes from the data itself: 2048 floats for 2 rows give a width of 1024.
    const int64_t width = int64_t(hidden.size()) / count;
    ggml_tensor * in = g.input(width, count);
    return g.run(component_backend, component_graph_memory, projections.enc_to_lm(g.ctx, in), 8192, {{in, hidden.data()}});
}

std::vector<float> VoxCPM2Runtime::run_fsq(const std::vector<float> & hidden, int count) {
    // The upload copies hidden_size * count floats out of hidden, so a shorter vector would be
    // read past its end.
    if (count <= 0 || hidden.size() != size_t(fsq.hidden_size) * size_t(count)) return {};
    SingleGraph g(32 * kMiB);
    if (!g.ctx) return {};
    ggml_tensor * in = g.input(fsq.hidden_size, count);
    return g.run(component_backend, component_graph_memory, fsq.forward(g.ctx, in), 65536, {{in, hidden.data()}});
}

std::vector<float> VoxCPM2Runtime::fuse_residual(const std::vector<float> & blended,
                                                 const std::vector<float> & feat_embed, int count) {
    const size_t width = size_t(projections.config.lm_hidden_size);
    // Both inputs need one full row per position, because the rows are fused in pairs and each
    // upload reads the full size.
    if (count <= 0 || blended.size() != width * size_t(count) || feat_embed.size() != width * size_t(count)) {
        return {};
    }
    SingleGraph g(32 * kMiB);
    if (!g.ctx) return {};
    ggml_tensor * b = g.input(int64_t(width), count);
    ggml_tensor * f = g.input(int64_t(width), count);
    return g.run(component_backend, component_graph_memory, projections.fuse(g.ctx, b, f), 8192, {{b, blended.data()}, {f, feat_embed.data()}});
}
