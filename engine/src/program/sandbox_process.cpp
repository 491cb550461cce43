// The child process a program's script runs in (javascript_sandbox.hpp). The child runs the
// script and writes one answer to a pipe: "D" and the declaration's text, or "E" and the
// SandboxError as JSON. The parent reads it while the wall time lasts and kills the child when
// it is up, whatever the script is doing.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>

#include "brindlax/canonical_json.hpp"
#include "javascript_sandbox.hpp"

namespace brindlax::program::detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kWaitSlice = std::chrono::milliseconds(20);
// The most of a stack trace the child sends: the script's innermost frame is near its top.
constexpr std::size_t kMaxStackBytes = 16 * 1024;

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::string error_answer(const SandboxError& error) {
    const json fields = {{"code", error.code()},
                         {"message", error.what()},
                         {"stack", error.stack().substr(0, kMaxStackBytes)}};
    return "E" + fields.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string answer_of(const std::string& script, const SandboxLimits& limits) {
    try {
        return "D" + declare_program(script, limits);
    } catch (const SandboxError& error) {
        return error_answer(error);
    } catch (const std::bad_alloc&) {
        return error_answer({"P4", "the program ran out of its memory limit", ""});
    }
}

// In the child: it ends with the process that forked it, leaves Ctrl-C to the parent, and
// never returns into the parent's code.
[[noreturn]] void run_child(int answer_fd, const std::string& script, const SandboxLimits& limits) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::signal(SIGINT, SIG_IGN);
    bool sent = false;
    try {
        sent = write_all(answer_fd, answer_of(script, limits));
    } catch (...) {
    }
    ::_exit(sent ? 0 : 1);
}

// The child, killed and reaped however the parent leaves.
class Child {
  public:
    Child(pid_t pid, int answer_fd) : pid_(pid), answer_fd_(answer_fd) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        ::close(answer_fd_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }

    int answer_fd() const { return answer_fd_; }

    // The child's exit status, once it has ended.
    int reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

  private:
    pid_t pid_;
    int answer_fd_;
};

// Reads the child's answer until it closes the pipe; nullopt when the deadline comes first.
std::optional<std::string> read_answer(const Child& child, Clock::time_point deadline,
                                       const WhileWaiting& while_waiting) {
    std::string answer;
    char buffer[64 * 1024];
    while (true) {
        const auto now = Clock::now();
        if (now >= deadline) return std::nullopt;
        const auto slice =
            std::min<Clock::duration>(kWaitSlice, deadline - now + std::chrono::milliseconds(1));
        pollfd ready{child.answer_fd(), POLLIN, 0};
        const int polled =
            ::poll(&ready, 1,
                   static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
        if (polled < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (polled > 0) {
            const ssize_t got = ::read(child.answer_fd(), buffer, sizeof buffer);
            if (got == 0) return answer;
            if (got > 0) answer.append(buffer, static_cast<std::size_t>(got));
            if (got < 0 && errno != EINTR && errno != EAGAIN) {
                throw std::system_error(errno, std::generic_category(), "read");
            }
        }
        if (while_waiting) while_waiting();
    }
}

std::string ended_without_answer(int status) {
    if (WIFSIGNALED(status)) {
        return "the JavaScript sandbox was ended by signal " + std::to_string(WTERMSIG(status)) +
               " before it answered";
    }
    return "the JavaScript sandbox ended without an answer (exit status " +
           std::to_string(WEXITSTATUS(status)) + ")";
}

}  // namespace

json run_program_script(const std::string& script, const SandboxLimits& limits,
                        const WhileWaiting& while_waiting) {
    const auto deadline = Clock::now() + limits.wall_time;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        run_child(fds[1], script, limits);
    }
    ::close(fds[1]);
    if (pid < 0) {
        const int error = errno;
        ::close(fds[0]);
        throw std::system_error(error, std::generic_category(), "fork");
    }
    Child child(pid, fds[0]);
    const std::optional<std::string> answer = read_answer(child, deadline, while_waiting);
    if (!answer) throw wall_time_passed();
    const int status = child.reap();
    if (answer->empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw SandboxError("P4", ended_without_answer(status), "");
    }
    const std::string_view body = std::string_view(*answer).substr(1);
    if ((*answer)[0] == 'E') {
        const json error = parse_json_text(body, "the JavaScript sandbox's answer");
        throw SandboxError(error.at("code").get<std::string>(),
                           error.at("message").get<std::string>(),
                           error.at("stack").get<std::string>());
    }
    if (Clock::now() > deadline) throw wall_time_passed();
    return parse_json_text(body, "the program's declaration");
}

}  // namespace brindlax::program::detail
