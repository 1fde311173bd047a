/*
 * Brings the voice model into memory, checks that it works and holds the single engine that
 * generation borrows. A load first drops the old engine, then sizes the model files against free
 * card memory, creates and warms up a new engine, and hands it to the shared pointer after
 * everything has succeeded. The engine, the clip cache and the timings are used without a lock,
 * while worker_state is read and written under state_mutex. Because card_in_use steers the error
 * codes, it has to be set before the engine is created and reset by unload_model.
 */
#include "commands.h"

#include <windows.h>
#include <io.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "build_config.h"
#include "card_probe.h"
#include "chunk_attempts.h"
#include "gguf.h"
#include "logging.h"
#include "model_load.h"
#include "protocol.h"
#include "settings.h"

namespace qvn {

namespace {

// Null until a load has passed its warm-up, and null again after unload_model, so a non-null
// pointer means a load ran to its end.
std::unique_ptr<VoxCPM2Runtime> runtime;
VoiceClipCache clip_cache;

// Load bookkeeping, job-loop thread only.
bool loaded_on_card = false;
double load_seconds = 0.0;
double warmup_seconds = 0.0;

// Flat reserve added to the fixed part of the memory estimate, on top of the tensor bytes;
// kLayerMargin adds 8 MiB to each layer in the same way.
constexpr uint64_t kGiB = 1073741824ull;
constexpr uint64_t kLayerMargin = 8388608ull;

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}


struct GgufDeleter {
  void operator()(gguf_context* g) const { gguf_free(g); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufDeleter>;

// Metadata only: no tensor data is read and no handle stays open.
GgufPtr open_metadata(const std::filesystem::path& path) {
  gguf_init_params params{true, nullptr};
  // A file that cannot be opened or parsed gives an empty pointer, which handle_load turns into a
  // FileNotFoundError.
  return GgufPtr(gguf_init_from_file(path_to_utf8(path).c_str(), params));
}

std::vector<TensorSize> tensor_sizes(const gguf_context* g) {
  std::vector<TensorSize> out;
  const int64_t n = gguf_get_n_tensors(g);
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out.push_back({gguf_get_tensor_name(g, i), gguf_get_tensor_size(g, i)});
  return out;
}

// The error_code overload keeps the file system from throwing; a path that cannot be examined
// counts as absent.
bool file_exists(const std::filesystem::path& path) {
  std::error_code error;
  const bool exists = std::filesystem::exists(path, error);
  return exists && !error;
}

// One prefill of a one-word text, at most two steps and one audio decode:
// true when every number that came out is finite.
bool warm_up(VoxCPM2Runtime& engine) {
  if (!engine.prefill_text("Hello.", "", {}, true)) return false;
  // These are the fixed values and defaults handle_generate uses, so the warm-up exercises the
  // same settings as a plain request.
  DecodeParams params;
  params.max_steps = 200;
  params.min_len = 2;
  params.timesteps = 10;
  params.cfg = 2.0f;
  params.noise_scale = 1.0f;
  params.sample_rate = 48000;
  params.reference_sample_rate = 0;
  params.seed = 0;
  params.use_stop = true;
  params.add_audio_start = true;
  const DecodeStepResult first = engine.decode_step(params);
  if (!all_finite(first.latent_patch)) return false;
  // An empty first patch is not a failure: the second step is skipped and the audio decode still
  // decides the result.
  if (!first.latent_patch.empty() && !all_finite(engine.decode_step(params).latent_patch)) return false;
  return all_finite(engine.decode_audio(static_cast<int32_t>(output_sample_rate(engine))));
}

nlohmann::json null_if_empty(const std::string& text) { return text.empty() ? nlohmann::json() : nlohmann::json(text); }

// Answers a repeated load without touching the engine. It dereferences runtime, so the caller must
// have checked that one is held; both times are 0 because no work was done.
nlohmann::json already_loaded_result(const std::string& requested_variant) {
  std::lock_guard<std::mutex> lock(state_mutex);
  return {{"device", worker_state.device},
          {"dtype", "q4"},
          {"variant", "low"},
          {"form", "low"},
          {"sample_rate", output_sample_rate(*runtime)},
          {"seconds_per_step", 0.16},
          {"load_s", 0},
          {"warmup_s", 0},
          {"already_loaded", true},
          {"note", nullptr},
          {"card", null_if_empty(worker_state.card)},
          {"card_layers", worker_state.card_layers},
          {"model_path", path_to_utf8(model_dir_path())},
          {"requested_variant", requested_variant}};
}

// The engine must not be null. Anything still needed from it, such as last_error, has to be copied
// out first.
void destroy(std::unique_ptr<VoxCPM2Runtime>& engine) {
  engine->release();
  engine.reset();
}

}  // namespace

#if defined(QVN_TEST_SLOW_JOBS)
// Test builds only: a job that takes the request's "test_delay_ms"
// milliseconds, so the reader's answers while a job runs can be checked end
// to end. A generate looks for a cancel while it waits, as generation does.
void test_job_delay(const nlohmann::json& request, bool cancellable) {
  // What a library would print: through the C stream, the descriptor and the
  // Windows handle. None of it may reach the protocol stream.
  if (auto text = request.find("test_stdout"); text != request.end() && text->is_string()) {
    const std::string line = text->get<std::string>() + "\n";
    std::printf("%s", line.c_str());
    std::fflush(stdout);
    _write(1, line.data(), static_cast<unsigned>(line.size()));
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
  const auto it = request.find("test_delay_ms");
  const int64_t ms = it != request.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The body runs before the time is tested, so even a delay of 0 checks once for a cancel and
  // sleeps 10 ms.
  do {
    if (cancellable) throw_if_cancelled();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < end);
}
#else
void test_job_delay(const nlohmann::json&, bool) {}
#endif

// Lends the engine without giving up ownership. The pointer dies with the next unload or real
// reload, so fetch it again after calling handle_load.
VoxCPM2Runtime* loaded_runtime() { return runtime.get(); }
VoiceClipCache& voice_clip_cache() { return clip_cache; }

uint32_t output_sample_rate(const VoxCPM2Runtime& engine) {
  const int32_t rate = engine.audio_vae.config.effective_out_rate();
  return rate > 0 ? static_cast<uint32_t>(rate) : 0u;
}

// A request that is not an object, a missing member and a member of another type all give the
// fallback: "device": 5 is read as "auto" by handle_load. An empty string is kept as it is.
std::string string_field(const nlohmann::json& request, const char* name, std::string_view fallback) {
  if (request.is_object()) {
    const auto it = request.find(name);
    if (it != request.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

// Logs and builds the error but leaves the throw to the caller. The code depends on card_in_use at
// the time of the call, so call it before that flag is reset.
WorkerError model_failed_error(const std::string& message, const std::string& detail) {
  log_line("  %s: %s", message.c_str(), detail.empty() ? "(no detail)" : detail.c_str());
  return WorkerError(kGraphicsBuild && card_in_use ? "gpu_failed" : "RuntimeError", message, detail);
}

// The specific text goes to the log alone; the reply carries the fixed message.
WorkerError gpu_numbers_error(const char* text) {
  log_line("  the graphics card gave wrong numbers: %s", text);
  return WorkerError("gpu_numbers", "the graphics card gave wrong numbers");
}

// Layers are counted from the highest block index, so tensor order does not matter: "blk.27.x"
// makes atoi stop at the second dot, giving index 27 and 28 layers. Base tensors that start with
// neither "blk." nor "output" add nothing, and "audio_vae." tensors are left out of the sound
// total.
ModelSizes count_model_sizes(std::span<const TensorSize> base, std::span<const TensorSize> sound) {
  ModelSizes sizes;
  for (const TensorSize& t : base) {
    if (t.name.starts_with("blk.")) {
      const int32_t index = std::atoi(t.name.c_str() + 4);
      if (index + 1 > sizes.n_layers) sizes.n_layers = index + 1;
      sizes.layer_bytes += t.bytes;
    } else if (t.name.starts_with("output")) {
      sizes.fixed_bytes += t.bytes;
    }
  }
  sizes.fixed_bytes += kGiB;
  for (const TensorSize& t : sound)
    if (!t.name.starts_with("audio_vae.")) sizes.sound_bytes += t.bytes;
  return sizes;
}

// Example with 4 layers of 400 MiB in total, 1024 MiB fixed and no sound bytes: each layer costs
// 100 + 8 = 108 MiB. With 1300 MiB free, 276 / 108 lets 2 layers fit and n_gpu_layers becomes 3.
// With 1100 MiB free none fit, and enough is false.
LayerPlacement place_layers(const ModelSizes& sizes, uint64_t free_bytes) {
  LayerPlacement p;
  if (sizes.n_layers <= 0) return p;
  const uint64_t n = static_cast<uint64_t>(sizes.n_layers);
  p.per_layer = sizes.layer_bytes / n + kLayerMargin;
  p.needed = sizes.fixed_bytes + sizes.sound_bytes + n * p.per_layer;
  const uint64_t reserved = sizes.fixed_bytes + sizes.sound_bytes;
  // The values are unsigned, so this test keeps the subtraction from wrapping to a huge number.
  // The margin inside per_layer also rules out a division by zero.
  if (free_bytes > reserved) {
    const uint64_t fit = (free_bytes - reserved) / p.per_layer;
    p.fit = static_cast<int32_t>(fit < n ? fit : n);
  }
  // At least a quarter of the layers must fit: for 28 layers, 7 are enough and 6 are not.
  p.enough = 4ull * static_cast<uint64_t>(p.fit) >= n;
  if (!p.enough) p.fit = 0;
  // A partial fit asks for one more than the layers that fit; -1 stands for a model whose layers
  // all fit.
  p.n_gpu_layers = p.fit < sizes.n_layers ? p.fit + 1 : -1;
  return p;
}

double round_to(double x, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(x * scale) / scale;
}

nlohmann::json handle_load(const nlohmann::json& request, const nlohmann::json& id) {
  test_job_delay(request, false);
  const std::string device = string_field(request, "device", "auto");
  const std::string requested_variant = string_field(request, "variant", "low");
  // Only the graphics build can place anything on a card.
  const bool use_card = kGraphicsBuild && device != "cpu";

  // An engine is reused when it already sits where the request wants it. In the graphics build,
  // changing between card and processor forces a full reload.
  if (runtime && runtime->initialized && (!kGraphicsBuild || loaded_on_card == use_card))
    return already_loaded_result(requested_variant);

  // A load that fails from here on leaves nothing loaded.
  unload_model();

  const std::filesystem::path dir = model_dir_path();
  const std::filesystem::path base = dir / "base.bin";
  const std::filesystem::path sound = dir / "sound.bin";
  const std::string dir_text = path_to_utf8(dir);
  if (!file_exists(base) || !file_exists(sound))
    throw WorkerError("FileNotFoundError", "voice model files missing in " + dir_text);

  LayerPlacement placement;
  std::string card_description;
  if (use_card) {
    const CardProbe card = probe_card();
    if (!card.device) throw WorkerError("gpu_failed", "no graphics card the engine can use");
    ModelSizes sizes;
    {
      GgufPtr base_meta = open_metadata(base);
      // The second file is opened only if the first one was readable. The enclosing block frees
      // both metadata contexts before the engine opens the files itself.
      GgufPtr sound_meta = base_meta ? open_metadata(sound) : nullptr;
      if (!base_meta || !sound_meta)
        throw WorkerError("FileNotFoundError", "the voice model files could not be read in " + dir_text);
      sizes = count_model_sizes(tensor_sizes(base_meta.get()), tensor_sizes(sound_meta.get()));
    }
    // A base file without any "blk." tensor is treated as unreadable, so place_layers gets a
    // positive layer count here.
    if (sizes.n_layers == 0)
      throw WorkerError("FileNotFoundError", "the voice model files could not be read in " + dir_text);
    placement = place_layers(sizes, card.free_bytes);
    log_line("card: %s, %.2f of %.2f GB free; the model needs %.2f GB with all %d language layers: %d on the card",
             card.description.c_str(), card.free_bytes / 1e9, card.total_bytes / 1e9, placement.needed / 1e9,
             sizes.n_layers, placement.fit);
    if (!placement.enough)
      throw WorkerError("gpu_memory", "the graphics card has too little free memory for the voice model");
    card_description = card.description;
    // Set before the engine exists, because the setup below reads it and a failure from here on
    // must be reported as gpu_failed.
    card_in_use = true;
  }

  emit_line({{"id", id}, {"event", "progress"}, {"phase", "load"}, {"state", "loading"},
             {"device", use_card ? "gpu" : "cpu"}});
  const auto load_start = Clock::now();

  auto engine = std::make_unique<VoxCPM2Runtime>();
  engine->sound_on_processor = (kGraphicsBuild && card_in_use) || environment_has(L"QVN_SOUND_ON_PROCESSOR");
  if (!engine->init(path_to_utf8(base), path_to_utf8(sound), use_card ? placement.n_gpu_layers : 0, use_card)) {
    const std::string error = engine->last_error;
    destroy(engine);
    throw model_failed_error("the voice model did not load (see the worker log)", error);
  }
  engine->set_n_threads(settings().n_threads);

  // The label follows the backend found after the load, not the request. A card load that finds no
  // GPU device is rejected below instead of being reported as running on the processor.
  std::string label = "cpu";
  if (use_card && ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU)) label = "vulkan";
  if (kGraphicsBuild && card_in_use && label == "cpu") {
    destroy(engine);
    throw model_failed_error("the voice model did not load on the graphics card (see the worker log)",
                             "no GPU backend after the load");
  }
  load_seconds = seconds_since(load_start);
  log_line("load: %s in %.1f s (%d threads)", label.c_str(), load_seconds, settings().n_threads);

  emit_line({{"id", id}, {"event", "progress"}, {"phase", "load"}, {"state", "warming-up"}, {"device", label}});
  const auto warmup_start = Clock::now();
  const bool warm = warm_up(*engine);
  // A failed warm-up ends the load only when the card is in use. An engine error text means the
  // engine itself failed; without one, the numbers were not finite.
  if (!warm && kGraphicsBuild && card_in_use) {
    const std::string error = engine->last_error;
    destroy(engine);
    if (!error.empty())
      throw model_failed_error("the voice model failed on the graphics card (see the worker log)", error);
    throw gpu_numbers_error("NaN or infinity in the warm-up");
  }
  warmup_seconds = seconds_since(warmup_start);

  // Ownership moves here, after the last check that can reject the engine, so an earlier throw
  // leaves runtime null.
  runtime = std::move(engine);
  loaded_on_card = use_card;
  // Keeps the requested word, "auto" included, so the load that handle_generate starts by itself
  // repeats the same choice.
  last_device = device;
  if (kGraphicsBuild && card_in_use) {
    const CardProbe after = probe_card();
    log_line("card: %.2f GB free with the model loaded", after.free_bytes / 1e9);
  }
  const int32_t card_layers = card_in_use ? placement.fit : 0;
  {
    // All four members change under one lock, so a reader that takes state_mutex cannot see loaded
    // set beside an old device.
    std::lock_guard<std::mutex> lock(state_mutex);
    worker_state.loaded = true;
    worker_state.device = label;
    worker_state.card = card_description;
    worker_state.card_layers = card_layers;
  }
  return {{"device", label},
          {"dtype", "q4"},
          {"variant", "low"},
          {"form", "low"},
          {"sample_rate", output_sample_rate(*runtime)},
          {"arch", "native"},
          {"seconds_per_step", 0.16},
          {"load_s", round_to(load_seconds, 2)},
          {"warmup_s", round_to(warmup_seconds, 2)},
          {"already_loaded", false},
          {"note", nullptr},
          {"card", null_if_empty(card_description)},
          {"card_layers", card_layers},
          {"model_path", dir_text},
          {"requested_variant", requested_variant}};
}

bool runtime_present() { return runtime != nullptr; }

void unload_model() {
  // Works with nothing loaded too: the engine step is skipped and the rest is reset again. The
  // clip cache goes as well, so clips are encoded anew by the next engine.
  if (runtime) destroy(runtime);
  clip_cache.clear();
  card_in_use = false;
  std::lock_guard<std::mutex> lock(state_mutex);
  worker_state.loaded = false;
  worker_state.device.clear();
  worker_state.card.clear();
  worker_state.card_layers = 0;
}

}  // namespace qvn
