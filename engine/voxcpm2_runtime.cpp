/*
 * Brings the speech engine's models up and takes them down, keeps the per-sequence state and turns
 * text into token ids. init picks a backend first, then loads the base model with its embedding
 * table and tokenizer, then the sound components, and checks that their widths agree before it
 * sets initialized. A failing step records its text in last_error and returns false with the parts
 * loaded so far still held; release frees them. init itself starts with release, so it can be
 * called again on a used object. tokenize needs a successful init, and set_n_threads reaches just
 * what is loaded at that moment.
 */
#include <algorithm>
#include "voxcpm2_runtime.h"

#include <cmath>
#include <cstdlib>
#include <memory>

#include "gguf_metadata.h"
#include "llama.h"
#include "log.h"

namespace {
constexpr float kDefaultEmbeddingScale = 12.0f;

bool is_processor_backend(ggml_backend_t backend) {
    ggml_backend_dev_t dev = backend ? ggml_backend_get_device(backend) : nullptr;
    return dev && ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU;
}

// The graphics build loads the processor backend as a DLL, so its thread
// setter is looked up through the backend's registry, never linked.
void set_backend_threads(ggml_backend_t backend, int n) {
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
    // Without a registry or a setter the backend keeps its thread count, and no error is raised.
    if (!reg) {
        return;
    }
    auto fn = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (fn) {
        fn(backend, n);
    }
}

// Reads the first of the embedding-scale keys stored as f32. Returns false
// when the file does not open or no key qualifies.
bool read_embedding_scale(const std::string & path, float & scale) {
    GgufMetadata meta;
    if (!meta.open(path)) {
        return false;
    }
    // Order decides: a file with both the minicpm4 and the llama key yields the minicpm4 value.
    // scale is written only on success.
    for (const char * key : {"minicpm4.embedding_scale", "minicpm.embedding_scale", "llama.embedding_scale"}) {
        const int64_t k = gguf_find_key(meta.gguf.get(), key);
        // The type is checked first because gguf_get_val_f32 aborts the process on a key of
        // another type.
        if (k >= 0 && gguf_get_kv_type(meta.gguf.get(), k) == GGUF_TYPE_FLOAT32) {
            scale = gguf_get_val_f32(meta.gguf.get(), k);
            return true;
        }
    }
    return false;
}
}  // namespace

VoxCPM2Runtime::VoxCPM2Runtime() = default;

VoxCPM2Runtime::~VoxCPM2Runtime() { release(); }

// Records and logs, nothing more; the caller still has to return its own failure value.
void VoxCPM2Runtime::set_error(const std::string & message) {
    last_error = message;
    LOG_ERR("VoxCPM2Runtime: %s\n", message.c_str());
}

