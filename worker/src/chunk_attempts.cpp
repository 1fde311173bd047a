/*
 * Generates the sound of one text chunk, retrying with another seed when the result is unusable or
 * too long for its text, and appends what it keeps to the joined audio. run_chunk computes the
 * bounds once, then each attempt reseeds, prefills, steps the decoder and decodes the audio, in
 * that order, before judge_attempt rules on it. ChunkRun carries the joined samples, totals,
 * warnings and designed voice from chunk to chunk. Chunks must therefore run in index order,
 * starting at 0.
 */
#include "chunk_attempts.h"

#include <algorithm>
#include <cmath>

#include "logging.h"
#include "model_load.h"
#include "text_chunks.h"
#include "wav_output.h"
#include "worker_state.h"

namespace qvn {

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr double kSecondsPerStep = 0.16;
constexpr const char* kModelFailed = "the voice model failed (see the worker log)";

// A double truncated toward zero into 32 bits; out of range clamps.
int32_t truncate_i32(double x) {
  // Only NaN differs from itself. It and out-of-range values need handling first because casting
  // them to an integer is undefined.
  if (!(x == x)) return 0;
  if (x >= 2147483647.0) return INT32_MAX;
  if (x <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(x);
}

void add_warning(std::vector<std::string>& warnings, const char* name) {
  // Several chunks can raise the same warning, but it is listed once.
  if (std::find(warnings.begin(), warnings.end(), name) == warnings.end()) warnings.emplace_back(name);
}

}  // namespace

bool all_finite(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// For 100 code points at 0.5 s each, the cap is (50 + 5) / 0.16 = 343 steps. With 30 tokens and a
// threshold of 6, ratio_limit is 180 and step_limit is min(190, 343) = 190.
ChunkBounds chunk_bounds(size_t code_points, size_t token_count, double max_seconds_per_char, int32_t max_len,
                         double retry_ratio_threshold) {
  ChunkBounds b;
  b.cap = truncate_i32((static_cast<double>(code_points) * max_seconds_per_char + 5.0) / kSecondsPerStep);
  if (b.cap < 21) b.cap = 20;
  // Applied after the floor of 20, so a small max_len can still push the cap below it.
  b.cap = std::min(b.cap, max_len);
  b.tokens = token_count == 0 ? 1 : static_cast<int32_t>(std::min<size_t>(token_count, INT32_MAX));
  b.ratio_limit = b.tokens * retry_ratio_threshold;
  // Widened to 64 bits because the truncated limit can be INT32_MAX, and adding 10 would overflow.
  const int64_t by_ratio = static_cast<int64_t>(truncate_i32(b.ratio_limit)) + 10;
  b.step_limit = static_cast<int32_t>(std::min<int64_t>(by_ratio, b.cap));
  return b;
}

// Seed 42, chunk 2, attempt 1 gives 1044. Attempts lie 1000 apart, so neighbouring chunks do not
// reuse each other's retry seeds.
uint32_t attempt_seed(uint32_t seed, uint32_t chunk_index, uint32_t attempt) {
  const uint32_t s = attempt * 1000u + chunk_index + seed;  // unsigned: wraps modulo 2^32
  return s == 0 ? 0x5EED5EEDu : s;
}

uint64_t samples_per_step(uint32_t sample_rate) {
  const uint64_t n = static_cast<uint64_t>(std::llround(sample_rate * kSecondsPerStep));
  // run_chunk divides by this, so it must not be zero; rates of 3 Hz or less round to zero.
  return n == 0 ? 1 : n;
}

// Both limits are exclusive. With limits 180 and 190, 179 steps pass, 180 sets retry_exhausted and
// 190 sets both flags. Without usable samples both flags stay false.
AttemptVerdict judge_attempt(int64_t audio_steps, const ChunkBounds& bounds, bool has_samples) {
  AttemptVerdict v;
  const double steps = static_cast<double>(audio_steps);
  v.accepted = has_samples && steps < bounds.ratio_limit && audio_steps < bounds.step_limit;
  if (!v.accepted && has_samples) {
    v.retry_exhausted = steps >= bounds.ratio_limit;
    v.hit_cap = audio_steps >= bounds.step_limit;
  }
  return v;
}

void run_chunk(ChunkEngine& engine, const ChunkRequest& request, ChunkRun& run, size_t i, const std::string& chunk,
               const EventSink& emit) {
  throw_if_cancelled();
  // The control text counts toward the tokens, and so the ratio limit, but not toward the code
  // points behind the cap.
  const std::string engine_text = request.control.empty() ? chunk : "(" + request.control + ")" + chunk;
  const size_t code_points = utf8_to_utf32(chunk).size();
  const ChunkBounds bounds = chunk_bounds(code_points, engine.tokenize(engine_text).size(),
                                          request.max_seconds_per_char, request.max_len, request.retry_ratio_threshold);
  const double rate = request.sample_rate;
  const int chunk_no = static_cast<int>(i + 1), n = static_cast<int>(request.n_chunks);
  auto progress = [&](double audio_s, int attempt) {
    emit({{"id", request.id},
          {"event", "progress"},
          {"phase", "generate"},
          {"chunk", chunk_no},
          {"chunks", n},
          {"audio_s", round_to(audio_s, 2)},
          {"attempt", attempt}});
  };
  const double joined_s = static_cast<double>(run.joined.size()) / rate;
  progress(joined_s, 1);

  const uint64_t step_samples = samples_per_step(request.sample_rate);
  std::vector<float> kept;
  // a counts from 0, so retry_max_times = 3 allows four attempts.
  for (int32_t a = 0;; ++a) {
    throw_if_cancelled();
    engine.reseed(attempt_seed(request.seed, static_cast<uint32_t>(i), static_cast<uint32_t>(a)));
    // Once chunk 0 has produced a designed voice, it replaces the clip features for later chunks.
    const bool designed = !run.designed_reference.empty();
    const LatentFeatures& features = designed ? run.designed_reference : request.clip_features;
    const std::string& prompt_text =
        !designed && request.mode == VoiceMode::CloneExact ? request.prompt_text : std::string();

    const auto prefill_start = Clock::now();
    if (!engine.prefill(engine_text, prompt_text, features)) throw model_failed_error(kModelFailed, engine.last_error());
    const double prefill_s = seconds_since(prefill_start);

    const auto steps_start = Clock::now();
    int32_t steps = 0;
    bool finite = true;
    for (int32_t k = 0; k < bounds.step_limit; ++k) {
      throw_if_cancelled();
      const DecodeStepResult step = engine.decode_step(request.params);
      if (step.latent_patch.empty()) {
        // An empty patch with an error message is a failure; without one it simply ends the steps.
        const std::string error = engine.last_error();
        if (!error.empty()) throw model_failed_error(kModelFailed, error);
        break;
      }
      if (!all_finite(step.latent_patch)) {
        // With the card check on, a bad number ends the request at once; otherwise it marks the
        // attempt unusable, to be retried.
        if (request.check_card_numbers) throw gpu_numbers_error("NaN or infinity in a step");
        finite = false;
      }
      ++steps;
      if (steps % 10 == 0) progress(steps * kSecondsPerStep + joined_s, a + 1);
      // A stop signal is ignored during the first three steps, so the earliest stop is after the
      // fourth.
      if (step.stop && k >= 3) break;
    }
    throw_if_cancelled();
    const double steps_s = seconds_since(steps_start);

    const auto sound_start = Clock::now();
    std::vector<float> samples;
    if (steps > 0) samples = engine.decode_audio(static_cast<int32_t>(request.sample_rate));
    const double sound_s = seconds_since(sound_start);
    log_line("  timing: prefill %.2f s, %d steps in %.2f s (%.0f ms each), sound %.2f s", prefill_s, steps, steps_s,
             steps > 0 ? steps_s * 1000.0 / steps : 0.0, sound_s);
    if (samples.empty() && steps > 0) throw model_failed_error(kModelFailed, engine.last_error());
    if (!all_finite(samples)) {
      if (request.check_card_numbers) throw gpu_numbers_error("NaN or infinity in the sound");
      finite = false;
    }

    // Length is judged by the samples returned, not by the step counter: 768000 samples at 48000
    // Hz make 100 steps.
    const int64_t audio_steps = static_cast<int64_t>(samples.size() / step_samples);
    log_line("  chunk %d/%d attempt %d done: %d steps, %.1f s audio, %.1f s since start (cap %d, tokens %d)", chunk_no,
             n, a + 1, static_cast<int>(audio_steps), samples.size() / rate, seconds_since(request.start),
             bounds.step_limit, bounds.tokens);
    ++run.total_attempts;
    run.total_steps += static_cast<int32_t>(audio_steps);

    // Audio that is missing or holds NaN or infinity is never kept: a file
    // of silence or full-scale clicks must not be reported as speech.
    const bool usable = !samples.empty() && finite;
    const AttemptVerdict verdict = judge_attempt(audio_steps, bounds, usable);
    if (verdict.accepted) {
      kept = std::move(samples);
      break;
    }
    if (a < request.retry_max_times) {
      if (usable)
        log_line("chunk %d: bad case (steps %d, tokens %d, cap %d); retry %d of %d", chunk_no,
                 static_cast<int>(audio_steps), bounds.tokens, bounds.cap, a + 1, request.retry_max_times);
      else
        log_line("chunk %d: %s; retry %d of %d", chunk_no, finite ? "no audio" : "NaN or infinity in the sound",
                 a + 1, request.retry_max_times);
      progress(joined_s, a + 2);
      continue;
    }
    // With retries used up, unusable audio fails the request, while overlong audio is kept with a
    // warning.
    if (!usable)
      throw model_failed_error(kModelFailed, finite ? "no audio for chunk " + std::to_string(chunk_no)
                                                    : "NaN or infinity in the sound of chunk " + std::to_string(chunk_no));
    if (verdict.retry_exhausted) add_warning(run.warnings, "retry_exhausted");
    if (verdict.hit_cap) add_warning(run.warnings, "hit_cap");
    kept = std::move(samples);
    break;
  }

  append_chunk_audio(run.joined, kept);
  // The first designed chunk becomes the voice reference for the rest, so a single-chunk request
  // skips the encoding.
  if (i == 0 && request.mode == VoiceMode::Design && request.n_chunks != 1 && !kept.empty()) {
    run.designed_reference = engine.encode_reference(kept, static_cast<int32_t>(request.sample_rate));
    if (run.designed_reference.empty())
      throw model_failed_error("could not read the designed voice (see the worker log)", engine.last_error());
  }
  // The gap goes only between chunks, not after the last.
  if (i + 1 < request.n_chunks) append_gap(run.joined, request.gap);
}

}  // namespace qvn
