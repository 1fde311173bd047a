/*
 * Starts the worker program and picks one of its ways to run. worker_main turns system dialogs off
 * first, then reads the options and the processor check, and choose_start_path maps these two to a
 * StartPath without side effects. A version request prints one line on stdout and gives an exit
 * code, while serving sets up the protocol stream, logs and settings, reports ready, and then runs
 * the reader on its own thread and the job loop on this one. Serving never comes back, so the exit
 * codes returned here belong to the other paths.
 */
#include "worker_main.h"

#include <windows.h>
#include <process.h>

#include <cstdio>
#include <thread>

#include "build_config.h"
#include "card_probe.h"
#include "job_loop.h"
#include "llama.h"
#include "log.h"
#include "logging.h"
#include "processor_check.h"
#include "protocol.h"
#include "reader.h"
#include "settings.h"
#include "version_answer.h"

namespace qvn {

namespace {

// The worker runs headless under a caller that reads its pipes: a system
// dialog would hang it where nobody can see it.
void silence_system_dialogs() {
  // The current mode is read and extended, so flags inherited from the parent process stay set.
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // _set_abort_behavior is not in the import library of the C runtime this
  // program links against, so it is looked up where the runtime has it.
  using SetAbortBehavior = unsigned int(__cdecl*)(unsigned int, unsigned int);
  if (HMODULE crt = GetModuleHandleW(L"msvcrt.dll")) {
    if (auto set = reinterpret_cast<SetAbortBehavior>(reinterpret_cast<void*>(GetProcAddress(crt, "_set_abort_behavior")))) {
      // The first argument holds the new flag values and the second the mask of flags to change: 0
      // under both bits turns both off.
      const unsigned int write_abort_msg = 0x1, call_report_fault = 0x2;
      set(0, write_abort_msg | call_report_fault);
    }
  }
}

void route_library_logs() {
  llama_log_set(log_to_stderr, nullptr);
  ggml_log_set(log_to_stderr, nullptr);
}

int answer_version(bool capable) {
  if (!capable) {
    std::fputs(fixed_version_line(false, kGraphicsBuild, true).c_str(), stdout);
    std::fflush(stdout);
    return 3;
  }
  if (!kGraphicsBuild) {
    std::fputs(fixed_version_line(true, false, false).c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  // The logs are routed before the probe, so library messages go to the log callback and stdout
  // keeps the answer line.
  route_library_logs();
  VersionAnswer answer = card_version_answer(probe_card());
  std::fputs((protocol_text(answer.line) + "\n").c_str(), stdout);
  std::fflush(stdout);
  return answer.exit_code;
}

[[noreturn]] void serve(const WorkerOptions& options) {
  // Without the protocol stream no event can be sent, so the failure goes to stderr as plain text
  // and the process ends with code 2.
  if (!reserve_protocol_stream()) {
    std::fputs("cannot open the protocol stream\n", stderr);
    std::fflush(stderr);
    std::_Exit(2);
  }
  ggml_time_init();
  route_library_logs();
  common_log_set_verbosity_thold(settings().verbose ? 3 : 2);
  settings().models_dir = options.models_dir;
  settings().model_name = options.model_name;
  settings().n_threads = resolve_thread_count(options.n_threads);

  emit_line({{"event", "ready"},
             {"pid", static_cast<int64_t>(_getpid())},
             {"engine", kEngineName},
             {"version", kVersion},
             {"models_dir", options.models_dir}});
  // Started only after the settings are filled and the ready event is out, so the reader sees
  // final settings and cannot emit anything before ready. It is detached because this function has
  // no point at which to join it.
  std::thread(reader_loop).detach();
  job_loop();
}

}  // namespace

// A version request is settled before models_dir is looked at, so --version works without a
// folder.
StartPath choose_start_path(const WorkerOptions& options, bool processor_capable) {
  if (options.version) return processor_capable ? StartPath::AnswerVersion : StartPath::RefuseVersion;
  if (!processor_capable) return StartPath::RefuseProcessor;
  return options.models_dir.empty() ? StartPath::Usage : StartPath::Serve;
}

int worker_main(int argc, char** argv) {
  silence_system_dialogs();
  const std::vector<std::string> args = utf8_argv(argc, argv);
  // subspan(1) drops the program name; on an empty list it would be out of range, hence the
  // separate empty span.
  const WorkerOptions options =
      parse_options(args.empty() ? std::span<const std::string>() : std::span<const std::string>(args).subspan(1));
  const bool capable = !kProcessorCheck || processor_capable(read_cpuid_registers());
  settings().verbose = environment_has(L"QVN_ENGINE_VERBOSE");

  switch (choose_start_path(options, capable)) {
    case StartPath::AnswerVersion:
    case StartPath::RefuseVersion:
      return answer_version(capable);
    case StartPath::Serve:
      serve(options);  // never returns
    case StartPath::Usage:
      std::fprintf(stderr, "usage: %s --models-dir <dir> [--model-name voice-low] [--threads n] | --version\n",
                   argc > 0 ? argv[0] : "qvn-voice");
      return 2;
    case StartPath::RefuseProcessor:
      break;
  }
  std::fputs("this processor lacks AVX2 / FMA / F16C / BMI2: the compatible build of the engine is needed\n", stderr);
  return 3;
}

}  // namespace qvn
