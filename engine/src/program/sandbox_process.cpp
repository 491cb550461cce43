// The process a program's script runs in (javascript_sandbox.hpp): brindlax_program_sandbox
// (sandbox_main.cpp), an executable installed beside the module this library is linked into and
// started with posix_spawn for each compile. posix_spawn copies nothing of the host's memory, so a
// compile costs as much in a large host as in a small one, and takes none of the locks a fork
// takes. The child holds three descriptors: its request (a memory file), the write end of its
// answer pipe, and /dev/null for its errors; it has no environment, works in "/", leads a process
// group of its own (Ctrl-C reaches only the host) and dies with the thread that started it.
//
// The host reads the answer while the wall time lasts and kills the child when it is up, whatever
// the script is doing. The answer is complete when the child has exited, not when the pipe ends: a
// process the host forks meanwhile may hold the pipe as well.

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "brindlax/canonical_json.hpp"
#include "sandbox_exchange.hpp"

namespace brindlax::program::detail {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kSandboxExecutable = "brindlax_program_sandbox";
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

[[noreturn]] void fail(int error, const char* doing) {
    throw std::system_error(error, std::generic_category(), doing);
}

int checked(int fd, const char* made_by) {
    if (fd < 0) fail(errno, made_by);
    return fd;
}

// A descriptor, closed with its owner.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { close(); }

    int get() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// The folder of the module (or, in a program linked with the engine, the executable) that holds
// this code.
fs::path folder_of_this_code() {
    Dl_info info{};
    link_map* module = nullptr;
    if (::dladdr1(reinterpret_cast<void*>(&folder_of_this_code), &info,
                  reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) != 0 &&
        module != nullptr && module->l_name[0] != '\0') {
        return fs::absolute(module->l_name).parent_path();
    }
    return fs::read_symlink("/proc/self/exe").parent_path();
}

const std::string& sandbox_executable() {
    static const std::string path = (folder_of_this_code() / kSandboxExecutable).string();
    return path;
}

// The request in a memory file, read from its start: the child reads it at its own pace, and the
// host never waits to write it.
Descriptor request_file(const std::string& script, const SandboxLimits& limits) {
    Descriptor file(
        checked(::memfd_create("brindlax-program-request", MFD_CLOEXEC), "memfd_create"));
    if (!write_all(file.get(), request_text(script, limits))) fail(errno, "write");
    if (::lseek(file.get(), 0, SEEK_SET) != 0) fail(errno, "lseek");
    return file;
}

struct AnswerPipe {
    Descriptor read_end;
    Descriptor write_end;
};

AnswerPipe answer_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) fail(errno, "pipe2");
    AnswerPipe pipe{Descriptor(ends[0]), Descriptor(ends[1])};
    // The host reads what is there and waits for the child's exit, never for the pipe.
    if (::fcntl(pipe.read_end.get(), F_SETFL, O_NONBLOCK) != 0) fail(errno, "fcntl");
    return pipe;
}

// What the child starts with: its three descriptors and nothing else, "/" to work in, no signal
// blocked, and a process group of its own.
class SpawnSetup {
  public:
    SpawnSetup(const Descriptor& request, const Descriptor& answer) {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
        check(::posix_spawn_file_actions_adddup2(&actions_, request.get(), STDIN_FILENO));
        check(::posix_spawn_file_actions_adddup2(&actions_, answer.get(), STDOUT_FILENO));
        check(
            ::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0));
        check(::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1));
        check(::posix_spawn_file_actions_addchdir_np(&actions_, "/"));
        sigset_t none;
        sigemptyset(&none);
        check(::posix_spawnattr_setsigmask(&attributes_, &none));
        check(::posix_spawnattr_setpgroup(&attributes_, 0));
        check(::posix_spawnattr_setflags(&attributes_,
                                         POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP));
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

  private:
    static void check(int error) {
        if (error != 0) fail(error, "posix_spawn");
    }

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

// Starts the sandbox on `request`, answering into `answer`; its one argument is this process's
// id, which it checks once it has made sure to die with its parent.
pid_t spawn_sandbox(const Descriptor& request, const Descriptor& answer) {
    const std::string& path = sandbox_executable();
    std::string parent = std::to_string(::getpid());
    char* arguments[] = {const_cast<char*>(path.c_str()), parent.data(), nullptr};
    char* no_environment[] = {nullptr};
    const SpawnSetup setup(request, answer);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attributes(),
                                    arguments, no_environment);
    if (error != 0) {
        throw std::runtime_error("the program sandbox " + path + " could not be started (" +
                                 std::system_category().message(error) +
                                 "): brindlax_engine installs it beside its module");
    }
    return pid;
}