bool VoxCPM2Runtime::init(const std::string & base_path, const std::string & sound_path, int32_t n_gpu_layers,
                          bool use_gpu) {
    release();
    last_error.clear();
    // Registers the backends that are loaded as DLLs. The init calls below find registered devices
    // only, so this must come first.
    ggml_backend_load_all();

    if (use_gpu) {
        component_backend = ggml_backend_init_best();
        if (!component_backend) {
            LOG_WRN("VoxCPM2Runtime: no GPU backend found, falling back to CPU\n");
        }
    }
    if (!component_backend) {
        component_backend = ggml_backend_init_by_name("cpu", nullptr);
        if (!component_backend) {
            set_error("failed to initialize ggml backend");
            return false;
        }
    }
    LOG_INF("VoxCPM2Runtime: custom component backend=%s\n", ggml_backend_name(component_backend));

    // n_gpu_layers governs the base model alone, while use_gpu picks the backend of the sound
    // components, so the two may differ.
    if (!base_lm.load(base_path, n_gpu_layers)) {
        set_error("failed to initialize BaseLM");
        return false;
    }
    if (!token_table.load(base_path)) {
        set_error("failed to load BaseLM token embeddings");
        return false;
    }
    // The base model takes one row per position: rows of 1024 floats, for example, cannot feed a
    // hidden size of 2048.
    if (token_table.n_embd != base_lm.n_embd) {
        set_error("token embedding size does not match BaseLM hidden size");
        return false;
    }
    if (!init_text_tokenizer(base_path)) {
        set_error("failed to initialize text tokenizer metadata");
        return false;
    }

    embedding_scale = kDefaultEmbeddingScale;
    if (!read_embedding_scale(base_path, embedding_scale)) {
        embedding_scale = kDefaultEmbeddingScale;
        LOG_WRN("VoxCPM2Runtime: embedding_scale metadata missing, using %.3f\n", embedding_scale);
    }
    // Every input embedding is divided by this value: a NaN, an infinity or a
    // value of zero or below would feed garbage (or undivided rows) to the
    // base model without any visible failure.
    if (!std::isfinite(embedding_scale) || embedding_scale <= 0.0f) {
        // Kept for the message, since the member returns to the default before the failure is
        // reported.
        const float bad = embedding_scale;
        embedding_scale = kDefaultEmbeddingScale;
        char msg[96];
        std::snprintf(msg, sizeof msg, "invalid embedding_scale metadata (%g)", double(bad));
        set_error(msg);
        return false;
    }

    // The sound components all load onto component_backend, so release() resets them before it
    // frees that backend.
    if (!fsq.load(sound_path, component_backend)) {
        set_error("failed to initialize FSQ");
        return false;
    }
    if (!residual_lm.load(sound_path, component_backend)) {
        set_error("failed to initialize ResidualLM");
        return false;
    }
    if (!locenc.load(sound_path, component_backend)) {
        set_error("failed to initialize LocEnc");
        return false;
    }
    if (!locdit.load(sound_path, component_backend)) {
        set_error("failed to initialize LocDiT");
        return false;
    }
    if (!projections.load(sound_path, component_backend)) {
        set_error("failed to initialize projections");
        return false;
    }
    if (!stop_predictor.load(sound_path, component_backend)) {
        set_error("failed to initialize stop predictor");
        return false;
    }

    // use_gpu alone does not prove a GPU was found, as ggml_backend_init_best can return the CPU;
    // a second CPU backend would then gain nothing. The environment variable counts as soon as it
    // is set, whatever its value.
    if (use_gpu && !is_processor_backend(component_backend) && std::getenv("QVN_DECODE_ON_GPU") == nullptr) {
        processor_backend = ggml_backend_init_by_name("cpu", nullptr);
        // Failure here does not end init. The backend is freed and set to null, and the null
        // pointer tells the code below and set_n_threads that there is no processor copy.
        if (processor_backend && !processor_audio_vae.load(sound_path, processor_backend)) {
            processor_audio_vae.reset();
            ggml_backend_free(processor_backend);
            processor_backend = nullptr;
        }
    }
    // Must be set before audio_vae.load. sound_on_processor is read here, so changing it after
    // init has no effect on this choice until the next init.
    audio_vae.shared_source = (sound_on_processor && processor_backend) ? &processor_audio_vae : nullptr;
    if (!audio_vae.load(sound_path, component_backend)) {
        set_error("failed to initialize AudioVAE");
        return false;
    }

    // The graphs take each component's widths from its own file; a base.bin
    // and a sound.bin of different models would only meet inside a graph
    // builder, whose shape checks end the process.
    if (const std::string mismatch = voxcpm2_check_component_widths(
            locenc, locdit, projections, stop_predictor, fsq, residual_lm,
            audio_vae, base_lm.n_embd);
        !mismatch.empty()) {
        set_error("model components do not fit together: " + mismatch);
        return false;
    }

    cfm_config.cfg = locdit.config.cfg_rate;
    // The fixed seed gives the same random sequence after each init.
    rng.seed(0u);
    initialized = true;
    // Has to follow the loads, because the size of prev_patch comes from locenc's config.
    reset_sequence();
    LOG_INF("VoxCPM2Runtime: initialized (embedding_scale=%.3f)\n", embedding_scale);
    return true;
}

// Graph and tensor pointers are cleared together with the context, so none is left pointing into
// freed memory. The cached settings go back to zero with the graph.
void VoxCPM2Runtime::free_front_half() {
    // The allocator belongs to front_half_memory, which keeps it until release().
    front_half_allocator = nullptr;
    if (front_half_ctx) {
        ggml_free(front_half_ctx);
        front_half_ctx = nullptr;
    }
    front_half_graph = nullptr;
    noise_in = lm_hidden_in = residual_hidden_in = prev_patch_in = nullptr;
    latent_out = next_embedding_out = stop_logits_out = nullptr;
    cached_timesteps = 0;
    cached_cfg = 0.0f;
}

