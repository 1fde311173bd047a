// The request reader: one JSON request per line of standard input. It answers
// status, cancel and quit itself and queues the rest for the job loop.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qvn {

// The line without its trailing spaces and carriage returns.
std::string_view trim_line_end(std::string_view line);

struct RequestEnvelope {
  nlohmann::json id;  // null when the request has none
  std::string cmd;    // empty when missing or not a string
};

RequestEnvelope request_envelope(const nlohmann::json& request);

// Serves one line as read (without its line feed). quit does not return.
void serve_request_line(std::string_view line);

nlohmann::json status_result();
nlohmann::json cancel_result();

// The reader thread's body. Ends the process at the end of input.
[[noreturn]] void reader_loop();

}  // namespace qvn
