/*
 * Runs a llama.cpp model on input embeddings and returns hidden states. load creates the model and
 * context; prefill then feeds a run of positions and decode_step a single one, both through one
 * reusable batch. A successful decode records its row count in n_outputs, and the read-out methods
 * return an empty vector while that count is zero. Positions come from the caller, who must keep
 * them consecutive across calls.
 */
#include "minicpm_lm.h"

#include <algorithm>
#include <cstring>

#include "log.h"

namespace {
// The vocabulary of the released model; used only to size a logits row when
// the loaded file carries no vocabulary.
constexpr int32_t kDefaultLogitsWidth = 73448;
}

bool MiniCPMLM::load(const std::string & path, int32_t n_gpu_layers) {
    // An earlier model goes first, together with its context: replacing only
    // the model would leave the old context pointing at freed memory.
    free();
    llama_model_params mp = llama_model_default_params();
    if (n_gpu_layers >= 0) {
        mp.n_gpu_layers = n_gpu_layers;
    }
    model.reset(llama_model_load_from_file(path.c_str(), mp));
    if (!model) {
        LOG_ERR("Failed to load model from %s\n", path.c_str());
        return false;
    }
    n_embd = llama_model_n_embd(model.get());
    n_layer = llama_model_n_layer(model.get());
    n_head = llama_model_n_head(model.get());
    n_kv_head = llama_model_n_head_kv(model.get());
    // A model without attention heads cannot be run; refuse it rather than divide by zero.
    if (n_head <= 0 || n_embd <= 0) {
        LOG_ERR("Failed to load model from %s\n", path.c_str());
        free();
        return false;
    }
    head_dim = n_embd / n_head;
    vocab = llama_model_get_vocab(model.get());
    // A count of 0 marks a model without a vocabulary, and last_logits then falls back to
    // kDefaultLogitsWidth.
    n_vocab = vocab ? llama_vocab_n_tokens(vocab) : 0;
    LOG_INF("MiniCPMLM: n_embd=%d, n_layer=%d, n_head=%d, n_kv_head=%d, head_dim=%d\n",
            n_embd, n_layer, n_head, n_kv_head, head_dim);

    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 8192;
    // This also caps a single prefill call, which compares its token count with the context's
    // logical batch size.
    cp.n_batch = 4096;
    cp.embeddings = true;
    cp.offload_kqv = true;
    context_params = cp;
    context.reset(llama_init_from_model(model.get(), cp));
    if (!context) {
        LOG_ERR("Failed to create context\n");
        free();
        return false;
    }
    LOG_INF("MiniCPMLM: initialized successfully\n");
    return true;
}

// Reuses the batch if it is large enough and of the same kind, because libllama allocates storage
// for either embeddings or token ids, not both. Otherwise the old batch and its contents are
// dropped, so call this before filling. A batch_capacity above zero doubles as the mark that batch
// owns memory.
bool MiniCPMLM::grow_batch(int32_t n_tokens, bool with_embeddings) {
    if (batch_capacity >= n_tokens && batch_has_embeddings == with_embeddings) {
        return true;
    }
    if (batch_capacity > 0) {
        llama_batch_free(batch);
        batch = llama_batch{};
        batch_capacity = 0;
    }
    batch = llama_batch_init(n_tokens, with_embeddings ? n_embd : 0, 1);
    batch_capacity = n_tokens;
    batch_has_embeddings = with_embeddings;
    return true;
}

// Places the tokens at consecutive positions of sequence 0: 3 tokens from position 10 get 10, 11
// and 12. Each one is flagged as an output, so libllama keeps one row per token, which
// all_embeddings relies on.
void MiniCPMLM::fill_batch(int32_t n_tokens, int32_t start_pos) {
    batch.n_tokens = n_tokens;
    for (int32_t i = 0; i < n_tokens; ++i) {
        batch.pos[i] = start_pos + i;
        batch.n_seq_id[i] = 1;
        batch.seq_id[i][0] = 0;
        batch.logits[i] = 1;
    }
}

// Sets only the storage and the count; positions, sequence ids and output flags are left to the
// caller.
bool MiniCPMLM::ensure_batch(int32_t n_tokens, bool with_embeddings) {
    grow_batch(n_tokens, with_embeddings);
    batch.n_tokens = n_tokens;
    return true;
}

