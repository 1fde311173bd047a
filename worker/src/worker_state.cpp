/*
 * Holds the single definitions of the shared queue, state and cancel flag; throw_if_cancelled
 * reads the flag without clearing it.
 */
#include "worker_state.h"

namespace qvn {

std::mutex queue_mutex;
std::condition_variable queue_ready;
std::deque<JobEntry> job_queue;

std::mutex state_mutex;
WorkerState worker_state;

std::atomic<bool> cancel_requested{false};

bool card_in_use = false;
std::string last_device = "auto";

void throw_if_cancelled() {
  if (cancel_requested.load()) throw WorkerError("cancelled", "generation cancelled");
}

}  // namespace qvn
