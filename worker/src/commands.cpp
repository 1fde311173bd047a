#include "commands.h"

#include <windows.h>
#include <io.h>

#include <chrono>
#include <cstdio>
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
  do {
    if (cancellable) throw_if_cancelled();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < end);
}
#else
void test_job_delay(const nlohmann::json&, bool) {}
#endif

}  // namespace

nlohmann::json handle_load(const nlohmann::json& request, const nlohmann::json&) {
  test_job_delay(request, false);
  refuse_model();
}

nlohmann::json handle_generate(const nlohmann::json& request, const nlohmann::json&) {
  test_job_delay(request, true);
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
