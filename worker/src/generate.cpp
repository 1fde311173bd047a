/*
 * Turns a request for speech into a WAV file and a reply with its statistics. handle_generate
 * makes sure an engine is loaded, has the request checked and split into chunks, obtains the
 * features of the voice clip if the mode needs one, and runs the chunks in order against one
 * shared ChunkRun that gathers samples, warnings and counts. The file is written after the last
 * chunk, so a chunk that throws leaves no new output. The engine and the clip cache are borrowed
 * from the load code and must not be unloaded meanwhile.
 */
#include "generate.h"

#include <windows.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <system_error>

#include "build_config.h"
#include "commands.h"
#include "logging.h"
#include "model_load.h"
#include "protocol.h"
#include "settings.h"
#include "text_chunks.h"
#include "voice_clips.h"
#include "wav_output.h"
#include "worker_state.h"

namespace qvn {

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The pointer leads into the request and is valid as long as the request is. Null covers both a
// missing member and one that is not a number, so "cfg_value": "3" falls back to the default.
const nlohmann::json* number_member(const nlohmann::json& request, const char* name) {
  const auto it = request.find(name);
  return it != request.end() && it->is_number() ? &*it : nullptr;
}

double number_or(const nlohmann::json& request, const char* name, double fallback) {
  const nlohmann::json* v = number_member(request, name);
  return v ? v->get<double>() : fallback;
}

// Truncated toward zero; numbers outside 32 bits clamp to the nearest bound.
int32_t int_or(const nlohmann::json& request, const char* name, int32_t fallback) {
  const nlohmann::json* v = number_member(request, name);
  if (!v) return fallback;
  const double x = v->get<double>();
  // Both bounds are tested before the cast, since converting a double outside the target's range
  // is undefined in C++.
  if (x >= 2147483647.0) return INT32_MAX;
  if (x <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(x);
}

std::string without_parentheses(std::string text) {
  std::erase_if(text, [](char c) { return c == '(' || c == ')'; });
  return text;
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

// Reduces a seed of any size to 32 bits by wrapping: 4294967301 becomes 5 and -1 becomes
// 4294967295. Fractions are dropped first, and values beyond 64 bits are clamped so that the cast
// stays defined.
uint32_t low_bits_of(double x) {
  int64_t whole;
  if (x >= 9223372036854775807.0) whole = INT64_MAX;
  else if (x <= -9223372036854775808.0) whole = INT64_MIN;
  else whole = static_cast<int64_t>(x);
  return static_cast<uint32_t>(static_cast<uint64_t>(whole));
}

bool is_regular_file(const std::string& path) {
  std::error_code error;
  const bool regular = std::filesystem::is_regular_file(utf8_path(path), error);
  return regular && !error;
}

// The generators live across calls, so successive requests continue one sequence. The mask keeps
// the result within 0 to 2147483647.
uint32_t draw_seed() {
  static std::random_device device;
  static std::mt19937 mixer(device() ^ static_cast<uint32_t>(Clock::now().time_since_epoch().count()));
  return (device() ^ mixer()) & 0x7FFFFFFFu;
}

const char* mode_name(VoiceMode mode) {
  switch (mode) {
    case VoiceMode::Clone: return "clone";
    case VoiceMode::CloneExact: return "clone_exact";
    default: return "design";
  }
}

// Lets run_chunk work through the ChunkEngine interface by forwarding to the real engine. It holds
// a plain reference and must not outlive that engine.
class RuntimeChunkEngine : public ChunkEngine {
 public:
  explicit RuntimeChunkEngine(VoxCPM2Runtime& r) : r_(r) {}
  std::vector<int32_t> tokenize(const std::string& text) override { return r_.tokenize(text, false, true); }
  void reseed(uint32_t seed) override { r_.rng.seed(seed); }
  bool prefill(const std::string& text, const std::string& prompt_text, const LatentFeatures& features) override {
    return r_.prefill_text(text, prompt_text, features, true);
  }
  DecodeStepResult decode_step(const DecodeParams& params) override { return r_.decode_step(params); }
  std::vector<float> decode_audio(int32_t rate) override { return r_.decode_audio(rate); }
  LatentFeatures encode_reference(const std::vector<float>& samples, int32_t rate) override {
    return r_.encode_reference_audio(samples, rate);
  }
  std::string last_error() const override { return r_.last_error; }

 private:
  VoxCPM2Runtime& r_;
};

}  // namespace

GenerateRequest read_generate_request(const nlohmann::json& request,
                                      const std::function<bool(const std::string&)>& is_file,
                                      const std::function<uint32_t()>& random_seed) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  // A request that is not an object is read as an empty one, so it ends in the "text is empty"
  // error rather than a JSON exception.
  const nlohmann::json& r = request.is_object() ? request : kEmpty;
  GenerateRequest g;
  g.text = string_field(r, "text", "");
  if (blank(g.text)) throw WorkerError("ValueError", "text is empty");

  g.mode_name = string_field(r, "mode", "");
  g.reference_wav = string_field(r, "reference_wav", "");
  g.prompt_wav = string_field(r, "prompt_wav", "");
  // Trimmed before the clone_exact check, so a transcript of nothing but whitespace counts as
  // missing.
  g.prompt_text = trim_whitespace(string_field(r, "prompt_text", ""));
  g.control = trim_whitespace(without_parentheses(string_field(r, "control", "")));

  // Without a mode, the presence of reference_wav decides: a clip means clone, none means design.
  // A prompt_wav alone does not select clone_exact.
  if (g.mode_name.empty()) g.mode_name = g.reference_wav.empty() ? "design" : "clone";
  if (g.mode_name == "clone") {
    if (g.reference_wav.empty()) throw WorkerError("ValueError", "clone needs reference_wav");
    g.mode = VoiceMode::Clone;
    // Members the mode does not use are emptied before the file check below, so a stale prompt_wav
    // path cannot make a clone fail.
    g.prompt_wav.clear();
    g.prompt_text.clear();
  } else if (g.mode_name == "design") {
    g.mode = VoiceMode::Design;
    g.reference_wav.clear();
    g.prompt_wav.clear();
    g.prompt_text.clear();
  } else if (g.mode_name == "clone_exact") {
    if (g.prompt_wav.empty() || g.prompt_text.empty())
      throw WorkerError("ValueError", "clone_exact needs prompt_wav and prompt_text");
    g.mode = VoiceMode::CloneExact;
    g.control.clear();
  } else {
    throw WorkerError("ValueError", "unknown mode '" + g.mode_name + "'");
  }

  for (const std::string* path : {&g.reference_wav, &g.prompt_wav})
    if (!path->empty() && !is_file(*path)) throw WorkerError("FileNotFoundError", "audio file not found: " + *path);

  g.cfg_value = static_cast<float>(number_or(r, "cfg_value", 2.0));
  g.inference_timesteps = std::max(int_or(r, "inference_timesteps", 10), 1);
  const auto retry = r.find("retry_badcase");
  // Nothing but a boolean false turns retries off; a missing member, null or the number 0 leaves
  // them on.
  const bool retries = !(retry != r.end() && retry->is_boolean() && !retry->get<bool>());
  g.retry_max_times = retries ? std::max(int_or(r, "retry_max_times", 3), 0) : 0;
  g.retry_ratio_threshold = number_or(r, "retry_ratio_threshold", 6.0);
  const nlohmann::json* seed = number_member(r, "seed");
  // A seed of 0 is a real seed and is kept. The drawn one is returned in the reply, so a caller
  // can send it again.
  g.seed = seed ? low_bits_of(seed->get<double>()) : random_seed();
  g.max_chunk_chars = int_or(r, "max_chunk_chars", 250);
  // Acts as a lower bound of 20: a request for 5 gives 20, and 21 stays 21.
  if (g.max_chunk_chars < 21) g.max_chunk_chars = 20;
  g.gap_ms = number_or(r, "gap_ms", 120.0);
  g.max_seconds_per_char = number_or(r, "max_seconds_per_char", 0.5);
  g.max_len = int_or(r, "max_len", 4096);
  if (g.max_len < 21) g.max_len = 20;
  if (g.max_len > 4096) g.max_len = 4096;

  g.out_path = string_field(r, "out_path", "");
  if (g.out_path.empty()) throw WorkerError("ValueError", "out_path is required");

  // Whitespace is collapsed for the chunks alone; g.text keeps the original, which is what the log
  // line counts in bytes.
  g.chunks = pack_chunks(split_sentences(collapse_whitespace(g.text)), static_cast<size_t>(g.max_chunk_chars));
  if (g.chunks.empty()) throw WorkerError("ValueError", "text is empty");
  return g;
}

// The result refers either to a cache entry or to output, so output must live as long as the
// result is used, and the cache must not be cleared meanwhile.
const LatentFeatures& read_voice_clip(VoxCPM2Runtime& engine, const std::string& path,
                                      const std::string& prompt_text, LatentFeatures& output) {
  VoiceClipCache& cache = voice_clip_cache();
  // The key joins the path, the transcript and the file's stamp, so the same clip with another
  // prompt_text is a separate entry.
  const std::string key = voice_clip_key(path, prompt_text, path.empty() ? std::nullopt : read_clip_stamp(path));
  if (const std::vector<float>* hit = cache.find(key)) {
    log_line("  voice clip: read before, reused");
    return *hit;
  }
  const auto start = Clock::now();
  ClipAudio clip = read_clip_file(path);
  LatentFeatures features = engine.encode_reference_audio(clip.samples, clip.sample_rate);
  // This throw comes before the insert, so a failed clip is not remembered and the next request
  // tries it again.
  if (features.empty())
    throw model_failed_error("could not read the voice clip (see the worker log)", engine.last_error);
  double squares = 0.0;
  for (float f : features) squares += static_cast<double>(f) * f;
  // Root mean square of the features, for the log: values 3 and 4 give sqrt(25 / 2), about 3.54.
  // The check above guarantees a divisor above zero.
  const double level = std::sqrt(squares / static_cast<double>(features.size()));
  log_line("  voice clip read (%.1f s of audio at %d Hz) in %.1f s%s%s%s, level %.4f",
           static_cast<double>(clip.samples.size()) / clip.sample_rate, clip.sample_rate, seconds_since(start),
           engine.encoded_on_processor ? " on the processor" : "", engine.encode_fallback_reason.empty() ? "" : ": ",
           engine.encode_fallback_reason.c_str(), level);
  // An empty key means the clip cannot be cached; the features then move into the caller's object.
  if (key.empty()) {
    output = std::move(features);
    return output;
  }
  return cache.insert(key, std::move(features));
}

nlohmann::json handle_generate(const nlohmann::json& request, const nlohmann::json& id) {
  test_job_delay(request, true);
  VoxCPM2Runtime* engine = loaded_runtime();
  if (!engine || !engine->initialized) {
    // Loads on the device last asked for, passing this request's id so the progress events belong
    // to the generate. A failed load throws, so the pointer fetched next is not null. This comes
    // before the request is checked, so even a bad request can cause a load.
    handle_load({{"device", last_device}}, id);
    engine = loaded_runtime();
  }
  const uint32_t rate = output_sample_rate(*engine);

  const GenerateRequest g = read_generate_request(request, is_regular_file, draw_seed);
  std::string device;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    device = worker_state.device;
  }
  log_line("generate: %s, %zu bytes in %d chunk(s), %d steps, on %s", g.mode_name.c_str(), g.text.size(),
           static_cast<int>(g.chunks.size()), g.inference_timesteps, device.c_str());