bool MiniCPMLM::prefill(const float * embeddings, int32_t n_tokens, int32_t start_pos) {
    if (n_tokens <= 0 || !embeddings || !context) {
        LOG_ERR("prefill: invalid args (ctx=%p, embd=%p, n_tokens=%d)\n",
                (void *) context.get(), (const void *) embeddings, n_tokens);
        return false;
    }
    // libllama asserts (and so ends the process) on a batch above its logical
    // batch size, and cannot place positions past its context: refuse both here.
    const int64_t n_batch = llama_n_batch(context.get());
    const int64_t n_ctx = llama_n_ctx(context.get());
    if (n_tokens > n_batch) {
        LOG_ERR("prefill: %d tokens exceed the logical batch of %d\n", n_tokens, (int) n_batch);
        return false;
    }
    // The sum is taken in 64 bits so that a large start_pos cannot wrap. With a context of 8192,
    // 192 tokens from position 8000 just fit and 193 are refused.
    if (start_pos < 0 || int64_t(start_pos) + n_tokens > n_ctx) {
        LOG_ERR("prefill: positions %d..%d exceed the context of %d\n", start_pos,
                start_pos + n_tokens - 1, (int) n_ctx);
        return false;
    }
    grow_batch(n_tokens, true);
    fill_batch(n_tokens, start_pos);
    std::memcpy(batch.embd, embeddings, sizeof(float) * size_t(n_tokens) * size_t(n_embd));
    const int32_t rc = llama_decode(context.get(), batch);
    if (rc != 0) {
        LOG_ERR("prefill: llama_decode failed with code %d\n", rc);
        return false;
    }
    n_outputs = n_tokens;
    return true;
}

bool MiniCPMLM::decode_step(const float * embedding, int32_t pos) {
    if (!embedding || !context) {
        LOG_ERR("decode_step: invalid args\n");
        return false;
    }
    if (pos < 0 || int64_t(pos) >= int64_t(llama_n_ctx(context.get()))) {
        LOG_ERR("decode_step: position %d exceeds the context of %d\n", pos,
                (int) llama_n_ctx(context.get()));
        return false;
    }
    // A batch left by prefill is reused with only its first slot filled. A token-id batch is
    // replaced by an embedding batch of the same capacity.
    if (batch_capacity <= 0 || !batch_has_embeddings) {
        grow_batch(std::max<int32_t>(batch_capacity, 1), true);
    }
    fill_batch(1, pos);
    std::memcpy(batch.embd, embedding, sizeof(float) * size_t(n_embd));
    const int32_t rc = llama_decode(context.get(), batch);
    if (rc != 0) {
        LOG_ERR("decode_step: llama_decode failed with code %d\n", rc);
        return false;
    }
    n_outputs = 1;
    return true;
}

std::vector<float> MiniCPMLM::last_embedding() const {
    if (!context || n_outputs <= 0) {
        return {};
    }
    const float * row = llama_get_embeddings_ith(context.get(), -1);
    if (!row) {
        return {};
    }
    return std::vector<float>(row, row + n_embd);
}

std::vector<float> MiniCPMLM::all_embeddings() const {
    if (!context || n_outputs <= 0) {
        return {};
    }
    const float * rows = llama_get_embeddings(context.get());
    if (!rows) {
        return {};
    }
    // Rows lie in token order, n_embd floats each: 3 outputs of width 4 give 12 floats.
    return std::vector<float>(rows, rows + size_t(n_embd) * size_t(n_outputs));
}

std::vector<float> MiniCPMLM::last_logits() const {
    if (!context || n_outputs <= 0) {
        return {};
    }
    const float * row = llama_get_logits_ith(context.get(), -1);
    if (!row) {
        return {};
    }
    const int32_t width = n_vocab > 0 ? n_vocab : kDefaultLogitsWidth;
    return std::vector<float>(row, row + width);
}

int32_t MiniCPMLM::position_count() const {
    if (!context) {
        return 0;
    }
    // libllama reports -1 for an empty sequence. After positions 0 to 9 the maximum is 9 and the
    // count 10.
    const llama_pos p = llama_memory_seq_pos_max(llama_get_memory(context.get()), 0);
    return p < 0 ? 0 : p + 1;
}

void MiniCPMLM::clear_memory() {
    if (context) {
        llama_memory_clear(llama_get_memory(context.get()), true);
    }
    // The old rows no longer belong to a live sequence, so the read-out methods must return
    // nothing until the next decode.
    n_outputs = 0;
}

void MiniCPMLM::free() {
    if (batch_capacity > 0) {
        llama_batch_free(batch);
        batch = llama_batch{};
        batch_capacity = 0;
    }
    // The context refers to the model and therefore goes first. vocab points into the model and is
    // cleared with it.
    context.reset();
    model.reset();
    vocab = nullptr;
    n_vocab = 0;
    n_outputs = 0;
}
