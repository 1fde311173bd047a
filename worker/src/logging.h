// The worker's log: everything goes to standard error, never to the protocol.
#pragma once

#include "ggml.h"

namespace qvn {

// "[worker HH:MM:SS] text" on standard error, one write, flushed.
void log_line(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));

// Log callback for ggml and libllama: warnings and errors always, the rest
// only when the worker is verbose.
void log_to_stderr(ggml_log_level level, const char* text, void* user_data);

// Whether log_to_stderr passes a message of this level on.
bool library_log_passes(ggml_log_level level, bool verbose);

}  // namespace qvn