  LatentFeatures own_features;
  // Design mode leaves this pointing at the empty own_features, which means no voice clip.
  const LatentFeatures* features = &own_features;
  if (g.mode == VoiceMode::Clone) features = &read_voice_clip(*engine, g.reference_wav, "", own_features);
  if (g.mode == VoiceMode::CloneExact) features = &read_voice_clip(*engine, g.prompt_wav, g.prompt_text, own_features);

  ChunkRequest c;
  // The clock starts after any model load and clip reading, so elapsed_s and rtf cover the chunks
  // and the file writing.
  c.start = Clock::now();
  c.n_chunks = g.chunks.size();
  c.control = g.control;
  c.seed = g.seed;
  c.retry_max_times = g.retry_max_times;
  c.retry_ratio_threshold = g.retry_ratio_threshold;
  c.max_seconds_per_char = g.max_seconds_per_char;
  c.max_len = g.max_len;
  c.mode = g.mode;
  c.clip_features = *features;
  c.prompt_text = g.mode == VoiceMode::CloneExact ? g.prompt_text : std::string();
  c.params.max_steps = 200;
  c.params.min_len = 2;
  c.params.timesteps = static_cast<uint32_t>(g.inference_timesteps);
  c.params.cfg = g.cfg_value;
  c.params.noise_scale = 1.0f;
  c.params.sample_rate = 48000;
  c.params.reference_sample_rate = 0;
  // This stays 0; the request's seed travels separately in c.seed.
  c.params.seed = 0;
  c.params.use_stop = true;
  c.params.add_audio_start = true;
  c.sample_rate = rate;
  c.gap = gap_length(g.gap_ms, rate);
  c.id = id;
  c.check_card_numbers = kGraphicsBuild && card_in_use;

