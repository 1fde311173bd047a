// State shared by the reader thread and the job loop, and the failure type
// of the commands. Lock order everywhere: queue_mutex, then state_mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace qvn {

struct JobEntry {
  nlohmann::json request;
  std::string cmd;  // "load", "generate" or "unload"
};

struct WorkerState {
  std::string current_cmd;  // empty while the loop is idle
  bool loaded = false;
  std::string device;
  std::string card;  // empty when the loaded model uses no card
  int32_t card_layers = 0;
};

extern std::mutex queue_mutex;
extern std::condition_variable queue_ready;
extern std::deque<JobEntry> job_queue;

extern std::mutex state_mutex;
extern WorkerState worker_state;

// Set by the reader's cancel, read at generation checkpoints, cleared by the
// job loop under queue_mutex when a job ends with the queue empty.
extern std::atomic<bool> cancel_requested;

// Main thread only.
extern bool card_in_use;
extern std::string last_device;

class WorkerError : public std::runtime_error {
 public:
  WorkerError(std::string code, const std::string& message, std::string detail = {})
      : std::runtime_error(message), code_(std::move(code)), detail_(std::move(detail)) {}
  const std::string& code() const { return code_; }
  const std::string& detail() const { return detail_; }

 private:
  std::string code_;
  std::string detail_;
};

// Throws the "cancelled" WorkerError when a cancel is in force.
void throw_if_cancelled();

}  // namespace qvn
