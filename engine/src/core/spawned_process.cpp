#include "brindlax/spawned_process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace brindlax {
namespace {

// The new process runs on a stack of its own; it calls a few system functions and exec.
constexpr std::size_t kStackBytes = 64 * 1024;

// What the new process needs, made beforehand: until it executes the program it shares this
// process's memory, so it allocates nothing and takes no lock.
struct Plan {
    std::vector<std::string> candidates;  // paths to execute, in order
    std::vector<std::string> argument_texts;
    std::vector<char*> arguments;
    std::vector<std::string> environment_texts;
    std::vector<char*> environment;
    char** envp = nullptr;
    std::array<int, 3> standard_streams{};
    bool close_other_descriptors = false;
    const char* working_directory = nullptr;
    sigset_t default_signals{};
    int highest_descriptor = 0;  // for closing without close_range
    int error = 0;               // why the new process could not execute the program
};

std::vector<char*> c_strings(std::vector<std::string>& texts, const char* what) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        if (text.find('\0') != std::string::npos)
            throw std::invalid_argument(std::string(what) + " must not contain NUL bytes");
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// The paths execvp would try, in its order.
std::vector<std::string> candidates_for(const SpawnSetup& setup) {
    if (!setup.search_path || setup.program.find('/') != std::string::npos) return {setup.program};
    const char* path = std::getenv("PATH");
    const std::string directories = path ? path : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(directories.find(':', start), directories.size());
        const std::string directory = directories.substr(start, end - start);
        candidates.push_back((directory.empty() ? "." : directory) + "/" + setup.program);
        if (end == directories.size()) return candidates;
        start = end + 1;
    }
}

void make_plan(const SpawnSetup& setup, Plan& plan) {
    if (setup.program.find('\0') != std::string::npos)
        throw std::invalid_argument("a program's path must not contain NUL bytes");
    plan.candidates = candidates_for(setup);
    plan.argument_texts = setup.arguments;
    plan.arguments = c_strings(plan.argument_texts, "a program's arguments");
    if (setup.environment) {
        plan.environment_texts = *setup.environment;
        plan.environment = c_strings(plan.environment_texts, "a program's environment");
        plan.envp = plan.environment.data();
    } else {
        plan.envp = environ;
    }
    plan.standard_streams = setup.standard_streams;
    plan.close_other_descriptors = setup.close_other_descriptors;
    if (!setup.working_directory.empty()) plan.working_directory = setup.working_directory.c_str();
    sigemptyset(&plan.default_signals);
    for (const int signal : setup.default_signals) sigaddset(&plan.default_signals, signal);
    rlimit limit{};
    plan.highest_descriptor =
        ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
            ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
            : 1 << 16;
}

// -- in the new process: async-signal-safe calls only

// The handlers are this process's code and would run on its memory: every caught signal, and
// each ignored one the setup names, goes back to its default.
void reset_signal_actions(const Plan& plan) {
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action {};
        if (::sigaction(signal, nullptr, &action) != 0 || action.sa_handler == SIG_DFL) continue;
        if (action.sa_handler == SIG_IGN && !sigismember(&plan.default_signals, signal)) continue;
        action = {};
        action.sa_handler = SIG_DFL;
        ::sigaction(signal, &action, nullptr);
    }
}

// Moves every stream's descriptor above the standard ones first, so that placing one never
// overwrites another that is still to be placed.
bool place_standard_streams(const Plan& plan) {
    int sources[3];
    for (int stream = 0; stream < 3; ++stream) {
        const int fd = plan.standard_streams[stream];
        sources[stream] =
            fd < 0 ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (sources[stream] < 0) return false;
    }
    for (int stream = 0; stream < 3; ++stream) {
        if (::dup2(sources[stream], stream) < 0) return false;  // dup2 clears close-on-exec
    }
    return true;
}

void close_other_descriptors(const Plan& plan) {
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
    for (int fd = 3; fd < plan.highest_descriptor; ++fd) ::close(fd);
}

