// The process a program's script runs in (javascript_sandbox.hpp): brindlax_program_sandbox
// (sandbox_main.cpp), an executable installed beside the module this library is linked into and
// started for each compile (spawned_process.hpp). Starting it copies nothing of the host's memory,
// so a compile costs as much in a large host as in a small one, and takes none of the locks a fork
// takes. The compile holds it by a pidfd made with it, so no other process is ever signalled in
// its place, and takes the outcome from the answer the child wrote, which is the same whoever
// else reaps children, or when the host ignores SIGCHLD. The child holds three descriptors: its
// request (a memory file), the write end of its answer pipe, and /dev/null for its errors; it has
// no environment, works in "/", leads a process group of its own (Ctrl-C reaches only the host) and
// dies with the thread that started it.
//
// The host reads the answer while the wall time lasts and kills the child when it is up, whatever
// the script is doing. The answer is complete when the child has exited, not when the pipe ends: a
// process the host forks meanwhile may hold the pipe as well.

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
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
#include "brindlax/spawned_process.hpp"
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

// Starts the sandbox on `request`, answering into `answer`, with these three descriptors and
// nothing else, no environment, "/" to work in, no signal blocked and a process group of its own.
// Its one argument is this process's id, which it checks once it has made sure to die with its
// parent.
SpawnedProcess spawn_sandbox(const Descriptor& request, const Descriptor& answer) {
    const std::string& path = sandbox_executable();
    const SpawnSetup setup{.program = path,
                           .arguments = {path, std::to_string(::getpid())},
                           .environment = std::vector<std::string>(),
                           .standard_streams = {request.get(), answer.get(), -1},
                           .close_other_descriptors = true,
                           .working_directory = std::string("/")};
    try {
        return spawn_process(setup);
    } catch (const std::system_error& error) {
        throw std::runtime_error("the program sandbox " + path + " could not be started (" +
                                 error.code().message() +
                                 "): brindlax_engine installs it beside its module");
    }
}

// The sandbox's process, held by its pidfd: killed and reaped however the host leaves it.
class ChildProcess {
  public:
    explicit ChildProcess(SpawnedProcess spawned) : exit_watch_(spawned.exit_watch) {}
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (!reaped_) {
            signal_spawned(exit_watch_.get(), SIGKILL);
            reap();
        }
    }

    int exit_watch() const { return exit_watch_.get(); }

    // How the process ended, once it has; nothing when another reaped it first.
    std::optional<siginfo_t> reap() {
        reaped_ = true;
        return reap_spawned(exit_watch_.get());
    }

  private:
    Descriptor exit_watch_;  // readable once the process has exited
    bool reaped_ = false;
};

// A declaration is made in the script's heap, and its UTF-8 text takes at most one and a half
// times the room there (three bytes for a character QuickJS keeps in two): more is no answer.
std::size_t answer_limit(const SandboxLimits& limits) {
    return 2 * limits.memory_bytes + 1024 * 1024;
}

// The sandbox process of one compile and the host's end of its answer pipe.
class SandboxChild {
  public:
    SandboxChild(Descriptor answer, SpawnedProcess spawned)
        : answer_(std::move(answer)), process_(spawned) {}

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
            pollfd watched[] = {{process_.exit_watch(), POLLIN, 0},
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

    std::optional<siginfo_t> reap() { return process_.reap(); }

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
};

std::string ended_without_answer(const std::optional<siginfo_t>& ending) {
    if (!ending) return "the JavaScript sandbox ended without an answer";
    if (ending->si_code != CLD_EXITED) {
        return "the JavaScript sandbox was ended by signal " + std::to_string(ending->si_status) +
               " before it answered";
    }
    return "the JavaScript sandbox ended without an answer (exit status " +
           std::to_string(ending->si_status) + ")";
}

// The declaration a whole answer carries; throws the SandboxError it carries instead. How the
// sandbox ended only words a missing answer: another reaper may have taken it.
json declaration_in(std::string_view answer, const std::optional<siginfo_t>& ending) {
    if (!answer.empty() && answer.front() != 'D' && answer.front() != 'E') {
        throw SandboxError("P4", "the JavaScript sandbox answered what is not an answer", "");
    }
    if (!is_whole_answer(answer)) throw SandboxError("P4", ended_without_answer(ending), "");
    const std::string_view body = answer.substr(1, answer.size() - 2);
    if (answer.front() == 'E') {
        const json error = parse_json_text(body, "the JavaScript sandbox's answer");
        throw SandboxError(error.at("code").get<std::string>(),
                           error.at("message").get<std::string>(),
                           error.at("stack").get<std::string>());
    }
    return parse_json_text(body, "the program's declaration");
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
    const std::optional<siginfo_t> ending = child.reap();
    const bool late = Clock::now() > deadline;
    json declaration = declaration_in(*answer, ending);  // throws the script's error, late or not
    if (late) throw wall_time_passed();
    return declaration;
}

}  // namespace brindlax::program::detail
