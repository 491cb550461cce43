/*
 * Both ends of the exchange with the sandbox process use these helpers. The host formats limits
 * and script with request_text. The sandbox parses them back with read_request, runs the script
 * through answer_to and writes the result with write_all. answer_to always yields a single line:
 * 'D' with the declaration, or 'E' with the error as JSON.
 */
#include "sandbox_exchange.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <new>

#include "brindlax/json.hpp"

namespace brindlax::program::detail {
namespace {

// The most of a stack trace an answer carries: the script's innermost frame is near its top.
constexpr std::size_t kMaxStackBytes = 16 * 1024;

// `kind`, `body` and the newline that ends an answer. ("D" + body warns under GCC 12, which
// misjudges the copy's size.)
std::string answer_of(char kind, const std::string& body) {
    std::string answer(1, kind);
    answer += body;
    answer += '\n';
    return answer;
}

std::string error_answer(const SandboxError& error) {
    // The stack is cut to kMaxStackBytes. The -1 indent dumps compact JSON with no newline inside,
    // so the answer's final newline stays its only one. The replace handler swaps invalid UTF-8
    // instead of throwing.
    const json fields = {{"code", error.code()},
                         {"message", error.what()},
                         {"stack", error.stack().substr(0, kMaxStackBytes)}};
    return answer_of('E', fields.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Reads the number `text` starts with, and the one separator after it.
template <class Number>
bool read_number(std::string_view& text, Number& number, char separator) {
    // from_chars rejects empty text, a leading space or '+', and values that overflow Number. For
    // example, "512 64" read with ' ' stores 512 and leaves "64".
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end == text.data() + text.size() || *end != separator) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
    return true;
}

}  // namespace

std::string request_text(const std::string& script, const SandboxLimits& limits) {
    return std::to_string(limits.memory_bytes) + " " + std::to_string(limits.stack_bytes) + " " +
           std::to_string(limits.max_steps) + " " + std::to_string(limits.wall_time.count()) +
           "\n" + script;
}

std::optional<SandboxRequest> read_request(std::string_view text) {
    SandboxRequest request;
    // The wall time is read through its rep, since from_chars cannot parse a duration.
    std::chrono::milliseconds::rep wall_time_ms = 0;
    // The order must match request_text. Text that ends right after the newline gives an empty
    // script.
    if (!read_number(text, request.limits.memory_bytes, ' ') ||
        !read_number(text, request.limits.stack_bytes, ' ') ||
        !read_number(text, request.limits.max_steps, ' ') ||
        !read_number(text, wall_time_ms, '\n')) {
        return std::nullopt;
    }
    request.limits.wall_time = std::chrono::milliseconds(wall_time_ms);
    request.script = std::string(text);
    return request;
}

std::string answer_to(const SandboxRequest& request) {
    try {
        // Exceptions other than these two propagate out of answer_to.
        return answer_of('D', declare_program(request.script, request.limits));
    } catch (const SandboxError& error) {
        return error_answer(error);
    } catch (const std::bad_alloc&) {
        // Running out of memory becomes the same P4 error the script's limit gives, with an empty
        // stack.
        return error_answer({"P4", "the program ran out of its memory limit", ""});
    }
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure, so the loop cannot spin without progress.
        if (written <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace brindlax::program::detail
