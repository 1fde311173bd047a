// Speaks a fixed paragraph with a fixed number of decode steps per chunk,
// the way a generate request drives the engine, and prints load time,
// seconds of compute per second of audio and peak memory. Benchmarks only:
// nothing here is checked.
//
//   qvn-voice-bench <model folder> [steps per chunk] [threads] [timesteps]
//
// The model folder holds random weights at the released model's widths,
// written by the test-model generators (gguf-py of the llama.cpp source on
// PYTHONPATH), for T = q8_0 or f16:
//   make_base.py --out DIR/base.bin --size realistic --weight-type T --token-type T
//   make_sound.py --realistic DIR/sound.bin --wtype T
// Run it under Wine like any other program of the AVX2 build.

#include <windows.h>
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "llama.h"
#include "log.h"
#include "text_chunks.h"
#include "voxcpm2_runtime.h"

namespace {

constexpr const char* kParagraph =
    "The river was quiet that morning, and the boats lay still along the bank. "
    "A heron stood in the shallows, waiting for the light to reach the water. "
    "Further up the valley, the first bells of the day began to ring. "
    "By noon the market square would be full of voices, carts and the smell of bread.";

void quiet(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double peak_gib() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0.0;
  return counters.PeakWorkingSetSize / 1073741824.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <model folder> [steps per chunk] [threads] [timesteps]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int steps = argc > 2 ? std::atoi(argv[2]) : 10;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 8;
  const uint32_t timesteps = argc > 4 ? uint32_t(std::atoi(argv[4])) : 10;
  llama_log_set(quiet, nullptr);
  ggml_log_set(quiet, nullptr);
  common_log_set_verbosity_thold(LOG_LEVEL_ERROR);

  const auto load_start = std::chrono::steady_clock::now();
  VoxCPM2Runtime runtime;
  if (!runtime.init(dir + "\\base.bin", dir + "\\sound.bin", 0, false)) {
    std::fprintf(stderr, "load failed: %s\n", runtime.last_error.c_str());
    return 1;
  }
  runtime.set_n_threads(threads);
  const double load_s = seconds_since(load_start);
  const double load_peak = peak_gib();

  const std::vector<std::string> chunks =
      qvn::pack_chunks(qvn::split_sentences(qvn::collapse_whitespace(kParagraph)), 150);
  DecodeParams params;
  params.max_steps = 200;
  params.timesteps = timesteps;
  params.sample_rate = 48000;
  const int32_t rate = runtime.audio_vae.config.effective_out_rate();

  double prefill_s = 0, steps_s = 0, sound_s = 0;
  size_t samples = 0;
  int total_steps = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    runtime.rng.seed(uint32_t(1000 + i));
    auto t = std::chrono::steady_clock::now();
    if (!runtime.prefill_text(chunks[i], "", {}, true)) {
      std::fprintf(stderr, "prefill failed: %s\n", runtime.last_error.c_str());
      return 1;
    }
    prefill_s += seconds_since(t);
    t = std::chrono::steady_clock::now();
    for (int k = 0; k < steps; ++k) {
      if (runtime.decode_step(params).latent_patch.empty()) {
        std::fprintf(stderr, "decode step failed: %s\n", runtime.last_error.c_str());
        return 1;
      }
      ++total_steps;
    }
    steps_s += seconds_since(t);
    t = std::chrono::steady_clock::now();
    samples += runtime.decode_audio(rate).size();
    sound_s += seconds_since(t);
  }
  const double audio_s = double(samples) / rate;
  const double compute_s = prefill_s + steps_s + sound_s;
  std::printf("model            %s\n", dir.c_str());
  std::printf("threads          %d, timesteps %u, %zu chunks x %d steps\n", threads, timesteps, chunks.size(), steps);
  std::printf("load             %.2f s (peak %.2f GiB after the load)\n", load_s, load_peak);
  std::printf("prefill          %.2f s\n", prefill_s);
  std::printf("decode steps     %.2f s (%.0f ms each)\n", steps_s, total_steps ? steps_s * 1000 / total_steps : 0.0);
  std::printf("audio decode     %.2f s\n", sound_s);
  std::printf("audio            %.2f s at %d Hz\n", audio_s, rate);
  std::printf("compute / audio  %.2f s per s\n", audio_s > 0 ? compute_s / audio_s : 0.0);
  std::printf("peak memory      %.2f GiB\n", peak_gib());
  return 0;
}