// A child process, killed and reaped however the host leaves it.
class ChildProcess {
  public:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }

    pid_t pid() const { return pid_; }

    // The exit status, once the process has ended.
    int reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

  private:
    pid_t pid_;
};

// A declaration is made in the script's heap, and its UTF-8 text takes at most one and a half
// times the room there (three bytes for a character QuickJS keeps in two): more is no answer.
std::size_t answer_limit(const SandboxLimits& limits) {
    return 2 * limits.memory_bytes + 1024 * 1024;
}

// The sandbox process of one compile and the host's end of its answer pipe.
class SandboxChild {
  public:
    SandboxChild(Descriptor answer, pid_t pid)
        : answer_(std::move(answer)),
          process_(pid),
          exit_watch_(checked(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)), "pidfd_open")) {}

    // What the child wrote until it exited; nullopt when the deadline came first.
    std::optional<std::string> answer_by(Clock::time_point deadline, std::size_t most,
                                         const WhileWaiting& while_waiting) {
        std::string answer;
        bool pipe_open = true;
        while (true) {
            const auto now = Clock::now();
            if (now >= deadline) return std::nullopt;
            const auto slice = std::min<Clock::duration>(
                kWaitSlice, deadline - now + std::chrono::milliseconds(1));
            pollfd watched[] = {{exit_watch_.get(), POLLIN, 0},
                                {pipe_open ? answer_.get() : -1, POLLIN, 0}};
            const int timeout =
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
            if (::poll(watched, 2, timeout) < 0 && errno != EINTR) fail(errno, "poll");
            const bool exited = (watched[0].revents & POLLIN) != 0;
            // Read after the exit was seen: all the child wrote is in the pipe by then.
            if (pipe_open) pipe_open = read_available(answer, most);
            if (exited) return answer;
            if (while_waiting) while_waiting();
        }
    }

    int reap() { return process_.reap(); }

  private:
    // Appends what the pipe holds; false once it has ended.
    bool read_available(std::string& answer, std::size_t most) {
        char buffer[64 * 1024];
        while (true) {
            const ssize_t got = ::read(answer_.get(), buffer, sizeof buffer);
            if (got == 0) return false;
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == EAGAIN) return true;
            if (got < 0) fail(errno, "read");
            answer.append(buffer, static_cast<std::size_t>(got));
            if (answer.size() > most) {
                throw SandboxError(
                    "P4", "the JavaScript sandbox answered more than a program can declare", "");
            }
        }
    }

    Descriptor answer_;
    ChildProcess process_;
    Descriptor exit_watch_;  // a pidfd: readable once the child has exited
};

// The declaration an answer carries; throws the SandboxError it carries instead.
json declaration_in(std::string_view answer) {
    if (answer.empty() || (answer.front() != 'D' && answer.front() != 'E')) {
        throw SandboxError("P4", "the JavaScript sandbox answered what is not an answer", "");
    }
    const std::string_view body = answer.substr(1);
    if (answer.front() == 'E') {
        const json error = parse_json_text(body, "the JavaScript sandbox's answer");
        throw SandboxError(error.at("code").get<std::string>(),
                           error.at("message").get<std::string>(),
                           error.at("stack").get<std::string>());
    }
    return parse_json_text(body, "the program's declaration");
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
    const Descriptor request = request_file(script, limits);
    AnswerPipe pipe = answer_pipe();
    SandboxChild child(std::move(pipe.read_end), spawn_sandbox(request, pipe.write_end));
    pipe.write_end.close();  // the child's alone now
    const std::optional<std::string> answer =
        child.answer_by(deadline, answer_limit(limits), while_waiting);
    if (!answer) throw wall_time_passed();
    const int status = child.reap();
    if (answer->empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw SandboxError("P4", ended_without_answer(status), "");
    }
    const bool late = Clock::now() > deadline;
    json declaration = declaration_in(*answer);  // throws the script's error, late or not
    if (late) throw wall_time_passed();
    return declaration;
}

}  // namespace brindlax::program::detail
