// The protocol stream: one compact JSON value per line on the caller's
// standard output, which nothing but these functions may reach.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qvn {

using json = nlohmann::json;

// One protocol line without its line feed: compact, keys in byte order,
// invalid UTF-8 replaced by U+FFFD.
std::string protocol_text(const json& value);

// Serialises outside every lock, then writes and flushes under write_mutex.
// Write errors are ignored: the caller has gone, and the reader will see its
// end of input.
void emit_line(const json& value);

// Moves the caller's standard output to a private descriptor and points
// descriptor 1 at standard error, so a library's printf cannot corrupt the
// protocol. False when the stream cannot be opened.
bool reserve_protocol_stream();

// Flushes both streams and ends the process at once with 0: no destructors,
// no exit handlers, no library cleanup, the running job abandoned.
[[noreturn]] void flush_and_exit();

}  // namespace qvn
