#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "brindlax/mcp/types.hpp"

extern char** environ;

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

class SpawnSetup {
  public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // dup2 clears close-on-exec on the standard streams; the pipe ends themselves close.
    void place(int fd, int standard_stream) {
        check(::posix_spawn_file_actions_adddup2(&actions_, fd, standard_stream));
    }

    // A new process group; no signal blocked; SIGPIPE and SIGXFSZ back to their defaults (an
    // embedding interpreter ignores them, and ignored signals survive exec).
    void isolate_signals() {
        sigset_t none;
        sigemptyset(&none);
        sigset_t reset;
        sigemptyset(&reset);
        sigaddset(&reset, SIGPIPE);
        sigaddset(&reset, SIGXFSZ);
        check(::posix_spawnattr_setsigmask(&attributes_, &none));
        check(::posix_spawnattr_setsigdefault(&attributes_, &reset));
        check(::posix_spawnattr_setpgroup(&attributes_, 0));
        check(::posix_spawnattr_setflags(
            &attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

  private:
    static void check(int error) {
        if (error != 0) throw std::system_error(error, std::system_category(), "posix_spawn");
    }

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

std::vector<char*> c_arguments(const std::vector<std::string>& argv) {
    std::vector<char*> arguments;
    for (const auto& argument : argv) {
        if (argument.find('\0') != std::string::npos)
            throw std::invalid_argument("MCP server arguments must not contain NUL bytes");
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    return arguments;
}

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

// A pidfd (close-on-exec): readable once the process has exited. Called through syscall():
// Debian 12's <sys/pidfd.h> declares it without C linkage.
int open_exit_watch(pid_t pid) {
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return static_cast<int>(fd);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("An MCP server's argv must name a program");
    program_ = argv.front();
    std::vector<char*> arguments = c_arguments(argv);

    Pipe input, output, errors;
    SpawnSetup setup;
    setup.place(input.read_end, STDIN_FILENO);
    setup.place(output.write_end, STDOUT_FILENO);
    setup.place(errors.write_end, STDERR_FILENO);
    setup.isolate_signals();

    const int spawned = ::posix_spawnp(&pid_, program_.c_str(), setup.actions(), setup.attributes(),
                                       arguments.data(), environ);
    if (spawned != 0) {
        pid_ = -1;
        throw MCPError("Cannot start the MCP server \"" + program_ + "\": " + error_text(spawned));
    }
    exit_watch_ = open_exit_watch(pid_);
    if (exit_watch_ < 0) {
        const int error = errno;
        end(std::chrono::milliseconds(0));
        throw MCPError("Cannot watch the MCP server process \"" + program_ +
                       "\": " + error_text(error));
    }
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
    if (pid_ < 0) return std::nullopt;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == 0)
        return std::nullopt;
    if (info.si_code == CLD_EXITED) return "exited with status " + std::to_string(info.si_status);
    return "was killed by signal " + std::to_string(info.si_status);
}

void ChildProcess::end(std::chrono::milliseconds grace) {
    if (pid_ < 0 || reaped_) return;
    // The group is signalled while its leader is unreaped, so its id cannot have been reused.
    ::kill(-pid_, SIGTERM);
    if (grace.count() > 0 && exit_watch_ >= 0) wait_readable(exit_watch_, grace);
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

}  // namespace brindlax::mcp
