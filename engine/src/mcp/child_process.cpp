#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "brindlax/mcp/types.hpp"
#include "brindlax/spawned_process.hpp"

namespace brindlax::mcp {
namespace {

std::string error_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

void close_if_open(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A descriptor above the standard streams, so that placing the child's ends on 0, 1 and 2 can
// never overwrite one of them.
int above_standard_streams(int fd) {
    if (fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    ::close(fd);
    if (moved < 0) throw std::system_error(error, std::system_category(), "fcntl");
    return moved;
}

// Both ends close on exec: the host's ends must not leak into other programs it starts, which
// would keep the pipes open after this child is gone.
struct Pipe {
    int read_end = -1;
    int write_end = -1;

    Pipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::system_category(), "pipe2");
        read_end = ends[0];
        write_end = ends[1];
        try {
            read_end = above_standard_streams(read_end);
            write_end = above_standard_streams(write_end);
        } catch (...) {
            close_if_open(read_end);
            close_if_open(write_end);
            throw;
        }
    }
    ~Pipe() {
        close_if_open(read_end);
        close_if_open(write_end);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int take_read_end() { return std::exchange(read_end, -1); }
    int take_write_end() { return std::exchange(write_end, -1); }
};

// Waits up to `timeout` for `fd` to become readable; false when the time ran out.
bool wait_readable(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd watched{fd, POLLIN, 0};
        const int ready =
            ::poll(&watched, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("An MCP server's argv must name a program");
    program_ = argv.front();
    for (const auto& argument : argv) {
        if (argument.find('\0') != std::string::npos)
            throw std::invalid_argument("MCP server arguments must not contain NUL bytes");
    }

    Pipe input, output, errors;
    SpawnSetup setup;
    setup.program = program_;
    setup.search_path = true;
    setup.arguments = argv;
    setup.standard_streams = {input.read_end, output.write_end, errors.write_end};
    // An embedding interpreter ignores these, and ignored signals survive exec.
    setup.default_signals = {SIGPIPE, SIGXFSZ};
    SpawnedProcess spawned;
    try {
        spawned = spawn_process(setup);
    } catch (const std::system_error& error) {
        throw MCPError("Cannot start the MCP server \"" + program_ +
                       "\": " + error_text(error.code().value()));
    }
    pid_ = spawned.pid;
    exit_watch_ = spawned.exit_watch;
    input_ = input.take_write_end();
    output_ = output.take_read_end();
    errors_ = errors.take_read_end();
}

ChildProcess::~ChildProcess() {
    end(std::chrono::milliseconds(0));
    close_if_open(input_);
    close_if_open(output_);
    close_if_open(errors_);
    close_if_open(exit_watch_);
}

int ChildProcess::take_input() { return std::exchange(input_, -1); }
int ChildProcess::take_output() { return std::exchange(output_, -1); }
int ChildProcess::take_errors() { return std::exchange(errors_, -1); }

int ChildProcess::watch_exit() const {
    const int watch = ::fcntl(exit_watch_, F_DUPFD_CLOEXEC, 0);
    if (watch < 0) throw std::system_error(errno, std::system_category(), "fcntl");
    return watch;
}

std::optional<std::string> ChildProcess::exit_description() const {
    if (exit_watch_ < 0) return std::nullopt;
    const std::optional<siginfo_t> ending = ending_of_spawned(exit_watch_);
    if (!ending) return std::nullopt;
    if (ending->si_code == CLD_EXITED)
        return "exited with status " + std::to_string(ending->si_status);
    return "was killed by signal " + std::to_string(ending->si_status);
}

void ChildProcess::end(std::chrono::milliseconds grace) {
    if (exit_watch_ < 0 || reaped_) return;
    signal_group(SIGTERM);
    if (grace.count() > 0) wait_readable(exit_watch_, grace);
    signal_group(SIGKILL);
    reap_spawned(exit_watch_);
    reaped_ = true;
}

// The group is signalled by its id only while its leader is unreaped, so that the id cannot have
// been reused; once another process or thread has reaped the leader, the rest of the group is
// left alone.
void ChildProcess::signal_group(int signal) const {
    signal_spawned(exit_watch_, signal);
    if (unreaped(exit_watch_)) ::kill(-pid_, signal);
}

}  // namespace brindlax::mcp
