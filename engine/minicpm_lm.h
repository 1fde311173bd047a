// The base language model of base.bin, run entirely by libllama and fed with
// input embeddings; hands back per-token hidden states instead of logits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "llama-cpp.h"

class MiniCPMLM {
public:
    MiniCPMLM() = default;
    ~MiniCPMLM() { free(); }
    MiniCPMLM(const MiniCPMLM &) = delete;
    MiniCPMLM & operator=(const MiniCPMLM &) = delete;

    // A negative n_gpu_layers keeps libllama's default placement.
    bool load(const std::string & path, int32_t n_gpu_layers);
    bool prefill(const float * embeddings, int32_t n_tokens, int32_t start_pos);
    bool decode_step(const float * embedding, int32_t pos);

    std::vector<float> last_embedding() const;
    std::vector<float> all_embeddings() const;
    void clear_memory();
    void free();

    // Not used by the engine itself; kept for callers that feed token ids.
    bool ensure_batch(int32_t n_tokens, bool with_embeddings);
    std::vector<float> last_logits() const;
    int32_t position_count() const;

    llama_model_ptr model;
    llama_context_ptr context;
    const llama_vocab * vocab = nullptr;
    int32_t n_embd = 0;
    int32_t n_layer = 0;
    int32_t n_head = 0;
    int32_t n_kv_head = 0;
    int32_t head_dim = 0;
    int32_t n_vocab = 0;
    llama_batch batch{};
    int32_t batch_capacity = 0;
    llama_context_params context_params{};
    int32_t n_outputs = 0;

private:
    bool batch_has_embeddings = false;
    bool grow_batch(int32_t n_tokens, bool with_embeddings);
    void fill_batch(int32_t n_tokens, int32_t start_pos);
};
