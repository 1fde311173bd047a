// The main thread's loop over queued jobs, and how a failed job is answered.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qvn {

struct JobFailure {
  std::string code;
  std::string message;
  std::string detail;                   // empty: no detail member
  std::optional<std::string> log_text;  // "<cmd> failed: <log_text>"; none for a cancel
};

// Maps whatever a job threw to its error reply. card_in_use: the loaded model
// runs on the graphics card. The processor builds never set it, so
// their failures are never gpu_failed.
JobFailure describe_job_failure(std::exception_ptr failure, bool card_in_use);

nlohmann::json error_reply(const nlohmann::json& id, const JobFailure& failure);

// Runs queued jobs one at a time, in arrival order, forever.
[[noreturn]] void job_loop();

}  // namespace qvn
