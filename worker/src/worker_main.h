#pragma once

namespace qvn {

struct WorkerOptions;

enum class StartPath {
  AnswerVersion,     // exit 0, 3 or 4 as the build answers
  RefuseVersion,     // version line with reason "cpu", exit 3
  Serve,
  Usage,             // exit 2
  RefuseProcessor,   // exit 3
};

// First match wins; the processor check comes before the usage check.
StartPath choose_start_path(const WorkerOptions& options, bool processor_capable);

// The program's entry: checks, --version, or serving (which never returns).
int worker_main(int argc, char** argv);

}  // namespace qvn
