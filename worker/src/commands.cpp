#include "commands.h"

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "settings.h"
#include "worker_state.h"

namespace qvn {

namespace {

// This program carries no speech engine yet, so no model can be loaded.
[[noreturn]] void refuse_model() {
  throw WorkerError("RuntimeError", "the voice model cannot be loaded yet");
}

#if defined(QVN_TEST_SLOW_JOBS)
// Test builds only: a job that takes QVN_TEST_JOB_DELAY_MS milliseconds, so
// the reader's answers during a running job can be checked end to end.
void test_job_delay(bool cancellable) {
  wchar_t text[32] = {};
  if (!GetEnvironmentVariableW(L"QVN_TEST_JOB_DELAY_MS", text, 32)) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(_wtoi(text));
  while (std::chrono::steady_clock::now() < end) {
    if (cancellable) throw_if_cancelled();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (cancellable) throw_if_cancelled();
}
#else
void test_job_delay(bool) {}
#endif

}  // namespace

nlohmann::json handle_load(const nlohmann::json&, const nlohmann::json&) {
  test_job_delay(false);
  refuse_model();
}

nlohmann::json handle_generate(const nlohmann::json&, const nlohmann::json&) {
  test_job_delay(true);
  refuse_model();
}

bool runtime_present() { return false; }

void unload_model() {
  card_in_use = false;
  std::lock_guard<std::mutex> lock(state_mutex);
  worker_state.loaded = false;
  worker_state.device.clear();
  worker_state.card.clear();
  worker_state.card_layers = 0;
}

}  // namespace qvn