// Tries each candidate as execvp does: a missing one or one not executable is passed over;
// with none left, the error is the last, or EACCES when one was found but refused.
int execute(const Plan& plan) {
    bool refused = false;
    for (const std::string& candidate : plan.candidates) {
        ::execve(candidate.c_str(), plan.arguments.data(), plan.envp);
        switch (errno) {
            case EACCES:
                refused = true;
                [[fallthrough]];
            case ENOENT:
            case ENOTDIR:
            case ESTALE:
            case ENODEV:
            case ETIMEDOUT:
                continue;
            default:
                return errno;
        }
    }
    return refused ? EACCES : errno;
}

int start_program(void* plan_address) {
    Plan& plan = *static_cast<Plan*>(plan_address);
    reset_signal_actions(plan);
    if (::setpgid(0, 0) != 0 || !place_standard_streams(plan) ||
        (plan.working_directory && ::chdir(plan.working_directory) != 0)) {
        plan.error = errno;
        ::_exit(127);
    }
    if (plan.close_other_descriptors) close_other_descriptors(plan);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    plan.error = execute(plan);
    ::_exit(127);
}

// -- in this process

constexpr int kByPidfd = 3;  // waitid's P_PIDFD, which Debian 12's C library does not name yet

// How the process of `exit_watch` ended, as waitid() with `options` finds it. A process that
// another has reaped is beyond finding (ECHILD).
std::optional<siginfo_t> ended(int exit_watch, int options) {
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(kByPidfd), static_cast<id_t>(exit_watch), &info,
                    options) != 0) {
        if (errno != EINTR) return std::nullopt;
    }
    if (info.si_pid == 0) return std::nullopt;  // still running
    return info;
}

class Stack {
  public:
    Stack()
        : base_(::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0)) {
        if (base_ == MAP_FAILED) throw std::system_error(errno, std::system_category(), "mmap");
    }
    ~Stack() { ::munmap(base_, kStackBytes); }
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    void* top() const { return static_cast<char*>(base_) + kStackBytes; }

  private:
    void* base_;
};

// Blocks every signal of the calling thread while it lives: a handler must not run in the new
// process before it has set the handlers back.
class AllSignalsBlocked {
  public:
    AllSignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &kept_);
    }
    ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &kept_, nullptr); }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

  private:
    sigset_t kept_;
};

}  // namespace

SpawnedProcess spawn_process(const SpawnSetup& setup) {
    Plan plan;
    make_plan(setup, plan);
    const Stack stack;
    SpawnedProcess spawned;
    int error = 0;
    {
        const AllSignalsBlocked blocked;
        // CLONE_VFORK: this thread goes on once the program runs, or the new process gave up.
        spawned.pid =
            ::clone(&start_program, stack.top(), CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD,
                    &plan, &spawned.exit_watch);
        error = errno;
    }
    if (spawned.pid < 0) throw std::system_error(error, std::system_category(), "clone");
    if (plan.error != 0) {
        reap_spawned(spawned.exit_watch);
        ::close(spawned.exit_watch);
        throw std::system_error(plan.error, std::system_category(), "exec");
    }
    return spawned;
}

void signal_spawned(int exit_watch, int signal) {
    ::syscall(SYS_pidfd_send_signal, exit_watch, signal, nullptr, 0U);
}

bool unreaped(int exit_watch) {
    siginfo_t info{};
    return ::waitid(static_cast<idtype_t>(kByPidfd), static_cast<id_t>(exit_watch), &info,
                    WEXITED | WNOHANG | WNOWAIT) == 0;
}

std::optional<siginfo_t> ending_of_spawned(int exit_watch) {
    return ended(exit_watch, WEXITED | WNOHANG | WNOWAIT);
}

std::optional<siginfo_t> reap_spawned(int exit_watch) { return ended(exit_watch, WEXITED); }

}  // namespace brindlax
