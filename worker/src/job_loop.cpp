#include "job_loop.h"

#include <filesystem>
#include <new>

#include "commands.h"
#include "logging.h"
#include "protocol.h"
#include "worker_state.h"

namespace qvn {

JobFailure describe_job_failure(std::exception_ptr failure, bool card_in_use) {
  try {
    std::rethrow_exception(failure);
  } catch (const WorkerError& e) {
    JobFailure out{e.code(), e.what(), e.detail(), std::string(e.what())};
    if (e.code() == "cancelled") out.log_text.reset();
    return out;
  } catch (const std::filesystem::filesystem_error& e) {
    // A folder or file the system refused is the file system's failure,
    // whatever device the model runs on.
    return {"OSError", e.what(), "", e.what()};
  } catch (const std::bad_alloc&) {
    return {"MemoryError", "out of memory", "", "out of memory"};
  } catch (const std::exception& e) {
    if (card_in_use)
      return {"gpu_failed", "the voice model failed on the graphics card (see the worker log)", e.what(), e.what()};
    return {"RuntimeError", e.what(), "", e.what()};
  } catch (...) {
    return {card_in_use ? "gpu_failed" : "RuntimeError", "the voice model failed (see the worker log)", "",
            "an exception of no known kind"};
  }
}

nlohmann::json error_reply(const nlohmann::json& id, const JobFailure& failure) {
  nlohmann::json error = {{"code", failure.code}, {"message", failure.message}};
  if (!failure.detail.empty()) error["detail"] = failure.detail;
  return {{"id", id}, {"ok", false}, {"error", std::move(error)}};
}

namespace {

// Runs one job and returns its reply line.
nlohmann::json run_job(const JobEntry& job) {
  const nlohmann::json id =
      job.request.is_object() && job.request.contains("id") ? job.request.at("id") : nlohmann::json();
  try {
    nlohmann::json result;
    if (job.cmd == "load") {
      result = handle_load(job.request, id);
    } else if (job.cmd == "generate") {
      result = handle_generate(job.request, id);
    } else {
      const bool was_loaded = runtime_present();
      unload_model();
      result = {{"loaded", false}, {"was_loaded", was_loaded}};
    }
    return {{"id", id}, {"ok", true}, {"result", std::move(result)}};
  } catch (...) {
    JobFailure failure = describe_job_failure(std::current_exception(), card_in_use);
    if (failure.log_text) log_line("%s failed: %s", job.cmd.c_str(), failure.log_text->c_str());
    return error_reply(id, failure);
  }
}

}  // namespace

void job_loop() {
  for (;;) {
    JobEntry job;
    {
      std::unique_lock<std::mutex> queue_lock(queue_mutex);
      queue_ready.wait(queue_lock, [] { return !job_queue.empty(); });
      job = std::move(job_queue.front());
      job_queue.pop_front();
      std::lock_guard<std::mutex> state_lock(state_mutex);
      worker_state.current_cmd = job.cmd;
    }
    const nlohmann::json reply = run_job(job);
    {
      std::lock_guard<std::mutex> queue_lock(queue_mutex);
      {
        std::lock_guard<std::mutex> state_lock(state_mutex);
        worker_state.current_cmd.clear();
      }
      // A cancel stays in force until the queue runs dry, so a generate sent
      // after it but queued behind the running job is cancelled too.
      if (job_queue.empty()) cancel_requested.exchange(false);
    }
    // The reply goes out only once the cancel is settled: a request the
    // caller sends after reading it must not meet a cancel of the past.
    emit_line(reply);
  }
}

}  // namespace qvn
