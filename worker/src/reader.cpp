/*
 * Turns lines of standard input into requests and answers or queues them. reader_loop cuts the
 * input at line feeds and serve_request_line parses each line: load, generate and unload go to
 * job_queue, while status, cancel and quit are handled on the reader's own thread and so need not
 * wait for a running job. The queue is touched under queue_mutex and the worker state under
 * state_mutex; where both are held, queue_mutex is taken first, an order that other code must keep
 * to avoid a deadlock.
 */
#include "reader.h"

#include <windows.h>
#include <process.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "build_config.h"
#include "protocol.h"
#include "settings.h"
#include "worker_state.h"

namespace qvn {

using nlohmann::json;

std::string_view trim_line_end(std::string_view line) {
  size_t end = line.size();
  while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\r')) --end;
  return line.substr(0, end);
}

// Valid JSON that is not an object, such as 5 or a list, gives a null id and an empty cmd, which
// serve_request_line answers as an unknown cmd.
RequestEnvelope request_envelope(const json& request) {
  RequestEnvelope out;
  if (!request.is_object()) return out;
  if (auto it = request.find("id"); it != request.end()) out.id = *it;
  if (auto it = request.find("cmd"); it != request.end() && it->is_string()) out.cmd = it->get<std::string>();
  return out;
}

namespace {

json model_file_entry(const std::filesystem::path& file, bool& ok) {
  std::error_code error;
  // The error_code overload does not throw for a missing file; missing and empty files both report
  // ok false with a null size.
  const auto size = std::filesystem::file_size(file, error);
  ok = !error && size > 0;
  return {{"ok", ok}, {"size", ok ? json(static_cast<uint64_t>(size)) : json()}};
}

void queue_job(const json& request, const std::string& cmd) {
  std::lock_guard<std::mutex> lock(queue_mutex);
  job_queue.push_back(JobEntry{request, cmd});
  queue_ready.notify_one();
}

}  // namespace

json status_result() {
  const std::filesystem::path dir = model_dir_path();
  bool base_ok = false, sound_ok = false;
  json files = json::object();
  files["base.bin"] = model_file_entry(dir / "base.bin", base_ok);
  files["sound.bin"] = model_file_entry(dir / "sound.bin", sound_ok);

  // Copied under the lock, so the reply describes one moment and the lock is not held while the
  // JSON is built.
  WorkerState state;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    state = worker_state;
  }
  json result = {
      {"model_dir", path_to_utf8(dir)},
      {"model_available", base_ok && sound_ok},
      {"files", std::move(files)},
      {"loaded", state.loaded},
      {"device", state.loaded ? json(state.device) : json()},
      {"dtype", state.loaded ? json("q4") : json()},
      {"form", state.loaded ? json("low") : json()},
      {"gpu", kGraphicsBuild},
      {"mps", false},
      {"cuda", false},
      {"card", state.card.empty() ? json() : json(state.card)},
      {"card_layers", state.card_layers},
      {"busy", state.current_cmd.empty() ? json() : json(state.current_cmd)},
      {"pid", static_cast<int64_t>(_getpid())},
      {"engine", kEngineName},
      {"version", kVersion},
  };
  return result;
}

json cancel_result() {
  size_t pending = 0;
  std::string running;
  {
    // queue_mutex stays held until the flag is set, so queue_job cannot add a job between the
    // count and the flag.
    std::lock_guard<std::mutex> queue_lock(queue_mutex);
    pending = job_queue.size();
    {
      std::lock_guard<std::mutex> state_lock(state_mutex);
      running = worker_state.current_cmd;
    }
    // With nothing queued or running the flag is left alone, so an idle cancel does not set it for
    // a later job.
    if (pending > 0 || !running.empty()) cancel_requested.exchange(true);
  }
  return {{"cancelling", running.empty() ? json() : json(running)}, {"pending", static_cast<uint64_t>(pending)}};
}

void serve_request_line(std::string_view raw) {
  const std::string_view line = trim_line_end(raw);
  if (line.empty()) return;
  json request;
  try {
    request = json::parse(line);
  } catch (const std::exception& e) {
    // A line that cannot be parsed has no id to echo, so this reply carries none.
    emit_line({{"ok", false}, {"error", {{"code", "bad_json"}, {"message", e.what()}}}});
    return;
  }
  RequestEnvelope envelope = request_envelope(request);
  const std::string& cmd = envelope.cmd;
  if (cmd == "quit") {
    // The reply has to go out first, because flush_and_exit does not return.
    emit_line({{"id", envelope.id}, {"ok", true}, {"result", json::object()}});
    flush_and_exit();
  } else if (cmd == "load" || cmd == "generate" || cmd == "unload") {
    queue_job(request, cmd);
  } else if (cmd == "status") {
    json result = status_result();
    emit_line({{"id", envelope.id}, {"ok", true}, {"result", std::move(result)}});
  } else if (cmd == "cancel") {
    json result = cancel_result();
    emit_line({{"id", envelope.id}, {"ok", true}, {"result", std::move(result)}});
  } else {
    emit_line({{"id", envelope.id},
               {"ok", false},
               {"error", {{"code", "bad_request"}, {"message", "unknown cmd '" + cmd + "'"}}}});
  }
}

void reader_loop() {
  std::string line;
  for (;;) {
    line.clear();
    // An int rather than a char, so that EOF stays distinct from the byte 0xFF.
    int c = 0;
    while ((c = std::getc(stdin)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    // A last line without its line feed still counts; the end of input (or a
    // read error) is seen on the next read.
    if (c == EOF && line.empty()) flush_and_exit();
    serve_request_line(line);
    if (c == EOF) flush_and_exit();
  }
}

}  // namespace qvn
