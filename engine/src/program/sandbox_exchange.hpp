#pragma once

// What a compile and the sandbox process it starts (brindlax_program_sandbox) say to each other.
// The request, the sandbox's standard input, is one line of the limits, then the script:
//
//   "<memory_bytes> <stack_bytes> <max_steps> <wall_time_ms>\n<script>"
//
// The answer, its standard output, is "D" and the declaration's JSON text, or "E" and the
// SandboxError as JSON: {"code", "message", "stack"} (read by sandbox_process.cpp, so that the
// sandbox links nothing it does not use), and a newline. Neither JSON text holds one, so an answer
// without its newline is one the sandbox did not finish writing.

#include <optional>
#include <string>
#include <string_view>

#include "javascript_sandbox.hpp"

namespace brindlax::program::detail {

std::string request_text(const std::string& script, const SandboxLimits& limits);

// Whether `answer` is all of an answer: it ends with its newline.
inline bool is_whole_answer(std::string_view answer) {
    return answer.size() >= 2 && answer.back() == '\n';
}

struct SandboxRequest {
    SandboxLimits limits;
    std::string script;
};

// The request `text` holds; nullopt when it is not one.
std::optional<SandboxRequest> read_request(std::string_view text);

// Runs the request's script in this process and gives the answer (the sandbox's side).
std::string answer_to(const SandboxRequest& request);

// Writes all of `data` to `fd`; false when a write fails.
bool write_all(int fd, std::string_view data);

}  // namespace brindlax::program::detail
