#include "protocol.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qvn {

namespace {
std::mutex write_mutex;
FILE* protocol_stream = nullptr;
}  // namespace

std::string protocol_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void emit_line(const json& value) {
  std::string text = protocol_text(value);
  text.push_back('\n');
  std::lock_guard<std::mutex> lock(write_mutex);
  if (!protocol_stream) return;
  std::fwrite(text.data(), 1, text.size(), protocol_stream);
  std::fflush(protocol_stream);
}

bool reserve_protocol_stream() {
  _setmode(_fileno(stdin), _O_BINARY);
  int caller_out = _dup(_fileno(stdout));
  if (caller_out < 0) return false;
  _setmode(caller_out, _O_BINARY);
  std::fflush(stdout);
  _dup2(_fileno(stderr), _fileno(stdout));
  // Code that writes through the Windows handle rather than the descriptor
  // must land on standard error too.
  SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
  protocol_stream = _fdopen(caller_out, "wb");
  return protocol_stream != nullptr;
}

void flush_and_exit() {
  // No write_mutex here: the stream locks itself, and a job thread stuck in a
  // write to a full pipe must not keep the process from ending.
  if (protocol_stream) std::fflush(protocol_stream);
  std::fflush(stderr);
  // TerminateProcess rather than ExitProcess: DLL detach of the graphics
  // libraries is cleanup too, and it may block on threads of a job that is
  // being abandoned.
  TerminateProcess(GetCurrentProcess(), 0);
  std::_Exit(0);
}

}  // namespace qvn