  RuntimeChunkEngine chunk_engine(*engine);
  ChunkRun run;
  // Chunks must run in text order, one after another, because they all add to the same run, whose
  // joined samples become the file.
  for (size_t i = 0; i < g.chunks.size(); ++i) run_chunk(chunk_engine, c, run, i, g.chunks[i], emit_line);

  write_wav_file(g.out_path, run.joined, rate);

  const double duration = static_cast<double>(run.joined.size()) / rate;
  const double elapsed = seconds_since(c.start);
  // The ratio is computing time over audio time: 4 s for 10 s of audio is 0.4. With no audio the
  // log shows 0.0 and the reply has null, which avoids dividing by zero.
  log_line("generate done: %.1f s audio in %.1f s (rtf %.2f), %zu warning(s)", duration, elapsed,
           duration > 0 ? elapsed / duration : 0.0, run.warnings.size());
  return {{"path", g.out_path},
          {"duration_s", round_to(duration, 3)},
          {"sample_rate", rate},
          {"chunks", static_cast<int32_t>(g.chunks.size())},
          {"elapsed_s", round_to(elapsed, 2)},
          {"warnings", run.warnings},
          {"device", device},
          {"form", "low"},
          {"note", nullptr},
          {"mode", mode_name(g.mode)},
          {"control", g.control.empty() ? nlohmann::json() : nlohmann::json(g.control)},
          {"seed", g.seed},
          {"steps", run.total_steps},
          {"attempts", run.total_attempts},
          {"normalized", false},
          {"rtf", duration > 0 ? nlohmann::json(round_to(elapsed / duration, 3)) : nlohmann::json()}};
}

}  // namespace qvn