// Works on a fresh, a half-loaded and a fully loaded object. Graph memory goes first and
// component_backend last, since buffers must be freed while their backend still exists.
void VoxCPM2Runtime::release() {
    component_graph_memory.release();
    processor_graph_memory.release();
    free_front_half();
    front_half_memory.release();
    reset_sequence();
    // audio_vae may hold a pointer to processor_audio_vae through shared_source, so it is reset
    // before its source, and the pointer is cleared after.
    audio_vae.reset();
    processor_audio_vae.reset();
    audio_vae.shared_source = nullptr;
    if (processor_backend) {
        ggml_backend_free(processor_backend);
        processor_backend = nullptr;
    }
    stop_predictor.reset();
    projections.reset();
    locdit.reset();
    locenc.reset();
    residual_lm.reset();
    fsq.reset();
    token_table.reset();
    base_lm.free();
    if (component_backend) {
        ggml_backend_free(component_backend);
        component_backend = nullptr;
    }
    initialized = false;
    prefilled = false;
    tokenizer_enabled = false;
    cjk_split.clear();
    cjk_prefix.clear();
    cjk_tokens.clear();
    embedding_scale = kDefaultEmbeddingScale;
}

// Starts a new sequence without unloading anything: the models, the random generator and the built
// front half stay as they are.
void VoxCPM2Runtime::reset_sequence() {
    lm_hidden.clear();
    residual_hidden.clear();
    // One patch of silence-free zeros stands before the first step: feat_dim 64 and patch_size 4
    // would give 256 floats. The max keeps a negative product from becoming a huge size_t.
    prev_patch.assign(size_t(std::max(patch_floats(), 0)), 0.0f);
    output_pool.clear();
    position = 0;
    prefilled = false;
    base_lm.clear_memory();
    residual_lm.cache.clear();
}

void VoxCPM2Runtime::set_n_threads(int n) {
    if (n <= 0) {
        return;
    }
    if (base_lm.context) {
        // The same count serves both of libllama's settings, single-token decoding and batch
        // processing.
        llama_set_n_threads(base_lm.context.get(), n, n);
    }
    // A GPU component backend is skipped; the processor backend below, when there is one, is a CPU
    // backend by construction.
    if (component_backend && is_processor_backend(component_backend)) {
        set_backend_threads(component_backend, n);
    }
    if (processor_backend) {
        set_backend_threads(processor_backend, n);
    }
}

// Returns true for a file without a tokenizer, so init goes on and just text input is refused.
// False means the file names a tokenizer but the base model has no vocabulary.
bool VoxCPM2Runtime::init_text_tokenizer(const std::string & base_path) {
    tokenizer_enabled = false;
    cjk_split.clear();
    cjk_prefix.clear();
    cjk_tokens.clear();
    std::string model;
    if (!read_tokenizer_model(base_path, model) || model == "none" || model == "no_vocab") {
        LOG_WRN("VoxCPM2Runtime: BaseLM GGUF has no text tokenizer; generate(text) is disabled\n");
        return true;
    }
    if (!base_lm.vocab) {
        return false;
    }
    build_cjk_tables(base_lm.vocab, cjk_split, cjk_prefix, cjk_tokens);
    tokenizer_enabled = true;
    LOG_INF("VoxCPM2Runtime: text tokenizer enabled (%d tokens, %zu CJK split entries, %zu CJK prefix entries)\n",
            llama_vocab_n_tokens(base_lm.vocab), cjk_split.size(), cjk_prefix.size());
    return true;
}

// An empty result can mean failure or simply no tokens. last_error is cleared on entry, so a
// non-empty last_error marks the failure.
std::vector<int32_t> VoxCPM2Runtime::tokenize(const std::string & text, bool add_special, bool parse_special) {
    last_error.clear();
    if (!initialized) {
        set_error("runtime is not initialized");
        return {};
    }
    if (!tokenizer_enabled || !base_lm.vocab) {
        set_error("text tokenization is unavailable; re-export BaseLM GGUF with tokenizer.json metadata");
        return {};
    }
    std::vector<int32_t> ids;
    std::string error;
    if (!tokenize_with_vocab(base_lm.vocab, text, add_special, parse_special, ids, error)) {
        set_error(error);
        return {};
    }
    // The CJK tables built at load time are applied last, to the ids the vocabulary produced.
    return apply_cjk_tables(ids);
}

std::vector<int32_t> VoxCPM2Runtime::apply_cjk_tables(const std::vector<int32_t> & ids) const {
    // The leading :: picks the free function; without it the name would resolve to this
    // one-argument member and not compile.
    return ::apply_cjk_tables(cjk_split, cjk_prefix, cjk_tokens, ids);
}
